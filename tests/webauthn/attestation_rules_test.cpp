// One rule at a time: a valid generated registration with exactly one thing
// changed must fail with that rule's message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "attestation_fixture.h"
#include "qrvBase64.h"
#include "qrvSSL_ASN1.h"

namespace qrv::test {
namespace {

namespace der = testpki::der;

// The AAGUIDs the generator gives its packed and tpm models.
const std::string kPackedAaguid = "5CB4F0A9A1B24B6C8E5D0B7F3A2C1D01";
// The TPM models' AAGUID; TpmAikAaguidMismatch's message shows it in brackets as the value read
// from the authenticator data.
const std::string kTpmAaguid = "5CB4F0A9A1B24B6C8E5D0B7F3A2C1D04";
// Uppercase hex of the sixteen 0xAB bytes that the mismatch rules write into the certificate's
// AAGUID extension. The messages give it as the expected value, so the certificate's AAGUID is
// reported as the expectation and the authenticator data's AAGUID as the value found.
const std::string kOtherAaguid = "ABABABABABABABABABABABABABABABAB";

// One parameterised case. Name becomes the gtest test name, Format picks the generator model, and
// Mutate writes the single change into default hooks. Expected is compared with the whole error
// text, so any rewording of a message fails its rule.
struct TRule {
  const char* Name;
  EAttFormat Format;
  // Runs once on a default-constructed TRegistrationHooks. It should set only the hooks its rule
  // changes, so the rest of the registration stays valid for the format.
  std::function<void(TRegistrationHooks&)> Mutate;
  std::string Expected;
};

// Flips the lowest bit of byte 10 of "sig". The length and encoding stay intact, so only signature
// verification can reject it. Find's result is dereferenced directly, so the statement must carry
// a "sig" of at least 11 bytes.
void FlipSig(TCbor& stmt) { stmt.Find("sig")->Bytes[10] ^= 0x01; }

// The kind and AttestationKeyTypeSet are written together, as in every rule here that picks an
// attestation key. An RSA attestation key is refused as rs256 by packed full attestation and by
// key type in u2f.
void SetRsaAttestationKey(TRegistrationHooks& h) {
  h.AttestationKeyType = TKeyKind::RSA;
  h.AttestationKeyTypeSet = true;
}

// Gives the attestation certificate a P-384 key, so u2f's curve check is the one that fires.
void SetP384AttestationKey(TRegistrationHooks& h) {
  h.AttestationKeyType = TKeyKind::P384;
  h.AttestationKeyTypeSet = true;
}

// Produces a digest of the right bytes but with SHA-1, for rules where only the hash algorithm
// differs from the SHA-256 that RS256 uses.
TBytes Sha1(const TBytes& data) { return testpki::Digest("SHA1", data); }

// Built once, on first call, as a function-local static (its initialisation is thread-safe since
// C++11) and returned by reference. Each entry starts from a registration that is valid for its
// format and changes exactly one thing, so the error must come from that single check.
const std::vector<TRule>& Rules() {
  static const std::vector<TRule> rules = {
      // ---- the credential key, before any format ----
      {"KeyRsaTypeForES256", EAttFormat::None,
       [](TRegistrationHooks& h) { h.CredentialKey = [](TCbor& k) { k.Set(1, TCbor::Integer(3)); }; },
       "Invalid CredentialPublicKey.Kty [RSA] Value. Expected Value EC2."},
      {"KeyP384CurveForES256", EAttFormat::None,
       [](TRegistrationHooks& h) { h.CredentialKey = [](TCbor& k) { k.Set(-1, TCbor::Integer(2)); }; },
       "Invalid CredentialPublicKey.Crv [2] Value. Expected Value 1."},
      {"KeyPointOffTheCurve", EAttFormat::None,
       [](TRegistrationHooks& h) { h.CredentialKey = [](TCbor& k) { k.Find(-3)->Bytes[5] ^= 0x01; }; },
       "Invalid CredentialPublicKey.Point Value."},
      {"KeyEdDSAWithEC2Type", EAttFormat::None,
       [](TRegistrationHooks& h) {
         // -8 is COSE EdDSA. The key keeps its OKP members, but label 1, the key type, becomes 2
         // (EC2), so the type check fires rather than a curve or length check.
         h.CredentialAlg = -8;
         h.CredentialKey = [](TCbor& k) { k.Set(1, TCbor::Integer(2)); };
       },
       "Invalid CredentialPublicKey.Kty [EC2] Value. Expected Value OKP."},
      {"KeyOKPTypeForES256", EAttFormat::None,
       [](TRegistrationHooks& h) {
         // The key's own alg, label 3, is set to -7 (ES256) while its type stays OKP. The expected
         // message asks for EC2, so the expected type follows the alg written in the key.
         h.CredentialAlg = -8;
         h.CredentialKey = [](TCbor& k) { k.Set(3, TCbor::Integer(-7)); };
       },
       "Invalid CredentialPublicKey.Kty [OKP] Value. Expected Value EC2."},
      {"KeyEdDSAX25519Curve", EAttFormat::None,
       [](TRegistrationHooks& h) {
         // Label -1, the curve, is set to 4 (X25519); for EdDSA only 6 (Ed25519) is accepted.
         h.CredentialAlg = -8;
         h.CredentialKey = [](TCbor& k) { k.Set(-1, TCbor::Integer(4)); };
       },
       "Invalid CredentialPublicKey.Crv [4] Value. Expected Value 6."},
      {"KeyEdDSAEd448Curve", EAttFormat::None,
       [](TRegistrationHooks& h) {
         // Curve 7 (Ed448) is refused in the same way, with 6 still given as the expected value.
         h.CredentialAlg = -8;
         h.CredentialKey = [](TCbor& k) { k.Set(-1, TCbor::Integer(7)); };
       },
       "Invalid CredentialPublicKey.Crv [7] Value. Expected Value 6."},
      {"KeyEdDSAShortX", EAttFormat::None,
       [](TRegistrationHooks& h) {
         // Label -2 is x for an OKP key. 31 bytes is one short of an Ed25519 public key. The next
         // two rules test one byte too many and no x at all, and all three expect the same
         // message.
         h.CredentialAlg = -8;
         h.CredentialKey = [](TCbor& k) { k.Find(-2)->Bytes.resize(31); };
       },
       "Invalid CredentialPublicKey.X Value."},
      {"KeyEdDSALongX", EAttFormat::None,
       [](TRegistrationHooks& h) {
         h.CredentialAlg = -8;
         h.CredentialKey = [](TCbor& k) { k.Find(-2)->Bytes.push_back(0); };
       },
       "Invalid CredentialPublicKey.X Value."},
      {"KeyEdDSAWithoutX", EAttFormat::None,
       [](TRegistrationHooks& h) {
         h.CredentialAlg = -8;
         h.CredentialKey = [](TCbor& k) { k.Erase(-2); };
       },
       "Invalid CredentialPublicKey.X Value."},
      {"KeyRsaExponentOne", EAttFormat::None,
       [](TRegistrationHooks& h) {
         // -257 is RS256. For an RSA key, label -2 is the exponent e, here the single byte 1.
         h.CredentialAlg = -257;
         h.CredentialKey = [](TCbor& k) { k.Set(-2, TCbor::ByteString({0x01})); };
       },
       "Invalid CredentialPublicKey.E Value."},
      {"KeyRsaExponentEven", EAttFormat::None,
       [](TRegistrationHooks& h) {
         // e = 0x010000, which is 65536 big-endian. It is above 1 but even, so it fails the same
         // check as an exponent of 1.
         h.CredentialAlg = -257;
         h.CredentialKey = [](TCbor& k) { k.Set(-2, TCbor::ByteString({0x01, 0x00, 0x00})); };
       },
       "Invalid CredentialPublicKey.E Value."},
      {"KeyRsaModulus1024Bits", EAttFormat::None,
       [](TRegistrationHooks& h) {
         // Label -1 is the modulus n. Keeping its first 128 bytes leaves 128 × 8 = 1024 bits, and
         // the message reports that number against the minimum of 2048.
         h.CredentialAlg = -257;
         h.CredentialKey = [](TCbor& k) { k.Find(-1)->Bytes.resize(128); };
       },
       "Invalid CredentialPublicKey.N bits [1024] Value. Expected Value 2048 or more."},

      // ---- none ----
      {"NoneWithStraySig", EAttFormat::None,
       [](TRegistrationHooks& h) { h.AttStmt = [](TCbor& s) { s.Set("sig", TCbor::ByteString({1, 2, 3})); }; },
       R"(Invalid AttStmt [{"sig":"AQID"}] Value. Expected Value {}.)"},

      // ---- packed with a certificate ----
      {"PackedRS256CertificateSignature", EAttFormat::PackedFull, SetRsaAttestationKey,
       "The Algorithm: rs256 is not Supported."},
      {"PackedBadSignature", EAttFormat::PackedFull, [](TRegistrationHooks& h) { h.AttStmt = FlipSig; },
       "Invalid Signature."},
      {"PackedCertificateUnreadable", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) { h.AttStmt = [](TCbor& s) { s.Find("x5c")->Items[0].Bytes = {0x30, 0x01, 0x00}; }; },
       "Failed to parse PEM certificate."},
      {"PackedVersion1Certificate", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.Version = 0; }; },
       "Invalid Attestation_Packed.Certificate [0] Value. Expected Value 2."},
      {"PackedSubjectWithoutCountry", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.RemoveSubject("C"); }; },
       "Invalid Subject-C [] Value. Expected Value not_empty."},
      {"PackedSubjectWithoutOrganization", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.RemoveSubject("O"); }; },
       "Invalid Subject-O [] Value. Expected Value not_empty."},
      {"PackedOUInOtherCase", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) {
         // Only the case of one letter differs from "Authenticator Attestation", so the OU
         // comparison is case-sensitive.
         h.AttestationCert = [](TCertSpec& c) { c.SetSubject("OU", "Authenticator attestation"); };
       },
       "Invalid Subject-OU [Authenticator attestation] Value. Expected Value Authenticator Attestation."},
      {"PackedSubjectWithoutCommonName", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.RemoveSubject("CN"); }; },
       "Invalid Subject-CN [] Value. Expected Value not_empty."},
      {"PackedAaguidMismatch", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) {
         // Sixteen bytes of 0xAB have the right length but are not the model's AAGUID, so the
         // length check passes and the comparison fails.
         h.AttestationCert = [](TCertSpec& c) { c.SetExtension(oid::kFidoAaguid, AaguidExtension(TBytes(16, 0xAB))); };
       },
       "Invalid id-fidogen-ce-aaguid not matches aaguid [" + kPackedAaguid + "] Value. Expected Value " +
           kOtherAaguid + "."},
      {"PackedAaguidExtensionOf15Bytes", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) {
         // Fifteen bytes fail the length check before any comparison is made; the message gives
         // the length found.
         h.AttestationCert = [](TCertSpec& c) { c.SetExtension(oid::kFidoAaguid, AaguidExtension(TBytes(15, 0xAB))); };
       },
       "Invalid id-fido-gen-ce-aaguid [15] Length. Expected Value 16."},
      {"PackedCertificateIsCA", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.IsCA = true; }; },
       "Invalid Basic Extension [true] Value. Expected Value false."},

      // ---- packed self attestation ----
      {"PackedSelfAlgMismatch", EAttFormat::PackedSelf,
       [](TRegistrationHooks& h) {
         // Self attestation signs with the credential key, so the credential's alg must equal the
         // statement's. Here the credential is RS256 while the statement claims -7 (ES256), and
         // the message names them in that order.
         h.CredentialAlg = -257;
         h.StatementAlg = -7;
       },
       "Invalid CredentialPublicKey.Alg not matches Packed.Alg [rs256] Value. Expected Value es256."},
      {"PackedSelfBadSignature", EAttFormat::PackedSelf, [](TRegistrationHooks& h) { h.AttStmt = FlipSig; },
       "Invalid Signature."},
      {"PackedSelfEdDSABadSignature", EAttFormat::PackedSelf,
       [](TRegistrationHooks& h) {
         // EdDSA self attestation with a corrupted signature reports "Invalid Signature." just as
         // ES256 does. RSA reports differently, as BrokenRsaSignaturesFailWithTheLibraryError
         // shows.
         h.CredentialAlg = -8;
         h.AttStmt = FlipSig;
       },
       "Invalid Signature."},
      {"PackedSelfEdDSAForeignSignature", EAttFormat::PackedSelf,
       [](TRegistrationHooks& h) {
         // 64 bytes of 0x5A pass any length check, so the refusal can only come from verification
         // itself.
         h.CredentialAlg = -8;
         // Of the right length, but no signature of this key.
         h.AttStmt = [](TCbor& s) { s.Find("sig")->Bytes.assign(64, 0x5A); };
       },
       "Invalid Signature."},
      {"U2FTwoCertificates", EAttFormat::FidoU2F,
       [](TRegistrationHooks& h) {
         // Appends a copy of the first certificate, giving two entries where u2f accepts exactly
         // one; the message carries the count 2.
         h.AttStmt = [](TCbor& s) {
           auto& x5c = s.Find("x5c")->Items;
           x5c.push_back(x5c.front());
         };
       },
       "Invalid aAttStmt.x5c [2] Length. Expected Value 1."},
      {"U2FNoCertificate", EAttFormat::FidoU2F, [](TRegistrationHooks& h) { h.AttStmt = [](TCbor& s) { s.Erase("x5c"); }; },
       "Invalid aAttStmt.x5c [0] Length. Expected Value 1."},
      {"U2FRsaCertificate", EAttFormat::FidoU2F, SetRsaAttestationKey,
       "Invalid PublicKey Type [6] Value. Expected Value 408."},
      {"U2FP384Certificate", EAttFormat::FidoU2F, SetP384AttestationKey,
       "Invalid PublicKey Curve [715] Value. Expected Value 415."},
      // A credential key that is no point is refused before any format runs
      // (GetPublicKeyU2F's own length checks are tested on their own below).
      {"U2FCoseX31Bytes", EAttFormat::FidoU2F,
       [](TRegistrationHooks& h) { h.CredentialKey = [](TCbor& k) { k.Find(-2)->Bytes.resize(31); }; },
       "Invalid CredentialPublicKey.Point Value."},
      {"U2FCoseYMissing", EAttFormat::FidoU2F,
       [](TRegistrationHooks& h) { h.CredentialKey = [](TCbor& k) { k.Erase(-3); }; },
       "Invalid CredentialPublicKey.Point Value."},
      {"U2FBadSignature", EAttFormat::FidoU2F, [](TRegistrationHooks& h) { h.AttStmt = FlipSig; },
       "Invalid Signature."},

      // ---- tpm: public area ----
      {"TpmRsaNameAlgSha1ForRS256", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.PubArea = [](TTpmPubArea& p) { p.NameAlg = 0x0004; }; },
       "Invalid PubArea.AlgIdHash <> wauntaihSHA256 Value."},
      // The same modulus with exponent 1 is no key of the credential's: with
      // it, anyone could forge the credential's assertions.
      {"TpmRsaExponentOne", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.PubArea = [](TTpmPubArea& p) { p.Exponent = 1; }; },
       "Invalid PubArea.PublicParams.RSA.Exponent Value."},
      {"TpmVersion1", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.AttStmt = [](TCbor& s) { s.Set("ver", TCbor::TextString("1.0")); }; },
       "Invalid TPM.Ver [1.0] Value. Expected Value 2.0."},
      // A name that hashes the area with another algorithm than the area's own.
      {"TpmAttestedNameWithOtherAlgorithm", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) {
         // Both hooks share the encoded public area through a shared_ptr, because each
         // std::function holds its own copy of its lambda. The PubArea hook must run before the
         // CertInfo hook, or the buffer is still empty when it is hashed.
         auto area = std::make_shared<TBytes>();
         h.PubArea = [area](TTpmPubArea& p) { *area = p.Encode(); };
         // 0x0004 is the TPM algorithm ID of SHA-1. The name hashes the correct area, but with
         // SHA-1 instead of the area's own name algorithm, so only the algorithm mismatch is left
         // to catch.
         h.CertInfo = [area](TTpmCertInfo& c, const TBytes&) { c.AttestedName = {0x0004, Sha1(*area)}; };
       },
       "Invalid CertInfo.AttestedName Value."},
      {"TpmRsaModulusDiffers", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.PubArea = [](TTpmPubArea& p) { p.Unique[7] ^= 0x01; }; },
       "Invalid PubArea.Unique.RSA.ModulusN Value."},
      {"TpmEccCurveP384ForES256", EAttFormat::TpmEcc,
       [](TRegistrationHooks& h) { h.PubArea = [](TTpmPubArea& p) { p.CurveId = 0x0004; }; },
       "Invalid PubArea <> wautecTpmEccNistP256 Value."},
      {"TpmEccCurveP256ForES384", EAttFormat::TpmEcc,
       [](TRegistrationHooks& h) {
         // -35 is COSE ES384. The area's curve is set to 0x0003, the TPM ID of NIST P-256, so the
         // message asks for P-384.
         h.CredentialAlg = -35;
         h.PubArea = [](TTpmPubArea& p) { p.CurveId = 0x0003; };
       },
       "Invalid PubArea <> wautecTpmEccNistP384 Value."},
      {"TpmEccXDiffers", EAttFormat::TpmEcc,
       [](TRegistrationHooks& h) { h.PubArea = [](TTpmPubArea& p) { p.UniqueX[3] ^= 0x01; }; },
       "Invalid aPubArea.Unique.ECC.XCoordinate Value."},
      {"TpmEccYDiffers", EAttFormat::TpmEcc,
       [](TRegistrationHooks& h) { h.PubArea = [](TTpmPubArea& p) { p.UniqueY[3] ^= 0x01; }; },
       "Invalid aPubArea.Unique.ECC.YCoordinate Value."},
      {"TpmUnknownPublicAlgorithm", EAttFormat::TpmEcc,
       [](TRegistrationHooks& h) { h.PubArea = [](TTpmPubArea& p) { p.Type = 0x0025; }; },
       "Invalid PubArea.AlgPublic = wauntapUnknown Value."},

      // ---- tpm: certInfo ----
      {"TpmMagicLowestByte", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.CertInfo = [](TTpmCertInfo& c, const TBytes&) { c.Magic = 0xFF544346; }; },
       "Invalid CertInfo.Magic [4283712326] Value. Expected Value 4283712327."},
      {"TpmTypeQuote", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.CertInfo = [](TTpmCertInfo& c, const TBytes&) { c.Type = 0x8018; }; },
       "Invalid CertInfo.Type [32792] Value. Expected Value 32791."},
      {"TpmExtraDataSha1ForRS256", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) {
         // Receives attToBeSigned and stores its SHA-1. extraData then covers the right data with
         // the wrong algorithm for RS256.
         h.CertInfo = [](TTpmCertInfo& c, const TBytes& attToBeSigned) { c.ExtraData = Sha1(attToBeSigned); };
       },
       "Invalid CertInfo.ExtraData Value."},
      {"TpmCertInfoWithTrailingBytes", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.CertInfo = [](TTpmCertInfo& c, const TBytes&) { c.Trailing = {1, 2, 3}; }; },
       "Invalid CertInfo.Remaining [3] Value. Expected Value 0."},
      {"TpmAttestedNameEmpty", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.CertInfo = [](TTpmCertInfo& c, const TBytes&) { c.AttestedName.Digest.clear(); }; },
       "Invalid CertInfo.AttestedName.Digest Value."},
      {"TpmAttestedNameOfOtherArea", EAttFormat::TpmEcc,
       [](TRegistrationHooks& h) {
         // Flips one bit of the ECC model's name digest. The name algorithm stays right, and only
         // the digest stops matching the hashed area.
         h.CertInfo = [](TTpmCertInfo& c, const TBytes&) { c.AttestedName.Digest[0] ^= 0x01; };
       },
       "Invalid CertInfo.AttestedName Value."},
      {"TpmNoAikCertificate", EAttFormat::TpmEcc, [](TRegistrationHooks& h) { h.AttStmt = [](TCbor& s) { s.Erase("x5c"); }; },
       "The Field aAttSmt.AikCert cannot be empty."},
      {"TpmBadSignatureES256", EAttFormat::TpmEcc,
       [](TRegistrationHooks& h) {
         // A P-256 AIK makes the TPM signature ES256, whose failed verification yields "Invalid
         // Signature.". An RSA AIK yields a library error instead, tested separately below.
         h.AttestationKeyType = TKeyKind::P256;
         h.AttestationKeyTypeSet = true;
         h.AttStmt = FlipSig;
       },
       "Invalid Signature."},

      // ---- tpm: AIK certificate ----
      {"TpmAikVersion1", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.Version = 0; }; },
       "Invalid Attestation_TPM.Certificate [0] Value. Expected Value 2."},
      {"TpmAikWithSubject", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.SetSubject("CN", "qrv AIK"); }; },
       "Invalid Attestation_TPM.Certificate.Subject [/CN=qrv AIK] Value. Expected Value empty."},
      {"TpmManufacturerLowerCase", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) {
         // Replaces the subject alternative name with one whose manufacturer ID is written in
         // lowercase hex. The third argument, true, marks the extension critical, as
         // PackedAaguidExtensionCritical's expected message shows.
         h.AttestationCert = [](TCertSpec& c) {
           c.SetExtension(oid::kSubjectAltName, TpmSubjectAltName("id:414d4400", "qrv-vTPM", "id:00020008"), true);
         };
       },
       "Invalid Manufacturer id:414d4400 Value."},
      {"TpmManufacturerMissing", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.RemoveExtension(oid::kSubjectAltName); }; },
       "Invalid Manufacturer  Value."},
      {"TpmEkuMissing", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.RemoveExtension(oid::kExtendedKeyUsage); }; },
       "Object OID 2.23.133.8.3 not found."},
      {"TpmEkuWithoutAikPurpose", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) {
         // The EKU extension lists only the TLS client authentication purpose, 1.3.6.1.5.5.7.3.2.
         // The AIK purpose 2.23.133.8.3 is therefore missing, with the same message as when the
         // extension is removed.
         h.AttestationCert = [](TCertSpec& c) {
           c.SetExtension(oid::kExtendedKeyUsage, ExtendedKeyUsageExtension({"1.3.6.1.5.5.7.3.2"}));
         };
       },
       "Object OID 2.23.133.8.3 not found."},
      {"TpmAikIsCA", EAttFormat::TpmRsa,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.IsCA = true; }; },
       "Invalid Basic Extension [true] Value. Expected Value false."},
      {"TpmAikAaguidMismatch", EAttFormat::TpmEcc,
       [](TRegistrationHooks& h) {
         // The same AAGUID mismatch as the packed rule, but on the TPM ECC model, so the bracketed
         // value is kTpmAaguid.
         h.AttestationCert = [](TCertSpec& c) { c.SetExtension(oid::kFidoAaguid, AaguidExtension(TBytes(16, 0xAB))); };
       },
       "Invalid id-fidogen-ce-aaguid not matches aaguid [" + kTpmAaguid + "] Value. Expected Value " + kOtherAaguid +
           "."},

      {"PackedAaguidExtensionCritical", EAttFormat::PackedFull,
       [](TRegistrationHooks& h) {
         // The extension holds the model's own AAGUID, decoded from kPackedAaguid, so its value
         // matches. The only fault left is the critical flag, passed as true.
         h.AttestationCert = [](TCertSpec& c) {
           TBytes aaguid;
           HexToBytes(kPackedAaguid, aaguid);
           c.SetExtension(oid::kFidoAaguid, AaguidExtension(aaguid), true);
         };
       },
       "Invalid id-fido-gen-ce-aaguid.Critical [true] Value. Expected Value false."},

      // ---- android-key ----
      {"AndroidRS256Signature", EAttFormat::AndroidKey, [](TRegistrationHooks& h) { h.CredentialAlg = -257; },
       "The Algorithm: rs256 is not Supported."},
      {"AndroidBadSignature", EAttFormat::AndroidKey, [](TRegistrationHooks& h) { h.AttStmt = FlipSig; },
       "Invalid Signature."},
      {"AndroidCertificateKeyIsNotTheCredentialKey", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.Key = TKey::P256(); }; },
       "Error in method ValidateCredentialPubKeyEqualsCertPubKey."},
      {"AndroidNoKeyDescription", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) {
         // Without the key description extension, extracting it from the certificate fails before
         // any of its fields are read.
         h.AttestationCert = [](TCertSpec& c) { c.RemoveExtension(oid::kAndroidKeyDescription); };
       },
       "Error in method ExtractKeyDescriptionFromAttestationExt."},
      {"AndroidKeyDescriptionNotASequence", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) {
         h.AttestationCert = [](TCertSpec& c) {
           // An OCTET STRING stands where the key description must be a SEQUENCE.
           c.SetExtension(oid::kAndroidKeyDescription, der::OctetString({1, 2, 3}));
         };
       },
       "Expected SEQUENCE"},
      {"AndroidKeyDescriptionTooShort", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) {
         h.AttestationCert = [](TCertSpec& c) {
           // A SEQUENCE of just two INTEGERs: the outer type is right, but the parser runs out of
           // items.
           c.SetExtension(oid::kAndroidKeyDescription, der::Sequence({der::Integer(3), der::Integer(1)}));
         };
       },
       "Not enough items in sequence"},
      {"AndroidChallengeIsNotClientDataHash", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) { h.KeyDescription = [](TKeyDescription& k) { k.AttestationChallenge[0] ^= 0x01; }; },
       "Object ValidateAttChallengeIdemClientDataHash not found."},
      {"AndroidAllApplicationsInSoftwareEnforced", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) {
         // An AllApplications entry is refused in either authorization list. The next rule covers
         // the TEE list, and each message names its list.
         h.KeyDescription = [](TKeyDescription& k) { k.SoftwareEnforced.push_back(TKeyDescription::AllApplications()); };
       },
       "Error in method IsAllApplicationsPresent.SoftwareEnforced."},
      {"AndroidAllApplicationsInTeeEnforced", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) {
         h.KeyDescription = [](TKeyDescription& k) { k.TeeEnforced.push_back(TKeyDescription::AllApplications()); };
       },
       "Error in method IsAllApplicationsPresent.teeEnforced."},
      {"AndroidPurposeVerify", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) {
         h.KeyDescription = [](TKeyDescription& k) {
           // Removes the purpose entry (tag 1) and adds Purpose(3).
           // OriginAndPurposeNeedBothInTheList shows that Purpose(2) with Origin(0) is the
           // accepted pair.
           TKeyDescription::RemoveTag(k.TeeEnforced, 1);
           k.TeeEnforced.push_back(TKeyDescription::Purpose(3));
         };
       },
       "Error in method ValidateOriginAndPurpose.teeEnforced."},
      {"AndroidOriginImported", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) {
         h.KeyDescription = [](TKeyDescription& k) {
           // Tag 702 is the origin entry; Origin(1) replaces the accepted Origin(0).
           TKeyDescription::RemoveTag(k.TeeEnforced, 702);
           k.TeeEnforced.push_back(TKeyDescription::Origin(1));
         };
       },
       "Error in method ValidateOriginAndPurpose.teeEnforced."},
      {"AndroidNoOrigin", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) { h.KeyDescription = [](TKeyDescription& k) { TKeyDescription::RemoveTag(k.TeeEnforced, 702); }; },
       "Error in method ValidateOriginAndPurpose.teeEnforced."},
      {"AndroidOriginOnlyInSoftwareEnforced", EAttFormat::AndroidKey,
       [](TRegistrationHooks& h) {
         h.KeyDescription = [](TKeyDescription& k) {
           // An origin in the software-enforced list does not count. Only the TEE list is checked
           // for it, so the message names teeEnforced.
           TKeyDescription::RemoveTag(k.TeeEnforced, 702);
           k.SoftwareEnforced.push_back(TKeyDescription::Origin(0));
         };
       },
       "Error in method ValidateOriginAndPurpose.teeEnforced."},

      // ---- apple ----
      {"AppleOtherNonce", EAttFormat::Apple,
       [](TRegistrationHooks& h) { h.AppleNonce = [](TBytes& n) { n[31] ^= 0x01; }; },
       "Invalid value of the OID 1.2.840.113635.100.8.2 in credCert Value."},
      {"AppleNoNonceExtension", EAttFormat::Apple,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.RemoveExtension(oid::kAppleNonce); }; },
       "Invalid value of the OID 1.2.840.113635.100.8.2 in credCert Value."},
      {"AppleNonceNotASequence", EAttFormat::Apple,
       [](TRegistrationHooks& h) {
         // A 32-byte OCTET STRING stands where the nonce extension must be a SEQUENCE.
         h.AttestationCert = [](TCertSpec& c) { c.SetExtension(oid::kAppleNonce, der::OctetString(TBytes(32, 1))); };
       },
       "Error in method GetOIDExtensionValue_Apple[Tag <> asn1Sequence]."},
      {"AppleNonceTwoItems", EAttFormat::Apple,
       [](TRegistrationHooks& h) {
         h.AttestationCert = [](TCertSpec& c) {
           // Two context-tagged children where exactly one is accepted. This fails even though the
           // first child has the accepted shape, [1] wrapping a 32-byte OCTET STRING.
           c.SetExtension(oid::kAppleNonce, der::Sequence({der::Context(1, der::OctetString(TBytes(32, 1))),
                                                           der::Context(2, der::Null())}));
         };
       },
       "Error in method GetOIDExtensionValue_Apple[Children.count <> 1]."},
      {"AppleNonceNotContextTagged", EAttFormat::Apple,
       [](TRegistrationHooks& h) {
         h.AttestationCert = [](TCertSpec& c) {
           // The OCTET STRING sits in the SEQUENCE without a context-specific tag around it.
           c.SetExtension(oid::kAppleNonce, der::Sequence({der::OctetString(TBytes(32, 1))}));
         };
       },
       "Error in method GetOIDExtensionValue_Apple[Children[0].TagClass <> tcContextSpecific]."},
      {"AppleNonceOfWrongKind", EAttFormat::Apple,
       [](TRegistrationHooks& h) {
         h.AttestationCert = [](TCertSpec& c) {
           // The [1] tag wraps an INTEGER rather than an OCTET STRING.
           c.SetExtension(oid::kAppleNonce, der::Sequence({der::Context(1, der::Integer(5))}));
         };
       },
       "Error in method GetOIDExtensionValue_Apple[ASN1_Context invalid]."},
      {"AppleCertificateUnreadable", EAttFormat::Apple,
       [](TRegistrationHooks& h) { h.AttStmt = [](TCbor& s) { s.Find("x5c")->Items[0].Bytes = {0x30, 0x01, 0x00}; }; },
       "Invalid value of the OID 1.2.840.113635.100.8.2 in credCert Value."},
      {"AppleCertificateKeyIsNotTheCredentialKey", EAttFormat::Apple,
       [](TRegistrationHooks& h) { h.AttestationCert = [](TCertSpec& c) { c.Key = TKey::P256(); }; },
       "Error in method ValidateCredentialPubKeyEqualsCertPubKey."},
  };
  return rules;
}

