// "apple": Apple's anonymous attestation CA issues a certificate for the
// credential key whose extension 1.2.840.113635.100.8.2 holds the nonce
// SHA-256(authData || clientDataHash); there is no signature of its own.
#include "qrvWebAuthn_Attestation_Checks.h"

#include "qrvSSL_ASN1.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Attestation_Internal.h"
#include "qrvWebAuthn_Helpers.h"

namespace qrv::attestation {

using namespace detail;

namespace {
constexpr const char* kOidAppleNonce = "1.2.840.113635.100.8.2";
}  // namespace

TqrvAttestationResult VerifyApple(const TqrvWebAuthn_AttestationObject_AttSmt_Apple& aStatement,
                                  const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                  const TBytes& aClientDataHash) {
  const TBytes nonce = GetAlgorithmDigest(waunalgES256, Concat(aAuthData.GetAsBytes(), aClientDataHash));
  // One parsed certificate serves the nonce and the key checks.
  const TX509Ptr certificate = ParseDERCertificate(aStatement.AttestnCert_AsDER());
  TBytes value;
  GetOIDExtensionValue_Apple(certificate.get(), value);
  if (B64(value) != B64(nonce)) FailValue("value of the OID 1.2.840.113635.100.8.2 in credCert");
  ValidateCredentialPubKeyEqualsCertPubKey(certificate.get(), aAuthData.CredentialData.CredentialPublicKey);

  TqrvAttestationResult result;
  result.AttestationType = waunatAnonCa;
  result.AttestationTrustPath = aStatement.AttestnCert();
  // The CA certificate is Apple's intermediate: the anchor is the metadata's root.
  result.AttestationIntermediates = IntermediatesOf(aStatement.x5c);
  return result;
}

void GetOIDExtensionValue_Apple(const TBytes& aCertificatePEM, TBytes& aValue) {
  aValue.clear();
  TX509Ptr certificate = ParsePEMCertificate(aCertificatePEM);
  GetOIDExtensionValue_Apple(certificate.get(), aValue);
}

void GetOIDExtensionValue_Apple(X509* aCertificate, TBytes& aValue) {
  aValue.clear();
  if (!aCertificate) return;
  X509_EXTENSION* extension = GetCertificateExtensionByOID(aCertificate, kOidAppleNonce);
  if (!extension) return;
  const TBytes extensionValue = GetCertificateExtensionValue(extension);
  if (extensionValue.empty()) return;

  // SEQUENCE { [1] EXPLICIT OCTET STRING nonce }
  const TqrvASN1 sequence(extensionValue);
  if (sequence.Tag() != asn1Sequence) FailMethod("GetOIDExtensionValue_Apple[Tag <> asn1Sequence]");
  if (sequence.Children().size() != 1) FailMethod("GetOIDExtensionValue_Apple[Children.count <> 1]");
  const TqrvASN1& context = *sequence.Children()[0];
  if (context.TagClass() != tcContextSpecific)
    FailMethod("GetOIDExtensionValue_Apple[Children[0].TagClass <> tcContextSpecific]");
  const TqrvASN1 nonce(context.Data());
  if (nonce.Tag() != asn1OctetString && nonce.Data().size() != 32)
    FailMethod("GetOIDExtensionValue_Apple[ASN1_Context invalid]");
  aValue = nonce.Data();
}

}  // namespace qrv::attestation
