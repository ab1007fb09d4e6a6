// Attestation statement verification of every format (none, packed, fido-u2f,
// tpm, android-key, apple), and the certificate checks and signature
// operations they share. The format dispatch, the metadata step and the
// trust path live with the ceremonies in qrvWebAuthn_Server.cpp.
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvSSL_ASN1.h"
#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_Helpers.h"
#include "qrvWebAuthn_Server.h"
#include "qrvWebAuthn_Messages.h"

namespace qrv {

namespace {

using namespace messages;

// Extensions the checks read.
constexpr const char* kOidFidoGenCeAaguid = "1.3.6.1.4.1.45724.1.1.4";
constexpr const char* kOidAndroidKeyAttestation = "1.3.6.1.4.1.11129.2.1.17";
constexpr const char* kOidAppleNonce = "1.2.840.113635.100.8.2";
constexpr const char* kOidExtendedKeyUsage = "2.5.29.37";
constexpr const char* kOidTcgKpAIKCertificate = "2.23.133.8.3";

constexpr std::uint32_t kTpmGeneratedValue = 0xFF544347;
constexpr std::uint16_t kTpmStAttestCertify = 0x8017;

// Android keymaster values.
constexpr std::uint32_t kKmTagPurpose = 1;
constexpr std::uint32_t kKmTagAllApplications = 600;
constexpr std::uint32_t kKmTagOrigin = 702;
constexpr std::int64_t kKmPurposeSign = 2;
constexpr std::int64_t kKmOriginGenerated = 0;

// OpenSSL key type and curve the fido-u2f certificate must carry.
constexpr int kEVPPKeyEC = 408;     // EVP_PKEY_EC
constexpr int kNidPrime256v1 = 415;  // NID_X9_62_prime256v1

// The TCG TPM vendor identifiers accepted as AIK certificate manufacturer.
constexpr std::array<std::string_view, 26> kTpmManufacturers = {
    "id:414D4400",  // AMD
    "id:414E5400",  // ANT
    "id:41544D4C",  // ATML
    "id:4252434D",  // BRCM
    "id:4353434F",  // CSCO
    "id:464C5953",  // FLYS
    "id:524F4343",  // ROCC
    "id:474F4F47",  // GOOG
    "id:48504900",  // HPI
    "id:48504500",  // HPE
    "id:48495349",  // HISI
    "id:49424D00",  // IBM
    "id:49465800",  // IFX
    "id:494E5443",  // INTC
    "id:4C454E00",  // LEN
    "id:4D534654",  // MSFT
    "id:4E534D20",  // NSM
    "id:4E545A00",  // NTZ
    "id:4E544300",  // NTC
    "id:51434F4D",  // QCOM
    "id:534D534E",  // SMSN
    "id:534E5300",  // SNS
    "id:534D5343",  // SMSC
    "id:53544D20",  // STM
    "id:54584E00",  // TXN
    "id:57454300",  // WEC
};

bool IsTpmManufacturer(const std::string& aManufacturer) {
  return std::find(kTpmManufacturers.begin(), kTpmManufacturers.end(), aManufacturer) != kTpmManufacturers.end();
}

bool IsESAlgorithm(TqrvWebAuthnAlgorithm aAlgorithm) {
  return aAlgorithm == waunalgES256 || aAlgorithm == waunalgES384 || aAlgorithm == waunalgES512;
}

TBytes Concat(const TBytes& a, const TBytes& b) {
  TBytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Byte values are compared in their base64url text form, without padding.
std::string B64(const TBytes& aBytes) { return Base64URLEncode(aBytes); }

std::string WithoutPadding(std::string aText) {
  aText.erase(std::remove(aText.begin(), aText.end(), '='), aText.end());
  return aText;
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

[[noreturn]] void FailValueExpected(const char* aField, const std::string& aFound, const std::string& aExpected) {
  throw EqrvError(Format(SInvalidValueExpected, aField, aFound.c_str(), aExpected.c_str()));
}

[[noreturn]] void FailValue(const std::string& aField) { throw EqrvError(Format(SInvalidValue, aField.c_str())); }

[[noreturn]] void FailMethod(const char* aMethod) { throw EqrvError(Format(SErrorInMethod, aMethod)); }

}  // namespace

// ==== none ==========================================================================================

void TqrvWebAuthn_Server::DoValidateAttestation_None(const std::string& aAttStmt) {
  if (aAttStmt != "{}") FailValueExpected("AttStmt", aAttStmt, "{}");
}

// ==== packed ========================================================================================

void TqrvWebAuthn_Server::DoValidateAttestation_Packed(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                       TqrvWebAuthn_AttestationObject& aAttestationObject) {
  auto& statement = aAttestationObject.AttStmt._Packed;
  auto& credentialData = aAttestationObject.AuthData.CredentialData;
  const TBytes authData = aAttestationObject.AuthData.GetAsBytes();

  if (!statement.x5c.empty()) {
    DoValidateSignatureWithCertificate(aResponse, authData, statement);
    std::string aaguid;
    DoValidateCertificate_Packed(statement, aaguid);
    const std::string authDataAaguid = credentialData.GetAaguidAsHex();
    if (!aaguid.empty() && aaguid != authDataAaguid)
      FailValueExpected("id-fidogen-ce-aaguid not matches aaguid", authDataAaguid, aaguid);
    return;
  }

  // Self attestation: signed with the credential key itself.
  auto& key = credentialData.CredentialPublicKey;
  if (key.Alg != statement.Alg)
    FailValueExpected("CredentialPublicKey.Alg not matches Packed.Alg", AlgorithmToText(key.Alg),
                      AlgorithmToText(statement.Alg));
  DoValidateSignatureWithCredentialPublicKey(aResponse, authData, key.RawCredentialPublicKey, statement);
}

// ==== Shared signature operations ======================================================================

void TqrvWebAuthn_Server::DoValidateSignatureWithCertificate(
    TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse, const TBytes& aAuthDataBytes,
    TqrvWebAuthn_AttestationObject_AttSmt_SigAlg& aStatement) {
  const TBytes signedData = Concat(aAuthDataBytes, aResponse.GetHashClientDataJSON());
  if (!IsESAlgorithm(aStatement.Alg))
    throw EqrvError(Format(SAlgorithmNotSupported, AlgorithmToText(aStatement.Alg).c_str()));
  if (!VerifySignatureWithCertificate(aStatement.Alg, aStatement.AttestnCert_AsPEM(), signedData,
                                      aStatement.GetSig_AsBytes()))
    throw EqrvError(SInvalidSignature);
}

void TqrvWebAuthn_Server::DoValidateSignatureWithCredentialPublicKey(
    TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse, const TBytes& aAuthDataBytes,
    const std::string& aCredentialPublicKey, TqrvWebAuthn_AttestationObject_AttSmt_SigAlg& aStatement) {
  const TBytes signedData = Concat(aAuthDataBytes, aResponse.GetHashClientDataJSON());
  const TBytes digest = GetAlgorithmDigest(aStatement.Alg, signedData);
  if (!VerifySignatureWithCOSEKey(aStatement.Alg, aCredentialPublicKey, digest, aStatement.GetSig_AsBytes()))
    throw EqrvError(SInvalidSignature);
}

// ==== Shared certificate checks ==========================================================================

void TqrvWebAuthn_Server::DoValidateCertificate_Packed(TqrvWebAuthn_AttestationObject_AttSmt_Packed& aStatement,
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

void TqrvWebAuthn_Server::DoValidateCertificateSubject(const std::string& aSubject) {
  const std::string country = SubjectField(aSubject, "/C=");
  if (country.empty()) FailValueExpected("Subject-C", country, "not_empty");
  const std::string organization = SubjectField(aSubject, "/O=");
  if (organization.empty()) FailValueExpected("Subject-O", organization, "not_empty");
  const std::string unit = SubjectField(aSubject, "/OU=");
  if (unit != "Authenticator Attestation") FailValueExpected("Subject-OU", unit, "Authenticator Attestation");
  const std::string commonName = SubjectField(aSubject, "/CN=");
  if (commonName.empty()) FailValueExpected("Subject-CN", commonName, "not_empty");
}

void TqrvWebAuthn_Server::DoValidateCertificateBasicConstraints(X509* aCertificate) {
  const std::optional<bool> ca = GetCertificateBasicConstraintsCA(aCertificate);
  if (ca && *ca) FailValueExpected("Basic Extension", "true", "false");
}

void TqrvWebAuthn_Server::GetAAGUIDFromCertificate(X509* aCertificate, std::string& aAAGUID) {
  aAAGUID.clear();
  X509_EXTENSION* extension = GetCertificateExtensionByOID(aCertificate, kOidFidoGenCeAaguid);
  if (!extension) return;
  TBytes value = GetCertificateExtensionValue(extension);
  if (value.empty()) return;
  // The value is an OCTET STRING wrapping the 16 bytes: drop its tag and length.
  if (value.size() > 2) value.erase(value.begin(), value.begin() + 2);
  if (value.size() != 16)
    throw EqrvError(Format(SInvalidLength, "id-fido-gen-ce-aaguid", static_cast<int>(value.size()), 16));
  aAAGUID = BytesToHex(value);
}

// ==== fido-u2f =====================================================================================

void TqrvWebAuthn_Server::DoValidateAttestation_FidoU2F(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                        TqrvWebAuthn_AttestationObject& aAttestationObject,
                                                        std::string& aAAGUID) {
  aAAGUID.clear();
  auto& statement = aAttestationObject.AttStmt.FidoU2F;
  auto& authData = aAttestationObject.AuthData;
  DoValidateCertificate_FidoU2F(statement);

  TBytes publicKeyU2F;
  GetPublicKeyU2F(authData.CredentialData.CredentialPublicKey.RawCredentialPublicKey, publicKeyU2F);

  // The U2F registration signature covers 0x00 || rpIdHash || clientDataHash
  // || credential id || public key.
  TBytes verificationData{0x00};
  const TBytes clientDataHash = aResponse.GetHashClientDataJSON();
  verificationData.insert(verificationData.end(), authData.RpIdHash.begin(), authData.RpIdHash.end());
  verificationData.insert(verificationData.end(), clientDataHash.begin(), clientDataHash.end());
  verificationData.insert(verificationData.end(), authData.CredentialData.CredentialId.begin(),
                          authData.CredentialData.CredentialId.end());
  verificationData.insert(verificationData.end(), publicKeyU2F.begin(), publicKeyU2F.end());
  const TBytes digest = GetAlgorithmDigest(waunalgES256, verificationData);

  const TBytes certificatePEM = statement.AttestnCert_AsPEM();
  if (!ECDSAVerifyWithCertificate(certificatePEM, digest, statement.GetSig_AsBytes()))
    throw EqrvError(SInvalidSignature);

  if (TX509Ptr certificate = ParsePEMCertificate(certificatePEM)) GetAAGUIDFromCertificate(certificate.get(), aAAGUID);
}

void TqrvWebAuthn_Server::DoValidateCertificate_FidoU2F(TqrvWebAuthn_AttestationObject_AttSmt_FidoU2F& aStatement) {
  if (aStatement.x5c.size() != 1)
    throw EqrvError(Format(SInvalidLength, "aAttStmt.x5c", static_cast<int>(aStatement.x5c.size()), 1));
  TEVPPKeyPtr key = GetCertificatePublicKey(aStatement.AttestnCert_AsPEM());
  if (!key) FailMethod("DoValidateCertificate_FidoU2F.PubKey");
  const int type = EVP_PKEY_get_base_id(key.get());
  if (type != kEVPPKeyEC) FailValueExpected("PublicKey Type", std::to_string(type), std::to_string(kEVPPKeyEC));
  const int curve = GetECPublicKeyCurve(key.get());
  if (curve != kNidPrime256v1)
    FailValueExpected("PublicKey Curve", std::to_string(curve), std::to_string(kNidPrime256v1));
}

void TqrvWebAuthn_Server::GetPublicKeyU2F(const std::string& aCredentialPublicKey, TBytes& aPublicKeyU2F) {
  aPublicKeyU2F.clear();
  TqrvJSON key(aCredentialPublicKey);
  TBytes x, y;
  if (auto node = key.Node("-2")) x = Base64URLDecode(node->Value());
  if (auto node = key.Node("-3")) y = Base64URLDecode(node->Value());
  if (x.size() != 32) FailValueExpected("Cose X", std::to_string(x.size()), "32");
  if (y.size() != 32) FailValueExpected("Cose Y", std::to_string(y.size()), "32");
  aPublicKeyU2F.reserve(65);
  aPublicKeyU2F.push_back(0x04);
  aPublicKeyU2F.insert(aPublicKeyU2F.end(), x.begin(), x.end());
  aPublicKeyU2F.insert(aPublicKeyU2F.end(), y.begin(), y.end());
}

// ==== tpm ==========================================================================================

void TqrvWebAuthn_Server::DoValidateAttestation_TPM(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                    TqrvWebAuthn_AttestationObject& aAttestationObject) {
  auto& statement = aAttestationObject.AttStmt.TPM;
  auto& authData = aAttestationObject.AuthData;
  DoValidatePubArea_TPM(statement.GetPubArea(), authData.CredentialData.CredentialPublicKey);
  const TBytes attToBeSigned = Concat(authData.GetAsBytes(), aResponse.GetHashClientDataJSON());
  DoValidateCertInfo_TPM(statement, authData, attToBeSigned);
}

void TqrvWebAuthn_Server::DoValidatePubArea_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea& aPubArea,
                                                TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey) {
  if (aPubArea.AlgPublic == wauntapUnknown) FailValue("PubArea.AlgPublic = wauntapUnknown");
  if (aCredentialPublicKey.RawCredentialPublicKey.empty())
    throw EqrvError(Format(SFieldEmpty, "CredentialPublicKey"));

  const TqrvWebAuthnAlgorithm alg = aCredentialPublicKey.Alg;
  if (aPubArea.AlgPublic == wauntapRSA) {
    if (alg == waunalgRS256 && aPubArea.AlgIdHash != wauntaihSHA256) FailValue("PubArea.AlgIdHash <> wauntaihSHA256");
    if (alg == waunalgRS384 && aPubArea.AlgIdHash != wauntaihSHA384) FailValue("PubArea.AlgIdHash <> wauntaihSHA384");
    if (alg == waunalgRS512 && aPubArea.AlgIdHash != wauntaihSHA512) FailValue("PubArea.AlgIdHash <> wauntaihSHA512");
    if (WithoutPadding(aPubArea.Unique.RSA.ModulusN()) != WithoutPadding(aCredentialPublicKey.RSA.ModulusN))
      FailValue("PubArea.Unique.RSA.ModulusN");
  } else if (aPubArea.AlgPublic == wauntapECC) {
    const auto curve = aPubArea.PublicParams.ECC.CurveId;
    if (alg == waunalgES256 && curve != wautecTpmEccNistP256) FailValue("PubArea <> wautecTpmEccNistP256");
    if (alg == waunalgES384 && curve != wautecTpmEccNistP384) FailValue("PubArea <> wautecTpmEccNistP384");
    if (alg == waunalgES512 && curve != wautecTpmEccNistP512) FailValue("PubArea <> wautecTpmEccNistP512");
    if (WithoutPadding(aPubArea.Unique.ECC.XCoordinate()) != WithoutPadding(aCredentialPublicKey.ECC.XCoordinate))
      FailValue("aPubArea.Unique.ECC.XCoordinate");
    if (WithoutPadding(aPubArea.Unique.ECC.YCoordinate()) != WithoutPadding(aCredentialPublicKey.ECC.YCoordinate))
      FailValue("aPubArea.Unique.ECC.YCoordinate");
  }
}

void TqrvWebAuthn_Server::DoValidateCertInfo_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement,
                                                 TqrvWebAuthn_AttestationObject_AuthData& aAuthenticatorData,
                                                 const TBytes& aAttToBeSigned) {
  TqrvWebAuthn_AttSmt_TPM_CertInfo certInfo;
  certInfo.Read(aStatement.CertInfo);

  if (certInfo.Magic != kTpmGeneratedValue)
    FailValueExpected("CertInfo.Magic", std::to_string(certInfo.Magic), std::to_string(kTpmGeneratedValue));
  if (certInfo._Type != kTpmStAttestCertify)
    FailValueExpected("CertInfo.Type", std::to_string(certInfo._Type), std::to_string(kTpmStAttestCertify));
  if (B64(certInfo.ExtraData) != B64(GetAlgorithmDigest(aStatement.Alg, aAttToBeSigned)))
    FailValue("CertInfo.ExtraData");

  const auto& attestedName = certInfo.AttestedName.Digest;
  if (attestedName.Digest.empty()) FailValue("CertInfo.AttestedName.Digest");
  // The attested name is the hash of the public area it certifies.
  const TBytes pubAreaDigest = GetTpmHashDigest(attestedName.HashAlg, aStatement.GetPubArea().GetAsBytes());
  if (B64(pubAreaDigest) != B64(attestedName.Digest)) FailValue("CertInfo.AttestedName");

  if (aStatement.AikCert.empty()) throw EqrvError(Format(SFieldEmpty, "aAttSmt.AikCert"));
  if (!VerifySignatureWithCertificate(aStatement.Alg, aStatement.AIkCert_AsPEM(),
                                      Base64URLDecode(aStatement.CertInfo), aStatement.GetSig_AsBytes()))
    throw EqrvError(SInvalidSignature);

  std::string aaguid;
  DoValidateCertificate_TPM(aStatement, aaguid);
  const std::string authDataAaguid = aAuthenticatorData.CredentialData.GetAaguidAsHex();
  if (!aaguid.empty() && aaguid != authDataAaguid)
    FailValueExpected("id-fidogen-ce-aaguid not matches aaguid", authDataAaguid, aaguid);
}

void TqrvWebAuthn_Server::DoValidateCertificate_TPM(TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement,
                                                    std::string& aAAGUID) {
  aAAGUID.clear();
  TX509Ptr certificate = ParsePEMCertificate(aStatement.AIkCert_AsPEM());
  if (!certificate) return;
  const long version = GetCertificateVersion(certificate.get());
  if (version != 2) FailValueExpected("Attestation_TPM.Certificate", std::to_string(version), "2");
  const std::string subject = GetCertificateSubject(certificate.get());
  if (!subject.empty()) FailValueExpected("Attestation_TPM.Certificate.Subject", subject, "empty");
  DoValidateCertificate_TPMManufacturer(certificate.get());
  DoValidateCertificate_TPMExtendedKeyUsage(certificate.get());
  DoValidateCertificateBasicConstraints(certificate.get());
  GetAAGUIDFromCertificate(certificate.get(), aAAGUID);
}

void TqrvWebAuthn_Server::DoValidateCertificate_TPMManufacturer(X509* aCertificate) {
  TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName name;
  name.Read(aCertificate);
  if (!IsTpmManufacturer(name.Manufacturer)) FailValue("Manufacturer " + name.Manufacturer);
}

void TqrvWebAuthn_Server::DoValidateCertificate_TPMExtendedKeyUsage(X509* aCertificate) {
  bool found = false;
  if (X509_EXTENSION* extension = GetCertificateExtensionByOID(aCertificate, kOidExtendedKeyUsage)) {
    TExtendedKeyUsagePtr usage(static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(extension)));
    const int count = usage ? sk_ASN1_OBJECT_num(usage.get()) : 0;
    for (int i = 0; i < count && !found; ++i) {
      char text[256] = {0};
      const int length = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usage.get(), i), 1);
      found = length > 0 && std::string_view(text) == kOidTcgKpAIKCertificate;
    }
  }
  if (!found) throw EqrvError(Format(SObjectNotFound, "OID 2.23.133.8.3"));
}