// Joins the fixture, which supplies RegistrationError and Server, with the TRule parameter.
class AttestationRuleTest : public AttestationTest, public ::testing::WithParamInterface<TRule> {};

// Each rule starts from default hooks, applies its one change and compares the whole error text.
// If a check stops firing, its rule fails here with whatever other text RegistrationError gives.
TEST_P(AttestationRuleTest, FailsWithItsMessage) {
  const TRule& rule = GetParam();
  TRegistrationHooks hooks;
  rule.Mutate(hooks);
  EXPECT_EQ(RegistrationError(rule.Format, hooks), rule.Expected);
}

// ValuesIn reads the static vector at instantiation, and the name generator returns Name. gtest
// needs these names unique and made only of letters, digits and underscores, so a duplicate or any
// other character breaks registration of the suite.
INSTANTIATE_TEST_SUITE_P(OneChangeAtATime, AttestationRuleTest, ::testing::ValuesIn(Rules()),
                         [](const ::testing::TestParamInfo<TRule>& info) { return std::string(info.param.Name); });

// An RSA signature that does not verify is never answered "Invalid
// Signature.": the verification raises OpenSSL's own error text.
TEST_F(AttestationTest, BrokenRsaSignaturesFailWithTheLibraryError) {
  // Default hooks on TpmRsa give an RSA AIK signing with RS256. The second case makes the
  // credential itself RS256 under self attestation, so both paths verify an RSA signature.
  TRegistrationHooks tpm;  // RSA AIK, RS256
  tpm.AttStmt = FlipSig;
  TRegistrationHooks self;
  self.CredentialAlg = -257;
  self.AttStmt = FlipSig;
  // The library's wording is not pinned down here. The loop only asserts that some non-empty error
  // arrives that is neither success nor "Invalid Signature.".
  for (auto [format, hooks] : {std::pair{EAttFormat::TpmRsa, tpm}, std::pair{EAttFormat::PackedSelf, self}}) {
    SCOPED_TRACE(FormatName(format));
    const std::string error = RegistrationError(format, hooks);
    EXPECT_NE(error, "<registered>");
    EXPECT_NE(error, "Invalid Signature.");
    EXPECT_FALSE(error.empty());
  }
}

