// Authenticator data, attested credential data, client data and COSE keys.
#include <gtest/gtest.h>

#include <functional>

#include "model_support.h"
#include "qrvByte_Classes.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {
namespace {

using namespace model_test;

// Runs the call and returns the text of the EqrvError it throws, or "<no error>" when it returns
// normally; exceptions of any other type are not caught and escape to the test framework.
std::string Message(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EqrvError& e) {
    return e.what();
  }
  return "<no error>";
}

// Each flags byte is checked bit by bit against the six named flags and must round-trip through
// AsByte; for example 0x45 sets up, uv and at, and 0xC5 sets those plus ed. None of the listed
// bytes sets an RFU bit, so both stay false in every case.
TEST(ModelAuthData, FlagsAndCounterOf37Bytes) {
  struct {
    std::uint8_t flags;
    bool up, uv, be, bs, at, ed;
  } const cases[] = {
      {0x05, true, true, false, false, false, false},  {0x45, true, true, false, false, true, false},
      {0x41, true, false, false, false, true, false},  {0x18, false, false, true, true, false, false},
      {0xC5, true, true, false, false, true, true},    {0x00, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    // A fresh object per case, so nothing read in an earlier case carries over.
    TqrvWebAuthn_AttestationObject_AuthData a;
    // The checks below expect this head to hold 32 bytes of 0xAA as the RP id hash, the flags byte
    // and the counter 42.
    const TBytes bytes = AuthDataHead(c.flags, 42);
    a.Read(B64(bytes));  // 37 bytes: nothing remains, so AT reads no credential data
    EXPECT_EQ(a.RpIdHash, Repeat(0xAA, 32));
    EXPECT_EQ(a.SignCount, 42u);
    EXPECT_EQ(a.Flags.UserPresent, c.up);
    EXPECT_EQ(a.Flags.UserVerified, c.uv);
    EXPECT_EQ(a.Flags.BackupEligibility, c.be);
    EXPECT_EQ(a.Flags.BackupState, c.bs);
    EXPECT_EQ(a.Flags.AttestedCredentialData, c.at);
    EXPECT_EQ(a.Flags.ExtensionDataIncluded, c.ed);
    EXPECT_FALSE(a.Flags.RFU1);
    EXPECT_FALSE(a.Flags.RFU2);
    EXPECT_EQ(a.Flags.AsByte(), c.flags);
    // With nothing after the counter the credential data stays empty, even for the bytes 0x45,
    // 0x41 and 0xC5 that set AT.
    EXPECT_TRUE(a.CredentialData.CredentialId.empty());
    EXPECT_TRUE(a.CredentialData.Aaguid.empty());
    // GetAsBytes returns exactly the bytes that were read, and RawValue keeps the base64 text
    // given to Read.
    EXPECT_EQ(a.GetAsBytes(), bytes);
    EXPECT_EQ(a.RawValue, B64(bytes));
  }
  // The largest 32-bit counter must read back as 4294967295, so the four counter bytes are taken
  // as one unsigned value.
  TqrvWebAuthn_AttestationObject_AuthData max;
  max.Read(B64(AuthDataHead(0x01, 0xFFFFFFFFu)));
  EXPECT_EQ(max.SignCount, 4294967295u);
}

// Parses a head with flags 0x45 followed by credential data: a 16-byte AAGUID, the id length, a
// 5-byte id and the COSE key built by CoseES256.
TEST(ModelAuthData, AttestedCredentialData) {
  const TBytes aaguid = {0xAD, 0xCE, 0x00, 0x02, 0x35, 0xBC, 0xC6, 0x0A,
                         0x64, 0x8B, 0x0B, 0x25, 0xF1, 0xF0, 0x55, 0x03};
  const TBytes id = {1, 2, 3, 4, 5};
  TqrvWebAuthn_AttestationObject_AuthData a;
  a.Read(B64(Concat({AuthDataHead(0x45, 7), CredentialData(aaguid, id, CoseES256())})));
  const auto& cd = a.CredentialData;
  EXPECT_TRUE(a.Flags.AttestedCredentialData);
  // The AAGUID comes back as upper-case hex, two characters per byte, 32 in all.
  EXPECT_EQ(cd.GetAaguidAsHex(), "ADCE000235BCC60A648B0B25F1F05503");
  EXPECT_EQ(cd.CredentialIdLength, 5u);
  EXPECT_EQ(cd.CredentialIdAsHex(), "0102030405");
  // These fields mirror the key CoseES256 encodes: EC2, ES256, curve P-256, x as 32 bytes of 0x11
  // and y as 32 bytes of 0x22, both coordinates kept as base64 text.
  EXPECT_EQ(cd.CredentialPublicKey.Kty, wauncktEC2);
  EXPECT_EQ(cd.CredentialPublicKey.Alg, waunalgES256);
  EXPECT_EQ(cd.CredentialPublicKey.ECC.Crv, waunalgcP256);
  EXPECT_EQ(cd.CredentialPublicKey.ECC.XCoordinate, B64(Repeat(0x11, 32)));
  EXPECT_EQ(cd.CredentialPublicKey.ECC.YCoordinate, B64(Repeat(0x22, 32)));
  // Flags 0x45 lack ED, so no extension map is read and CredProtect keeps its default 0.
  EXPECT_EQ(cd.Extensions.CredProps.CredProtect, 0u);

  // Zero AAGUID and credential id length 0: the key starts right after the length.
  TqrvWebAuthn_AttestationObject_AuthData z;
  // Flags 0x41 set UP and AT but not UV; the AAGUID is 16 zero bytes and the id is empty.
  z.Read(B64(Concat({AuthDataHead(0x41, 0), CredentialData(Repeat(0, 16), {}, CoseES256())})));
  // A zero AAGUID still renders as 32 '0' characters, not as an empty string.
  EXPECT_EQ(z.CredentialData.GetAaguidAsHex(), std::string(32, '0'));
  EXPECT_EQ(z.CredentialData.CredentialIdLength, 0u);
  EXPECT_TRUE(z.CredentialData.CredentialId.empty());
  EXPECT_EQ(z.CredentialData.CredentialPublicKey.Alg, waunalgES256);

  // Flags 0xC5: key followed by the extension map {"credProtect": 2}.
  CborWriter ext;
  // A one-entry CBOR map, text key "credProtect" with unsigned value 2, placed directly after the
  // key.
  ext.Map(1).Text("credProtect").Uint(2);
  TqrvWebAuthn_AttestationObject_AuthData e;
  e.Read(B64(Concat({AuthDataHead(0xC5, 1), CredentialData(aaguid, id, CoseES256()), ext.Data()})));
  EXPECT_TRUE(e.Flags.ExtensionDataIncluded);
  // Reading a credProtect entry also turns CredProps.Enabled on.
  EXPECT_TRUE(e.CredentialData.Extensions.CredProps.Enabled);
  EXPECT_EQ(e.CredentialData.Extensions.CredProps.CredProtect, 2u);
  // The key ahead of the extension map is still read in full.
  EXPECT_EQ(e.CredentialData.CredentialPublicKey.Kty, wauncktEC2);
}

// What the registration's layout checks read: whether attested credential
// data came, whether its key was whole, and what followed the key.
TEST(ModelAuthData, LayoutOfAttestedCredentialData) {
  const TBytes key = CoseES256();
  // All but the last byte of the key, so the key's CBOR ends before it is complete.
  const TBytes cutKey(key.begin(), key.end() - 1);
  CborWriter ext;
  ext.Map(1).Text("credProtect").Uint(2);
  const TBytes extensions = ext.Data();
  // In "cut extensions" the byte 0xA2 opens a two-entry CBOR map, but only one pair (0x01, 0x02)
  // follows, so the map is incomplete. In "no AT: not read", flags 0x05 lack AT, so the tail after
  // the counter is never looked at.
  struct {
    const char* name;
    std::uint8_t flags;
    TBytes tail;  // behind the counter
    bool hasData, keyComplete;
    // ExtensionsSize counts every byte after the key, trailing ones included. In "two bytes more"
    // it is extensions.size() + 2, while TrailingBytes counts only the 2 bytes after the complete
    // map.
    std::size_t extensionsSize;
    bool extensionsComplete;
    std::size_t trailing;
  } cases[] = {
      {"AT without data", 0x45, {}, false, false, 0, false, 0},
      {"key only", 0x45, CredentialData(Repeat(0, 16), {1}, key), true, true, 0, false, 0},
      {"cut key", 0x45, CredentialData(Repeat(0, 16), {1}, cutKey), true, false, 0, false, 0},
      {"key and extensions", 0xC5, Concat({CredentialData(Repeat(0, 16), {1}, key), extensions}), true, true,
       extensions.size(), true, 0},
      {"two bytes more", 0xC5, Concat({CredentialData(Repeat(0, 16), {1}, key), extensions, {0x01, 0x02}}), true,
       true, extensions.size() + 2, true, 2},
      {"cut extensions", 0xC5, Concat({CredentialData(Repeat(0, 16), {1}, key), {0xA2, 0x01, 0x02}}), true, true, 3,
       false, 0},
      {"no AT: not read", 0x05, CredentialData(Repeat(0, 16), {1}, key), false, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    TqrvWebAuthn_AttestationObject_AuthData a;
    // Every case uses counter 0; the tail sits right after the 37-byte head.
    a.Read(B64(Concat({AuthDataHead(c.flags, 0), c.tail})));
    const auto& cd = a.CredentialData;
    EXPECT_EQ(a.HasCredentialData, c.hasData) << c.name;
    EXPECT_EQ(cd.CredentialPublicKeyComplete, c.keyComplete) << c.name;
    EXPECT_EQ(cd.ExtensionsSize, c.extensionsSize) << c.name;
    EXPECT_EQ(cd.ExtensionsComplete, c.extensionsComplete) << c.name;
    EXPECT_EQ(cd.TrailingBytes, c.trailing) << c.name;
  }
}

// Each case ends the data inside a different field and pins the exact message. With 33 bytes the
// counter reports 0 of 4 bytes found, and with 36 bytes it reports 3. A missing or one-byte id
// length gives the generic buffer message. In "short id" the length 0x0020 asks for 32 bytes but
// only 5 follow. In "no key" the one-byte id 0x09 uses up the data, so the key reader reports that
// kty ("1") is missing.
TEST(ModelAuthData, ShortDataMessages) {
  const TBytes aaguid = Repeat(0x10, 16);
  struct {
    const char* name;
    TBytes bytes;
    const char* message;
  } const cases[] = {
      {"empty", {}, "The Buffer is too small!!!."},
      {"32 bytes", Repeat(0xAA, 32), "The Buffer is too small!!!."},
      {"33 bytes", Concat({Repeat(0xAA, 32), {0x01}}), "Invalid AuthData.SignCount [0] Length. Expected Value 4."},
      {"36 bytes", Concat({Repeat(0xAA, 32), {0x01}, {0, 0, 0}}),
       "Invalid AuthData.SignCount [3] Length. Expected Value 4."},
      {"short AAGUID", Concat({AuthDataHead(0x41, 0), Repeat(0x10, 10)}),
       "Invalid CredentialData.AAGUID [10] Length. Expected Value 16."},
      {"no length", Concat({AuthDataHead(0x41, 0), aaguid}), "The Buffer is too small!!!."},
      {"one length byte", Concat({AuthDataHead(0x41, 0), aaguid, {0x00}}), "The Buffer is too small!!!."},
      {"short id", Concat({AuthDataHead(0x41, 0), aaguid, {0x00, 0x20}, Repeat(1, 5)}),
       "Invalid CredentialData.CredentialId [5] Length. Expected Value 32."},
      {"no key", Concat({AuthDataHead(0x41, 0), aaguid, {0x00, 0x01}, {0x09}}),
       "Missing member \"1\" in the credential public key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqrvWebAuthn_AttestationObject_AuthData a;
    // Read runs through Message, so the thrown text is compared instead of ending the test.
    EXPECT_EQ(Message([&] { a.Read(B64(c.bytes)); }), c.message);
  }
  // A failure keeps what was read before it.
  TqrvWebAuthn_AttestationObject_AuthData a;
  // A 32-byte hash, flags 0x05 and only two counter bytes: the counter read throws, but the hash
  // and the UV bit already taken from 0x05 stay set.
  Message([&] { a.Read(B64(Concat({Repeat(0xAA, 32), {0x05}, {0, 0}}))); });
  EXPECT_TRUE(a.Flags.UserVerified);
  EXPECT_EQ(a.RpIdHash.size(), 32u);
}

// ReadJSON takes the key as JSON whose member names are the COSE labels: "1" is kty, "3" is alg,
// and the negative labels hold the key parameters.
TEST(ModelCOSE, KeyKinds) {
  const std::string es256 = "{\"1\":2,\"3\":-7,\"-1\":1,\"-2\":\"eA\",\"-3\":\"eQ\"}";
  TqrvWebAuthn_CredentialPublicKey ec;
  ec.ReadJSON(es256);
  // RawCredentialPublicKey keeps the input text exactly as passed.
  EXPECT_EQ(ec.RawCredentialPublicKey, es256);
  EXPECT_EQ(ec.Kty, wauncktEC2);
  EXPECT_EQ(ec.Alg, waunalgES256);
  EXPECT_EQ(ec.ECC.Crv, waunalgcP256);
  EXPECT_EQ(ec.ECC.XCoordinate, "eA");
  EXPECT_EQ(ec.ECC.YCoordinate, "eQ");

  TqrvWebAuthn_CredentialPublicKey rsa;
  // For kty 3 the labels -1 and -2 fill the RSA modulus and exponent instead of the EC curve and
  // x.
  rsa.ReadJSON("{\"1\":3,\"3\":-257,\"-1\":\"AQID\",\"-2\":\"AQAB\"}");
  EXPECT_EQ(rsa.Kty, wauncktRSA);
  EXPECT_EQ(rsa.Alg, waunalgRS256);
  EXPECT_EQ(rsa.RSA.ModulusN, "AQID");
  EXPECT_EQ(rsa.RSA.PublicExponentE, "AQAB");  // 01 00 01
  // An RSA key leaves the ECC fields empty.
  EXPECT_TRUE(rsa.ECC.XCoordinate.empty());

  // An EC2 key without coordinates reads; the fields stay empty.
  TqrvWebAuthn_CredentialPublicKey bare;
  bare.ReadJSON("{\"1\":2,\"3\":-35}");
  EXPECT_EQ(bare.Alg, waunalgES384);
  // With no "-1" member the curve stays waunalgcUnknown.
  EXPECT_EQ(bare.ECC.Crv, waunalgcUnknown);
  EXPECT_TRUE(bare.ECC.XCoordinate.empty());

  // OKP with a listed algorithm reads its crv and x (whether they fit the
  // algorithm is the registration's key check).
  TqrvWebAuthn_CredentialPublicKey okp;
  // kty 1 with alg -7 still reads without error; whether the pair fits is not checked here.
  okp.ReadJSON("{\"1\":1,\"3\":-7,\"-1\":6,\"-2\":\"eA\"}");
  EXPECT_EQ(okp.Kty, wauncktOKP);
  TqrvWebAuthn_CredentialPublicKey ed;
  ed.ReadJSON("{\"1\":1,\"3\":-8,\"-1\":6,\"-2\":\"eA\"}");
  EXPECT_EQ(ed.Kty, wauncktOKP);
  EXPECT_EQ(ed.Alg, waunalgEdDSA);
  EXPECT_EQ(ed.ECC.Crv, waunalgcEd25519);
  EXPECT_EQ(ed.ECC.XCoordinate, "eA");
  EXPECT_TRUE(ed.ECC.YCoordinate.empty());

  // The second and third cases differ only in alg: with kty 4, a listed alg reaches the kty check,
  // while -47 fails first. A string alg also gives "Unknown Algorithm", and text that is not JSON
  // reports kty ("1") as missing.
  struct {
    const char* json;
    const char* message;
  } const failures[] = {
      {"{\"1\":1,\"3\":-47,\"-1\":6,\"-2\":\"eA\"}", "Unknown Algorithm"},  // ES256K is not listed
      {"{\"1\":4,\"3\":-7}", "Invalid CredentialPublicKey.Kty unknown Value."},
      {"{\"1\":4,\"3\":-47}", "Unknown Algorithm"},  // alg is checked before kty
      {"{\"3\":-7}", "Missing member \"1\" in the credential public key."},
      {"{\"1\":2}", "Missing member \"3\" in the credential public key."},
      {"{\"1\":2,\"3\":\"es256\"}", "Unknown Algorithm"},
      {"not json", "Missing member \"1\" in the credential public key."},
  };
  for (const auto& f : failures) {
    // A fresh key per failure, so no member from an earlier case is left set.
    TqrvWebAuthn_CredentialPublicKey key;
    EXPECT_EQ(Message([&] { key.ReadJSON(f.json); }), f.message) << f.json;
  }
}

TEST(ModelClientData, MembersAndMissingOnes) {
  // type, challenge and origin are required; crossOrigin and topOrigin are optional and default to
  // false and empty.
  TqrvWebAuthn_ClientDataJSON c;
  c.ReadJSON("{\"type\":\"webauthn.create\",\"challenge\":\"abc\",\"origin\":\"https://localhost:5433\"}");
  EXPECT_EQ(c._Type, "webauthn.create");
  EXPECT_EQ(c.Challenge, "abc");
  EXPECT_EQ(c.Origin, "https://localhost:5433");
  EXPECT_EQ(c.TopOrigin, "");
  EXPECT_FALSE(c.CrossOrigin);

  TqrvWebAuthn_ClientDataJSON full;
  full.ReadJSON(
      "{\"type\":\"webauthn.get\",\"challenge\":\"abc\",\"origin\":\"https:\\/\\/a.example\","
      "\"crossOrigin\":true,\"topOrigin\":\"https://top.example\"}");
  EXPECT_TRUE(full.CrossOrigin);
  EXPECT_EQ(full.TopOrigin, "https://top.example");
  EXPECT_EQ(full.Origin, "https:\\/\\/a.example");  // escapes kept as written

  // Each failure drops one required member. Text that is not JSON reports "type", the first member
  // checked.
  struct {
    const char* json;
    const char* message;
  } const failures[] = {
      {"{\"challenge\":\"a\",\"origin\":\"o\"}", "Missing member \"type\" in the client data."},
      {"{\"type\":\"t\",\"origin\":\"o\"}", "Missing member \"challenge\" in the client data."},
      {"{\"type\":\"t\",\"challenge\":\"a\"}", "Missing member \"origin\" in the client data."},
      {"this is not json", "Missing member \"type\" in the client data."},
  };
  for (const auto& f : failures) {
    TqrvWebAuthn_ClientDataJSON cd;
    EXPECT_EQ(Message([&] { cd.ReadJSON(f.json); }), f.message) << f.json;
  }
}

// GetDecodedClientDataJSON base64url-decodes ClientDataJSON and leaves UTF-8 untouched, so the é
// in the origin (C3 A9) comes through unchanged. The hash is SHA-256 over those same bytes, 32
// bytes long.
TEST(ModelClientData, DecodingKeepsUtf8AndHashesTheReceivedBytes) {
  const std::string json = "{\"type\":\"webauthn.create\",\"challenge\":\"x\",\"origin\":\"https://jos\xC3\xA9.example\"}";
  TqrvWebAuthn_AuthenticatorAttestationResponse r;
  r.ClientDataJSON = Base64URLEncode(json);
  EXPECT_EQ(r.GetDecodedClientDataJSON(), json);
  EXPECT_EQ(r.GetHashClientDataJSON(), softauth::Sha256(json));
  EXPECT_EQ(r.GetHashClientDataJSON().size(), 32u);

  // Byte-order marks: UTF-8 dropped, UTF-16 converted.
  r.ClientDataJSON = Base64URLEncode("\xEF\xBB\xBF{}");
  EXPECT_EQ(r.GetDecodedClientDataJSON(), "{}");
  // FF FE marks little-endian UTF-16, so the units '{', E9 and '}' become "{", C3 A9 and "}" in
  // UTF-8.
  r.ClientDataJSON = B64({0xFF, 0xFE, '{', 0, 0xE9, 0, '}', 0});
  EXPECT_EQ(r.GetDecodedClientDataJSON(), "{\xC3\xA9}");
  // FE FF marks big-endian UTF-16; the surrogate pair D8 3D, DE 00 becomes one four-byte UTF-8
  // sequence.
  r.ClientDataJSON = B64({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00});
  EXPECT_EQ(r.GetDecodedClientDataJSON(), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace qrv