// ==== android-key ====================================================================================

void TqrvWebAuthn_Server::DoValidateAttestation_AndroidKey(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                           TqrvWebAuthn_AttestationObject& aAttestationObject) {
  auto& statement = aAttestationObject.AttStmt.AndroidKey;
  auto& authData = aAttestationObject.AuthData;
  DoValidateSignatureWithCertificate(aResponse, authData.GetAsBytes(), statement);
  ValidateCredentialPubKeyEqualsCertPubKey(statement.AttestnCert_AsPEM(),
                                           authData.CredentialData.CredentialPublicKey);
  TBytes keyDescription;
  ExtractKeyDescriptionFromAttestationExt(statement, keyDescription);
  ValidateAttChallengeIdemClientDataHash(keyDescription, aResponse.GetHashClientDataJSON());
  DoValidateAndroidKeyDescription(keyDescription);
}

void TqrvWebAuthn_Server::ValidateCredentialPubKeyEqualsCertPubKey(
    const TBytes& aCertificatePEM, TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey) {
  if (!CertificateMatchesCOSEKey(aCredentialPublicKey.Alg, aCredentialPublicKey.RawCredentialPublicKey,
                                 aCertificatePEM))
    FailMethod("ValidateCredentialPubKeyEqualsCertPubKey");
}

