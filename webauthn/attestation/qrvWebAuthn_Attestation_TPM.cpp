// "tpm": the TPM certifies the credential key's public area (pubArea) in a
// TPMS_ATTEST structure (certInfo) that binds it to this registration, and
// signs certInfo with its attestation identity key, whose certificate (the
// AIK certificate) must name a known TPM manufacturer and the AIK purpose.
#include "qrvWebAuthn_Attestation_Checks.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>
#include <string_view>

#include "qrvSSL_Helpers.h"
#include "qrvWebAuthn_Attestation_Internal.h"
#include "qrvWebAuthn_Helpers.h"

namespace qrv::attestation {

using namespace detail;

namespace {

constexpr const char* kOidExtendedKeyUsage = "2.5.29.37";
// This extended key usage must appear in the AIK certificate. It is compared as dotted text.
constexpr const char* kOidTcgKpAIKCertificate = "2.23.133.8.3";

// These are the only magic and type values that DoValidateCertInfo_TPM accepts from certInfo.
constexpr std::uint32_t kTpmGeneratedValue = 0xFF544347;
constexpr std::uint16_t kTpmStAttestCertify = 0x8017;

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

// An RSA exponent of the public area (0 read as 65537) against the COSE key's
// big-endian bytes.
bool SameExponent(std::uint32_t aPubAreaExponent, const TBytes& aCoseExponent) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : aCoseExponent) {
    // Leading zero bytes are harmless. Once value passes 32 bits it can no longer equal any
    // expected exponent, and returning early keeps later shifts from overflowing 64 bits.
    if (value > 0xFFFFFFFFu) return false;
    value = (value << 8) | byte;
  }
  const std::uint64_t expected = aPubAreaExponent == 0 ? 65537u : aPubAreaExponent;
  // COSE bytes 01 00 01 give 65537, which matches a public-area exponent of 0 or 65537. An empty
  // COSE exponent is a mismatch even though value would be 0.
  return !aCoseExponent.empty() && value == expected;
}

// Maps the COSE curve to the TPM curve id for comparison with the public area. An unlisted curve
// becomes wautecUnknown, so it matches only a public area whose curve id is also wautecUnknown.
TqrvWebAuthnTpmiEccCurve TpmCurveOf(TqrvWebAuthnAlgorithmCurve aCurve) {
  switch (aCurve) {
    case waunalgcP256: return wautecTpmEccNistP256;
    case waunalgcP384: return wautecTpmEccNistP384;
    case waunalgcP521: return wautecTpmEccNistP521;
    default: return wautecUnknown;
  }
}

// This is an exact, case-sensitive match, so the manufacturer must be the table's "id:" text
// verbatim.
bool IsTpmManufacturer(const std::string& aManufacturer) {
  return std::find(kTpmManufacturers.begin(), kTpmManufacturers.end(), aManufacturer) != kTpmManufacturers.end();
}

}  // namespace

// Checks the version, then the public area against the credential key, then certInfo, which also
// covers the AIK signature and certificate. Each step throws, so a result is built only after
// every check passes.
TqrvAttestationResult VerifyTPM(const TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement,
                                const TqrvWebAuthn_AttestationObject_AuthData& aAuthData,
                                const TBytes& aClientDataHash) {
  if (aStatement.Ver != "2.0") FailValueExpected("TPM.Ver", aStatement.Ver, "2.0");
  DoValidatePubArea_TPM(aStatement.PubArea, aAuthData.CredentialData.CredentialPublicKey);
  // DoValidateCertInfo_TPM hashes this with the statement's alg and compares it to certInfo's
  // extraData.
  const TBytes attToBeSigned = Concat(aAuthData.GetAsBytes(), aClientDataHash);
  DoValidateCertInfo_TPM(aStatement, aAuthData, attToBeSigned);

  TqrvAttestationResult result;
  result.AttestationType = waunatAttCa;
  result.AttestationTrustPath = aStatement.AikCert;
  result.AttestationIntermediates = IntermediatesOf(aStatement.x5c);
  return result;
}

