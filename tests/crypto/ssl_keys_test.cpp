// Public keys from COSE and certificates, coordinates and components, ECDSA
// and RSA verification, and the dispatch by credential algorithm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "qrvWebAuthn_Algorithms.h"
#include "TestPKI.h"
#include "qrvBase64.h"
#include "qrvJSON.h"
#include "qrvWebAuthn_Helpers.h"

namespace qrv {
namespace {

using namespace testpki;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The crypto layer takes the engine's enumerations by their ordinals.
static_assert(waunalgES256 == 0 && waunalgES384 == 1 && waunalgES512 == 2 &&
              waunalgRS256 == 3 && waunalgRS384 == 4 && waunalgRS512 == 5 && waunalgRS1 == 6 &&
              waunalgEdDSA == 7);
// The TPM hash identifiers are also passed by ordinal, with Unknown at 0.
static_assert(wauntaihUnknown == 0 && wauntaihSHA1 == 1 && wauntaihSHA256 == 2 &&
              wauntaihSHA384 == 3 && wauntaihSHA512 == 4);

// Ordinal 8 is one past EdDSA, the last value asserted above, so it is the first algorithm outside
// every lookup table.
const auto kBeyondTable = static_cast<TqrvWebAuthnAlgorithm>(8);

// The argument is a copy, so the caller's bytes stay unchanged. Only the lowest bit of one byte is
// flipped, and at() throws on an index past the end.
TBytes Flip(TBytes bytes, size_t index) {
  bytes.at(index) ^= 0x01;
  return bytes;
}

// A COSE key JSON with one member replaced (value written as given) or, with
// an empty value, removed.
std::string WithMember(const std::string& json, const std::string& label,
                       const std::string& rawValue) {
  // The JSON is rebuilt member by member in its original order, so that a single member can be
  // swapped or dropped.
  TqrvJSON in(json), out;
  bool seen = false;
  for (const IqrvObjectJSON& node : in.Data()) {
    // String values come back unquoted and are quoted again here, so untouched members round-trip.
    // Every other type is copied as its raw text.
    std::string value = node->JSONType() == qrvJSONString ? "\"" + node->Value() + "\""
                                                          : node->Value();
    if (node->Name() == label) {
      seen = true;
      if (rawValue.empty()) continue;
      value = rawValue;
    }
    // The replacement is written verbatim, so rawValue can be a number, a quoted string or a whole
    // object. An empty string value must therefore be passed as "\"\"".
    out.AddNumberText(node->Name(), value);  // written as it stands
  }
  // A label the key did not have is added at the end.
  if (!seen && !rawValue.empty()) out.AddNumberText(label, rawValue);
  return out.Text();
}

// This gives the Base64URL text as a JSON string literal, ready to be used as a WithMember
// replacement.
std::string Quoted(const TBytes& bytes) { return "\"" + Base64URLEncode(bytes) + "\""; }

// The key and certificate generation is costly, so one set of keys, each with a self-signed
// certificate, serves every test in this file.
struct TKeys {
  TTestKey P256 = TTestKey::P256();
  TTestKey P384 = TTestKey::P384();
  TTestKey P521 = TTestKey::P521();
  TTestKey RSA = TTestKey::SharedRSA();
  TCertificate P256Cert = SelfSignedRoot("/CN=P-256", P256);
  TCertificate P384Cert = SelfSignedRoot("/CN=P-384", P384);
  TCertificate P521Cert = SelfSignedRoot("/CN=P-521", P521);
  TCertificate RSACert = SelfSignedRoot("/CN=RSA", RSA);
};

// The function-local static is built once on first use, and C++ makes that first use thread-safe.
const TKeys& Keys() {
  static const TKeys keys;
  return keys;
}

// ---- COSE keys ----------------------------------------------------------------

TEST(ECPublicKeyFromCOSE, MakesTheKeyOfEachCurve) {
  // The key built from COSE must equal the original key and report the same curve.
  for (const TTestKey* key : {&Keys().P256, &Keys().P384, &Keys().P521}) {
    TEVPPKeyPtr made = ECPublicKeyFromCOSE(key->COSEKeyJSON());
    ASSERT_TRUE(made) << key->CurveNid();
    EXPECT_EQ(EVP_PKEY_eq(made.get(), key->Get()), 1);
    EXPECT_EQ(GetECPublicKeyCurve(made.get()), key->CurveNid());
  }
}

TEST(ECPublicKeyFromCOSE, GivesNoKeyForBadCurvesMembersAndPoints) {
  const std::string good = Keys().P256.COSEKeyJSON();
  // Flipping the last bit of Y keeps it 32 bytes wide but moves the point off the curve.
  TBytes offCurveY = Flip(Keys().P256.Y(), 31);
  TBytes longX = Keys().P256.X();
  // A leading 0x01 makes X 33 bytes, wider than any P-256 field element.
  longX.insert(longX.begin(), 0x01);
  // The cases cover invalid or mismatched curve labels, missing members, coordinates of the wrong
  // JSON type, invalid points and text that is not a JSON object. Each one must give no key and no
  // queued error.
  const std::pair<const char*, std::string> cases[] = {
      {"crv 4", WithMember(good, "-1", "4")},
      {"crv 0", WithMember(good, "-1", "0")},
      {"crv -1", WithMember(good, "-1", "-1")},
      {"crv 2 with P-256 coordinates", WithMember(good, "-1", "2")},
      {"crv not a number", WithMember(good, "-1", "\"one\"")},
      {"no crv", WithMember(good, "-1", "")},
      {"no x", WithMember(good, "-2", "")},
      {"no y", WithMember(good, "-3", "")},
      {"x a number", WithMember(good, "-2", "12")},
      {"x empty", WithMember(good, "-2", "\"\"")},
      {"x an object", WithMember(good, "-2", "{\"a\":1}")},
      {"y off the curve", WithMember(good, "-3", Quoted(offCurveY))},
      {"x wider than the field", WithMember(good, "-2", Quoted(longX))},
      {"point at zero", WithMember(WithMember(good, "-2", Quoted(TBytes(32, 0))), "-3",
                                   Quoted(TBytes(32, 0)))},
      {"not JSON", "garbage"},
      {"empty text", ""},
      {"array", "[1,2,3]"},
  };
  for (const auto& [name, json] : cases) {
    EXPECT_FALSE(ECPublicKeyFromCOSE(json)) << name << ": " << json;
    EXPECT_EQ(ERR_peek_error(), 0u) << name << " left an OpenSSL error queued";
  }
}

// Off the curve or out of range on every curve: the key is refused even
// though only the cheap public-key check runs (all three have cofactor 1).
TEST(ECPublicKeyFromCOSE, GivesNoKeyForPointsOffTheCurveOrOutOfRange) {
  // Each row holds the key, the field width in bytes and the field prime as hex, or null when the
  // prime is built below.
  struct TCase {
    const TTestKey* FKey;
    size_t FFieldBytes;
    const char* FPrimeHex;  // the curve's field prime
  };
  const TCase cases[] = {
      {&Keys().P256, 32, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"},
      {&Keys().P384, 48,
       "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF"},
      {&Keys().P521, 66, nullptr},  // 2^521 - 1
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FKey->CurveNid());
    const std::string good = c.FKey->COSEKeyJSON();
    ASSERT_TRUE(ECPublicKeyFromCOSE(good));
    // 0x01 followed by 65 bytes of 0xFF is 2^(8·65+1) − 1 = 2^521 − 1, P-521's prime. The other
    // curves overwrite the buffer from hex.
    TBytes prime(66, 0xFF);
    prime[0] = 0x01;
    if (c.FPrimeHex) {
      ASSERT_TRUE(HexToBytes(c.FPrimeHex, prime));
    }
    // HexToBytes must have resized the buffer to the curve's width. For P-256 that means 32 bytes,
    // not the initial 66.
    ASSERT_EQ(prime.size(), c.FFieldBytes);
    // y + p names the same residue as y but is no field element; it fits the
    // field's width only on P-521.
    TBytes yPlusP(c.FFieldBytes + 1, 0);
    const TBytes y = c.FKey->Y();
    unsigned carry = 0;
    // The loop is a schoolbook addition from the least significant byte. Y is right-aligned, and
    // the result is one byte wider, so the final carry has somewhere to go.
    for (size_t i = 0; i < c.FFieldBytes + 1; ++i) {
      // from is read only while i is below the field width. On the last step the only sources are
      // y's missing bytes and the carry.
      const size_t from = c.FFieldBytes - 1 - i;
      const unsigned a = i < y.size() ? y[y.size() - 1 - i] : 0;
      const unsigned b = i < c.FFieldBytes ? prime[from] : 0;
      const unsigned sum = a + b + carry;
      yPlusP[c.FFieldBytes - i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    // x equal to p is the smallest integer that is no longer a field element, so it must be
    // refused even though it fits the width.
    const std::pair<const char*, std::string> bad[] = {
        {"y off the curve", WithMember(good, "-3", Quoted(Flip(y, y.size() - 1)))},
        {"x off the curve", WithMember(good, "-2", Quoted(Flip(c.FKey->X(), 0)))},
        {"x equal to the field prime", WithMember(good, "-2", Quoted(prime))},
        {"y plus the field prime", WithMember(good, "-3", Quoted(yPlusP))},
    };
    for (const auto& [name, json] : bad) {
      EXPECT_FALSE(ECPublicKeyFromCOSE(json)) << name;
      EXPECT_EQ(ERR_peek_error(), 0u) << name << " left an OpenSSL error queued";
    }
  }
}

TEST(ECPublicKeyFromCOSE, ACoordinateWithoutItsLeadingZeroIsTheSameNumber) {
  const TTestKey key = TTestKey::ECWithLeadingZeroX();
  const TBytes fullX = key.X();
  // Dropping X's leading zero byte keeps the same integer in 31 bytes.
  const TBytes shortX(fullX.begin() + 1, fullX.end());
  TEVPPKeyPtr made = ECPublicKeyFromCOSE(WithMember(key.COSEKeyJSON(), "-2", Quoted(shortX)));
  ASSERT_TRUE(made);
  EXPECT_EQ(EVP_PKEY_eq(made.get(), key.Get()), 1);
}

// RSA COSE keys carry n under -1 and e under -2. An empty n, or an e given as a JSON number
// instead of Base64URL bytes, must give no key.
TEST(RSAPublicKeyFromCOSE, MakesTheKeyOrNone) {
  const std::string good = Keys().RSA.COSEKeyJSON();
  TEVPPKeyPtr made = RSAPublicKeyFromCOSE(good);
  ASSERT_TRUE(made);
  EXPECT_EQ(EVP_PKEY_eq(made.get(), Keys().RSA.Get()), 1);
  for (const std::string& bad : {WithMember(good, "-1", ""), WithMember(good, "-2", ""),
                                 WithMember(good, "-1", "\"\""), WithMember(good, "-2", "65537"),
                                 std::string("{}"), std::string("x")})
    EXPECT_FALSE(RSAPublicKeyFromCOSE(bad)) << bad;
}

// The size read from the numbers is the imported key's, for every key the
// import makes or refuses (leading zero bytes, a zero or one-bit modulus).
TEST(RSAPublicKeyBitsFromCOSE, AnswersWhatTheImportedKeyAnswers) {
  const std::string good = Keys().RSA.COSEKeyJSON();
  // 0x00 0x00 0x80 0x01 is the 16-bit number 0x8001. A size counted from the four encoded bytes
  // would say 32, so leading zeros must not count.
  const std::string cases[] = {
      good,
      WithMember(good, "-1", Quoted(TBytes{0x00, 0x00, 0x80, 0x01})),
      WithMember(good, "-1", Quoted(TBytes{0x01})),
      WithMember(good, "-1", Quoted(TBytes{0x00, 0x00})),
      WithMember(good, "-1", Quoted(TBytes(300, 0xFF))),
      WithMember(good, "-1", ""), WithMember(good, "-2", ""), WithMember(good, "-1", "\"\""),
      WithMember(good, "-2", "65537"), std::string("{}"), std::string("x")};
  for (const std::string& cose : cases) {
    TEVPPKeyPtr key = RSAPublicKeyFromCOSE(cose);
    // A refused key must read as zero bits, and an accepted one as exactly what EVP_PKEY_get_bits
    // reports after import.
    EXPECT_EQ(RSAPublicKeyBitsFromCOSE(cose), key ? EVP_PKEY_get_bits(key.get()) : 0) << cose;
  }
  EXPECT_EQ(RSAPublicKeyBitsFromCOSE(good), 2048);
}

// ---- Coordinates, components, curves ----------------------------------------

TEST(GetECPublicKeyCoordinates, MinimalBigEndianForm) {
  // The outputs are minimal big-endian bytes, with no padding to the field width.
  TBytes x, y;
  GetECPublicKeyCoordinates(Keys().P521.Get(), x, y);
  EXPECT_EQ(x, Keys().P521.X());  // the test keys have no leading zero byte
  EXPECT_EQ(y, Keys().P521.Y());

  const TTestKey zero = TTestKey::ECWithLeadingZeroX();
  GetECPublicKeyCoordinates(zero.Get(), x, y);
  // The X with a leading zero comes back as 31 bytes, one short of P-256's 32.
  EXPECT_EQ(x.size(), 31u);
  const TBytes fullX = zero.X();
  EXPECT_EQ(x, TBytes(fullX.begin() + 1, fullX.end()));
}

// Any key without an EC public point throws. RSA keys and null share one message, and EC
// parameters without a point have their own.
TEST(GetECPublicKeyCoordinates, RaisesForKeysWithoutAPoint) {
  TBytes x, y;
  EXPECT_THAT([&] { GetECPublicKeyCoordinates(Keys().RSA.Get(), x, y); },
              ThrowsMessage<EqrvError>(StrEq("Key is not EC")));
  EXPECT_THAT([&] { GetECPublicKeyCoordinates(nullptr, x, y); },
              ThrowsMessage<EqrvError>(StrEq("Key is not EC")));
  TEVPPKeyPtr rsa = GetCertificatePublicKey(Keys().RSACert.OneLinePEM());
  EXPECT_THAT([&] { GetECPublicKeyCoordinates(rsa.get(), x, y); },
              ThrowsMessage<EqrvError>(StrEq("Key is not EC")));

  // Curve parameters without a public point.
  TEVPPKeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The context generates parameters only, so the result has a P-256 group but no public point.
  ASSERT_TRUE(context);
  ASSERT_EQ(EVP_PKEY_paramgen_init(context.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_group_name(context.get(), "P-256"), 1);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen(context.get(), &raw), 1);
  TEVPPKeyPtr parameters(raw);
  EXPECT_THAT([&] { GetECPublicKeyCoordinates(parameters.get(), x, y); },
              ThrowsMessage<EqrvError>(StrEq("Failed to get affine coordinates")));
}

TEST(GetRSAPublicKeyComponents, ModulusAndExponentOrNothing) {
  // The outputs start non-empty so the test can show that they are cleared, not just left alone,
  // when the key is not RSA.
  TBytes n{9}, e{9};
  GetRSAPublicKeyComponents(Keys().RSA.Get(), n, e);
  EXPECT_EQ(n, Keys().RSA.N());
  EXPECT_EQ(e, (TBytes{0x01, 0x00, 0x01}));
  // Unlike the EC coordinates, a non-RSA or null key here empties both outputs instead of
  // throwing.
  GetRSAPublicKeyComponents(Keys().P256.Get(), n, e);
  EXPECT_TRUE(n.empty() && e.empty());
  GetRSAPublicKeyComponents(nullptr, n, e);
  EXPECT_TRUE(n.empty() && e.empty());
}

TEST(GetECPublicKeyCurve, NidOfTheCertificateKey) {
  // Each certificate is paired with the curve NID expected for its key, and the RSA certificate
  // with 0.
  const std::pair<const TCertificate*, int> cases[] = {
      {&Keys().P256Cert, 415}, {&Keys().P384Cert, 715}, {&Keys().P521Cert, 716},
      {&Keys().RSACert, 0}};
  for (const auto& [certificate, nid] : cases) {
    // ECPublicKeyFromCertificate also returns the RSA certificate's key, so the curve query, not
    // the extraction, gives 0 for non-EC keys.
    TEVPPKeyPtr key = ECPublicKeyFromCertificate(certificate->OneLinePEM());
    ASSERT_TRUE(key);
    EXPECT_EQ(GetECPublicKeyCurve(key.get()), nid);
  }
  EXPECT_EQ(GetECPublicKeyCurve(nullptr), 0);
}

// ---- Matching a key against COSE -------------------------------------------------

TEST(ECPublicKeyMatchesCOSE, SameKeySameAlgOnly) {
  const TTestKey& key = Keys().P256;
  // COSEKeyJSON(-7) writes -7 under alg label 3. The match needs both the key material and that
  // alg.
  const std::string cose = key.COSEKeyJSON(-7);
  EXPECT_TRUE(ECPublicKeyMatchesCOSE(-7, cose, key.Get()));
  EXPECT_FALSE(ECPublicKeyMatchesCOSE(-257, cose, key.Get()));
  // The same key material with a different alg in the COSE text still does not match.
  EXPECT_FALSE(ECPublicKeyMatchesCOSE(-7, key.COSEKeyJSON(-257), key.Get()));
  EXPECT_FALSE(ECPublicKeyMatchesCOSE(-7, Keys().P384.COSEKeyJSON(-7), key.Get()));
  // The alg given as text still reads as the number.
  EXPECT_TRUE(ECPublicKeyMatchesCOSE(-7, WithMember(cose, "3", "\"-7\""), key.Get()));
  // Leaving out the alg, the curve, x or y makes the match false, not an error.
  for (const char* missing : {"3", "-1", "-2", "-3"})
    EXPECT_FALSE(ECPublicKeyMatchesCOSE(-7, WithMember(cose, missing, ""), key.Get())) << missing;
  // COSE text that is not JSON also answers false.
  EXPECT_FALSE(ECPublicKeyMatchesCOSE(-7, "not json", key.Get()));
  // A non-EC key to compare against raises, unlike the RSA variant below, which answers false.
  EXPECT_THAT([&] { ECPublicKeyMatchesCOSE(-7, cose, Keys().RSA.Get()); },
              ThrowsMessage<EqrvError>(StrEq("Key is not EC")));
}

// Coordinates are numbers: one with a leading zero byte matches in the full
// width a COSE key carries and in its minimal width alike.
TEST(ECPublicKeyMatchesCOSE, LeadingZeroCoordinateMatchesInEitherWidth) {
  // The match compares coordinates as integers, so a 31-byte and a 32-byte encoding of the same X
  // both match.
  const TTestKey key = TTestKey::ECWithLeadingZeroX();
  EXPECT_TRUE(ECPublicKeyMatchesCOSE(-7, key.COSEKeyJSON(), key.Get()));
  TBytes fullX = key.X();
  const TBytes shortX(fullX.begin() + 1, fullX.end());
  EXPECT_TRUE(ECPublicKeyMatchesCOSE(-7, WithMember(key.COSEKeyJSON(), "-2", Quoted(shortX)),
                                     key.Get()));
  // Flipping one bit inside X changes the number, so the match must fail.
  fullX[5] ^= 0x01;
  EXPECT_FALSE(ECPublicKeyMatchesCOSE(-7, WithMember(key.COSEKeyJSON(), "-2", Quoted(fullX)),
                                      key.Get()));
  // The same numbers on another curve are another key.
  EXPECT_FALSE(ECPublicKeyMatchesCOSE(-7, WithMember(key.COSEKeyJSON(), "-1", "2"), key.Get()));
}

// The RSA match needs the same n, e and alg. An EC key or a null key answers false rather than
// raising.
TEST(RSAPublicKeyMatchesCOSE, SameKeySameAlgOnly) {
  const TTestKey& key = Keys().RSA;
  const std::string cose = key.COSEKeyJSON(-257);
  EXPECT_TRUE(RSAPublicKeyMatchesCOSE(-257, cose, key.Get()));
  EXPECT_FALSE(RSAPublicKeyMatchesCOSE(-258, cose, key.Get()));
  for (const char* missing : {"3", "-1", "-2"})
    EXPECT_FALSE(RSAPublicKeyMatchesCOSE(-257, WithMember(cose, missing, ""), key.Get()))
        << missing;
  EXPECT_FALSE(RSAPublicKeyMatchesCOSE(-257, cose, Keys().P256.Get()));
  EXPECT_FALSE(RSAPublicKeyMatchesCOSE(-257, cose, nullptr));
}

// ---- ECDSA and RSA verification ------------------------------------------------

TEST(ECDSAVerifyDigest, TrueFalseOrNoKey) {
  // ECDSAVerifyDigest takes a digest that has already been hashed and a DER-encoded signature.
  const TTestKey& key = Keys().P256;
  const TBytes digest = Digest("SHA256", BytesOf("data"));
  const TBytes signature = key.SignDigest(digest);
  EXPECT_TRUE(ECDSAVerifyDigest(key.Get(), digest, signature));
  EXPECT_FALSE(ECDSAVerifyDigest(key.Get(), digest, Flip(signature, signature.size() - 1)));
  EXPECT_FALSE(ECDSAVerifyDigest(key.Get(), Flip(digest, 0), signature));
  // An empty signature or an empty digest answers false instead of raising.
  EXPECT_FALSE(ECDSAVerifyDigest(key.Get(), digest, {}));
  EXPECT_FALSE(ECDSAVerifyDigest(key.Get(), {}, signature));
  // A DER signature with a byte appended is not the strict encoding.
  TBytes padded = signature;
  // A trailing zero byte after valid DER must be rejected, and the rejection must still leave no
  // OpenSSL error queued.
  padded.push_back(0);
  EXPECT_FALSE(ECDSAVerifyDigest(key.Get(), digest, padded));
  EXPECT_EQ(ERR_peek_error(), 0u);

  // A digest longer than the group order is used cut to size, as ECDSA does.
  const TBytes longDigest = Digest("SHA512", BytesOf("data"));
  // The 64-byte SHA-512 digest is longer than P-256's 32-byte order, and signing and verifying
  // both truncate it in the same way.
  EXPECT_TRUE(ECDSAVerifyDigest(key.Get(), longDigest, key.SignDigest(longDigest)));

  // A null key and an RSA key both fail key extraction, and that raises instead of answering
  // false.
  for (EVP_PKEY* bad : {static_cast<EVP_PKEY*>(nullptr), Keys().RSA.Get()})
    EXPECT_THAT([&] { ECDSAVerifyDigest(bad, digest, signature); },
                ThrowsMessage<EqrvError>(StrEq("Failed to extract EC key from public key.")));
}

// The RSA check never answers false. Any failure becomes an exception carrying OpenSSL's error
// text, and the error queue is cleared afterwards.
TEST(RSAVerifyDigest, TrueOrOpenSSLsErrorNeverFalse) {
  const TTestKey& key = Keys().RSA;
  const TBytes digest = Digest("SHA256", BytesOf("data"));
  const TBytes signature = key.SignDigest(digest, "SHA256");
  EXPECT_TRUE(RSAVerifyDigest(NID_sha256, key.Get(), digest, signature));

  // A stale error of someone else must not become the message.
  ERR_raise_data(ERR_LIB_USER, 1, "stale");
  // The bad signature must raise. Reaching the next line means it answered instead, and the test
  // fails.
  try {
    RSAVerifyDigest(NID_sha256, key.Get(), digest, Flip(signature, 10));
    ADD_FAILURE() << "a bad RSA signature answered instead of raising";
  } catch (const EqrvError& error) {
    // The message must come from the failed verification itself, not from the stale entry queued
    // above, and not as a bare library-zero code.
    EXPECT_THAT(error.what(), StartsWith("error:"));
    EXPECT_THAT(error.what(), Not(HasSubstr("stale")));
    EXPECT_THAT(error.what(), Not(HasSubstr("lib(0)")));
  }
  EXPECT_EQ(ERR_peek_error(), 0u);

  // A wrong digest NID, an unknown NID, changed data and an empty signature all raise OpenSSL
  // errors.
  const std::pair<const char*, std::function<void()>> failures[] = {
      {"wrong digest NID", [&] { RSAVerifyDigest(NID_sha384, key.Get(), digest, signature); }},
      {"unknown NID", [&] { RSAVerifyDigest(0, key.Get(), digest, signature); }},
      {"other data", [&] { RSAVerifyDigest(NID_sha256, key.Get(), Flip(digest, 0), signature); }},
      {"empty signature", [&] { RSAVerifyDigest(NID_sha256, key.Get(), digest, {}); }},
  };
  for (const auto& [name, call] : failures)
    EXPECT_THAT(call, ThrowsMessage<EqrvError>(StartsWith("error:"))) << name;

  // A null key and an EC key raise the RSA extraction message before any verification starts.
  for (EVP_PKEY* bad : {static_cast<EVP_PKEY*>(nullptr), Keys().P256.Get()})
    EXPECT_THAT([&] { RSAVerifyDigest(NID_sha256, bad, digest, signature); },
                ThrowsMessage<EqrvError>(StrEq("Failed to extract RSA key from public key.")));
}

TEST(VerifyWithCertificate, KeyExtractionMessages) {
  const TBytes digest = Digest("SHA256", BytesOf("data"));
  const TBytes garbage = BytesOf("garbage");
  // Both paths report a certificate that does not parse with the same message.
  EXPECT_THAT([&] { ECDSAVerifyWithCertificate(garbage, digest, {1}); },
              ThrowsMessage<EqrvError>(StrEq("Failed to parse PEM certificate.")));
  EXPECT_THAT([&] { RSAVerifyWithCertificate(NID_sha256, garbage, digest, {1}); },
              ThrowsMessage<EqrvError>(StrEq("Failed to parse PEM certificate.")));
  // The RSA path reports the wrong key type with its own certificate-level message, while the EC
  // path below reuses the key-level message.
  EXPECT_THAT([&] { RSAVerifyWithCertificate(NID_sha256, Keys().P256Cert.OneLinePEM(), digest, {1}); },
              ThrowsMessage<EqrvError>(StrEq("Failed to extract public RSA key from certificate.")));
  EXPECT_THAT([&] { ECDSAVerifyWithCertificate(Keys().RSACert.OneLinePEM(), digest, {1}); },
              ThrowsMessage<EqrvError>(StrEq("Failed to extract EC key from public key.")));
  // RSAPublicKeyFromCertificate filters by key type: an EC certificate gives no key.
  EXPECT_FALSE(RSAPublicKeyFromCertificate(Keys().P256Cert.OneLinePEM()));
  EXPECT_TRUE(RSAPublicKeyFromCertificate(Keys().RSACert.OneLinePEM()));
}

// ---- Digests ------------------------------------------------------------------------

TEST(GetAlgorithmDigest, DigestOfEachAlgorithm) {
  // Each algorithm must hash with its own digest, as checked against the test PKI's independent
  // digest helper.
  const TBytes data = BytesOf("abc");
  const std::pair<TqrvWebAuthnAlgorithm, const char*> cases[] = {
      {waunalgES256, "SHA256"}, {waunalgES384, "SHA384"}, {waunalgES512, "SHA512"},
      {waunalgRS256, "SHA256"}, {waunalgRS384, "SHA384"}, {waunalgRS512, "SHA512"},
      {waunalgRS1, "SHA1"}};
  for (const auto& [algorithm, digest] : cases)
    EXPECT_EQ(GetAlgorithmDigest(algorithm, data), Digest(digest, data)) << digest;
  // These fixed hex answers pin the results independently of the test helper: ES256 over "abc",
  // and RS1 over empty input.
  EXPECT_EQ(BytesToHex(GetAlgorithmDigest(waunalgES256, data)),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(BytesToHex(GetAlgorithmDigest(waunalgRS1, {})),
            "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(GetAlgorithmDigest(waunalgEdDSA, data), data);  // Ed25519 signs the message itself
  // Ordinals past the table, near or far, give an empty digest instead of throwing.
  EXPECT_TRUE(GetAlgorithmDigest(kBeyondTable, data).empty());
  EXPECT_TRUE(GetAlgorithmDigest(static_cast<TqrvWebAuthnAlgorithm>(255), data).empty());
}

// TPM hash identifiers select digests the same way, and Unknown gives an empty result.
TEST(GetTpmHashDigest, DigestOfEachIdentifier) {
  const TBytes data = BytesOf("pubArea");
  const std::pair<TqrvWebAuthnTpmAlgIdHash, const char*> cases[] = {
      {wauntaihSHA1, "SHA1"}, {wauntaihSHA256, "SHA256"}, {wauntaihSHA384, "SHA384"},
      {wauntaihSHA512, "SHA512"}};
  for (const auto& [hash, digest] : cases)
    EXPECT_EQ(GetTpmHashDigest(hash, data), Digest(digest, data)) << digest;
  EXPECT_TRUE(GetTpmHashDigest(wauntaihUnknown, data).empty());
}

TEST(AlgorithmTables, COSEIdentifiersAndRSADigests) {
  // Each row gives an algorithm, its expected COSE identifier, and the digest NID expected for RSA
  // rows. Non-RSA rows and the out-of-table ordinal expect 0 for both.
  const std::tuple<TqrvWebAuthnAlgorithm, int, int> cases[] = {
      {waunalgES256, -7, 0},          {waunalgES384, -35, 0},         {waunalgES512, -36, 0},
      {waunalgRS256, -257, 672},      {waunalgRS384, -258, 673},      {waunalgRS512, -259, 674},
      {waunalgRS1, -65535, 64},       {waunalgEdDSA, -8, 0},          {kBeyondTable, 0, 0}};
  for (const auto& [algorithm, cose, nid] : cases) {
    EXPECT_EQ(WebAuthnAlgorithmCOSEIdentifier(algorithm), cose);
    EXPECT_EQ(WebAuthnAlgorithmRSADigestNid(algorithm), nid);
  }
}

// ---- Dispatch by algorithm -----------------------------------------------------

struct TSigner {
  // The algorithm under test.
  TqrvWebAuthnAlgorithm Algorithm;
  // The key that signs.
  const TTestKey* Key;
  // The certificate holding that key.
  const TCertificate* Certificate;
  // The digest name the algorithm uses, passed to the test PKI when signing.
  const char* DigestName;
};

// There is one row per ECDSA and RSA algorithm. EdDSA is left out and tested on its own at the
// end.
std::vector<TSigner> Signers() {
  const TKeys& k = Keys();
  return {{waunalgES256, &k.P256, &k.P256Cert, "SHA256"},
          {waunalgES384, &k.P384, &k.P384Cert, "SHA384"},
          {waunalgES512, &k.P521, &k.P521Cert, "SHA512"},
          {waunalgRS256, &k.RSA, &k.RSACert, "SHA256"},
          {waunalgRS384, &k.RSA, &k.RSACert, "SHA384"},
          {waunalgRS512, &k.RSA, &k.RSACert, "SHA512"},
          {waunalgRS1, &k.RSA, &k.RSACert, "SHA1"}};
}

// This holds only for Signers()' rows. EdDSA's ordinal 7 is also at least RS256's 3, but EdDSA
// never appears in them.
bool IsRSA(TqrvWebAuthnAlgorithm algorithm) { return algorithm >= waunalgRS256; }

// Given a certificate, the verifier hashes the data itself with the algorithm's digest.
TEST(VerifySignatureWithCertificate, HashesTheDataItself) {
  const TBytes data = BytesOf("authenticatorData || clientDataHash");
  for (const TSigner& s : Signers()) {
    SCOPED_TRACE(s.DigestName + std::string(IsRSA(s.Algorithm) ? " RSA" : " EC"));
    const TBytes pem = s.Certificate->OneLinePEM();
    // Sign hashes the data with the named digest, just as the verifier will.
    const TBytes signature = s.Key->Sign(data, s.DigestName);
    EXPECT_TRUE(VerifySignatureWithCertificate(s.Algorithm, pem, data, signature));
    const TBytes digest = Digest(s.DigestName, data);
    const TBytes flipped = Flip(signature, signature.size() / 2);
    // RSA failures raise while ECDSA failures answer false, the same split as in the lower-level
    // checks.
    if (IsRSA(s.Algorithm)) {
      EXPECT_THROW(VerifySignatureWithCertificate(s.Algorithm, pem, digest, signature), EqrvError);
      EXPECT_THROW(VerifySignatureWithCertificate(s.Algorithm, pem, data, flipped), EqrvError);
    } else {
      // Passing the digest instead of the data hashes it again: no match.
      EXPECT_FALSE(VerifySignatureWithCertificate(s.Algorithm, pem, digest, signature));
      EXPECT_FALSE(VerifySignatureWithCertificate(s.Algorithm, pem, data, flipped));
    }
  }
  // ES384 over a P-256 key: the SHA-384 digest is cut to 256 bits and does
  // not match a SHA-256 signature.
  EXPECT_FALSE(VerifySignatureWithCertificate(waunalgES384, Keys().P256Cert.OneLinePEM(), data,
                                              Keys().P256.Sign(data, "SHA256")));
}

// Given a COSE key, the verifier takes the digest as already computed and does not hash again.
TEST(VerifySignatureWithCOSEKey, TakesTheDigestAsGiven) {
  const TBytes data = BytesOf("signed bytes");
  for (const TSigner& s : Signers()) {
    SCOPED_TRACE(s.DigestName + std::string(IsRSA(s.Algorithm) ? " RSA" : " EC"));
    // The COSE key's alg is set to the one the algorithm maps to, so that any check of the alg
    // inside the key passes.
    const std::string cose = s.Key->COSEKeyJSON(WebAuthnAlgorithmCOSEIdentifier(s.Algorithm));
    const TBytes digest = Digest(s.DigestName, data);
    const TBytes signature = s.Key->SignDigest(digest, s.DigestName);
    EXPECT_TRUE(VerifySignatureWithCOSEKey(s.Algorithm, cose, digest, signature));
    const TBytes flipped = Flip(signature, signature.size() - 1);
    if (IsRSA(s.Algorithm))
      EXPECT_THAT([&] { VerifySignatureWithCOSEKey(s.Algorithm, cose, digest, flipped); },
                  ThrowsMessage<EqrvError>(StartsWith("error:")));
    else
      EXPECT_FALSE(VerifySignatureWithCOSEKey(s.Algorithm, cose, digest, flipped));
  }
}

// One imported key verifies again and again, from several threads, and a
// failed verification does not spoil the contexts it keeps for reuse.
TEST(TqrvCOSEPublicKey, ReusedAcrossVerificationsAndThreads) {
  // Each algorithm imports its key once and reuses that object for every verification below.
  const TBytes data = BytesOf("signed bytes");
  for (const TSigner& s : Signers()) {
    SCOPED_TRACE(s.DigestName + std::string(IsRSA(s.Algorithm) ? " RSA" : " EC"));
    // The key object is const, so every Verify call, including the concurrent ones, goes through a
    // const method on shared state.
    const TqrvCOSEPublicKey key(s.Algorithm, s.Key->COSEKeyJSON(WebAuthnAlgorithmCOSEIdentifier(s.Algorithm)));
    const TBytes digest = Digest(s.DigestName, data);
    const TBytes signature = s.Key->SignDigest(digest, s.DigestName);
    const TBytes flipped = Flip(signature, signature.size() - 1);
    // Good and bad signatures alternate over three rounds, so a failure that left state behind
    // would break the next good verification.
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(key.Verify(digest, signature));
      if (IsRSA(s.Algorithm))
        EXPECT_THAT([&] { key.Verify(digest, flipped); }, ThrowsMessage<EqrvError>(StartsWith("error:")));
      else
        EXPECT_FALSE(key.Verify(digest, flipped));
    }
    // Four threads each verify five times. The atomic counter must reach 4 × 5 = 20, so every
    // concurrent check succeeds.
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) verified += key.Verify(digest, signature) ? 1 : 0;
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(verified.load(), 20);
  }
}

// Every way the COSE text can fail to yield a key raises one fixed message per key family.
TEST(VerifySignatureWithCOSEKey, NoKeyRaisesOneMessagePerFamily) {
  const TBytes digest = Digest("SHA256", BytesOf("x"));
  const std::string ec = Keys().P256.COSEKeyJSON();
  // The EC cases include a curve label that is not an EC curve, missing coordinates, an off-curve
  // point, an empty object and a whole RSA key.
  for (const std::string& cose :
       {WithMember(ec, "-1", "4"), WithMember(ec, "-1", "7"), WithMember(ec, "-2", ""),
        WithMember(ec, "-3", ""), WithMember(ec, "-3", Quoted(Flip(Keys().P256.Y(), 0))),
        std::string("{}"), Keys().RSA.COSEKeyJSON()})
    EXPECT_THAT([&] { VerifySignatureWithCOSEKey(waunalgES256, cose, digest, {0x30, 0}); },
                ThrowsMessage<EqrvError>(StrEq("Failed to extract EC key from public key.")))
        << cose;
  // For RSA, a missing n or e, an empty object or empty text all raise the RSA extraction message.
  const std::string rsa = Keys().RSA.COSEKeyJSON();
  for (const std::string& cose : {WithMember(rsa, "-1", ""), WithMember(rsa, "-2", ""),
                                  std::string("{}"), std::string("")})
    EXPECT_THAT([&] { VerifySignatureWithCOSEKey(waunalgRS256, cose, digest, {1}); },
                ThrowsMessage<EqrvError>(StrEq("Failed to extract RSA key from public key.")))
        << cose;
}

// Algorithms outside the table answer false before the garbage certificate or COSE text is parsed,
// since parsing would raise.
TEST(Dispatchers, AlgorithmsOutsideTheTableAnswerFalseWithoutTouchingTheKey) {
  for (auto algorithm : {kBeyondTable, static_cast<TqrvWebAuthnAlgorithm>(200)}) {
    EXPECT_FALSE(VerifySignatureWithCertificate(algorithm, BytesOf("garbage"), {1}, {2}));
    EXPECT_FALSE(VerifySignatureWithCOSEKey(algorithm, "garbage", {1}, {2}));
    EXPECT_FALSE(CertificateMatchesCOSEKey(algorithm, "garbage", BytesOf("garbage")));
  }
}

// A caller that parsed the certificate already gets the answers and messages
// of the PEM form; no certificate reads as a PEM that does not parse.
TEST(VerifySignatureWithCertificate, ParsedCertificateAnswersAsItsPEM) {
  // Every entry point that takes an already-parsed X509 must behave like its PEM twin: the same
  // answers, and the same messages.
  const TBytes data = BytesOf("authenticatorData || clientDataHash");
  for (const TSigner& s : Signers()) {
    SCOPED_TRACE(s.DigestName + std::string(IsRSA(s.Algorithm) ? " RSA" : " EC"));
    const TX509Ptr certificate = ParsePEMCertificate(s.Certificate->OneLinePEM());
    ASSERT_TRUE(certificate);
    const TBytes signature = s.Key->Sign(data, s.DigestName);
    EXPECT_TRUE(VerifySignatureWithCertificate(s.Algorithm, certificate.get(), data, signature));
    const TBytes flipped = Flip(signature, signature.size() / 2);
    if (IsRSA(s.Algorithm))
      EXPECT_THROW(VerifySignatureWithCertificate(s.Algorithm, certificate.get(), data, flipped), EqrvError);
    else
      EXPECT_FALSE(VerifySignatureWithCertificate(s.Algorithm, certificate.get(), data, flipped));
    // A null certificate raises the same message as PEM that does not parse.
    EXPECT_THAT([&] { VerifySignatureWithCertificate(s.Algorithm, nullptr, data, signature); },
                ThrowsMessage<EqrvError>(StrEq("Failed to parse PEM certificate.")));
  }
  const TKeys& k = Keys();
  const TX509Ptr p256 = ParsePEMCertificate(k.P256Cert.OneLinePEM());
  EXPECT_THAT([&] { VerifySignatureWithCertificate(waunalgRS256, p256.get(), data, {1}); },
              ThrowsMessage<EqrvError>(StrEq("Failed to extract public RSA key from certificate.")));
  // The table check comes first here too, so a null certificate with an out-of-table algorithm
  // answers false.
  EXPECT_FALSE(VerifySignatureWithCertificate(kBeyondTable, nullptr, data, {1}));
  const TX509Ptr rsa = ParsePEMCertificate(k.RSACert.OneLinePEM());
  // A parsed certificate is matched against a COSE key, and crossing the key families gives the
  // same answers and exceptions as the PEM forms below.
  EXPECT_TRUE(CertificateMatchesCOSEKey(waunalgES256, k.P256.COSEKeyJSON(), p256.get()));
  EXPECT_TRUE(CertificateMatchesCOSEKey(waunalgRS256, k.RSA.COSEKeyJSON(), rsa.get()));
  EXPECT_FALSE(CertificateMatchesCOSEKey(waunalgRS256, k.RSA.COSEKeyJSON(), p256.get()));
  EXPECT_THAT([&] { CertificateMatchesCOSEKey(waunalgES256, k.P256.COSEKeyJSON(), rsa.get()); },
              ThrowsMessage<EqrvError>(StrEq("Key is not EC")));
  EXPECT_THAT([&] { CertificateMatchesCOSEKey(waunalgES256, k.P256.COSEKeyJSON(), nullptr); },
              ThrowsMessage<EqrvError>(StrEq("Failed to parse PEM certificate.")));
}

// A match needs the same key family, the same key material and a COSE alg equal to the algorithm's
// identifier.
TEST(CertificateMatchesCOSEKey, ComparesTheCertificateKeyWithTheCredentialKey) {
  const TKeys& k = Keys();
  EXPECT_TRUE(CertificateMatchesCOSEKey(waunalgES256, k.P256.COSEKeyJSON(), k.P256Cert.OneLinePEM()));
  EXPECT_TRUE(CertificateMatchesCOSEKey(waunalgES512, k.P521.COSEKeyJSON(), k.P521Cert.OneLinePEM()));
  EXPECT_TRUE(CertificateMatchesCOSEKey(waunalgRS256, k.RSA.COSEKeyJSON(), k.RSACert.OneLinePEM()));
  EXPECT_TRUE(CertificateMatchesCOSEKey(waunalgRS1, k.RSA.COSEKeyJSON(-65535), k.RSACert.OneLinePEM()));
  // Right key, wrong alg; wrong key, right alg.
  EXPECT_FALSE(CertificateMatchesCOSEKey(waunalgES384, k.P256.COSEKeyJSON(), k.P256Cert.OneLinePEM()));
  // A freshly made P-256 key has the right curve and alg but different material, so it does not
  // match.
  EXPECT_FALSE(CertificateMatchesCOSEKey(waunalgES256, TTestKey::P256().COSEKeyJSON(),
                                         k.P256Cert.OneLinePEM()));
  // Key families crossed.
  EXPECT_FALSE(CertificateMatchesCOSEKey(waunalgRS256, k.RSA.COSEKeyJSON(), k.P256Cert.OneLinePEM()));
  // An EC COSE key compared against an RSA certificate raises, while the reverse pairing above
  // answers false.
  EXPECT_THAT([&] {
    CertificateMatchesCOSEKey(waunalgES256, k.P256.COSEKeyJSON(), k.RSACert.OneLinePEM());
  }, ThrowsMessage<EqrvError>(StrEq("Key is not EC")));
  // PEM that does not parse raises before any comparison.
  EXPECT_THAT([&] {
    CertificateMatchesCOSEKey(waunalgES256, k.P256.COSEKeyJSON(), BytesOf("garbage"));
  }, ThrowsMessage<EqrvError>(StrEq("Failed to parse PEM certificate.")));
}

// ---- EdDSA (Ed25519) -----------------------------------------------------------------

TEST(EdDSA, VerifiesTheMessageItselfWithTheCOSEKey) {
  // Ed25519 signs the message itself: GetAlgorithmDigest returns the message unchanged and
  // verification consumes it whole.
  const TTestKey key = TTestKey::Ed25519();
  const std::string cose = key.COSEKeyJSON();
  const TBytes message = BytesOf("authenticatorData || clientDataHash");
  const TBytes signature = key.Sign(message);
  // An Ed25519 signature has a fixed length, and kEd25519SignatureBytes must agree with what the
  // test key produces.
  ASSERT_EQ(signature.size(), kEd25519SignatureBytes);
  EXPECT_TRUE(VerifySignatureWithCOSEKey(waunalgEdDSA, cose, GetAlgorithmDigest(waunalgEdDSA, message),
                                         signature));
  // The imported key object must verify more than once, as the ECDSA and RSA keys do.
  const TqrvCOSEPublicKey imported(waunalgEdDSA, cose);
  EXPECT_TRUE(imported.Verify(message, signature));
  EXPECT_TRUE(imported.Verify(message, signature));  // the key serves again
  // A digest of the message is not the message: no pre-hashing.
  EXPECT_FALSE(imported.Verify(Digest("SHA256", message), signature));

  // One mutation each: all answer false, none raises.
  const TBytes x = key.X();
  // The COSE key with the first bit of X flipped is a different public key, or no valid key at
  // all.
  const std::string badX = WithMember(cose, "-2", Quoted(Flip(x, 0)));
  // Each case changes one thing: the signature, the message, the key, x, or the curve label.
  // Unlike RSA, every EdDSA failure answers false.
  const struct {
    const char* name;
    std::string cose;
    TBytes message;
    TBytes signature;
  } cases[] = {
      {"signature changed", cose, message, Flip(signature, 10)},
      {"message changed", cose, Flip(message, 0), signature},
      {"signature cut", cose, message, TBytes(signature.begin(), signature.end() - 1)},
      {"empty signature", cose, message, {}},
      {"other key", TTestKey::Ed25519().COSEKeyJSON(), message, signature},
      {"x changed", badX, message, signature},
      {"x short", WithMember(cose, "-2", Quoted(TBytes(x.begin(), x.end() - 1))), message, signature},
      {"x missing", WithMember(cose, "-2", ""), message, signature},
      {"crv X25519", WithMember(cose, "-1", "4"), message, signature},
      {"crv Ed448", WithMember(cose, "-1", "7"), message, signature},
      {"crv missing", WithMember(cose, "-1", ""), message, signature},
      {"not JSON", "garbage", message, signature},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(VerifySignatureWithCOSEKey(waunalgEdDSA, c.cose, c.message, c.signature)) << c.name;
}

// EdDSA keys come from COSE or from a certificate. Asking for a different family, or passing a
// wrong key to EdDSAVerify, answers false.
TEST(EdDSA, KeyFromCOSEAndFromCertificate) {
  const TTestKey key = TTestKey::Ed25519();
  const TEVPPKeyPtr made = EdDSAPublicKeyFromCOSE(key.COSEKeyJSON());
  ASSERT_TRUE(made);
  EXPECT_EQ(EVP_PKEY_eq(made.get(), key.Get()), 1);
  // A P-256 COSE key carries curve 1, which is not Ed25519, so no EdDSA key is made.
  EXPECT_FALSE(EdDSAPublicKeyFromCOSE(Keys().P256.COSEKeyJSON()));  // crv 1
  // Sixty-four zero bytes have an Ed25519 signature's length, so only the key's type can decide
  // the answer.
  EXPECT_FALSE(EdDSAVerify(Keys().P256.Get(), {1}, TBytes(64)));  // not an Ed25519 key
  EXPECT_FALSE(EdDSAVerify(nullptr, {1}, TBytes(64)));

  // The certificate binds the same Ed25519 key, so a signature made with that key verifies through
  // it.
  const TCertificate certificate = SelfSignedRoot("/CN=Ed25519", key);
  const TBytes data = BytesOf("signed by the certificate's key");
  EXPECT_TRUE(VerifySignatureWithCertificate(waunalgEdDSA, certificate.OneLinePEM(), data, key.Sign(data)));
  EXPECT_FALSE(VerifySignatureWithCertificate(waunalgEdDSA, certificate.OneLinePEM(), data,
                                              Flip(key.Sign(data), 0)));
  EXPECT_FALSE(VerifySignatureWithCertificate(waunalgEdDSA, Keys().P256Cert.OneLinePEM(), data,
                                              key.Sign(data)));
  EXPECT_TRUE(CertificateMatchesCOSEKey(waunalgEdDSA, key.COSEKeyJSON(), certificate.OneLinePEM()));
  EXPECT_FALSE(CertificateMatchesCOSEKey(waunalgEdDSA, TTestKey::Ed25519().COSEKeyJSON(),
                                         certificate.OneLinePEM()));
  // COSEKeyJSON(-7) writes the ECDSA alg into an Ed25519 key, and that alone makes the match fail.
  EXPECT_FALSE(CertificateMatchesCOSEKey(waunalgEdDSA, key.COSEKeyJSON(-7), certificate.OneLinePEM()));
  EXPECT_FALSE(CertificateMatchesCOSEKey(waunalgEdDSA, key.COSEKeyJSON(), Keys().P256Cert.OneLinePEM()));
}

// ---- Byte lists ---------------------------------------------------------------------

TEST(Base64URLToBytesList, DecodesEachElementTolerantly) {
  // "--8" in the URL alphabet decodes to FB EF, "/+8=" in the standard alphabet with padding to FF
  // EF, and "//8", written with JSON-escaped slashes, to FF FF.
  const std::vector<TBytes> expected = {{1, 2, 3}, {0xFB, 0xEF}, {0xFF, 0xEF}, {0xFF, 0xFF}, {}};
  // Each array element is decoded on its own and order is kept, and an empty string becomes an
  // empty entry.
  EXPECT_EQ(Base64URLToBytesList(R"(["AQID","--8","/+8=","\/\/8",""])"), expected);
  // An empty array, empty text and a JSON object all give an empty list.
  EXPECT_TRUE(Base64URLToBytesList("[]").empty());
  EXPECT_TRUE(Base64URLToBytesList("").empty());
  EXPECT_TRUE(Base64URLToBytesList(R"({"a":"AQID"})").empty());
  // Leading whitespace makes the text read as something other than an array, so it also gives an
  // empty list.
  EXPECT_TRUE(Base64URLToBytesList(" [\"AQID\"]").empty());  // not an array to the reader
  // Real roots round-trip through the metadata form.
  const TCertificate root = SelfSignedRoot();
  // Standard Base64 DER, as metadata lists carry it, must come back byte for byte.
  const auto list = Base64URLToBytesList("[\"" + Base64Encode(root.DER()) + "\"]");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], root.DER());
}

}  // namespace
}  // namespace qrv
