// "fido-u2f": a U2F authenticator signs the U2F registration data (not the
// authenticator data) with its one attestation certificate, which must carry
// a P-256 key; the credential key must be a raw P-256 point.
#include "qrvWebAuthn_Attestation_Checks.h"

#include "qrvJSON.h"
#include "qrvSSL_ES.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Attestation_Internal.h"
#include "qrvWebAuthn_Helpers.h"

namespace qrv::attestation {

using namespace detail;

namespace {

// OpenSSL key type and curve the certificate must carry.
constexpr int kEVPPKeyEC = 408;      // EVP_PKEY_EC
constexpr int kNidPrime256v1 = 415;  // NID_X9_62_prime256v1

}  // namespace

// Checks the certificate, rebuilds the U2F public key from the credential key, verifies the
// signature over the U2F registration data and returns the trust path. The attestation type is
// left at the result's default. Any failed check throws EqrvError.
TqrvAttestationResult VerifyFidoU2F(const TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F& aStatement,
                                    const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                    const TBytes& aClientDataHash) {
  const auto& credentialData = aAuthData.CredentialData;
  // One parsed certificate serves its checks, the signature and the AAGUID.
  const TX509Ptr certificate = ParseDERCertificate(aStatement.AttestnCert_AsDER());
  // This runs before the signature, so an x5c that is not exactly one entry, or a certificate
  // without a P-256 key, fails with its own message rather than as a bad signature.
  DoValidateCertificate_FidoU2F(aStatement, certificate.get());

  TBytes publicKeyU2F;
  // Throws unless the COSE key carries 32-byte x and y. The output is the 65-byte uncompressed
  // point that the U2F data holds.
  GetPublicKeyU2F(credentialData.CredentialPublicKey.RawCredentialPublicKey, publicKeyU2F);

  // The U2F registration signature covers 0x00 || rpIdHash || clientDataHash
  // || credential id || public key.
  TBytes verificationData{0x00};
  // The field order matters. With 32-byte hashes and a 64-byte credential id the data is 1 + 32 +
  // 32 + 64 + 65 = 194 bytes.
  verificationData.insert(verificationData.end(), aAuthData.RpIdHash.begin(), aAuthData.RpIdHash.end());
  verificationData.insert(verificationData.end(), aClientDataHash.begin(), aClientDataHash.end());
  verificationData.insert(verificationData.end(), credentialData.CredentialId.begin(),
                          credentialData.CredentialId.end());
  verificationData.insert(verificationData.end(), publicKeyU2F.begin(), publicKeyU2F.end());
  // The ES256 digest is computed here, so ECDSAVerifyWithCertificate receives the digest, not the
  // data itself.
  const TBytes digest = GetAlgorithmDigest(waunalgES256, verificationData);

  if (!ECDSAVerifyWithCertificate(certificate.get(), digest, aStatement.GetSig_AsBytes()))
    throw EqrvError(SInvalidSignature);

  TqrvAttestationResult result;
  result.AttestationTrustPath = aStatement.AttestnCert();
  result.AttestationIntermediates = IntermediatesOf(aStatement.x5c);
  // The AAGUID stays empty when the certificate has no FIDO AAGUID extension.
  if (certificate) GetAAGUIDFromCertificate(certificate.get(), result.AttestationGuid);
  return result;
}

// This variant is for callers holding only the statement. It checks the x5c count, parses the PEM
// and defers to the overload below.
void DoValidateCertificate_FidoU2F(const TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F& aStatement) {
  if (aStatement.x5c.size() != 1)
    throw EqrvError(Format(SInvalidLength, "aAttStmt.x5c", static_cast<int>(aStatement.x5c.size()), 1));
  TX509Ptr certificate = ParsePEMCertificate(aStatement.AttestnCert_AsPEM());
  DoValidateCertificate_FidoU2F(aStatement, certificate.get());
}

void DoValidateCertificate_FidoU2F(const TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F& aStatement,
                                   X509* aCertificate) {
  // Only one attestation certificate is accepted, so 0 or 2+ entries are rejected. VerifyFidoU2F
  // calls this overload directly, so the count is checked here as well.
  if (aStatement.x5c.size() != 1)
    throw EqrvError(Format(SInvalidLength, "aAttStmt.x5c", static_cast<int>(aStatement.x5c.size()), 1));
  TEVPPKeyPtr key = GetCertificatePublicKey(aCertificate);
  if (!key) FailMethod("DoValidateCertificate_FidoU2F.PubKey");
  const int type = EVP_PKEY_get_base_id(key.get());
  // An RSA key or another curve fails with the found and expected numeric ids in the message.
  if (type != kEVPPKeyEC) FailValueExpected("PublicKey Type", std::to_string(type), std::to_string(kEVPPKeyEC));
  const int curve = GetECPublicKeyCurve(key.get());
  if (curve != kNidPrime256v1)
    FailValueExpected("PublicKey Curve", std::to_string(curve), std::to_string(kNidPrime256v1));
}

void GetPublicKeyU2F(const std::string& aCredentialPublicKey, TBytes& aPublicKeyU2F) {
  aPublicKeyU2F.clear();
  // aCredentialPublicKey is COSE key JSON whose labels -2 and -3 hold base64url x and y.
  TqrvJSON key(aCredentialPublicKey);
  TBytes x, y;
  if (auto node = key.Node("-2")) x = Base64URLDecode(node->Value());
  if (auto node = key.Node("-3")) y = Base64URLDecode(node->Value());
  // A missing label leaves its coordinate empty, so it fails here with size 0.
  if (x.size() != 32) FailValueExpected("Cose X", std::to_string(x.size()), "32");
  if (y.size() != 32) FailValueExpected("Cose Y", std::to_string(y.size()), "32");
  aPublicKeyU2F.reserve(65);
  // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes, which matches the reserve.
  aPublicKeyU2F.push_back(0x04);
  aPublicKeyU2F.insert(aPublicKeyU2F.end(), x.begin(), x.end());
  aPublicKeyU2F.insert(aPublicKeyU2F.end(), y.begin(), y.end());
}

}  // namespace qrv::attestation