// ---- Checks on their own ------------------------------------------------------------------------------

TEST_F(AttestationTest, NoneStatementMustBeTheEmptyMap) {
  // Only the exact text "{}" passes. "{ }" is the same empty map in JSON but is refused, so the
  // statement is compared as a string rather than parsed. An empty string is refused as well.
  EXPECT_NO_THROW(Server.DoValidateAttestation_None("{}"));
  EXPECT_THROW(Server.DoValidateAttestation_None("{ }"), EqrvError);
  EXPECT_THROW(Server.DoValidateAttestation_None(""), EqrvError);
}

TEST_F(AttestationTest, SubjectFieldsAreReadUpToTheNextSlash) {
  // A subject with all four fields in the usual order is accepted, with each value read up to the
  // next slash.
  EXPECT_NO_THROW(attestation::DoValidateCertificateSubject("/C=US/O=Org/OU=Authenticator Attestation/CN=Name"));
  // Field order does not matter; the first occurrence counts.
  EXPECT_NO_THROW(attestation::DoValidateCertificateSubject("/CN=Name/OU=Authenticator Attestation/O=Org/C=US/C="));
  // "/CN=" is not mistaken for "/C=".
  try {
    // This subject has CN but no C. The expected error on C shows that the search for "/C=" does
    // not match inside "/CN=".
    attestation::DoValidateCertificateSubject("/CN=Name/O=Org/OU=Authenticator Attestation");
    FAIL() << "no country accepted";
  } catch (const EqrvError& e) {
    EXPECT_STREQ(e.what(), "Invalid Subject-C [] Value. Expected Value not_empty.");
  }
  // A longer unit is not the attestation unit.
  EXPECT_THROW(attestation::DoValidateCertificateSubject("/C=US/O=Org/OU=Authenticator Attestation X/CN=Name"),
               EqrvError);
}

