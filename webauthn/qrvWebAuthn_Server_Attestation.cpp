// Attestation statement verification of every format, and the certificate
// checks and signature operations they share.
#include "qrvWebAuthn_Server.h"

namespace qrv {

void TqrvWebAuthn_Server::DoValidateAttestation_None(const std::string&) {
  throw EqrvError("DoValidateAttestation_None is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateAttestation_Packed(TqrvWebAuthn_AuthenticatorAttestationResponse&, TqrvWebAuthn_AttestationObject&) {
  throw EqrvError("DoValidateAttestation_Packed is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateAttestation_TPM(TqrvWebAuthn_AuthenticatorAttestationResponse&, TqrvWebAuthn_AttestationObject&) {
  throw EqrvError("DoValidateAttestation_TPM is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateAttestation_AndroidKey(TqrvWebAuthn_AuthenticatorAttestationResponse&, TqrvWebAuthn_AttestationObject&) {
  throw EqrvError("DoValidateAttestation_AndroidKey is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateAttestation_Apple(TqrvWebAuthn_AuthenticatorAttestationResponse&, TqrvWebAuthn_AttestationObject&) {
  throw EqrvError("DoValidateAttestation_Apple is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateAttestation_FidoU2F(TqrvWebAuthn_AuthenticatorAttestationResponse&, TqrvWebAuthn_AttestationObject&, std::string&) {
  throw EqrvError("DoValidateAttestation_FidoU2F is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateSignatureWithCertificate(TqrvWebAuthn_AuthenticatorAttestationResponse&, const TBytes&, TqrvWebAuthn_AttestationObject_AttSmt_SigAlg&) {
  throw EqrvError("DoValidateSignatureWithCertificate is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateSignatureWithCredentialPublicKey(TqrvWebAuthn_AuthenticatorAttestationResponse&, const TBytes&, const std::string&, TqrvWebAuthn_AttestationObject_AttSmt_SigAlg&) {
  throw EqrvError("DoValidateSignatureWithCredentialPublicKey is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateCertificate_Packed(TqrvWebAuthn_AttestationObject_AttSmt_Packed&, std::string&) {
  throw EqrvError("DoValidateCertificate_Packed is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateCertificateSubject(const std::string&) {
  throw EqrvError("DoValidateCertificateSubject is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateCertificateBasicConstraints(X509*) {
  throw EqrvError("DoValidateCertificateBasicConstraints is not supported yet.");
}

void TqrvWebAuthn_Server::GetAAGUIDFromCertificate(X509*, std::string&) {
  throw EqrvError("GetAAGUIDFromCertificate is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateCertificate_FidoU2F(TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F&) {
  throw EqrvError("DoValidateCertificate_FidoU2F is not supported yet.");
}

void TqrvWebAuthn_Server::GetPublicKeyU2F(const std::string&, TBytes&) {
  throw EqrvError("GetPublicKeyU2F is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidatePubArea_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea&, TqrvWebAuthn_CredentialPublicKey&) {
  throw EqrvError("DoValidatePubArea_TPM is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateCertInfo_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM&, TqrvWebAuthn_AttestationObject_AuthData&, const TBytes&) {
  throw EqrvError("DoValidateCertInfo_TPM is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateCertificate_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM&, std::string&) {
  throw EqrvError("DoValidateCertificate_TPM is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateCertificate_TPMManufacturer(X509*) {
  throw EqrvError("DoValidateCertificate_TPMManufacturer is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateCertificate_TPMExtendedKeyUsage(X509*) {
  throw EqrvError("DoValidateCertificate_TPMExtendedKeyUsage is not supported yet.");
}

void TqrvWebAuthn_Server::ValidateCredentialPubKeyEqualsCertPubKey(const TBytes&, TqrvWebAuthn_CredentialPublicKey&) {
  throw EqrvError("ValidateCredentialPubKeyEqualsCertPubKey is not supported yet.");
}

void TqrvWebAuthn_Server::ExtractKeyDescriptionFromAttestationExt(TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey&, TBytes&) {
  throw EqrvError("ExtractKeyDescriptionFromAttestationExt is not supported yet.");
}

void TqrvWebAuthn_Server::ValidateAttChallengeIdemClientDataHash(const TBytes&, const TBytes&) {
  throw EqrvError("ValidateAttChallengeIdemClientDataHash is not supported yet.");
}

void TqrvWebAuthn_Server::DoValidateAndroidKeyDescription(const TBytes&) {
  throw EqrvError("DoValidateAndroidKeyDescription is not supported yet.");
}

bool TqrvWebAuthn_Server::IsAllApplicationsPresent(const TqrvASN1&) {
  throw EqrvError("IsAllApplicationsPresent is not supported yet.");
}

bool TqrvWebAuthn_Server::ValidateOriginAndPurpose(const TqrvASN1&) {
  throw EqrvError("ValidateOriginAndPurpose is not supported yet.");
}

void TqrvWebAuthn_Server::GetOIDExtensionValue_Apple(const TBytes&, TBytes&) {
  throw EqrvError("GetOIDExtensionValue_Apple is not supported yet.");
}

}  // namespace qrv