void DoValidatePubArea_TPM(const TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea& aPubArea,
                           const TqrvWebAuthn_CredentialPublicKey& aCredentialPublicKey) {
  // Rejects an unknown public-area algorithm and an empty credential key before any field is
  // compared.
  if (aPubArea.AlgPublic == wauntapUnknown) FailValue("PubArea.AlgPublic = wauntapUnknown");
  if (aCredentialPublicKey.RawCredentialPublicKey.empty())
    throw EqrvError(Format(SFieldEmpty, "CredentialPublicKey"));

  const TqrvWebAuthnAlgorithm alg = aCredentialPublicKey.Alg;
  if (aPubArea.AlgPublic == wauntapRSA) {
    // Each RS algorithm requires its matching name hash; for example, RS384 needs SHA-384.
    if (alg == waunalgRS256 && aPubArea.AlgIdHash != wauntaihSHA256) FailValue("PubArea.AlgIdHash <> wauntaihSHA256");
    if (alg == waunalgRS384 && aPubArea.AlgIdHash != wauntaihSHA384) FailValue("PubArea.AlgIdHash <> wauntaihSHA384");
    if (alg == waunalgRS512 && aPubArea.AlgIdHash != wauntaihSHA512) FailValue("PubArea.AlgIdHash <> wauntaihSHA512");
    // The modulus is compared as base64url text with "=" removed, so padded and unpadded encodings
    // of the same bytes compare equal.
    if (WithoutPadding(aPubArea.Unique.RSA.ModulusN()) != WithoutPadding(aCredentialPublicKey.RSA.ModulusN))
      FailValue("PubArea.Unique.RSA.ModulusN");
    // The certified key is the credential key only when the exponent is too
    // (the public area stores 0 for the default 65537).
    if (!SameExponent(aPubArea.PublicParams.RSA.Exponent, Base64URLDecode(aCredentialPublicKey.RSA.PublicExponentE)))
      FailValue("PubArea.PublicParams.RSA.Exponent");
  } else if (aPubArea.AlgPublic == wauntapECC) {
    const auto curve = aPubArea.PublicParams.ECC.CurveId;
    // The ES algorithm fixes the public area's curve, and the COSE key's own curve must then map
    // to that same TPM id.
    if (alg == waunalgES256 && curve != wautecTpmEccNistP256) FailValue("PubArea <> wautecTpmEccNistP256");
    if (alg == waunalgES384 && curve != wautecTpmEccNistP384) FailValue("PubArea <> wautecTpmEccNistP384");
    if (alg == waunalgES512 && curve != wautecTpmEccNistP512) FailValue("PubArea <> wautecTpmEccNistP512");
    if (TpmCurveOf(aCredentialPublicKey.ECC.Crv) != curve) FailValue("PubArea.PublicParams.ECC.CurveId");
    if (WithoutPadding(aPubArea.Unique.ECC.XCoordinate()) != WithoutPadding(aCredentialPublicKey.ECC.XCoordinate))
      FailValue("aPubArea.Unique.ECC.XCoordinate");
    if (WithoutPadding(aPubArea.Unique.ECC.YCoordinate()) != WithoutPadding(aCredentialPublicKey.ECC.YCoordinate))
      FailValue("aPubArea.Unique.ECC.YCoordinate");
  }
}