void TqrvWebAuthn_Server::ExtractKeyDescriptionFromAttestationExt(
    TqrvWebAuthn_AttestationObject_AttSmt_AndroidKey& aStatement, TBytes& aKeyDescription) {
  aKeyDescription.clear();
  TX509Ptr certificate = ParsePEMCertificate(aStatement.AttestnCert_AsPEM());
  if (!certificate) return;
  X509_EXTENSION* extension = GetCertificateExtensionByOID(certificate.get(), kOidAndroidKeyAttestation);
  if (!extension) FailMethod("ExtractKeyDescriptionFromAttestationExt");
  TBytes value = GetCertificateExtensionValue(extension);
  if (value.empty())
    throw EqrvError(Format(SObjectNotFound, "ValidateAttChallengeIdemClientDataHash.ExtensionData"));
  aKeyDescription = std::move(value);
}

void TqrvWebAuthn_Server::ValidateAttChallengeIdemClientDataHash(const TBytes& aKeyDescription,
                                                                 const TBytes& aClientDataHash) {
  const TqrvASN1 keyDescription(aKeyDescription);
  if (keyDescription.Tag() != asn1Sequence) throw EqrvError("Expected SEQUENCE");
  const auto& items = keyDescription.Children();
  if (items.size() < 5) throw EqrvError("Not enough items in sequence");
  // Item 4 is attestationChallenge.
  if (B64(items[4]->Data()) != B64(aClientDataHash))
    throw EqrvError(Format(SObjectNotFound, "ValidateAttChallengeIdemClientDataHash"));
}

