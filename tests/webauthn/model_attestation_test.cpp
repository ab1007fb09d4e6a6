// Attestation object, statement records, TPM structures and the TCG subject
// alternative name attributes.
#include <gtest/gtest.h>

#include <functional>

#include "TestPKI.h"
#include "model_support.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {
namespace {

using namespace model_test;

// Runs the call and returns the text of an EqrvError, or "<no error>" if it returns normally.
// Exceptions of other types propagate.
std::string Message(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EqrvError& e) {
    return e.what();
  }
  return "<no error>";
}

// A CBOR map of three members in the order fmt, attStmt, authData. attStmt is inserted as already
// encoded CBOR, and authData as a byte string.
TBytes AttestationObjectBytes(const std::string& aFmt, const TBytes& aAttStmt, const TBytes& aAuthData) {
  CborWriter w;
  w.Map(3).Text("fmt").Text(aFmt).Text("attStmt").Raw(aAttStmt).Text("authData").ByteString(aAuthData);
  return w.Data();
}

// A CBOR map with no members, the attestation statement of format "none".
TBytes EmptyMap() {
  CborWriter w;
  w.Map(0);
  return w.Data();
}

TEST(ModelAttestationObject, NoneAndPackedSelf) {
  TqrvWebAuthn_AttestationObject none;
  none.ReadCBOR(B64(AttestationObjectBytes("none", EmptyMap(), AuthDataHead(0x05, 3))));
  EXPECT_EQ(none.Fmt, "none");
  // An empty statement map is kept as the JSON text "{}".
  EXPECT_EQ(none.AttStmt.RawValue, "{}");
  EXPECT_EQ(none.AuthData.SignCount, 3u);
  EXPECT_TRUE(none.AttStmt._Packed.Sig.empty());

  CborWriter packed;
  // alg -7 is the COSE value for ES256. With no x5c the certificate accessors answer empty.
  packed.Map(2).Text("alg").Int(-7).Text("sig").ByteString({0x30, 0x01, 0x02});
  TqrvWebAuthn_AttestationObject self;
  self.ReadCBOR(B64(AttestationObjectBytes("packed", packed.Data(), AuthDataHead(0x05, 0))));
  const auto& s = self.AttStmt._Packed;
  EXPECT_EQ(s.Alg, waunalgES256);
  EXPECT_EQ(s.GetSig_AsBytes(), (TBytes{0x30, 0x01, 0x02}));
  EXPECT_TRUE(s.x5c.empty());
  EXPECT_EQ(s.AttestnCert(), "");
  EXPECT_TRUE(s.AttestnCert_AsDER().empty());

  // Unknown formats and android-safetynet read nothing beyond RawValue.
  CborWriter odd;
  // The android-safetynet statement is kept only as its JSON text.
  odd.Map(1).Text("ver").Text("1");
  TqrvWebAuthn_AttestationObject safetynet;
  safetynet.ReadCBOR(B64(AttestationObjectBytes("android-safetynet", odd.Data(), AuthDataHead(0x05, 0))));
  EXPECT_EQ(safetynet.AttStmt.RawValue, "{\"ver\":\"1\"}");
}

