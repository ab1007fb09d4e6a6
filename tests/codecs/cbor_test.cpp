/*
 * Tests TqrvCBOR, which turns CBOR bytes, or Base64URL text of them, into JSON text that the tests
 * read back through TqrvJSON. Decode stops after the first top-level item and reports DecodedBytes
 * and RemainingBytes, so the same object can decode what follows. Byte strings become Base64URL
 * strings, and integer keys become member names. Unsupported input throws EqrvError and leaves the
 * decoder in STATE_ERROR, where later calls return {}. Further tests cover truncation, escaping,
 * UTF-8 repair and the depth and item limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrvBase64.h"
#include "qrvCBOR.h"
#include "qrvJSON.h"

namespace qrv {
namespace {

// Only spaces are dropped; a bad digit records a failure, but out is still returned.
TBytes Hex(const std::string& hex) {
  std::string clean;
  for (char c : hex)
    if (c != ' ') clean += c;
  TBytes out;
  EXPECT_TRUE(HexToBytes(clean, out)) << hex;
  return out;
}

TBytes Str(const std::string& s) { return TBytes(s.begin(), s.end()); }

TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Consecutive values from first, wrapping past 255.
TBytes Fill(std::size_t n, std::uint8_t first) {
  TBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The COSE key of an ES256 credential: 77 bytes.
TBytes CoseKey() {
  // The map head A5 has five pairs with keys 1, 3, -1, -2 and -3, and 58 20 opens a 32-byte byte
  // string. The length is 10 + 32 + 3 + 32 = 77.
  return Cat({Hex("A5 01 02 03 26 20 01 21 58 20"), Fill(32, 0x10), Hex("22 58 20"), Fill(32, 0x40)});
}

// A1 is a one-pair map, and 6B is a text of 0x6B - 0x60 = 11 bytes, so the total is 1 + 1 + 11 + 1
// = 14 bytes.
TBytes CredProtect() { return Cat({Hex("A1 6B"), Str("credProtect"), Hex("02")}); }

// This is a three-pair map. 63, 64, 67 and 68 are text heads of 3, 4, 7 and 8 bytes, A0 is an
// empty map, and 58 25 is a 37-byte byte string.
TBytes NoneAttestationObject() {
  return Cat({Hex("A3 63"), Str("fmt"), Hex("64"), Str("none"), Hex("67"), Str("attStmt"), Hex("A0 68"),
              Str("authData"), Hex("58 25"), Fill(37, 0x01)});
}

std::string Decode(const TBytes& bytes) {
  TqrvCBOR cbor;
  return cbor.Decode(bytes);
}

TEST(CBOR, CoseKeyDecodesToIntegerNamedMembers) {
  TqrvCBOR cbor;
  const TBytes key = CoseKey();
  ASSERT_EQ(key.size(), 77u);
  TqrvJSON json(cbor.Decode(key));
  EXPECT_EQ(cbor.DecodedBytes(), 77);
  EXPECT_TRUE(cbor.RemainingBytes().empty());
  ASSERT_EQ(json.Count(), 5);
  EXPECT_EQ(json.Node("1")->Value(), "2");
  EXPECT_EQ(json.Node("3")->Value(), "-7");
  EXPECT_EQ(json.Node("-1")->Value(), "1");
  // Byte strings come out as unpadded Base64URL, so 32 bytes give ceil(32 * 8 / 6) = 43
  // characters.
  EXPECT_EQ(json.Node("-2")->Value(), Base64URLEncode(Fill(32, 0x10)));
  EXPECT_EQ(json.Node("-3")->Value(), Base64URLEncode(Fill(32, 0x40)));
  EXPECT_EQ(json.Node("-2")->Value().size(), 43u);
  EXPECT_EQ(json.Node("3")->JSONType(), qrvJSONNumber);
}

TEST(CBOR, StopsAfterTheTopLevelMapAndLeavesTheRest) {
  TqrvCBOR cbor;
  // Decode stops after the first top-level map and leaves the 14 bytes after the 77-byte key for
  // the next call.
  TqrvJSON key(cbor.Decode(Cat({CoseKey(), CredProtect()})));
  EXPECT_EQ(key.Count(), 5);
  EXPECT_EQ(cbor.DecodedBytes(), 77);
  const TBytes rest = cbor.RemainingBytes();
  EXPECT_EQ(rest, CredProtect());
  EXPECT_EQ(rest.size(), 14u);
  // The same decoder reads what follows.
  EXPECT_EQ(cbor.Decode(rest), R"({"credProtect":2})");
  EXPECT_EQ(cbor.DecodedBytes(), 14);
  EXPECT_TRUE(cbor.RemainingBytes().empty());
}

TEST(CBOR, NoneAttestationObject) {
  const std::string text = Decode(NoneAttestationObject());
  EXPECT_EQ(text, R"({"fmt":"none","attStmt":{},"authData":")" + Base64URLEncode(Fill(37, 0x01)) + R"("})");
  TqrvJSON json(text);
  ASSERT_EQ(json.Count(), 3);
  EXPECT_EQ(json.Node("attStmt")->JSONType(), qrvJSONObject);
  EXPECT_EQ(json.Node("attStmt")->Count(), 0);
}

TEST(CBOR, PackedStatementWithX5cArray) {
  const TBytes cert1 = Fill(300, 0x00), cert2 = Fill(5, 0x80);
  // 59 01 2C is a byte string with a two-byte length, 0x012C = 300, matching cert1. 45 is a 5-byte
  // string, and 82 is an array of two.
  const TBytes object =
      Cat({Hex("A3 63"), Str("fmt"), Hex("66"), Str("packed"), Hex("67"), Str("attStmt"),
           Hex("A3 63"), Str("alg"), Hex("26 63"), Str("sig"), Hex("43 01 02 03 63"), Str("x5c"),
           Hex("82 59 01 2C"), cert1, Hex("45"), cert2,  // attStmt ends with the array
           Hex("68"), Str("authData"), Hex("41 AA")});
  TqrvCBOR cbor;
  // The two trailing FF bytes are not consumed, so DecodedBytes equals the object size.
  TqrvJSON json(cbor.Decode(Cat({object, Hex("FF FF")})));
  EXPECT_EQ(cbor.DecodedBytes(), static_cast<std::int32_t>(object.size()));
  ASSERT_EQ(json.Count(), 3);
  auto stmt = json.Node("attStmt");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->Node("alg")->Value(), "-7");
  // 43 01 02 03 is a three-byte string, whose Base64URL form is AQID.
  EXPECT_EQ(stmt->Node("sig")->Value(), "AQID");
  auto x5c = stmt->Node("x5c");
  ASSERT_TRUE(x5c);
  EXPECT_EQ(x5c->JSONType(), qrvJSONList);
  ASSERT_EQ(x5c->Count(), 2);
  EXPECT_EQ(x5c->Item(0)->Value(), Base64URLEncode(cert1));
  EXPECT_EQ(x5c->Item(1)->Value(), Base64URLEncode(cert2));
  EXPECT_EQ(json.Node("authData")->Value(), "qg");
  EXPECT_NE(cbor.Decode(object).find(R"("x5c":[")" + Base64URLEncode(cert1) + R"(",")"), std::string::npos);
}

struct TextCase {
  const char* name;
  std::string hex;
  std::string json;
  int decoded;  // -1: all bytes
};

TEST(CBOR, RepresentationTable) {
  // Negative integers are -1 minus the argument: 38 FF gives -1 - 255 = -256, and 39 01 00 gives
  // -257. A repeated key keeps the later value whatever its kind, and tags of any width are
  // skipped. A top-level item that is not a map or array yields {} after it is consumed.
  const std::vector<TextCase> cases = {
      {"negative one byte", "A2 01 38 FF 02 39 01 00", R"({"1":-256,"2":-257})", -1},
      {"negative keys", "A2 38 FF 01 39 01 00 02", R"({"-256":1,"-257":2})", -1},
      {"int32 bounds", "A2 01 1A 7F FF FF FF 02 3A 7F FF FF FF", R"({"1":2147483647,"2":-2147483648})", -1},
      {"repeated key keeps later value", "A2 01 02 01 03", R"({"1":3})", -1},
      {"repeated key stops after the map", "A2 01 02 01 03 A1 05 06", R"({"1":3})", 5},
      {"repeated key, later kind wins", "A2 61 61 A1 01 02 61 61 05", R"({"a":5})", -1},
      {"repeated key, map replaces number", "A2 61 61 05 61 61 A1 01 02", R"({"a":{"1":2}})", -1},
      {"repeated key, array replaces map", "A2 61 61 A1 01 02 61 61 81 03", R"({"a":[3]})", -1},
      {"tag before text", "A1 01 C0 63 61 62 63", R"({"1":"abc"})", -1},
      {"tags of every width", "A4 01 D8 20 02 02 D9 01 00 03 03 DA 00 01 00 00 04 04 DB 00 00 00 00 00 00 00 01 05",
       R"({"1":2,"2":3,"3":4,"4":5})", -1},
      {"byte string key", "A1 42 01 02 03", R"({"AQI":3})", -1},
      {"empty strings", "A2 40 60 60 40", R"({"":""})", -1},
      {"empty array value", "A2 01 80 02 03", R"({"1":[],"2":3})", -1},
      {"last value a map", "A2 01 02 03 A1 04 05 06", R"({"1":2,"3":{"4":5}})", 7},
      {"nested maps", "A1 01 A1 02 A1 03 04", R"({"1":{"2":{"3":4}}})", -1},
      {"map inside array keeps pairing", "A2 01 82 A1 02 03 04 05 06", R"({"1":[{"2":3},4],"5":6})", -1},
      {"array inside array", "A2 01 82 82 02 03 04 05 06", R"({"1":[[2,3],4],"5":6})", -1},
      {"empty top-level map", "A0 01", "{}", 1},
      {"top-level array", "82 01 61 78", R"([1,"x"])", -1},
      {"top-level scalar", "18 64 A1 01 02", "{}", 2},
      {"truncated inside byte string", "A2 01 02 02 58 20 00 01 02", R"({"1":2})", 6},
      {"truncated after key", "A2 01 02 02", R"({"1":2})", 4},
      {"truncated inside argument", "A2 01 02 02 19 01", R"({"1":2})", 5},
      {"truncated nested map", "A2 01 02 02 A2 03 04 05", R"({"1":2,"2":{"3":4}})", 8},
      {"empty input", "", "{}", 0},
  };
  for (const auto& c : cases) {
    TqrvCBOR cbor;
    const TBytes bytes = Hex(c.hex);
    EXPECT_EQ(cbor.Decode(bytes), c.json) << c.name;
    // For cut-off input, the pairs already complete are kept and the count stops inside the
    // unfinished item. A2 01 02 02 19 01 reports 5, counting the 19 head but not its partial
    // argument.
    EXPECT_EQ(cbor.DecodedBytes(), c.decoded < 0 ? static_cast<int>(bytes.size()) : c.decoded) << c.name;
    // Truncation alone is not an error, so the state must not become STATE_ERROR.
    EXPECT_EQ(cbor.State() == TqrvCBOR::STATE_ERROR, false) << c.name;
  }
}

TEST(CBOR, IntegersBeyond32BitsKeepPairing) {
  struct Case {
    std::string hex, value;
  } cases[] = {
      {"1A 80 00 00 00", "2147483648"},
      {"1A FF FF FF FF", "4294967295"},
      {"1B 00 00 00 01 00 00 00 00", "4294967296"},
      {"1B 7F FF FF FF FF FF FF FF", "9223372036854775807"},
      {"1B FF FF FF FF FF FF FF FF", "18446744073709551615"},
      {"3A 80 00 00 00", "-2147483649"},
      {"3B 7F FF FF FF FF FF FF FF", "-9223372036854775808"},
      {"3B FF FF FF FF FF FF FF FF", "-18446744073709551616"},
  };
  // Arguments of up to 8 bytes print as exact decimals. This includes -1 - (2^64 - 1) =
  // -18446744073709551616, which is outside the 64-bit signed range. The pair after them must
  // still decode.
  for (const auto& c : cases) {
    // As a value, then as a key, each followed by another pair.
    const TBytes asValue = Cat({Hex("A2 01"), Hex(c.hex), Hex("02 03")});
    EXPECT_EQ(Decode(asValue), R"({"1":)" + c.value + R"(,"2":3})") << c.hex;
    const TBytes asKey = Cat({Hex("A2"), Hex(c.hex), Hex("01 02 03")});
    EXPECT_EQ(Decode(asKey), R"({")" + c.value + R"(":1,"2":3})") << c.hex;
  }
}

struct ErrorCase {
  std::string hex, message;
};

TEST(CBOR, ErrorsAndTheFailedState) {
  // F4 to FF are major type 7. 1C and 3F carry additional info 28 and 31. 5F, 7F, 9F and BF open
  // indefinite lengths, and DF is a tag with info 31. 5B, 7B, 9B and BB use eight-byte arguments
  // and are refused even when the value is 1. A map or array used as a key is refused.
  const std::vector<ErrorCase> cases = {
      {"F5", "Error: Unsupported major type"},
      {"A1 01 F5", "Error: Unsupported major type"},
      {"A1 F5 01", "Error: Unsupported major type"},
      {"A1 01 82 01 F5", "Error: Unsupported major type"},
      {"A1 01 F4", "Error: Unsupported major type"},
      {"A1 01 F6", "Error: Unsupported major type"},
      {"A1 01 FA 00 00 00 00", "Error: Unsupported major type"},
      {"A1 01 FF", "Error: Unsupported major type"},
      {"A1 01 1C", "Error: Unsupported integer type"},
      {"A1 01 3F", "Error: Unsupported integer type"},
      {"A1 01 5F 41 00 FF", "Error: Unsupported bytes type"},
      {"A1 01 7F 61 00 FF", "Error: Unsupported string type"},
      {"A1 01 9F FF", "Error: Unsupported array type"},
      {"BF 01 02 FF", "Error: Unsupported map type"},
      {"A1 01 DF 01", "Error: Unsupported tag type"},
      {"A1 01 5B 00 00 00 00 00 00 00 01 00", "Error: Extra long bytes"},
      {"A1 01 7B 00 00 00 00 00 00 00 01 00", "Error: Extra long string"},
      {"A1 01 9B 00 00 00 00 00 00 00 01 00", "Error: Extra long array"},
      {"A1 01 BB 00 00 00 00 00 00 00 01 00 01", "Error: Extra long map"},
      {"A1 A0 01", "Error: Unsupported map key"},
      {"A2 01 02 81 01 03", "Error: Unsupported map key"},
  };
  for (const auto& c : cases) {
    TqrvCBOR cbor;
    try {
      cbor.Decode(Hex(c.hex));
      ADD_FAILURE() << c.hex << " did not fail";
    } catch (const EqrvError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.hex;
    }
    EXPECT_EQ(cbor.State(), TqrvCBOR::STATE_ERROR) << c.hex;

    // A failed decoder stays failed.
    testing::internal::CaptureStdout();
    // Even a valid key is refused after a failure: Decode returns {}, prints State Error! to
    // stdout and reports 0 decoded bytes.
    EXPECT_EQ(cbor.Decode(CoseKey()), "{}") << c.hex;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "State Error!\n") << c.hex;
    EXPECT_EQ(cbor.DecodedBytes(), 0);
  }
}

TEST(CBOR, EveryPrefixDecodesQuietly) {
  const TBytes object = NoneAttestationObject();
  // Every proper prefix of the three-pair object must decode without throwing into JSON that
  // TqrvJSON reads. The result has at most the 2 pairs that finished and counts no more bytes than
  // were given.
  for (std::size_t n = 0; n < object.size(); ++n) {
    TqrvCBOR cbor;
    const TBytes prefix(object.begin(), object.begin() + static_cast<std::ptrdiff_t>(n));
    TqrvJSON json;
    EXPECT_NO_THROW(json.Read(cbor.Decode(prefix))) << n;
    EXPECT_LE(json.Count(), 2) << n;
    EXPECT_LE(cbor.DecodedBytes(), static_cast<std::int32_t>(n));
  }
}

TEST(CBOR, ACutOffItemDoesNotLeakIntoTheNextDecode) {
  TqrvCBOR cbor;
  // 58 20 claims 32 bytes, but only one follows, so the partial map yields {}. The next Decode on
  // the same object still reads all 77 bytes of the key.
  EXPECT_EQ(cbor.Decode(Hex("A1 01 58 20 00")), "{}");
  TqrvJSON key(cbor.Decode(CoseKey()));
  EXPECT_EQ(key.Count(), 5);
  EXPECT_EQ(cbor.DecodedBytes(), 77);
}

TEST(CBOR, DecodesBase64URLText) {
  TqrvCBOR cbor;
  // The string overload takes Base64URL text, and DecodedBytes counts the decoded bytes, not the
  // characters.
  TqrvJSON json(cbor.Decode(Base64URLEncode(NoneAttestationObject())));
  EXPECT_EQ(json.Node("fmt")->Value(), "none");
  EXPECT_EQ(cbor.DecodedBytes(), static_cast<std::int32_t>(NoneAttestationObject().size()));
}

// Text from outside can never change the members of the JSON.
TEST(CBOR, TextIsEscapedSoMembersAreExactlyTheMapEntries) {
  const std::vector<std::string> texts = {
      R"(","x":"y)",  // would close the string and add a member
      R"({"a":1})",   // would be embedded as raw JSON
      "[1,2]",
      "\"quoted\"",
      "ends in a backslash\\",
      "\\",
      "\\\"",
      std::string("nul\0and\x1f\n\r\t\b\f", 13),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91",  // UTF-8 stays as it is
      "fmt",
  };
  for (const auto& text : texts) {
    const TBytes t = Str(text);
    // 78 is a text head with a one-byte length, so each text must stay under 256 bytes.
    const TBytes head = {static_cast<std::uint8_t>(0x78), static_cast<std::uint8_t>(t.size())};
    // The text as a key, as a value, and as an array item; then a plain pair.
    const TBytes bytes =
        Cat({Hex("A3"), head, t, Hex("01 63"), Str("val"), head, t, Hex("63"), Str("arr"), Hex("82"), head, t,
             Hex("01")});
    // Names and values are read back unescaped, so each text must survive escaping unchanged while
    // the map still gives exactly three members.
    TqrvJSON json(Decode(bytes));
    ASSERT_EQ(json.Count(), 3) << text;
    EXPECT_EQ(JSONUnescape(json.Item(0)->Name()), text);
    EXPECT_EQ(json.Item(0)->Value(), "1") << text;
    ASSERT_EQ(json.Item(1)->Name(), "val");
    EXPECT_EQ(json.Item(1)->JSONType(), qrvJSONString) << text;
    EXPECT_EQ(json.Item(1)->ValueUnescaped(), text);
    ASSERT_EQ(json.Item(2)->Name(), "arr");
    ASSERT_EQ(json.Item(2)->Count(), 2) << text;
    EXPECT_EQ(json.Item(2)->Item(0)->ValueUnescaped(), text);
    EXPECT_EQ(json.Item(2)->Item(1)->Value(), "1");
  }
  // Printable bytes, also above 127, pass unchanged; only the three kinds of
  // dangerous bytes are escaped.
  EXPECT_EQ(Decode(Cat({Hex("A1 01 66"), Str("a\"\\\x01\xC3\xA9")})), "{\"1\":\"a\\u0022\\u005C\\u0001\xC3\xA9\"}");
}

// Whether the last decode read one whole map: what a caller needs to tell a
// cut-off COSE key or extension map from a complete one.
TEST(CBOR, CompleteMapTellsAWholeMapFromACutOne) {
  // CompleteMap is true only when the top-level item was a map read to its end. Bytes after the
  // map do not matter. A cut-off key, value, byte string or nested map gives false, and so does an
  // array, a scalar or empty input.
  const std::pair<const char*, bool> cases[] = {
      {"A2 01 02 03 04", true},
      {"A0", true},
      {"A2 01 02 03 04 FF", true},  // what follows the map is not part of it
      {"A2 01 02 03", false},       // a key without its value
      {"A2 01 02", false},          // an entry missing
      {"A1 01 58 20 00 01", false},  // inside a byte string
      {"A1 01 A1 02", false},       // inside a nested map
      {"82 01 02", false},          // an array, not a map
      {"01", false},
      {"", false},
  };
  for (const auto& [hex, complete] : cases) {
    TqrvCBOR cbor;
    cbor.Decode(Hex(hex));
    EXPECT_EQ(cbor.CompleteMap(), complete) << hex;
  }
}

// Text strings that are not well-formed UTF-8: each byte that starts no
// well-formed sequence becomes U+FFFD, in values and in member names alike.
TEST(CBOR, TextThatIsNotUTF8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each byte of an overlong form, a surrogate, a sequence above U+10FFFF or a cut-off tail is
  // replaced on its own. ED A0 80 gives three replacements, and F4 90 80 80 gives four.
  const std::vector<Case> cases = {
      {"valid two-, three- and four-byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91"},
      {"lone continuation bytes", "a\x80\xBF" "b", "a" + fffd + fffd + "b"},
      {"byte never in UTF-8", "\xFF\xFE", fffd + fffd},
      {"Latin-1 text", "caf\xE9", "caf" + fffd},
      {"cut-off sequence at the end", "ab\xE2\x82", "ab" + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    const TBytes t = Str(c.text);
    // 0x60 plus the length is a one-byte text head, valid up to 23 bytes; the longest text here is
    // 9.
    const TBytes head = {static_cast<std::uint8_t>(0x60 + t.size())};
    TqrvJSON json(Decode(Cat({Hex("A2"), head, t, Hex("01 01"), head, t})));
    ASSERT_EQ(json.Count(), 2) << c.name;
    EXPECT_EQ(json.Item(0)->Name(), c.expected) << c.name;
    EXPECT_EQ(json.Item(1)->Value(), c.expected) << c.name;
  }
}

TEST(CBOR, NestingDepthIsBounded) {
  // nested starts with A1 01 and appends depth - 1 copies of open before the final 01. With A1 01
  // or 81, each copy adds one level, so nested(kMaxDepth, ...) sits exactly at the limit. A1 01 81
  // adds two levels per copy.
  auto nested = [](std::size_t depth, const char* open) {
    TBytes bytes = Hex("A1 01");
    for (std::size_t i = 1; i < depth; ++i) {
      const TBytes o = Hex(open);
      bytes.insert(bytes.end(), o.begin(), o.end());
    }
    bytes.push_back(0x01);
    return bytes;
  };
  // At the limit: decodes.
  for (const char* open : {"A1 01", "81"}) {
    TqrvCBOR cbor;
    const TBytes ok = nested(TqrvCBOR::kMaxDepth, open);
    EXPECT_NO_THROW(cbor.Decode(ok)) << open;
    EXPECT_EQ(cbor.DecodedBytes(), static_cast<std::int32_t>(ok.size())) << open;
  }
  // Far beyond: fails cleanly.
  for (const char* open : {"A1 01", "81", "A1 01 81"}) {
    TqrvCBOR cbor;
    try {
      cbor.Decode(nested(100000, open));
      ADD_FAILURE() << open;
    } catch (const EqrvError& e) {
      EXPECT_STREQ(e.what(), "Error: Nesting too deep");
    }
  }
}

// Each added member costs a scan of its container: the count is bounded.
TEST(CBOR, MemberCountIsBounded) {
  // array(n) encodes {1: [7, 7, ...]} with 99, an array head with a two-byte count, so n must fit
  // in 16 bits.
  auto array = [](std::uint32_t n) {
    TBytes bytes = {0xA1, 0x01, 0x99, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    bytes.insert(bytes.end(), n, 0x07);
    return bytes;
  };
  TqrvCBOR cbor;
  TqrvJSON ok(cbor.Decode(array(TqrvCBOR::kMaxItems - 1)));  // plus the array member itself
  EXPECT_EQ(ok.Node("1")->Count(), static_cast<int>(TqrvCBOR::kMaxItems - 1));
  TqrvCBOR big;
  try {
    big.Decode(array(60000));
    ADD_FAILURE();
  } catch (const EqrvError& e) {
    EXPECT_STREQ(e.what(), "Error: Too many items");
  }
}

}  // namespace
}  // namespace qrv
