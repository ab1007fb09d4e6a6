// Checks several attestation formats share: the statement signature (with
// the attestation certificate or with the credential key), the attestation
// certificate's subject, basic constraints and AAGUID extension, and the
// equality of a certificate key with the credential key.
#include "qrvWebAuthn_Attestation_Checks.h"

#include <openssl/x509v3.h>

#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Attestation_Internal.h"
#include "qrvWebAuthn_Helpers.h"

namespace qrv::attestation {

using namespace detail;

namespace {

bool IsESAlgorithm(TqrvWebAuthnAlgorithm aAlgorithm) {
  return aAlgorithm == waunalgES256 || aAlgorithm == waunalgES384 || aAlgorithm == waunalgES512;
}

// The value of a one-line subject field: the text after the first "/X=" up
// to the next "/" or the end; empty when the marker is missing.
std::string SubjectField(const std::string& aSubject, const std::string& aMarker) {
  const auto pos = aSubject.find(aMarker);
  if (pos == std::string::npos) return {};
  const auto start = pos + aMarker.size();
  const auto end = aSubject.find('/', start);
  return aSubject.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void DoValidateSignatureWithCertificate(const TBytes& aClientDataHash, const TBytes& aAuthDataBytes,
                                        const TqrvWebAuthn_AttestationObject_AttSmt_SigAlg& aStatement) {
  if (!IsESAlgorithm(aStatement.Alg))
    throw EqrvError(Format(SAlgorithmNotSupported, AlgorithmToText(aStatement.Alg).c_str()));
  if (!VerifySignatureWithCertificate(aStatement.Alg, aStatement.AttestnCert_AsPEM(),
                                      Concat(aAuthDataBytes, aClientDataHash), aStatement.GetSig_AsBytes()))
    throw EqrvError(SInvalidSignature);
}

void DoValidateSignatureWithCredentialPublicKey(const TBytes& aClientDataHash, const TBytes& aAuthDataBytes,
                                                const std::string& aCredentialPublicKey,
                                                const TqrvWebAuthn_AttestationObject_AttSmt_SigAlg& aStatement) {
  const TBytes digest = GetAlgorithmDigest(aStatement.Alg, Concat(aAuthDataBytes, aClientDataHash));
  if (!VerifySignatureWithCOSEKey(aStatement.Alg, aCredentialPublicKey, digest, aStatement.GetSig_AsBytes()))
    throw EqrvError(SInvalidSignature);
}

void DoValidateCertificateSubject(const std::string& aSubject) {
  const std::string country = SubjectField(aSubject, "/C=");
  if (country.empty()) FailValueExpected("Subject-C", country, "not_empty");
  const std::string organization = SubjectField(aSubject, "/O=");
  if (organization.empty()) FailValueExpected("Subject-O", organization, "not_empty");
  const std::string unit = SubjectField(aSubject, "/OU=");
  if (unit != "Authenticator Attestation") FailValueExpected("Subject-OU", unit, "Authenticator Attestation");
  const std::string commonName = SubjectField(aSubject, "/CN=");
  if (commonName.empty()) FailValueExpected("Subject-CN", commonName, "not_empty");
}

std::vector<std::string> IntermediatesOf(const std::vector<std::string>& aX5c) {
  if (aX5c.size() < 2) return {};
  return std::vector<std::string>(aX5c.begin() + 1, aX5c.end());
}

void DoValidateCertificateBasicConstraints(X509* aCertificate) {
  const std::optional<bool> ca = GetCertificateBasicConstraintsCA(aCertificate);
  if (ca && *ca) FailValueExpected("Basic Extension", "true", "false");
}

void GetAAGUIDFromCertificate(X509* aCertificate, std::string& aAAGUID) {
  aAAGUID.clear();
  X509_EXTENSION* extension = GetCertificateExtensionByOID(aCertificate, kOidFidoGenCeAaguid);
  if (!extension) return;
  // Relying parties that do not know the extension must be able to ignore it.
  if (GetCertificateExtensionCritical(extension)) FailValueExpected("id-fido-gen-ce-aaguid.Critical", "true", "false");
  TBytes value = GetCertificateExtensionValue(extension);
  if (value.empty()) return;
  // The value is an OCTET STRING wrapping the 16 bytes: drop its tag and length.
  if (value.size() > 2) value.erase(value.begin(), value.begin() + 2);
  if (value.size() != 16)
    throw EqrvError(Format(SInvalidLength, "id-fido-gen-ce-aaguid", static_cast<int>(value.size()), 16));
  aAAGUID = BytesToHex(value);
}

void ValidateCredentialPubKeyEqualsCertPubKey(const TBytes& aCertificatePEM,
                                              const TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey) {
  if (!CertificateMatchesCOSEKey(aCredentialPublicKey.Alg, aCredentialPublicKey.RawCredentialPublicKey,
                                 aCertificatePEM))
    FailMethod("ValidateCredentialPubKeyEqualsCertPubKey");
}

void ValidateCredentialPubKeyEqualsCertPubKey(X509* aCertificate,
                                              const TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey) {
  if (!CertificateMatchesCOSEKey(aCredentialPublicKey.Alg, aCredentialPublicKey.RawCredentialPublicKey, aCertificate))
    FailMethod("ValidateCredentialPubKeyEqualsCertPubKey");
}

}  // namespace qrv::attestation