TEST(ModelAttestationObject, MissingMembers) {
  // Writes a map holding only the named members, in the order given, each with a valid value.
  auto object = [](std::initializer_list<const char*> aMembers) {
    CborWriter w;
    w.Map(aMembers.size());
    for (const char* m : aMembers) {
      w.Text(m);
      if (std::string(m) == "fmt") w.Text("none");
      if (std::string(m) == "attStmt") w.Map(0);
      if (std::string(m) == "authData") w.ByteString(AuthDataHead(0x05, 0));
    }
    return B64(w.Data());
  };
  struct {
    std::string text;
    // The empty input reports "fmt" as missing, the same as a map without it.
    const char* message;
  } const cases[] = {
      {object({"attStmt", "authData"}), "Missing member \"fmt\" in the attestation object."},
      {object({"fmt", "authData"}), "Missing member \"attStmt\" in the attestation object."},
      {object({"fmt", "attStmt"}), "Missing member \"authData\" in the attestation object."},
      {"", "Missing member \"fmt\" in the attestation object."},
  };
  for (const auto& c : cases) {
    TqrvWebAuthn_AttestationObject a;
    EXPECT_EQ(Message([&] { a.ReadCBOR(c.text); }), c.message);
  }
  // Malformed CBOR passes the decoder's error on.
  TqrvWebAuthn_AttestationObject bad;
  // 0xF5 is a CBOR simple value (true) where the text value of "fmt" should be. The decoder's
  // message is passed on unchanged.
  EXPECT_EQ(Message([&] { bad.ReadCBOR(B64({0xA1, 0x63, 'f', 'm', 't', 0xF5})); }), "Error: Unsupported major type");
}

