#include <gtest/gtest.h>

#include "qrvBase64.h"

namespace qrv {
namespace {

TEST(Base64URL, EncodesWithoutPaddingAndUrlAlphabet) {
  struct Case { std::string in, url, std; } cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "-_-_", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.in), c.url) << c.in;
    EXPECT_EQ(Base64Encode(TBytes(c.in.begin(), c.in.end())), c.std) << c.in;
  }
}

TEST(Base64URL, DecodesBothAlphabetsWithOrWithoutPadding) {
  const std::string expected("\xfb\xff\xbf" "f", 4);
  for (const char* text : {"-_-_Zg", "+/+/Zg", "+/+/Zg==", "-_-_Zg=", "-_-_\r\nZg"}) {
    EXPECT_EQ(Base64URLDecodeToString(text), expected) << text;
  }
  EXPECT_TRUE(Base64URLDecode("").empty());
}

TEST(Base64URL, StrictDecodingTakesOneFormPerValue) {
  struct Case {
    const char* text;
    bool valid;
    const char* bytes;  // the decoded bytes when valid
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zg", true, "f"},
      {"Zg==", true, "f"},
      {"Zm8", true, "fo"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"-_-_", true, "\xfb\xff\xbf"},
      {"+/+/", false, ""},    // standard alphabet
      {"Zm 9v", false, ""},   // a blank inside
      {"Zm9v\n", false, ""},  // a line break at the end
      {"Zg=", false, ""},     // padding that does not complete the group
      {"Zg===", false, ""},   // too much padding
      {"Zm8==", false, ""},
      {"Zg==Zm9v", false, ""},  // data after the padding
      {"Z=g=", false, ""},    // padding inside
      {"Zm9vZ", false, ""},   // a dangling sixth bit group
      {"Zh", false, ""},      // non-zero bits below the last byte
      {"Zm9", false, ""},
      {"====", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBase64URLStrict(c.text), c.valid) << c.text;
    const std::optional<TBytes> bytes = Base64URLDecodeStrict(c.text);
    ASSERT_EQ(bytes.has_value(), c.valid) << c.text;
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes) << c.text;
    }
  }
  // The tolerant decoder stays as it was for the callers that rely on it.
  EXPECT_EQ(Base64URLDecodeToString("Zg==Zm9v"), "f");
  EXPECT_EQ(Base64URLDecodeToString("+/+/"), "\xfb\xff\xbf");
}

TEST(Hex, UpperCaseRoundTrip) {
  const TBytes b{0x00, 0x0a, 0xff, 0x10};
  EXPECT_EQ(BytesToHex(b), "000AFF10");
  TBytes back;
  ASSERT_TRUE(HexToBytes("000aFF10", back));
  EXPECT_EQ(back, b);
  EXPECT_FALSE(HexToBytes("0", back));
  EXPECT_FALSE(HexToBytes("zz", back));
}

}  // namespace
}  // namespace qrv