void TqrvWebAuthn_Server::DoValidateAndroidKeyDescription(const TBytes& aKeyDescription) {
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

bool TqrvWebAuthn_Server::IsAllApplicationsPresent(const TqrvASN1& aAuthorizationList) {
  for (const auto& item : aAuthorizationList.Children())
    if (item->TagClass() == tcContextSpecific && item->TagNumber() == kKmTagAllApplications) return true;
  return false;
}

bool TqrvWebAuthn_Server::ValidateOriginAndPurpose(const TqrvASN1& aAuthorizationList) {
  bool purposeOk = false;
  bool originOk = false;
  for (const auto& item : aAuthorizationList.Children()) {
    if (item->TagClass() != tcContextSpecific) continue;
    if (item->TagNumber() == kKmTagPurpose) purposeOk = item->GetSetOfInteger(0) == kKmPurposeSign;
    if (item->TagNumber() == kKmTagOrigin) originOk = item->GetInteger() == kKmOriginGenerated;
  }
  return originOk && purposeOk;
}

// ==== apple ============================================================================================

void TqrvWebAuthn_Server::DoValidateAttestation_Apple(TqrvWebAuthn_AuthenticatorAttestationResponse& aResponse,
                                                      TqrvWebAuthn_AttestationObject& aAttestationObject) {
  auto& statement = aAttestationObject.AttStmt.Apple;
  auto& authData = aAttestationObject.AuthData;
  const TBytes nonce =
      GetAlgorithmDigest(waunalgES256, Concat(authData.GetAsBytes(), aResponse.GetHashClientDataJSON()));
  const TBytes certificatePEM = statement.AttestnCert_AsPEM();
  TBytes value;
  GetOIDExtensionValue_Apple(certificatePEM, value);
  if (B64(value) != B64(nonce)) FailValue("value of the OID 1.2.840.113635.100.8.2 in credCert");
  ValidateCredentialPubKeyEqualsCertPubKey(certificatePEM, authData.CredentialData.CredentialPublicKey);
}

void TqrvWebAuthn_Server::GetOIDExtensionValue_Apple(const TBytes& aCertificatePEM, TBytes& aValue) {
  aValue.clear();
  TX509Ptr certificate = ParsePEMCertificate(aCertificatePEM);
  if (!certificate) return;
  X509_EXTENSION* extension = GetCertificateExtensionByOID(certificate.get(), kOidAppleNonce);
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

}  // namespace qrv
