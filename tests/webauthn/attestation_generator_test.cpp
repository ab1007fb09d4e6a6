// The attestation generator itself: its CBOR encoder, and the TPM
// structures and attestation objects it writes as the library reads them
// back. A fault here would make the attestation tests prove nothing.
#include <gtest/gtest.h>

#include <cctype>

#include "AttestationGenerator.h"
#include "qrvBase64.h"
#include "qrvCBOR.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv::test {
namespace {

// CBOR heads use the shortest form: values up to 23 sit in the first byte, 24 needs one more byte
// (18 18), and 256 needs two (19 0100). A negative n is written as -1-n under major type 1, so -7
// becomes 6 and encodes as 0x20|6 = 26.
TEST(AttestationGeneratorTest, CborEncodesShortestHeads) {
  struct TCase {
    TCbor Value;
    const char* Hex;
  };
  const TCase cases[] = {
      {TCbor::Integer(0), "00"},
      {TCbor::Integer(23), "17"},
      {TCbor::Integer(24), "1818"},
      {TCbor::Integer(255), "18FF"},
      {TCbor::Integer(256), "190100"},
      {TCbor::Integer(65536), "1A00010000"},
      {TCbor::Integer(0x100000000LL), "1B0000000100000000"},
      {TCbor::Integer(-1), "20"},
      {TCbor::Integer(-7), "26"},
      {TCbor::Integer(-25), "3818"},
      {TCbor::Integer(-257), "390100"},
      {TCbor::Integer(-65535), "39FFFE"},
      {TCbor::ByteString({1, 2}), "420102"},
      {TCbor::TextString("fmt"), "63666D74"},
      {TCbor::Array({TCbor::Integer(1), TCbor::Boolean(true)}), "8201F5"},
      {TCbor::Map(), "A0"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BytesToHex(c.Value.Encode()), c.Hex);

  TCbor key = TCbor::Map();
  // Set returns the map, so calls chain; the pairs are encoded in the order they were first set.
  key.Set(1, TCbor::Integer(2)).Set(3, TCbor::Integer(-7));
  key.Set(1, TCbor::Integer(3));  // replaces in place
  // Key 1 keeps its first position with the new value 3, followed by key 3 with -7 (26), under
  // head A2 for two pairs.
  EXPECT_EQ(BytesToHex(key.Encode()), "A201030326");
  key.Erase(1);
  // Erasing leaves one pair, so the head drops to A1.
  EXPECT_EQ(BytesToHex(key.Encode()), "A10326");
}

// Each generated request is read back through the library's own request and attestation object
// classes, so a generator fault shows up here rather than as a misleading registration result.
TEST(AttestationGeneratorTest, EveryFormatDecodesWithTheLibrary) {
  TAttestationGenerator generator;
  for (EAttFormat format : {EAttFormat::None, EAttFormat::PackedFull, EAttFormat::PackedSelf, EAttFormat::FidoU2F,
                            EAttFormat::TpmRsa, EAttFormat::TpmEcc, EAttFormat::AndroidKey, EAttFormat::Apple}) {
    SCOPED_TRACE(static_cast<int>(format));
    const TGeneratedRegistration r = generator.Build(format);
    TqrvWebAuthn_RegistrationVerify_Request request;
    request.ReadJSON(r.RequestJSON);
    EXPECT_EQ(request.Id, r.CredentialIdB64);
    EXPECT_EQ(request._Type, "public-key");

    TqrvWebAuthn_AttestationObject object;
    object.ReadCBOR(request.Response.AttestationObject);
    EXPECT_EQ(object.Fmt, FormatName(format));
    EXPECT_TRUE(object.AuthData.Flags.UserPresent);
    EXPECT_TRUE(object.AuthData.Flags.UserVerified);
    EXPECT_EQ(object.AuthData.CredentialData.CredentialId, r.CredentialId);
    EXPECT_EQ(object.AuthData.CredentialData.GetAaguidAsHex(), r.AaguidHex);
    // U2F and none are left out of the comparison with the generator's per-format AAGUID.
    if (format != EAttFormat::FidoU2F && format != EAttFormat::None) {
      EXPECT_EQ(r.AaguidHex, generator.AaguidOf(format));
    }
  }
}

// The raw type 0x0023 and curve 0x0004 must read back as ECC and NIST P-384, with both 48-byte
// coordinates intact.
TEST(AttestationGeneratorTest, TpmStructuresReadBack) {
  TTpmPubArea pub;
  pub.Type = 0x0023;
  pub.CurveId = 0x0004;
  pub.UniqueX = TBytes(48, 0x11);
  pub.UniqueY = TBytes(48, 0x22);
  TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea area;
  // The pubArea reader takes Base64URL text, while the certInfo reader below takes raw bytes.
  area.Read(Base64URLEncode(pub.Encode()));
  EXPECT_EQ(area.AlgPublic, wauntapECC);
  EXPECT_EQ(area.AlgIdHash, wauntaihSHA256);
  EXPECT_EQ(area.PublicParams.ECC.CurveId, wautecTpmEccNistP384);
  EXPECT_EQ(area.Unique.ECC.XBuffer, pub.UniqueX);
  EXPECT_EQ(area.Unique.ECC.YBuffer, pub.UniqueY);

  TTpmCertInfo info;
  info.QualifiedSigner = {0x000B, TBytes(32, 0x33)};
  info.ExtraData = TBytes(32, 0x44);
  // The attested name is the SHA-256 of the encoded pubArea, with hash algorithm 0x000B read back
  // as SHA-256.
  info.AttestedName = {0x000B, Sha256(pub.Encode())};
  info.AttestedQualifiedName = {0x000B, TBytes(32, 0x55)};
  TqrvWebAuthn_AttSmt_TPM_CertInfo certInfo;
  certInfo.Read(info.Encode());
  // Magic, type and a safe clock are never set on the test structure, so these checks confirm that
  // Encode writes them itself.
  EXPECT_EQ(certInfo.Magic, 0xFF544347u);
  EXPECT_EQ(certInfo._Type, 0x8017);
  EXPECT_EQ(certInfo.ExtraData, info.ExtraData);
  EXPECT_TRUE(certInfo.ClockInfo.Safe);
  EXPECT_EQ(certInfo.AttestedName.Digest.HashAlg, wauntaihSHA256);
  EXPECT_EQ(certInfo.AttestedName.Digest.Digest, info.AttestedName.Digest);
}

TEST(AttestationGeneratorTest, MetadataBlobIsThreeSegmentsWithTheEntries) {
  TAttestationGenerator generator;
  const std::string blob = generator.MetadataBlob();
  const auto first = blob.find('.');
  const auto second = blob.find('.', first + 1);
  // Two dots and no third give a header, payload and signature.
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(blob.find('.', second + 1), std::string::npos);
  const std::string payload = Base64URLDecodeToString(blob.substr(first + 1, second - first - 1));
  for (const auto& entry : generator.MetadataEntries()) {
    std::string lower = entry.AaguidHex;
    // The payload is searched for lowercase AAGUIDs, so the hex is lowered first.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Entries with no AAGUID, which are listed by key identifier, skip this check.
    if (!lower.empty()) {
      EXPECT_NE(payload.find("\"aaguid\":\"" + lower + "\""), std::string::npos) << lower;
    }
    // The expected text matches only when the identifier is the sole element of its array.
    for (const std::string& keyIdentifier : entry.KeyIdentifiers)
      EXPECT_NE(payload.find("\"attestationCertificateKeyIdentifiers\":[\"" + keyIdentifier + "\"]"),
                std::string::npos);
  }
}

}  // namespace
}  // namespace qrv::test