TEST_F(AttestationTest, OriginAndPurposeNeedBothInTheList) {
  // Builds a DER SEQUENCE (tag 0x30) from the concatenated encodings of the given entries, the
  // shape of an authorization list.
  auto list = [](std::initializer_list<TBytes> entries) {
    TBytes content;
    for (const auto& e : entries) content.insert(content.end(), e.begin(), e.end());
    return der::TLV(0x30, content);
  };
  // Valid is the expected result of ValidateOriginAndPurpose, and AllApplications the expected
  // result of IsAllApplicationsPresent, for the same list.
  struct TCase {
    TBytes List;
    bool Valid;
    bool AllApplications;
  };
  // The order of entries is free, and either entry alone fails. A second origin fails even beside
  // the accepted pair. An AllApplications entry leaves the origin-and-purpose result unchanged,
  // and the empty list fails.
  const TCase cases[] = {
      {list({TKeyDescription::Purpose(2), TKeyDescription::Origin(0)}), true, false},
      {list({TKeyDescription::Origin(0), TKeyDescription::Purpose(2)}), true, false},
      {list({TKeyDescription::Purpose(2)}), false, false},
      {list({TKeyDescription::Origin(0)}), false, false},
      {list({TKeyDescription::Purpose(2), TKeyDescription::Origin(0), TKeyDescription::Origin(1)}), false, false},
      {list({TKeyDescription::Purpose(2), TKeyDescription::Origin(0), TKeyDescription::AllApplications()}), true,
       true},
      {list({}), false, false},
  };
  for (const TCase& c : cases) {
    // Traces the list's hex, so a failing case can be told apart from the others.
    SCOPED_TRACE(BytesToHex(c.List));
    const TqrvASN1 node(c.List);
    EXPECT_EQ(attestation::ValidateOriginAndPurpose(node), c.Valid);
    EXPECT_EQ(attestation::IsAllApplicationsPresent(node), c.AllApplications);
  }
}