void DoValidateCertInfo_TPM(const TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement,
                            const TqrvWebAuthn_AttestationObject_AuthData& aAuthenticatorData,
                            const TBytes& aAttToBeSigned) {
  TqrvWebAuthn_AttSmt_TPM_CertInfo certInfo;
  // After parsing, the fields are checked in order: magic, type, extraData, then the attested
  // name.
  certInfo.Read(aStatement.CertInfo);

  if (certInfo.Magic != kTpmGeneratedValue)
    FailValueExpected("CertInfo.Magic", std::to_string(certInfo.Magic), std::to_string(kTpmGeneratedValue));
  if (certInfo._Type != kTpmStAttestCertify)
    FailValueExpected("CertInfo.Type", std::to_string(certInfo._Type), std::to_string(kTpmStAttestCertify));
  // extraData must equal the hash of authData || clientDataHash under the statement's alg, which
  // binds certInfo to this registration.
  if (B64(certInfo.ExtraData) != B64(GetAlgorithmDigest(aStatement.Alg, aAttToBeSigned)))
    FailValue("CertInfo.ExtraData");

  const auto& attestedName = certInfo.AttestedName.Digest;
  if (attestedName.Digest.empty()) FailValue("CertInfo.AttestedName.Digest");
  // The attested name is the public area's name: its own name algorithm and
  // the hash of the area with that algorithm.
  if (attestedName.HashAlg != aStatement.PubArea.AlgIdHash) FailValue("CertInfo.AttestedName");
  // Hashing the public area with its own name algorithm recomputes its name. A pubArea other than
  // the certified one yields a different digest.
  const TBytes pubAreaDigest = GetTpmHashDigest(aStatement.PubArea.AlgIdHash, aStatement.PubArea.GetAsBytes());
  if (B64(pubAreaDigest) != B64(attestedName.Digest)) FailValue("CertInfo.AttestedName");

  // An absent AIK certificate is reported as an empty field rather than as a parse failure.
  if (aStatement.AikCert.empty()) throw EqrvError(Format(SFieldEmpty, "aAttSmt.AikCert"));
  // One parsed certificate serves the signature and the certificate's checks.
  const TX509Ptr aikCertificate = ParseDERCertificate(aStatement.AikCert_AsDER());
  // The AIK key signs the raw certInfo bytes, not the authenticator data.
  if (!VerifySignatureWithCertificate(aStatement.Alg, aikCertificate.get(), certInfo.GetAsBytes(),
                                      aStatement.GetSig_AsBytes()))
    throw EqrvError(SInvalidSignature);

  std::string aaguid;
  DoValidateCertificate_TPM(aikCertificate.get(), aaguid);
  const std::string authDataAaguid = aAuthenticatorData.CredentialData.GetAaguidAsHex();
  // When the AIK certificate lacks the AAGUID extension, aaguid is empty and the match is skipped.
  // Otherwise its hex must equal the authenticator data's AAGUID.
  if (!aaguid.empty() && aaguid != authDataAaguid)
    FailValueExpected("id-fidogen-ce-aaguid not matches aaguid", authDataAaguid, aaguid);
}

void DoValidateCertificate_TPM(const TqrvWebAuthn_AttestationObject_AttSmt_TPM& aStatement, std::string& aAAGUID) {
  aAAGUID.clear();
  TX509Ptr certificate = ParsePEMCertificate(aStatement.AIkCert_AsPEM());
  DoValidateCertificate_TPM(certificate.get(), aAAGUID);
}

void DoValidateCertificate_TPM(X509* aCertificate, std::string& aAAGUID) {
  aAAGUID.clear();
  // A null certificate means nothing to check, so the AAGUID stays empty.
  if (!aCertificate) return;
  const long version = GetCertificateVersion(aCertificate);
  // Version value 2 means an X.509 v3 certificate, since the field counts from 0.
  if (version != 2) FailValueExpected("Attestation_TPM.Certificate", std::to_string(version), "2");
  const std::string subject = GetCertificateSubject(aCertificate);
  // The subject must be empty. The manufacturer check reads the certificate's subject alternative
  // name instead.
  if (!subject.empty()) FailValueExpected("Attestation_TPM.Certificate.Subject", subject, "empty");
  DoValidateCertificate_TPMManufacturer(aCertificate);
  DoValidateCertificate_TPMExtendedKeyUsage(aCertificate);
  DoValidateCertificateBasicConstraints(aCertificate);
  GetAAGUIDFromCertificate(aCertificate, aAAGUID);
}

void DoValidateCertificate_TPMManufacturer(X509* aCertificate) {
  TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName name;
  name.Read(aCertificate);
  if (!IsTpmManufacturer(name.Manufacturer)) FailValue("Manufacturer " + name.Manufacturer);
}

void DoValidateCertificate_TPMExtendedKeyUsage(X509* aCertificate) {
  bool found = false;
  if (X509_EXTENSION* extension = GetCertificateExtensionByOID(aCertificate, kOidExtendedKeyUsage)) {
    // Decodes the extension into a stack of OIDs. If decoding fails, count is 0, which leads to
    // the not-found error.
    TExtendedKeyUsagePtr usage(static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(extension)));
    const int count = usage ? sk_ASN1_OBJECT_num(usage.get()) : 0;
    for (int i = 0; i < count && !found; ++i) {
      char text[256] = {0};
      // The flag 1 makes OBJ_obj2txt write numeric dotted form, which is the form
      // kOidTcgKpAIKCertificate uses.
      const int length = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usage.get(), i), 1);
      found = length > 0 && std::string_view(text) == kOidTcgKpAIKCertificate;
    }
  }
  // This is also thrown when the certificate has no extended key usage extension at all.
  if (!found) throw EqrvError(Format(SObjectNotFound, "OID 2.23.133.8.3"));
}

}  // namespace qrv::attestation
