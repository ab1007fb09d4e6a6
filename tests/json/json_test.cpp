/*
 * Tests the tolerant reader and the writer of TqrvJSON, the string-escaping helpers, array appends
 * under a cancel scope, UTF-8 checks, and TqrvJSONView, which must report the same members as the
 * document. A small strict RFC 8259 validator defined here (Strict, driven by IsStrictJSON, with
 * IsStrictStringBody for string contents) judges everything the writer produces, so the tolerant
 * reader never checks its own output. Parameterised suites hold the input and expected-output
 * tables, and Names() flattens a document's top-level member names so they can be compared.
 */
#include <gtest/gtest.h>

#include <functional>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <atomic>

#include "qrvBase.h"
#include "qrvJSON.h"

using namespace qrv;

namespace {

// Strict check of a JSON string body (the text between the quotes).
bool IsStrictStringBody(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Raw control characters and unescaped quotes are never allowed inside a strict JSON string.
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') continue;
    // A backslash as the last character has nothing to escape, so it is rejected.
    if (++i >= s.size()) return false;
    const char d = s[i];
    if (d == 'u') {
      for (int k = 1; k <= 4; ++k)
        if (i + k >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
      i += 4;
    } else if (std::string_view("\"\\/bfnrt").find(d) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Strict JSON validator (RFC 8259 grammar), enough to prove that written text
// has the shape it claims.
struct Strict {
  // s is the whole text being validated and p is the read position. Each parsing method advances p
  // only past what it accepted.
  std::string_view s;
  std::size_t p = 0;
  void ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  // str() finds the closing quote by stepping over each backslash together with the character
  // after it, then validates the body. A string that runs to the end of the text fails.
  bool str() {
    if (p >= s.size() || s[p] != '"') return false;
    std::size_t q = ++p;
    while (q < s.size() && s[q] != '"') q += (s[q] == '\\') ? 2 : 1;
    if (q >= s.size()) return false;
    if (!IsStrictStringBody(s.substr(p, q - p))) return false;
    p = q + 1;
    return true;
  }
  bool num() {
    std::size_t q = p;
    if (q < s.size() && s[q] == '-') ++q;
    if (q >= s.size() || !std::isdigit(static_cast<unsigned char>(s[q]))) return false;
    // A leading 0 consumes just one digit. For "01", num() returns true after the "0", and the
    // caller then sees '1' where ',' or '}' belongs, so the grammar rejects it.
    if (s[q] == '0') ++q;
    else while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
    // A fraction point needs at least one digit after it, so "1." fails here.
    if (q < s.size() && s[q] == '.') {
      if (++q >= s.size() || !std::isdigit(static_cast<unsigned char>(s[q]))) return false;
      while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
    }
    // An exponent takes an optional sign and needs at least one digit, so "1e" and "1e+" fail.
    if (q < s.size() && (s[q] == 'e' || s[q] == 'E')) {
      ++q;
      if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
      if (q >= s.size() || !std::isdigit(static_cast<unsigned char>(s[q]))) return false;
      while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
    }
    p = q;
    return true;
  }
  bool lit(std::string_view w) {
    // substr clamps at the end of the text, so a truncated literal such as "tru" compares unequal
    // and fails without reading past the end.
    if (s.substr(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }
  bool value() {
    ws();
    if (p >= s.size()) return false;
    switch (s[p]) {
      case '"': return str();
      case '{': {
        ++p;
        ws();
        // The empty object is checked first, so the member loop never has to accept a '}' after a
        // ','. That is why a trailing comma is rejected by str().
        if (p < s.size() && s[p] == '}') return ++p, true;
        for (;;) {
          ws();
          if (!str()) return false;
          ws();
          // p advances past the expected colon even on a mismatch, but the false return ends the
          // whole validation anyway.
          if (p >= s.size() || s[p++] != ':') return false;
          if (!value()) return false;
          ws();
          if (p >= s.size()) return false;
          if (s[p] == '}') return ++p, true;
          if (s[p++] != ',') return false;
        }
      }
      case '[': {
        ++p;
        ws();
        if (p < s.size() && s[p] == ']') return ++p, true;
        for (;;) {
          // Each element recurses through value(), so nesting depth follows the input; the inputs
          // here are only shallow written text.
          if (!value()) return false;
          ws();
          if (p >= s.size()) return false;
          if (s[p] == ']') return ++p, true;
          if (s[p++] != ',') return false;
        }
      }
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      // Everything else goes to num(), which rejects any start other than '-' or a digit, for
      // example a leading '+'.
      default: return num();
    }
  }
};

// The text must be exactly one value, optionally surrounded by whitespace. Trailing characters
// such as a second document make it fail.
bool IsStrictJSON(std::string_view text) {
  Strict v{text};
  if (!v.value()) return false;
  v.ws();
  return v.p == text.size();
}

// Names come from Data() in stored order, so duplicates and their order stay visible.
std::vector<std::string> Names(const TqrvJSON& doc) {
  std::vector<std::string> out;
  for (const auto& n : doc.Data()) out.push_back(n->Name());
  return out;
}

}  // namespace

// --- Reader ------------------------------------------------------------------

struct ReadCase {
  // input is passed to Read. text is the expected Text() afterwards, count is the expected
  // top-level Count(), and isArray is the expected IsArray().
  const char* input;
  const char* text;  // Text() after Read
  int count;
  bool isArray;
};

class JsonRead : public ::testing::TestWithParam<ReadCase> {};

// The reader's tolerance is pinned down as input, written text and member count together, so a
// change in either direction shows up.
TEST_P(JsonRead, ReadsAndWritesBack) {
  const ReadCase& c = GetParam();
  TqrvJSON doc;
  // Read returns nothing checked here; the outcome is judged only through Count(), IsArray() and
  // Text().
  doc.Read(c.input);
  EXPECT_EQ(doc.Count(), c.count);
  EXPECT_EQ(doc.IsArray(), c.isArray);
  EXPECT_EQ(doc.Text(), c.text);
  // Whatever was read writes back to a fixed point.
  TqrvJSON again(doc.Text());
  // Reading the written text again must give the same text. This guards against output the reader
  // itself would read differently.
  EXPECT_EQ(again.Text(), doc.Text());
}

// Several tolerances are pinned here: a missing comma is accepted and a trailing comma dropped;
// TRUE, False and NULL are written in lower case; lines starting with # are skipped even when they
// hold quotes or braces; text after the first complete value is ignored; "+7" is kept as written;
// at any nesting level, members completed before an error stay and the rest is dropped.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, JsonRead,
    ::testing::Values(
        ReadCase{"[1,2]", "[1,2]", 2, true},
        ReadCase{" [1,2]", "{}", 0, false},  // an array must start at the first character
        ReadCase{"{\"a\":1 \"b\":2,}", "{\"a\":1,\"b\":2}", 2, false},
        ReadCase{"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", 2, false},
        ReadCase{"{\"s\":\"x\\u0041\"}", "{\"s\":\"x\\u0041\"}", 1, false},
        ReadCase{"{\"flag\":TRUE}", "{\"flag\":true}", 1, false},
        ReadCase{"{\"f\":False,\"n\":NULL}", "{\"f\":false,\"n\":null}", 2, false},
        ReadCase{"{\"a\":tru}", "{}", 0, false},
        ReadCase{"{\"a\":nul", "{}", 0, false},
        ReadCase{"{\"s\":\"ab\\\\\"}", "{\"s\":\"ab\\\\\"}", 1, false},
        ReadCase{"{\"s\":\"ab\\\\\" }", "{}", 0, false},
        ReadCase{"{\"a\":1,\n# a comment, with \"quotes\" {\n\"b\":2}", "{\"a\":1,\"b\":2}", 2,
                 false},
        ReadCase{"", "{}", 0, false},
        ReadCase{"   ", "{}", 0, false},
        ReadCase{"garbage", "{}", 0, false},
        ReadCase{"{\"a\":1} trailing {\"b\":2}", "{\"a\":1}", 1, false},
        ReadCase{"\n\t {\"a\":[1,\"b\",{\"c\":null}]}", "{\"a\":[1,\"b\",{\"c\":null}]}", 1, false},
        ReadCase{"{\"n\":-1.5e+3,\"m\":+7,\"z\":0}", "{\"n\":-1.5e+3,\"m\":+7,\"z\":0}", 3, false},
        ReadCase{"{\"n\":1.}", "{}", 0, false},
        ReadCase{"{\"n\":-}", "{}", 0, false},
        ReadCase{"{\"n\":1e}", "{}", 0, false},
        ReadCase{"{\"s\":\"\\u12\"}", "{}", 0, false},  // fewer than four after \u at the end
        ReadCase{"{\"a\":1", "{\"a\":1}", 1, false},    // unterminated: complete members stay
        ReadCase{"{\"a\" 1}", "{}", 0, false},          // missing colon
        ReadCase{"{a:1}", "{}", 0, false},              // unquoted name
        ReadCase{"{\"a\":{\"b\":1,\"c\":x},\"d\":2}", "{\"a\":{\"b\":1}}", 1, false},
        ReadCase{"[]", "[]", 0, true},
        ReadCase{"{}", "{}", 0, false},
        ReadCase{"[1,,2]", "[1]", 1, true}));

TEST(JsonRead, NodeValues) {
  // The document holds both "a" members, so Count() is 7 although only six names differ.
  TqrvJSON doc("{\"a\":1,\"a\":2,\"s\":\"x\\u0041\",\"l\":[1,\"b\"],\"o\":{\"k\":true},"
               "\"flag\":TRUE,\"n\":null}");
  ASSERT_EQ(doc.Count(), 7);
  EXPECT_EQ(doc.Node("a")->Value(), "1");  // first of duplicates
  // Item() is by position and reaches the second duplicate, which Node() by name cannot.
  EXPECT_EQ(doc.Item(1)->Value(), "2");
  EXPECT_EQ(doc.Node("s")->Value(), "x\\u0041");  // escapes stay as written
  EXPECT_EQ(doc.Node("s")->ValueUnescaped(), "xA");
  // Value() of a list or object is its JSON text, not a single scalar.
  EXPECT_EQ(doc.Node("l")->Value(), "[1,\"b\"]");
  EXPECT_EQ(doc.Node("l")->JSONType(), qrvJSONList);
  EXPECT_EQ(doc.Node("l")->Count(), 2);
  EXPECT_EQ(doc.Node("l")->Item(1)->Value(), "b");
  // List elements carry an empty name.
  EXPECT_EQ(doc.Node("l")->Item(0)->Name(), "");
  EXPECT_EQ(doc.Node("o")->Value(), "{\"k\":true}");
  EXPECT_EQ(doc.Node("flag")->JSONType(), qrvJSONBoolean);
  EXPECT_EQ(doc.Node("flag")->Value(), "true");
  EXPECT_TRUE(doc.Node("flag")->ValueAsBoolean());
  EXPECT_EQ(doc.Node("n")->JSONType(), qrvJSONNull);
  EXPECT_EQ(doc.Node("n")->Value(), "null");
  EXPECT_EQ(doc.Node("A"), nullptr);  // names are case-sensitive
  EXPECT_EQ(doc.Node("missing"), nullptr);
  // An index equal to Count() gives nullptr, while a negative index throws. The two out-of-range
  // cases behave differently.
  EXPECT_EQ(doc.Item(7), nullptr);
  EXPECT_THROW(doc.Item(-1), std::out_of_range);
  EXPECT_EQ(doc.Node("a")->ValueAsInt64(), 1);
}

TEST(JsonRead, ReadClearsFirstAndDeepNestingIsRefused) {
  TqrvJSON doc("[1]");
  // Read drops the earlier array content and flag before parsing, so nothing of "[1]" remains.
  doc.Read("{\"x\":1}");
  EXPECT_FALSE(doc.IsArray());
  EXPECT_EQ(doc.Text(), "{\"x\":1}");

  // Far deeper than any message: refused at the limit instead of running out
  // of stack; what was complete before stays.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  doc.Read(deep);
  // The top level still starts with '[', so the document remains an array even though the nesting
  // was refused.
  EXPECT_TRUE(doc.IsArray());
  const std::string text = doc.Text();
  EXPECT_LT(text.size(), 1000u);
  // 50000 unterminated nested objects also exercise the limit, this time with no closing brackets
  // at all.
  const std::string deepObj = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{\"a\":";
    return s;
  }();
  doc.Read(deepObj);
  EXPECT_FALSE(doc.IsArray());
}

TEST(JsonRead, NumberConversions) {
  TqrvJSON doc("{\"t\":60000,\"neg\":-5,\"plus\":+3,\"big\":9223372036854775807,"
               "\"over\":9223372036854775808,\"f\":1.5,\"s\":\"12\",\"o\":{}}");
  // 60000 fits in 32 bits. In contrast, INT64_MAX read through ValueAsInteger falls back to the
  // supplied default.
  EXPECT_EQ(doc.Node("t")->ValueAsInteger(), 60000);
  EXPECT_EQ(doc.Node("neg")->ValueAsInt64(), -5);
  EXPECT_EQ(doc.Node("plus")->ValueAsInt64(), 3);
  EXPECT_EQ(doc.Node("big")->ValueAsInt64(), INT64_MAX);
  // One above INT64_MAX overflows, and the default -1 is returned instead of a wrapped value.
  EXPECT_EQ(doc.Node("over")->ValueAsInt64(-1), -1);
  EXPECT_EQ(doc.Node("big")->ValueAsInteger(-1), -1);
  // A fraction is not silently truncated for the integer getters; only ValueAsDouble accepts it.
  EXPECT_EQ(doc.Node("f")->ValueAsInt64(-1), -1);
  EXPECT_DOUBLE_EQ(doc.Node("f")->ValueAsDouble(), 1.5);
  // The integer getters also parse a string value when its text is a number.
  EXPECT_EQ(doc.Node("s")->ValueAsInt64(), 12);
  EXPECT_EQ(doc.Node("o")->ValueAsInt64(-1), -1);
}

// --- Writer and add rules ------------------------------------------------------

TEST(JsonWrite, ExactOutputOfAResponse) {
  TqrvJSON doc;
  // The AddPair overloads choose the output form: a string is quoted, an integer becomes a number,
  // and a bool becomes a literal.
  doc.AddPair("challenge", "abc");
  doc.AddPair("timeout", 60000);
  doc.AddPair("requireResidentKey", false);
  // An empty initial text gives an empty array rather than a missing member.
  doc.AddArray("excludeCredentials", "");
  EXPECT_EQ(doc.Text(),
            "{\"challenge\":\"abc\",\"timeout\":60000,\"requireResidentKey\":false,"
            "\"excludeCredentials\":[]}");
}

TEST(JsonWrite, AddRules) {
  TqrvJSON doc;
  EXPECT_EQ(doc.Text(), "{}");
  // The array flag only changes the brackets written for the top level.
  doc.SetIsArray(true);
  EXPECT_EQ(doc.Text(), "[]");
  doc.SetIsArray(false);

  doc.AddPair("raw", "{\"k\":1}");  // the system's own JSON: embedded as is
  doc.AddPair("s", "\"q\"");         // already quoted: written as is
  // "1" passed as text is written quoted ("x":"2" below), unlike the raw JSON text on the line
  // above.
  auto x = doc.AddPair("x", "1");
  EXPECT_EQ(doc.AddPair("x", "2"), x);  // an existing name is updated in place
  doc.AddPair("b", true);
  doc.AddPair("b", false);
  // A name without a value writes null.
  doc.AddPair("n");
  doc.AddPair("big", std::int64_t{1} << 40);
  doc.AddPair("u", 4000000000u);
  // Unsigned 64-bit values are written in full, without going through a signed type.
  doc.AddPair("umax", std::numeric_limits<std::uint64_t>::max());
  doc.AddPair("d", 0.1);
  // Infinity has no JSON form and is written as null.
  doc.AddPair("inf", std::numeric_limits<double>::infinity());
  // Twelve AddPair calls leave 10 members, because the repeated "x" and "b" updated their existing
  // members.
  EXPECT_EQ(doc.Count(), 10);
  EXPECT_EQ(doc.Text(),
            "{\"raw\":{\"k\":1},\"s\":\"q\",\"x\":\"2\",\"b\":false,\"n\":null,"
            "\"big\":1099511627776,\"u\":4000000000,\"umax\":18446744073709551615,"
            "\"d\":0.1,\"inf\":null}");
  EXPECT_FALSE(doc.Node("raw")->Quoted());
  EXPECT_EQ(doc.Node("b")->JSONType(), qrvJSONBoolean);
}

TEST(JsonWrite, ArraysAndObjects) {
  TqrvJSON doc;
  auto params = doc.AddArray("pubKeyCredParams", "");
  // Objects added into an array lose their names ("ES256", "RS256") in the written text.
  auto es = params->JSONObject()->AddObject("ES256", "");
  es->JSONObject()->AddPair("type", "public-key");
  es->JSONObject()->AddPair("alg", -7);
  auto rs = params->JSONObject()->AddObject("RS256", "");
  rs->JSONObject()->AddPair("type", "public-key");
  rs->JSONObject()->AddPair("alg", -257);
  // Initial text "[1,2]" is parsed into elements, and later additions are appended after them.
  auto list = doc.AddArray("l", "[1,2]");
  list->JSONObject()->AddPair("third", "3");
  list->JSONObject()->AddPair("nothing");
  doc.AddObject("o", "{\"k\":\"v\"}");
  doc.AddObject("e", "");
  EXPECT_EQ(doc.Text(),
            "{\"pubKeyCredParams\":[{\"type\":\"public-key\",\"alg\":-7},"
            "{\"type\":\"public-key\",\"alg\":-257}],\"l\":[1,2,\"3\",null],"
            "\"o\":{\"k\":\"v\"},\"e\":{}}");
  // A list's Value() is produced from its current elements, so it includes the appended "3" and
  // null.
  EXPECT_EQ(doc.Node("l")->Value(), "[1,2,\"3\",null]");
  EXPECT_TRUE(IsStrictJSON(doc.Text()));

  // A member that writes nothing leaves no empty slot.
  TqrvJSON arr("[1,2,3]");
  // Undefined members are skipped together with their commas: of [1,2,3] only "[2]" is written.
  arr.Item(0)->SetJSONType(qrvJSONUndefined);
  arr.Item(2)->SetJSONType(qrvJSONUndefined);
  EXPECT_EQ(arr.Text(), "[2]");

  // Asking a scalar node for a child turns it into an empty object node.
  TqrvJSON s("{\"a\":1}");
  EXPECT_EQ(s.Node("a")->Node("x"), nullptr);
  EXPECT_EQ(s.Node("a")->JSONType(), qrvJSONObject);
  EXPECT_EQ(s.Text(), "{\"a\":{}}");
}

TEST(JsonWrite, SetNodeAndSetItem) {
  TqrvJSON doc("{\"a\":1,\"b\":2}");
  // The replacement node brings its own name, so replacing "b" writes the member as "c".
  auto repl = std::make_shared<TqrvObjectJSON>("c", qrvJSONNumber);
  repl->SetValue(std::int32_t{3});
  doc.SetNode("b", repl);
  doc.SetNode("zz", repl);  // no such member: ignored
  doc.SetItem(5, repl);     // out of range: ignored
  EXPECT_EQ(doc.Text(), "{\"a\":1,\"c\":3}");
  // The same node can sit at two positions, which produces two equal members.
  doc.SetItem(0, repl);
  EXPECT_EQ(doc.Text(), "{\"c\":3,\"c\":3}");
  doc.Clear();
  EXPECT_EQ(doc.Count(), 0);
}

TEST(JsonWrite, EscapeStrings) {
  TqrvJSON doc;
  doc.SetEscapeStrings(true);
  doc.AddPair("k", "\xC3\xA9/");  // é/
  doc.AddPair("c", std::string("a\"\\\b\t\n\f\r\x01\x1F", 10));
  doc.AddPair("emoji", "\xF0\x9F\x98\x80");
  EXPECT_EQ(doc.Text(),
            "{\"k\":\"\\u00E9\\/\",\"c\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001F\","
            "\"emoji\":\"\\uD83D\\uDE00\"}");
  EXPECT_EQ(doc.Node("emoji")->ValueUnescaped(), "\xF0\x9F\x98\x80");
}

// --- Outside strings never change the shape of written JSON ----------------------

struct SafeCase {
  const char* label;
  // For the "via reader" cases, raw is the escaped text as the reader keeps it, not the decoded
  // string.
  std::string raw;       // the value as the caller has it
  bool plain;            // AddPairPlainString (plain text) instead of AddPairString (raw)
  std::string expected;  // the written string body
  std::string decoded;   // what a JSON parser gets back
};

class JsonSafeString : public ::testing::TestWithParam<SafeCase> {};

// Whatever the input, the value must stay one string member between "id" and "n", both in the
// written text and after reading it back.
TEST_P(JsonSafeString, OneStringMemberAndSameMembersAfterReparse) {
  const SafeCase& c = GetParam();
  TqrvJSON doc;
  doc.AddPair("id", "abc");
  if (c.plain)
    doc.AddPairPlainString("username", c.raw);
  else
    doc.AddPairString("username", c.raw);
  doc.AddPair("n", 1);
  const std::string text = doc.Text();
  EXPECT_EQ(text, "{\"id\":\"abc\",\"username\":\"" + c.expected + "\",\"n\":1}") << c.label;
  EXPECT_TRUE(IsStrictJSON(text)) << c.label << ": " << text;

  TqrvJSON back(text);
  // An injected quote would show up here as an extra or renamed member after the reparse.
  EXPECT_EQ(Names(back), (std::vector<std::string>{"id", "username", "n"})) << c.label;
  ASSERT_NE(back.Node("username"), nullptr);
  EXPECT_EQ(back.Node("username")->JSONType(), qrvJSONString);
  EXPECT_EQ(back.Node("username")->Value(), c.expected);
  EXPECT_EQ(back.Node("username")->ValueUnescaped(), c.decoded) << c.label;
  EXPECT_EQ(back.Node("id")->Value(), "abc");
  EXPECT_EQ(back.Text(), text);
}

// Returns Value(), which keeps escapes as written. "<missing>" marks a body in which the reader
// found no username.
std::string ReadUsername(const std::string& body) {
  TqrvJSON doc(body);
  auto n = doc.Node("username");
  return n ? n->Value() : std::string("<missing>");
}

INSTANTIATE_TEST_SUITE_P(
    Mend, JsonSafeString,
    ::testing::Values(
        // Values as they arrive through the reader (escapes as written).
        SafeCase{"object text via reader", ReadUsername(R"({"username":"{\"a\":1}"})"), false,
                 R"({\"a\":1})", R"({"a":1})"},
        SafeCase{"quote injection via reader", ReadUsername(R"({"username":"x\",\"id\":\"y"})"),
                 false, R"(x\",\"id\":\"y)", R"(x","id":"y)"},
        SafeCase{"escaped backslash before the quote", ReadUsername(R"({"username":"x\\","id":"y"})"),
                 false, R"(x\\)", R"(x\)"},
        SafeCase{"bare quote after escaped backslash",
                 ReadUsername(R"({"username":"x\\"a\":\"y"})"), false, R"(x\\\"a\":\"y)",
                 R"(x\"a":"y)"},
        SafeCase{"array text", "[1,2]", false, "[1,2]", "[1,2]"},
        // Values handed over directly.
        SafeCase{"object text", R"({"a":1})", false, R"({\"a\":1})", R"({"a":1})"},
        SafeCase{"quote injection", R"(x","id":"y)", false, R"(x\",\"id\":\"y)",
                 R"(x","id":"y)"},
        SafeCase{"trailing backslash", "name\\", false, R"(name\\)", "name\\"},
        SafeCase{"leading quote", "\"q\"", false, R"(\"q\")", "\"q\""},
        SafeCase{"invalid escape", R"(a\x\u12)", false, R"(a\\x\\u12)", R"(a\x\u12)"},
        SafeCase{"valid escapes kept", R"(\u00e9\n\/)", false, R"(\u00e9\n\/)",
                 "\xC3\xA9\n/"},
        SafeCase{"control characters", std::string("a\nb\x01", 4), false, R"(a\u000Ab\u0001)",
                 std::string("a\nb\x01", 4)},
        SafeCase{"empty", "", false, "", ""},
        SafeCase{"plain backslashes", R"(C:\new\"x)", true, R"(C:\\new\\\"x)", R"(C:\new\"x)"},
        SafeCase{"plain object text", R"({"a":1})", true, R"({\"a\":1})", R"({"a":1})"},
        SafeCase{"plain utf-8", "J\xC3\xBCrgen\t", true, "J\xC3\xBCrgen\\t", "J\xC3\xBCrgen\t"}),
    [](const ::testing::TestParamInfo<SafeCase>& info) {
      // gtest names may only contain letters, digits and '_', so every other character of the
      // label becomes '_'.
      std::string name;
      for (const char* p = info.param.label; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(JsonSafeString, ExistingRawMemberBecomesAQuotedString) {
  TqrvJSON doc;
  // Both members start as unquoted JSON, one raw and one an object.
  doc.AddPair("u", "[1]");   // raw, unquoted
  doc.AddObject("o", "{}");  // object member
  // The string adders replace the existing member's value and make it a quoted string. The names
  // stay, so Count() remains 2.
  doc.AddPairString("u", R"(x","y":"z)");
  doc.AddPairPlainString("o", "{}");
  EXPECT_EQ(doc.Text(), R"({"u":"x\",\"y\":\"z","o":"{}"})");
  EXPECT_EQ(doc.Count(), 2);
  EXPECT_TRUE(IsStrictJSON(doc.Text()));
}

TEST(JsonSafeString, WriterKeepsReadStringsWellFormed) {
  // The tolerant reader can keep a bare quote after an escaped backslash in a
  // name or a value; writing it back still gives one token each.
  TqrvJSON doc(R"({"a\\"b":"c\\"d","e":["f\\"g"]})");
  ASSERT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.Item(0)->Name(), R"(a\\"b)");
  EXPECT_EQ(doc.Item(0)->Value(), R"(c\\"d)");
  const std::string text = doc.Text();
  // The writer escapes the bare quote after the escaped backslash, so \\" becomes \\\" and each
  // name and value remains a single token.
  EXPECT_EQ(text, R"({"a\\\"b":"c\\\"d","e":["f\\\"g"]})");
  EXPECT_TRUE(IsStrictJSON(text));
}

TEST(JsonHelpers, SafeStringIsIdempotentAndUnescapeDecodes) {
  // Idempotence means an already safe string passes through unchanged, so applying JSONSafeString
  // twice never adds more backslashes.
  for (const std::string s : {"", "\\", "\"", "a\\\\\"", "\\u12", "\\uD83D\\uDE00", "x\x01"}) {
    const std::string once = JSONSafeString(s);
    EXPECT_EQ(JSONSafeString(once), once) << s;
    EXPECT_TRUE(IsStrictStringBody(once)) << s;
  }
  EXPECT_EQ(JSONUnescape(R"(\uD83D\uDE00)"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(JSONUnescape(R"(\uD83Dx)"), "\xEF\xBF\xBDx");  // lone surrogate
  // Escapes that cannot be decoded, including a final lone backslash, are copied through
  // unchanged.
  EXPECT_EQ(JSONUnescape(R"(a\qb\)"), R"(a\qb\)");         // invalid escapes stay
  EXPECT_EQ(JSONEscapePlain(std::string("\"\\\x7F\x02", 4)), "\\\"\\\\\x7F\\u0002");
}

// Arrays append without a search by name: equal names stay apart, and an
// array of 60,000 elements is built in one pass.
TEST(JsonArrays, AppendsWithoutLookup) {
  TqrvJSON doc;
  IqrvJSON list = doc.AddArray("hints", "")->JSONObject();
  // Array members take empty names, and AddPair with text still writes a quoted string.
  list->AddPairString("", "a");
  list->AddPairString("", "b");
  list->AddPair("", "c");
  list->AddPair("", std::int32_t{1});
  EXPECT_EQ(doc.Text(), R"({"hints":["a","b","c",1]})");

  IqrvJSON big = doc.AddArray("big", "")->JSONObject();
  // In an array the names "0" to "59999" are ignored, and all 60000 elements are appended.
  for (int i = 0; i < 60000; ++i) big->AddPairString(std::to_string(i), "x");
  EXPECT_EQ(big->Count(), 60000);

  // Objects keep their rule: an equal name updates the member.
  doc.AddPair("k", "1");
  doc.AddPair("k", "2");
  EXPECT_EQ(doc.Node("k")->Value(), "2");
  // The three members are "hints", "big" and "k", so the second "k" updated the first.
  EXPECT_EQ(doc.Count(), 3);
}

TEST(JsonArrays, CancelledWorkStopsAtTheNextAppend) {
  std::atomic<bool> cancelled{false};
  // The scope ties the flag to appends made while it lives. Setting the flag to true makes the
  // next append throw EqrvError.
  TqrvCancelScope scope(&cancelled);
  TqrvJSON doc;
  IqrvJSON list = doc.AddArray("l", "")->JSONObject();
  // This append happens before cancellation and succeeds.
  list->AddPairString("0", "a");
  cancelled = true;
  EXPECT_THROW(list->AddPairString("1", "b"), EqrvError);
  EXPECT_THROW(list->AddPair("2", "c"), EqrvError);
  // Outside a cancelled scope nothing changes.
  cancelled = false;
  EXPECT_NO_THROW(list->AddPair("3", "d"));
}

TEST(Utf8, Validity) {
  struct TCase {
    const char* Name;
    std::string Text;
    bool Valid;
  };
  // Overlong encodings, UTF-16 surrogates, code points above U+10FFFF, stray continuation bytes
  // and truncated sequences are all invalid.
  const std::vector<TCase> cases = {
      {"ASCII", "abc", true},
      {"two-byte", "\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"FF FE", "\xFF\xFE", false},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut sequence", "\xE2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.Text), c.Valid) << c.Name;
}

namespace qrv {
namespace {

// The flat view and the document come from one reader: for every member of
// the top level and of the objects below it, the view gives the document's
// kind and, for scalars, its Value() text; also for tolerated and broken text.
TEST(JSONView, SameMembersAsTheDocument) {
  // The texts include duplicates, escapes, upper-case literals, missing and trailing commas, a #
  // comment, truncated input, a top-level array, an empty string and non-JSON.
  const char* texts[] = {
      R"({"a":"x","b":12,"c":true,"d":null,"e":{"f":"g","h":[1,"two"]},"a":"second"})",
      R"({"esc":"q\"uote\\","u":"\u0041","bs":"ends\\"})",
      R"({"t":TRUE,"f":False,"n":NULL,"num":-1.5e3})",
      "{\"x\":\"1\" \"y\":\"2\",}",
      "# comment\n{\"k\":\"v\"}",
      R"({"ok":"1","cut":{"in":"2","bad":)",
      R"({"ok":"1","broken":"no end)",
      R"(["a",{"b":"c"}])",
      "",
      "not json",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TqrvJSON doc(text);
    TqrvJSONView view(text);
    EXPECT_EQ(view.IsArray(), doc.IsArray());
    // The view addresses members by parent index, with kRoot as the top level, and IndexOf() gives
    // a member's index so the recursion can descend into its children.
    std::function<void(const TqrvJSON&, int)> compare = [&](const TqrvJSON& aDoc, int aParent) {
      for (const IqrvObjectJSON& node : aDoc.Data()) {
        const TqrvJSONView::TMember* member = view.Node(aParent, node->Name());
        ASSERT_NE(member, nullptr) << node->Name();
        // Node() gives the first of equal names, as the document does.
        if (aDoc.Node(node->Name()) != node) continue;
        EXPECT_EQ(member->Type, node->JSONType()) << node->Name();
        if (node->JSONType() == qrvJSONObject) {
          if (!aDoc.IsArray()) compare(*node->JSONObject(), view.IndexOf(member));
        } else if (node->JSONType() != qrvJSONList) {
          EXPECT_EQ(std::string(member->Value), node->Value()) << node->Name();
          EXPECT_EQ(TqrvJSONView::ValueAsBoolean(*member), node->ValueAsBoolean()) << node->Name();
        }
      }
    };
    // A top-level array is only checked through IsArray(), because view members are looked up by
    // name.
    if (!doc.IsArray()) compare(doc, TqrvJSONView::kRoot);
    EXPECT_EQ(view.Node("absent"), nullptr);
  }
}

}  // namespace
}  // namespace qrv