TEST_F(AttestationTest, U2FPublicKeyIsTheUncompressedPoint) {
  const TKey key = TKey::P256();
  TBytes point;
  // Passes the key's COSE form as JSON text and gets back the 65-byte uncompressed point: 0x04,
  // then 32 bytes of x, then 32 bytes of y.
  attestation::GetPublicKeyU2F(key.COSEKeyJSON(), point);
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(TBytes(point.begin() + 1, point.begin() + 33), key.X());
  EXPECT_EQ(TBytes(point.begin() + 33, point.end()), key.Y());
  // Returns the thrown message, or "<no error>" when the call does not throw.
  auto error = [&](const std::string& aCOSEKey) {
    try {
      attestation::GetPublicKeyU2F(aCOSEKey, point);
    } catch (const EqrvError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  // An RSA key's "-2" is its exponent; a P-256 key needs both coordinates.
  EXPECT_EQ(error(TKey::SharedRSA().COSEKeyJSON()), "Invalid Cose X [3] Value. Expected Value 32.");
  // Key type 2, alg -7 and curve 1 with x only, so the missing y is reported with length 0.
  EXPECT_EQ(error(R"({"1":2,"3":-7,"-1":1,"-2":")" + Base64URLEncode(key.X()) + R"("})"),
            "Invalid Cose Y [0] Value. Expected Value 32.");
}

}  // namespace
}  // namespace qrv::test
