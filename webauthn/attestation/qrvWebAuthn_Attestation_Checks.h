// The steps of the attestation formats, each a check with its own message,
// under the names the engine's documentation gives them, so a message such
// as "Error in method GetOIDExtensionValue_Apple[...]" leads straight to its
// code. Only the format sources and their tests use these.
#pragma once

#include <string>

#include <openssl/types.h>

#include "qrvBase.h"
#include "qrvWebAuthn_Attestation.h"
#include "qrvWebAuthn_Classes_Attestation.h"

namespace qrv {

class TqrvASN1;

namespace attestation {

// ---- Shared checks (qrvWebAuthn_Attestation_Common.cpp) -------------------------------------

// The statement's "sig" over authData || clientDataHash with the attestation
// certificate's key (ES algorithms only).
void DoValidateSignatureWithCertificate(const TBytes& aClientDataHash, const TBytes& aAuthDataBytes,
                                        const TqrvWebAuthn_AttestationObject_AttSmt_SigAlg& aStatement);
// The same with the credential public key (COSE key JSON text).
void DoValidateSignatureWithCredentialPublicKey(const TBytes& aClientDataHash, const TBytes& aAuthDataBytes,
                                                const std::string& aCredentialPublicKey,
                                                const TqrvWebAuthn_AttestationObject_AttSmt_SigAlg& aStatement);
// C, O, CN present and OU "Authenticator Attestation" in a one-line subject.
void DoValidateCertificateSubject(const std::string& aSubject);
// x5c[1..]: the certificates after the attestation certificate.
std::vector<std::string> IntermediatesOf(const std::vector<std::string>& aX5c);
// A basic-constraints extension must not say CA.
void DoValidateCertificateBasicConstraints(X509* aCertificate);
// The AAGUID of the FIDO extension 1.3.6.1.4.1.45724.1.1.4, or empty; the
// extension must not be critical.
void GetAAGUIDFromCertificate(X509* aCertificate, std::string& aAAGUID);
// android-key and apple: the certificate's key must be the credential key.
void ValidateCredentialPubKeyEqualsCertPubKey(const TBytes& aCertificatePEM,
                                              const TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey);
void ValidateCredentialPubKeyEqualsCertPubKey(X509* aCertificate,
                                              const TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey);

// ---- Format-specific steps, exposed for their tests ------------------------------------------

// packed: version 3, subject, AAGUID extension, basic constraints.
void DoValidateCertificate_Packed(const TqrvWebAuthn_AttestationObject_AttSmt_Packed& aStatement,
                                  std::string& aAAGUID);
// fido-u2f
void DoValidateCertificate_FidoU2F(const TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F& aStatement);
// The same with the attestation certificate already parsed (null: as a PEM
// that does not parse).
void DoValidateCertificate_FidoU2F(const TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F& aStatement,
                                   X509* aCertificate);
void GetPublicKeyU2F(const std::string& aCredentialPublicKey, TBytes& aPublicKeyU2F);
// tpm
void DoValidatePubArea_TPM(const TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea& aPubArea,
                           const TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey);
void DoValidateCertInfo_TPM(const TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement,
                            const TqrvWebAuthn_AttestationObject_AuthData& aAuthenticatorData,
                            const TBytes& aAttToBeSigned);
void DoValidateCertificate_TPM(const TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement, std::string& aAAGUID);
// The same for the AIK certificate already parsed (null: nothing to check).
void DoValidateCertificate_TPM(X509* aCertificate, std::string& aAAGUID);
void DoValidateCertificate_TPMManufacturer(X509* aCertificate);
void DoValidateCertificate_TPMExtendedKeyUsage(X509* aCertificate);
// android-key
void ExtractKeyDescriptionFromAttestationExt(const TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey& aStatement,
                                             TBytes& aKeyDescription);
void ValidateAttChallengeIdemClientDataHash(const TBytes& aKeyDescription, const TBytes& aClientDataHash);
void DoValidateAndroidKeyDescription(const TBytes& aKeyDescription);
bool IsAllApplicationsPresent(const TqrvASN1& aAuthorizationList);
bool ValidateOriginAndPurpose(const TqrvASN1& aAuthorizationList);
// apple
void GetOIDExtensionValue_Apple(const TBytes& aCertificatePEM, TBytes& aValue);
// The same for the certificate already parsed (null: no value).
void GetOIDExtensionValue_Apple(X509* aCertificate, TBytes& aValue);

}  // namespace attestation
}  // namespace qrv
