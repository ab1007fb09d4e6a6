// "packed": with "x5c" (full attestation) the statement is signed by the
// attestation certificate, which must look like a FIDO attestation
// certificate and name the same AAGUID as the authenticator data; without it
// (self attestation) it is signed by the credential key itself.
#include "qrvWebAuthn_Attestation_Checks.h"

#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Attestation_Internal.h"

namespace qrv::attestation {

using namespace detail;

TqrvAttestationResult VerifyPacked(const TqrvWebAuthn_AttestationObject_AttSmt_Packed& aStatement,
                                   const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                   const TBytes& aClientDataHash) {
  const auto& credentialData = aAuthData.CredentialData;
  const TBytes& authData = aAuthData.GetAsBytes();
  TqrvAttestationResult result;

  if (!aStatement.x5c.empty()) {
    DoValidateSignatureWithCertificate(aClientDataHash, authData, aStatement);
    std::string aaguid;
    DoValidateCertificate_Packed(aStatement, aaguid);
    const std::string authDataAaguid = credentialData.GetAaguidAsHex();
    if (!aaguid.empty() && aaguid != authDataAaguid)
      FailValueExpected("id-fidogen-ce-aaguid not matches aaguid", authDataAaguid, aaguid);
    // The type stays none until the metadata names the authenticator's.
    result.AttestationTrustPath = aStatement.x5c.front();
    result.AttestationIntermediates = IntermediatesOf(aStatement.x5c);
    return result;
  }

  // Self attestation: signed with the credential key itself.
  const auto& key = credentialData.CredentialPublicKey;
  if (key.Alg != aStatement.Alg)
    FailValueExpected("CredentialPublicKey.Alg not matches Packed.Alg", AlgorithmToText(key.Alg),
                      AlgorithmToText(aStatement.Alg));
  DoValidateSignatureWithCredentialPublicKey(aClientDataHash, authData, key.RawCredentialPublicKey, aStatement);
  result.AttestationType = waunatSelf;
  return result;
}

void DoValidateCertificate_Packed(const TqrvWebAuthn_AttestationObject_AttSmt_Packed& aStatement,
                                  std::string& aAAGUID) {
  aAAGUID.clear();
  TX509Ptr certificate = ParsePEMCertificate(aStatement.AttestnCert_AsPEM());
  if (!certificate) return;
  const long version = GetCertificateVersion(certificate.get());
  if (version != 2) FailValueExpected("Attestation_Packed.Certificate", std::to_string(version), "2");
  DoValidateCertificateSubject(GetCertificateSubject(certificate.get()));
  GetAAGUIDFromCertificate(certificate.get(), aAAGUID);
  DoValidateCertificateBasicConstraints(certificate.get());
}

}  // namespace qrv::attestation
