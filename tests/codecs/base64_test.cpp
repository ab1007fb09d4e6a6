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
