// "android-key": the Android keystore signs authData || clientDataHash with
// the credential key itself, whose certificate carries the key description
// (extension 1.3.6.1.4.1.11129.2.1.17): its attestation challenge must be
// this registration's client-data hash, the key must not be usable by all
// applications, and the TEE must say it generated the key for signing.
#include "qrvWebAuthn_Attestation_Checks.h"

#include "qrvSSL_ASN1.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Attestation_Internal.h"

namespace qrv::attestation {

using namespace detail;

namespace {

// Looked up only in the attestation certificate. A certificate without this extension fails the
// extraction step.
constexpr const char* kOidAndroidKeyAttestation = "1.3.6.1.4.1.11129.2.1.17";

// Android keymaster values.
constexpr std::uint32_t kKmTagPurpose = 1;
// Keymaster tag numbers are matched against the tag numbers of context-specific items in an
// authorization list.
constexpr std::uint32_t kKmTagAllApplications = 600;
constexpr std::uint32_t kKmTagOrigin = 702;
constexpr std::int64_t kKmPurposeSign = 2;
constexpr std::int64_t kKmOriginGenerated = 0;

}  // namespace

// Runs its checks in this order: the signature over authData and the client-data hash, then the
// credential key against the certificate key, then the key description checks. Any failure throws,
// so a result is built only after every check has passed. The result reports basic attestation,
// the attestation certificate as the trust path, and the rest of x5c as intermediates.
TqrvAttestationResult VerifyAndroidKey(const TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey& aStatement,
                                       const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                       const TBytes& aClientDataHash) {
  DoValidateSignatureWithCertificate(aClientDataHash, aAuthData.GetAsBytes(), aStatement);
  ValidateCredentialPubKeyEqualsCertPubKey(aStatement.AttestnCert_AsPEM(),
                                           aAuthData.CredentialData.CredentialPublicKey);
  // Stays empty if the certificate PEM does not parse, because extraction then returns without
  // raising an error.
  TBytes keyDescription;
  ExtractKeyDescriptionFromAttestationExt(aStatement, keyDescription);
  ValidateAttChallengeIdemClientDataHash(keyDescription, aClientDataHash);
  DoValidateAndroidKeyDescription(keyDescription);

  TqrvAttestationResult result;
  result.AttestationType = waunatBasic;
  result.AttestationTrustPath = aStatement.AttestnCert();
  result.AttestationIntermediates = IntermediatesOf(aStatement.x5c);
  return result;
}

void ExtractKeyDescriptionFromAttestationExt(const TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey& aStatement,
                                             TBytes& aKeyDescription) {
  aKeyDescription.clear();
  TX509Ptr certificate = ParsePEMCertificate(aStatement.AttestnCert_AsPEM());
  // A certificate that does not parse raises no error here. The caller receives an empty key
  // description, which it passes on to the ASN.1 checks.
  if (!certificate) return;
  X509_EXTENSION* extension = GetCertificateExtensionByOID(certificate.get(), kOidAndroidKeyAttestation);
  // A certificate that parses but lacks the extension is rejected through FailMethod.
  if (!extension) FailMethod("ExtractKeyDescriptionFromAttestationExt");
  TBytes value = GetCertificateExtensionValue(extension);
  // An extension with an empty value raises a not-found error tagged with the challenge check's
  // name.
  if (value.empty())
    throw EqrvError(Format(SObjectNotFound, "ValidateAttChallengeIdemClientDataHash.ExtensionData"));
  aKeyDescription = std::move(value);
}

// Treats the key description as a SEQUENCE whose item 4 is the attestation challenge. Both sides
// are compared as base64 text, which matches exactly when the raw bytes match. A sequence with
// fewer than five items is rejected.
void ValidateAttChallengeIdemClientDataHash(const TBytes& aKeyDescription, const TBytes& aClientDataHash) {
  const TqrvASN1 keyDescription(aKeyDescription);
  if (keyDescription.Tag() != asn1Sequence) throw EqrvError("Expected SEQUENCE");
  const auto& items = keyDescription.Children();
  if (items.size() < 5) throw EqrvError("Not enough items in sequence");
  // Item 4 is attestationChallenge.
  if (B64(items[4]->Data()) != B64(aClientDataHash))
    throw EqrvError(Format(SObjectNotFound, "ValidateAttChallengeIdemClientDataHash"));
}

// Items 6 and 7 are the software-enforced and TEE-enforced authorization lists. Each must be a
// SEQUENCE. Neither list may contain the all-applications tag, and the TEE list must also pass the
// origin and purpose check.
void DoValidateAndroidKeyDescription(const TBytes& aKeyDescription) {
  const TqrvASN1 keyDescription(aKeyDescription);
  if (keyDescription.Tag() != asn1Sequence) throw EqrvError(Format(SObjectNotFound, "ASN1.Sequence"));
  const auto& items = keyDescription.Children();
  if (items.size() < 8) throw EqrvError("Not enough items in sequence");
  const TqrvASN1& softwareEnforced = *items[6];
  const TqrvASN1& teeEnforced = *items[7];
  if (softwareEnforced.Tag() != asn1Sequence) throw EqrvError(Format(SObjectNotFound, "softwareEnforced"));
  if (teeEnforced.Tag() != asn1Sequence) throw EqrvError(Format(SObjectNotFound, "teeEnforced"));
  if (IsAllApplicationsPresent(softwareEnforced)) FailMethod("IsAllApplicationsPresent.SoftwareEnforced");
  if (IsAllApplicationsPresent(teeEnforced)) FailMethod("IsAllApplicationsPresent.teeEnforced");
  if (!ValidateOriginAndPurpose(teeEnforced)) FailMethod("ValidateOriginAndPurpose.teeEnforced");
}

// Any context-specific item tagged 600 counts as present, whatever it contains.
bool IsAllApplicationsPresent(const TqrvASN1& aAuthorizationList) {
  for (const auto& item : aAuthorizationList.Children())
    if (item->TagClass() == tcContextSpecific && item->TagNumber() == kKmTagAllApplications) return true;
  return false;
}

// Both flags start false, so a list that lacks either tag fails. If a tag appears more than once,
// each occurrence overwrites the flag, so the last one decides.
bool ValidateOriginAndPurpose(const TqrvASN1& aAuthorizationList) {
  bool purposeOk = false;
  bool originOk = false;
  for (const auto& item : aAuthorizationList.Children()) {
    if (item->TagClass() != tcContextSpecific) continue;
    // Only the integer at index 0 of the purpose set is compared with the sign value.
    if (item->TagNumber() == kKmTagPurpose) purposeOk = item->GetSetOfInteger(0) == kKmPurposeSign;
    if (item->TagNumber() == kKmTagOrigin) originOk = item->GetInteger() == kKmOriginGenerated;
  }
  // Origin must be generated and purpose must be sign. Either one alone is not enough.
  return originOk && purposeOk;
}

}  // namespace qrv::attestation