// ReadAttestation parses the JSON statement for the preset Fmt. RawValue keeps the input even when
// a required member is missing or alg is unknown.
TEST(ModelStatements, RequiredMembersAndAlg) {
  struct {
    const char* fmt;
    const char* json;
    const char* message;
  } const cases[] = {
      {"packed", "{\"alg\":-7}", "Missing member \"sig\" in the attestation statement."},
      {"packed", "{\"sig\":\"AA\"}", "Missing member \"alg\" in the attestation statement."},
      {"packed", "{\"sig\":\"AA\",\"alg\":-47}", "Unknown Algorithm"},
      {"fido-u2f", "{\"x5c\":[\"AA\"]}", "Missing member \"sig\" in the attestation statement."},
      {"android-key", "{\"sig\":\"AA\"}", "Missing member \"alg\" in the attestation statement."},
      {"tpm", "{\"sig\":\"AA\",\"alg\":-257,\"certInfo\":\"AA\",\"pubArea\":\"AA\"}",
       "Missing member \"ver\" in the attestation statement."},
      {"tpm", "{\"sig\":\"AA\",\"alg\":-257,\"ver\":\"2.0\",\"pubArea\":\"AA\"}",
       "Missing member \"certInfo\" in the attestation statement."},
      {"tpm", "{\"sig\":\"AA\",\"alg\":-257,\"ver\":\"2.0\",\"certInfo\":\"AA\"}",
       "Missing member \"pubArea\" in the attestation statement."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TqrvWebAuthn_AttestationObject a;
    a.Fmt = c.fmt;
    // Each format names its own missing member. For "tpm", ver is checked before certInfo, and
    // certInfo before pubArea.
    EXPECT_EQ(Message([&] { a.ReadAttestation(c.json); }), c.message);
    EXPECT_EQ(a.AttStmt.RawValue, c.json);
  }
  // apple has no "sig".
  TqrvWebAuthn_AttestationObject apple;
  apple.Fmt = "apple";
  // The first x5c element is the attestation certificate, the second the CA certificate. Elements
  // after the second are not used.
  EXPECT_EQ(Message([&] { apple.ReadAttestation("{\"x5c\":[\"AQ\"]}"); }), "<no error>");
  EXPECT_EQ(apple.AttStmt.Apple.AttestnCert(), "AQ");
  EXPECT_EQ(apple.AttStmt.Apple.CACert, "");
  apple.ReadAttestation("{\"x5c\":[\"AQ\",\"Ag\",\"Aw\"]}");
  EXPECT_EQ(apple.AttStmt.Apple.CACert, "Ag");
  EXPECT_EQ(apple.AttStmt.Apple.CACert_AsDER(), TBytes{0x02});
}

TEST(ModelStatements, CertificateAccessors) {
  using namespace testpki;
  const TCertificate cert = TCertificateBuilder().Build();
  CborWriter w;
  // A single real certificate in x5c, so both the DER and the one-line PEM accessors can be
  // compared against it.
  w.Map(3).Text("alg").Int(-7).Text("sig").ByteString({1}).Text("x5c").Array(1).ByteString(cert.DER());
  TqrvWebAuthn_AttestationObject a;
  a.ReadCBOR(B64(AttestationObjectBytes("packed", w.Data(), AuthDataHead(0x05, 0))));
  const auto& s = a.AttStmt._Packed;
  ASSERT_EQ(s.x5c.size(), 1u);
  EXPECT_EQ(s.AttestnCert_AsDER(), cert.DER());
  EXPECT_EQ(s.AttestnCert_AsPEM(), cert.OneLinePEM());
}

// ---- TPM ---------------------------------------------------------------------------------------

TBytes Name(std::uint16_t aHashAlg, const TBytes& aDigest) {
  // A TPM2B_NAME: a 2-byte size covering hash algorithm plus digest, then the 2-byte algorithm,
  // then the digest. With 0x000B and 32 bytes the size is 34.
  return Concat({BigEndian(aDigest.size() + 2, 2), BigEndian(aHashAlg, 2), aDigest});
}

// Defaults encode a well-formed attestation structure that Read accepts. Each failure case changes
// one field.
struct CertInfoSpec {
  std::uint32_t Magic = 0xFF544347;
  std::uint16_t Type = 0x8017;
  TBytes Signer = Name(0x000B, Repeat(0x01, 32));
  TBytes Extra = Repeat(0x02, 32);
  std::uint8_t Safe = 1;
  TBytes Attested = Name(0x000B, Repeat(0x03, 32));
  TBytes Qualified = Name(0x000B, Repeat(0x04, 32));
  TBytes Tail;
  TBytes Encode() const {
    // Field order: magic, type, signer name, extra data with its 2-byte size, clock (8 bytes),
    // reset and restart counts (4 each), safe (1), firmware version (8), the two names, then any
    // tail.
    return Concat({BigEndian(Magic, 4), BigEndian(Type, 2), Signer, BigEndian(Extra.size(), 2), Extra,
                   BigEndian(0x0102030405060708ull, 8), BigEndian(9, 4), BigEndian(10, 4), {Safe},
                   BigEndian(0x1122334455667788ull, 8), Attested, Qualified, Tail});
  }
};

TEST(ModelTpm, CertInfo) {
  TqrvWebAuthn_AttSmt_TPM_CertInfo c;
  const TBytes bytes = CertInfoSpec().Encode();
  c.Read(B64(bytes));
  EXPECT_EQ(c.Magic, 0xFF544347u);
  EXPECT_EQ(c._Type, 0x8017);
  EXPECT_EQ(c.Tpm2BName.Size, 34);
  EXPECT_EQ(c.ExtraData, Repeat(0x02, 32));
  EXPECT_EQ(c.ClockInfo.Clock, 0x0102030405060708ull);
  EXPECT_EQ(c.ClockInfo.ResetCount, 9u);
  EXPECT_EQ(c.ClockInfo.RestartCount, 10u);
  EXPECT_TRUE(c.ClockInfo.Safe);
  EXPECT_EQ(c.FirmwareVersion, 0x1122334455667788ull);
  // A TPM2B_NAME of size 34 with SHA-256 gives a 32-byte digest.
  EXPECT_EQ(c.AttestedName.Size, 34);
  EXPECT_EQ(c.AttestedName.Digest.HashAlg, wauntaihSHA256);
  EXPECT_EQ(c.AttestedName.Digest.Digest, Repeat(0x03, 32));
  EXPECT_EQ(c.AttestedQualifiedName.Digest.Digest, Repeat(0x04, 32));
  // GetAsBytes gives back exactly the bytes that were read.
  EXPECT_EQ(c.GetAsBytes(), bytes);

  CertInfoSpec other;
  // A name of size 4 carries a 4-byte handle instead of an algorithm and a digest.
  other.Signer = Concat({BigEndian(4, 2), BigEndian(0x81000001, 4)});  // a handle
  other.Extra = {};
  other.Safe = 0;
  // A size of 0 is an empty name, which Read accepts.
  other.Qualified = BigEndian(0, 2);
  TqrvWebAuthn_AttSmt_TPM_CertInfo h;
  // Read also takes raw bytes, not only base64 text.
  h.Read(other.Encode());
  EXPECT_EQ(h.Tpm2BName.Handle, 0x81000001u);
  EXPECT_TRUE(h.ExtraData.empty());
  EXPECT_FALSE(h.ClockInfo.Safe);
  EXPECT_EQ(h.AttestedQualifiedName.Size, 0);
}

// Trailing bytes, a name size of 2, a safe byte other than 0 or 1, and a name that declares 34
// bytes but has 4 are each refused with their message.
TEST(ModelTpm, CertInfoFailures) {
  struct {
    const char* name;
    std::function<void(CertInfoSpec&)> change;
    const char* message;
  } const cases[] = {
      {"trailing bytes", [](CertInfoSpec& s) { s.Tail = {0, 0, 0}; },
       "Invalid CertInfo.Remaining [3] Value. Expected Value 0."},
      {"name size 2", [](CertInfoSpec& s) { s.Attested = {0x00, 0x02, 0x00, 0x0B}; },
       "Invalid TPM2B_NAME.Size [2] Value. Expected Value 0, 4 or above 4."},
      {"safe 2", [](CertInfoSpec& s) { s.Safe = 2; }, "Invalid ClockInfo.Safe [2] Value. Expected Value 0 or 1."},
      {"name cut short", [](CertInfoSpec& s) { s.Qualified = {0x00, 0x22, 0x00, 0x0B, 1, 2}; },
       "The Buffer is too small!!!."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertInfoSpec spec;
    c.change(spec);
    TqrvWebAuthn_AttSmt_TPM_CertInfo info;
    EXPECT_EQ(Message([&] { info.Read(spec.Encode()); }), c.message);
  }
  const TBytes full = CertInfoSpec().Encode();
  // The cuts land in the empty input, the magic (bytes 0–3), the type (4–5), the signer name
  // (6–41) and the extra data (44–75). All report the buffer as too small.
  for (std::size_t cut : {0, 3, 5, 20, 60}) {
    TqrvWebAuthn_AttSmt_TPM_CertInfo info;
    EXPECT_EQ(Message([&] { info.Read(TBytes(full.begin(), full.begin() + cut)); }), "The Buffer is too small!!!.")
        << cut;
  }
}

// Defaults encode an RSA public area Read accepts. Any Type other than 0x0001 gets the ECC-shaped
// parameters. The RSA key bits are fixed at 2048.
struct PubAreaSpec {
  std::uint16_t Type = 0x0001;
  std::uint16_t NameAlg = 0x000B;
  std::uint32_t Attributes = 0x00040472;  // sign, not restricted
  TBytes Policy;
  std::uint16_t Symmetric = 0x0010;
  std::uint16_t Scheme = 0x0010;
  std::uint32_t Exponent = 0;
  std::uint16_t Curve = 0x0003;
  std::uint16_t Kdf = 0x0010;
  TBytes Modulus = Repeat(0xC1, 256);
  TBytes X = Repeat(0x11, 32);
  TBytes Y = Repeat(0x22, 32);
  TBytes Encode() const {
    TBytes head = Concat({BigEndian(Type, 2), BigEndian(NameAlg, 2), BigEndian(Attributes, 4),
                          BigEndian(Policy.size(), 2), Policy});
    if (Type == 0x0001)
      return Concat({head, BigEndian(Symmetric, 2), BigEndian(Scheme, 2), BigEndian(2048, 2), BigEndian(Exponent, 4),
                     BigEndian(Modulus.size(), 2), Modulus});
    return Concat({head, BigEndian(Symmetric, 2), BigEndian(Scheme, 2), BigEndian(Curve, 2), BigEndian(Kdf, 2),
                   BigEndian(X.size(), 2), X, BigEndian(Y.size(), 2), Y});
  }
};

TEST(ModelTpm, PubArea) {
  PubAreaSpec rsaSpec;
  rsaSpec.Policy = Repeat(0x55, 32);
  TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea rsa;
  rsa.Read(B64(rsaSpec.Encode()));
  // RawValue keeps the base64 text passed to Read.
  EXPECT_EQ(rsa.RawValue, B64(rsaSpec.Encode()));
  EXPECT_EQ(rsa.GetAsBytes(), rsaSpec.Encode());
  EXPECT_EQ(rsa.AlgPublic, wauntapRSA);
  EXPECT_EQ(rsa.AlgIdHash, wauntaihSHA256);
  EXPECT_TRUE(rsa.ObjectAttributes.count(wauntoaSignEncrypt));
  EXPECT_EQ(rsa.AuthPolicySize, 32);
  EXPECT_EQ(rsa.PublicParams.RSA.SymmetricAlgorithm, wautasoTpmAlgNull);
  EXPECT_EQ(rsa.PublicParams.RSA.Scheme, wautarsTpmAlgNull);
  EXPECT_EQ(rsa.PublicParams.RSA.KeyBits, 2048);
  EXPECT_EQ(rsa.PublicParams.RSA.Exponent, 65537u);  // 00 00 00 00 means the default
  EXPECT_EQ(rsa.Unique.RSA.Size, 256);
  EXPECT_EQ(rsa.Unique.RSA.ModulusN(), B64(Repeat(0xC1, 256)));

  // A non-zero exponent is taken as it stands.
  rsaSpec.Exponent = 3;
  rsa.Read(B64(rsaSpec.Encode()));
  EXPECT_EQ(rsa.PublicParams.RSA.Exponent, 3u);

  PubAreaSpec eccSpec;
  eccSpec.Type = 0x0023;
  TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea ecc;
  ecc.Read(B64(eccSpec.Encode()));
  EXPECT_EQ(ecc.AlgPublic, wauntapECC);
  EXPECT_EQ(ecc.PublicParams.ECC.CurveId, wautecTpmEccNistP256);
  EXPECT_EQ(ecc.PublicParams.ECC.Scheme, wautaesTpmAlgNull);
  EXPECT_EQ(ecc.PublicParams.ECC.KdfScheme, wautakTpmAlgNull);
  EXPECT_EQ(ecc.Unique.ECC.XCoordinate(), B64(Repeat(0x11, 32)));
  EXPECT_EQ(ecc.Unique.ECC.YCoordinate(), B64(Repeat(0x22, 32)));

  // An unknown public algorithm reads the head only.
  PubAreaSpec unknown;
  // Encoded with ECC-shaped parameters, but only the head is read, so the extra bytes raise no
  // error.
  unknown.Type = 0x0025;
  TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea u;
  u.Read(B64(unknown.Encode()));
  EXPECT_EQ(u.AlgPublic, wauntapUnknown);

  // A unique buffer that the data cannot fill is taken as far as it goes.
  TBytes cut = eccSpec.Encode();
  // Dropping 10 bytes from the 32-byte Y leaves 22, which Read keeps without error.
  cut.resize(cut.size() - 10);
  ecc.Read(B64(cut));
  EXPECT_EQ(ecc.Unique.ECC.YBuffer.size(), 22u);
}

// Every case starts from defaults of the given type, then changes one field, and expects one
// message.
TEST(ModelTpm, PubAreaFailures) {
  const char* kSym = "Invalid SymmetricAlgorithm [wautasoUnknown] Value. Expected Value wautasoTpmAlgNull.";
  struct {
    const char* name;
    std::uint16_t type;
    std::function<void(PubAreaSpec&)> change;
    const char* message;
  } const cases[] = {
      // Restricted + decrypt fails before the symmetric algorithm is read.
      {"restricted decrypt", 0x0001, [](PubAreaSpec& s) { s.Attributes = 0x00030000; s.Symmetric = 0x0006; },
       "Invalid wauntoaRestricted, wauntoaDecrypt Value."},
      {"restricted decrypt ecc", 0x0023, [](PubAreaSpec& s) { s.Attributes = 0x00030000; },
       "Invalid wauntoaRestricted, wauntoaDecrypt Value."},
      {"symmetric", 0x0001, [](PubAreaSpec& s) { s.Symmetric = 0x0006; }, kSym},
      {"not a signing key", 0x0001, [](PubAreaSpec& s) { s.Attributes = 0x00000472; },
       "Invalid UnrestrictedSigningKey or UnrestrictedDecryptionKey Value."},
      {"restricted signing key", 0x0001, [](PubAreaSpec& s) { s.Attributes = 0x00050472; },
       "Invalid UnrestrictedSigningKey or UnrestrictedDecryptionKey Value."},
      {"rsa scheme", 0x0001, [](PubAreaSpec& s) { s.Scheme = 0x0014; },
       "Invalid Scheme [wautarsUnknown] Value. Expected Value wautarsTpmAlgNull."},
      {"ecc scheme", 0x0023, [](PubAreaSpec& s) { s.Scheme = 0x0018; },
       "Invalid Scheme [wautaesUnknown] Value. Expected Value wautaesTpmAlgNull."},
      {"curve 6", 0x0023, [](PubAreaSpec& s) { s.Curve = 0x0006; },
       "Invalid CurveId [wautecUnknown] Value. Expected Value "
       "[wautecTpmEccNistP256,wautecTpmEccNistP384,wautecTpmEccNistP521]."},
      {"kdf", 0x0023, [](PubAreaSpec& s) { s.Kdf = 0x0007; },
       "Invalid KdfScheme [wautakUnknown] Value. Expected Value wautakTpmAlgNull."},
      {"modulus size 0", 0x0001, [](PubAreaSpec& s) { s.Modulus = {}; }, "Invalid Size = 0 Value."},
      {"x size 0", 0x0023, [](PubAreaSpec& s) { s.X = {}; }, "Invalid XSize = 0 Value."},
      {"y size 0", 0x0023, [](PubAreaSpec& s) { s.Y = {}; }, "Invalid YSize = 0 Value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PubAreaSpec spec;
    spec.Type = c.type;
    c.change(spec);
    TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea p;
    EXPECT_EQ(Message([&] { p.Read(B64(spec.Encode())); }), c.message);
  }
  // A policy longer than the data.
  TBytes shortPolicy = Concat({BigEndian(1, 2), BigEndian(0x0B, 2), BigEndian(0x00040472, 4), BigEndian(40, 2),
                               Repeat(0, 10)});
  TqrvWebAuthn_AttestationObject_AttSmt_TPM_PubArea p;
  EXPECT_EQ(Message([&] { p.Read(B64(shortPolicy)); }), "Invalid AuthPolicySize [40] Length. Expected Value 10.");
  // Three bytes cannot hold even the type, name algorithm and attributes.
  EXPECT_EQ(Message([&] { p.Read(B64({0x00, 0x01, 0x00})); }), "The Buffer is too small!!!.");
}

// With two x5c elements, the first is the AIK certificate and the second the CA certificate, both
// as base64 text. pubArea is parsed during ReadCBOR.
TEST(ModelTpm, StatementCertificates) {
  PubAreaSpec pub;
  CborWriter two;
  two.Map(6).Text("ver").Text("2.0").Text("alg").Int(-257).Text("x5c").Array(2).ByteString({1}).ByteString({2});
  two.Text("sig").ByteString({9}).Text("certInfo").ByteString(CertInfoSpec().Encode()).Text("pubArea").ByteString(
      pub.Encode());
  TqrvWebAuthn_AttestationObject a;
  a.ReadCBOR(B64(AttestationObjectBytes("tpm", two.Data(), AuthDataHead(0x05, 0))));
  const auto& t = a.AttStmt.TPM;
  EXPECT_EQ(t.Ver, "2.0");
  EXPECT_EQ(t.Alg, waunalgRS256);
  EXPECT_EQ(t.AikCert, B64({1}));
  EXPECT_EQ(t.CACert, B64({2}));
  EXPECT_EQ(t.AikCert_AsDER(), TBytes{1});
  EXPECT_EQ(t.CertInfo, B64(CertInfoSpec().Encode()));
  EXPECT_EQ(t.PubArea.AlgPublic, wauntapRSA);
  EXPECT_EQ(a.AttStmt.TPM.PubArea.Unique.RSA.Size, 256);

  CborWriter one;
  one.Map(6).Text("ver").Text("2.0").Text("alg").Int(-257).Text("x5c").Array(1).ByteString({1});
  // A one-byte certInfo, which CertInfo.Read would refuse, still reads. ReadCBOR keeps certInfo as
  // text without parsing it.
  one.Text("sig").ByteString({9}).Text("certInfo").ByteString({0}).Text("pubArea").ByteString(pub.Encode());
  TqrvWebAuthn_AttestationObject b;
  b.ReadCBOR(B64(AttestationObjectBytes("tpm", one.Data(), AuthDataHead(0x05, 0))));
  EXPECT_EQ(b.AttStmt.TPM.AikCert, B64({1}));
  EXPECT_EQ(b.AttStmt.TPM.CACert, "");
}

TEST(ModelTpm, SubjectAlternativeName) {
  using namespace testpki;
  // A directory-name alternative name carrying the three TCG attributes, which map to
  // Manufacturer, Model and Version.
  const TCertificate cert = TCertificateBuilder()
                                .SubjectAltNameDirectory({{"2.23.133.2.1", "id:414D4400"},
                                                          {"2.23.133.2.2", "AMD TPM"},
                                                          {"2.23.133.2.3", "id:000D0001"}},
                                                         true)
                                .Build();
  TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName san;
  san.Read(cert.Get());
  EXPECT_EQ(san.Manufacturer, "id:414D4400");
  EXPECT_EQ(san.Model, "AMD TPM");
  EXPECT_EQ(san.Version, "id:000D0001");

  TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName none;
  // A certificate with no such attributes leaves all three empty.
  none.Read(TCertificateBuilder().Build().Get());
  EXPECT_EQ(none.Manufacturer, "");
  EXPECT_EQ(none.Model, "");
  EXPECT_EQ(none.Version, "");

  // The walker on raw DER: a long-form length, an unrelated string before the
  // attribute, and data cut short, all without error.
  const TBytes oid = {0x06, 0x05, 0x67, 0x81, 0x05, 0x02, 0x01};  // 2.23.133.2.1
  // The SEQUENCE length is long form: 0x81, then one length byte. The "x" string is skipped
  // because no attribute OID precedes it. The string after the OID becomes Manufacturer.
  TBytes der = Concat({{0x30, 0x81, 0x12}, {0x0C, 0x01, 'x'}, oid, {0x0C, 0x04, 'a', 'b', 'c', 'd'}});
  TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName raw;
  raw.ReadDER(der);
  EXPECT_EQ(raw.Manufacturer, "abcd");
  // Cutting 2 bytes leaves "ab" of the declared 4, which is taken as far as it goes.
  der.resize(der.size() - 2);
  TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName cut;
  EXPECT_NO_THROW(cut.ReadDER(der));
  EXPECT_EQ(cut.Manufacturer, "ab");
  TqrvWebAuthn_AttSmt_TPM_SubjectAlternativeName huge;
  // 0x89 announces nine length bytes, more than a size value can hold. The walker stops without
  // error.
  EXPECT_NO_THROW(huge.ReadDER({0x30, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0C}));
}

}  // namespace
}  // namespace qrv
