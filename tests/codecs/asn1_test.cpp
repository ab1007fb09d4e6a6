/*
 * Tests the ASN.1 DER reader TqrvASN1. Each test builds a node from hex bytes through the Hex
 * helper and checks what the tag, class, number, size and content accessors report. Constructing a
 * node decodes it at once, and a SEQUENCE's elements become child nodes. Context-specific content
 * is kept for GetInteger, GetEnumerated and GetSetOfInteger. The later tests give cut-off,
 * oversized, indefinite and deeply nested encodings and check that every length is cut to the data
 * present and that nesting stops at kMaxDepth.
 */
#include <gtest/gtest.h>

#include "qrvBase64.h"
#include "qrvSSL_ASN1.h"

namespace qrv {
namespace {

// Only spaces are dropped before parsing. A bad digit records a test failure through EXPECT_TRUE,
// yet out is still returned.
TBytes Hex(const std::string& hex) {
  std::string clean;
  for (char c : hex)
    if (c != ' ') clean += c;
  TBytes out;
  EXPECT_TRUE(HexToBytes(clean, out)) << hex;
  return out;
}

TEST(ASN1, SequenceWithChildren) {
  // The SEQUENCE length 6 holds two three-byte elements: INTEGER 5 (02 01 05) and OCTET STRING AA
  // (04 01 AA). They come back as two child nodes in order.
  TqrvASN1 seq(Hex("30 06 02 01 05 04 01 AA"));
  EXPECT_EQ(seq.Tag(), asn1Sequence);
  EXPECT_EQ(seq.Size(), 6);
  EXPECT_EQ(seq.TagClass(), tcUniversal);
  EXPECT_EQ(seq.TagNumber(), 0u);
  EXPECT_FALSE(seq.Constructed());
  ASSERT_EQ(seq.Children().size(), 2u);
  EXPECT_EQ(seq.Children()[0]->Tag(), asn1Integer);
  EXPECT_EQ(seq.Children()[0]->Data(), Hex("05"));
  EXPECT_EQ(seq.Children()[1]->Tag(), asn1OctetString);
  EXPECT_EQ(seq.Children()[1]->GetOctetString(), Hex("AA"));
}

// Each identifier byte gets the one-byte content 7F, so Data must be 7F whatever the tag.
// Context-specific bytes map to asn1ContextSpecific with or without the constructed bit (80, A0,
// BE). 0x10 without the constructed bit is not a SEQUENCE, and application or private class bytes
// (40, C0) give asn1Unknown.
TEST(ASN1, TagTable) {
  struct Case {
    std::uint8_t byte;
    TqrvASN1Tag tag;
  } cases[] = {
      {0x01, asn1Boolean},         {0x02, asn1Integer},        {0x03, asn1BitString},
      {0x04, asn1OctetString},     {0x05, asn1Null},           {0x06, ans1OID},
      {0x0A, asn1Enumerated},      {0x0C, asn1UTF8String},     {0x13, asn1PrintableString},
      {0x16, asn1IA5String},       {0x17, asn1UTCTime},        {0x18, asn1GeneralizedTime},
      {0x1E, asn1BMPString},       {0x30, asn1Sequence},       {0x31, asn1Set},
      {0x80, asn1ContextSpecific}, {0xBE, asn1ContextSpecific}, {0xA0, asn1ContextSpecific},
      {0x00, asn1Unknown},         {0x07, asn1Unknown},        {0x40, asn1Unknown},
      {0xC0, asn1Unknown},         {0x10, asn1Unknown},        {0x20, asn1Unknown},
  };
  for (const auto& c : cases) {
    TqrvASN1 node(TBytes{c.byte, 0x01, 0x7F});
    EXPECT_EQ(node.Tag(), c.tag) << std::hex << int{c.byte};
    EXPECT_EQ(node.Data(), TBytes{0x7F}) << std::hex << int{c.byte};
  }
}

TEST(ASN1, ContextSpecificTagsAndGetInteger) {
  struct Case {
    std::string hex;
    std::uint32_t number;
    bool constructed;
    std::int32_t size;
    std::int64_t integer;
  } cases[] = {
      {"BF 85 3E 03 02 01 00", 702, true, 3, 0},           // origin = generated
      {"BF 85 3E 03 02 01 01", 702, true, 3, 1},
      {"BF 84 58 02 05 00", 600, true, 2, 0},              // allApplications (NULL)
      {"A2 03 02 01 03", 2, true, 3, 3},                   // algorithm
      {"A3 04 02 02 01 00", 3, true, 4, 256},              // keySize
      {"BF 83 3D 08 02 06 01 23 45 67 89 AB", 445, true, 8, 0x0123456789ABll},
      {"81 01 05", 1, false, 1, 0},                        // content of 2 bytes or fewer
      {"9F 1F 00", 31, false, 0, 0},
      {"BF 81 80 80 00 00", 1u << 21, true, 0, 0},
  };
  for (const auto& c : cases) {
    // High tag numbers are base-128 digits after the 0x1F marker. BF 85 3E gives 5*128 + 62 = 702.
    // BF 84 58 gives 4*128 + 88 = 600. 81 80 80 00 gives 1 shifted by three 7-bit digits, which is
    // 1 << 21.
    TqrvASN1 node(Hex(c.hex));
    EXPECT_EQ(node.Tag(), asn1ContextSpecific) << c.hex;
    EXPECT_EQ(node.TagClass(), tcContextSpecific) << c.hex;
    EXPECT_EQ(node.TagNumber(), c.number) << c.hex;
    EXPECT_EQ(node.Constructed(), c.constructed) << c.hex;
    EXPECT_EQ(node.Size(), c.size) << c.hex;
    // GetInteger reads the INTEGER nested in the content. In A3 04 02 02 01 00 the value bytes are
    // 01 00, which gives 256. The six value bytes in the 445 case are read big-endian into 64
    // bits.
    EXPECT_EQ(node.GetInteger(), c.integer) << c.hex;
    EXPECT_TRUE(node.Children().empty()) << c.hex;  // content stays for the accessors
  }
  // GetEnumerated: low 32 bits; the sign bit is not extended.
  EXPECT_EQ(TqrvASN1(Hex("A1 03 0A 01 02")).GetEnumerated(), 2);
  // GetInteger also reads FF as unsigned, giving 255 rather than -1.
  EXPECT_EQ(TqrvASN1(Hex("A1 03 02 01 FF")).GetInteger(), 255);
}

// The index counts only INTEGER elements of the SET. In the 07 / OCTET STRING / 09 case, index 1
// skips the OCTET STRING and returns 9. A negative or too large index, an empty or missing SET,
// and a SET running past the data all give 0.
TEST(ASN1, SetOfInteger) {
  struct Case {
    std::string hex;
    std::int32_t index;
    std::int64_t value;
  } cases[] = {
      {"A1 05 31 03 02 01 02", 0, 2},  // purpose {sign}
      {"A1 05 31 03 02 01 02", 1, 0},
      {"A1 08 31 06 02 01 02 02 01 03", 1, 3},
      {"A1 09 31 07 04 02 AA BB 02 01 02", 0, 2},  // an OCTET STRING is skipped
      {"A1 0B 31 09 02 01 07 04 01 00 02 01 09", 1, 9},
      {"A1 02 31 00", 0, 0},
      {"A1 00", 0, 0},
      {"A1 05 31 03 02 01 02", -1, 0},
      {"A1 05 31 09 02 01 02", 1, 0},  // SET length runs past the end
  };
  for (const auto& c : cases) {
    TqrvASN1 node(Hex(c.hex));
    EXPECT_EQ(node.TagNumber(), 1u) << c.hex;
    EXPECT_EQ(node.GetSetOfInteger(c.index), c.value) << c.hex << " [" << c.index << "]";
  }
}

TEST(ASN1, LongFormLengths) {
  // 0x81 means one length byte follows, and 0x80 = 128 content bytes are padded with 0x5A.
  TBytes der = Hex("04 81 80");
  der.resize(3 + 128, 0x5A);
  TqrvASN1 node(der);
  EXPECT_EQ(node.Tag(), asn1OctetString);
  EXPECT_EQ(node.Size(), 128);
  EXPECT_EQ(node.Data().size(), 128u);

  // 0x82 means two length bytes follow: 01 04 = 260 content bytes, exactly 52 five-byte INTEGER
  // elements.
  TBytes two = Hex("30 82 01 04");
  for (int i = 0; i < 52; ++i) {
    const TBytes child = Hex("02 03 01 02 03");
    two.insert(two.end(), child.begin(), child.begin() + 5);
  }
  two.resize(4 + 0x104, 0x05);
  TqrvASN1 seq(two);
  EXPECT_EQ(seq.Size(), 0x104);
  EXPECT_EQ(seq.Children().size(), 52u);
}

TEST(ASN1, Strings) {
  EXPECT_EQ(TqrvASN1(Hex("0C 02 C3 A9")).GetString(), "\xC3\xA9");          // one character U+00E9
  EXPECT_EQ(TqrvASN1(Hex("13 02 C3 A9")).GetString(), "\xC3\x83\xC2\xA9");  // two characters
  EXPECT_EQ(TqrvASN1(Hex("16 03 61 62 63")).GetString(), "abc");
  EXPECT_EQ(TqrvASN1(Hex("0C 03 61 FF 62")).GetString(), "a\xEF\xBF\xBD" "b");  // invalid UTF-8
  EXPECT_EQ(TqrvASN1(Hex("04 02 61 62")).GetString(), "");
  EXPECT_EQ(TqrvASN1(Hex("1E 02 00 61")).GetString(), "");
}

TEST(ASN1, Booleans) {
  EXPECT_TRUE(TqrvASN1(Hex("01 01 FF")).GetBoolean());
  EXPECT_TRUE(TqrvASN1(Hex("01 01 01")).GetBoolean());
  EXPECT_FALSE(TqrvASN1(Hex("01 01 00")).GetBoolean());
  EXPECT_FALSE(TqrvASN1(Hex("01 00")).GetBoolean());
}

TEST(ASN1, UnknownElementsAreSkippedAndTrailingBytesIgnored) {
  // The length 0x0A covers three elements: 07 02 AA BB, C5 01 00 and 02 01 2A. The two 99 bytes
  // lie past it and add no child.
  TqrvASN1 seq(Hex("30 0A 07 02 AA BB C5 01 00 02 01 2A 99 99"));
  ASSERT_EQ(seq.Children().size(), 3u);
  EXPECT_EQ(seq.Children()[0]->Tag(), asn1Unknown);
  EXPECT_EQ(seq.Children()[1]->Tag(), asn1Unknown);
  EXPECT_EQ(seq.Children()[1]->TagClass(), tcUniversal);
  EXPECT_EQ(seq.Children()[2]->Tag(), asn1Integer);
  EXPECT_EQ(seq.Size(), 10);
  // Decode returns the bytes consumed, 2 header + 3 content = 5, and leaves the FF uncounted.
  EXPECT_EQ(seq.Decode(Hex("30 03 02 01 01 FF")), 5u);
  EXPECT_EQ(seq.Children().size(), 1u);  // decoding again replaces the content
}

// The reader never reads past its data.
TEST(ASN1, BrokenLengthsEndAtTheData) {
  struct Case {
    const char* name;
    std::string hex;
    TqrvASN1Tag tag;
    std::string data;
  } cases[] = {
      {"length past the end", "04 10 AA BB", asn1OctetString, "AA BB"},
      {"long form past the end", "04 82 FF FF AA", asn1OctetString, "AA"},
      {"length bytes missing", "04 82 01", asn1OctetString, ""},
      {"five length bytes", "04 85 00 00 00 00 01 AA", asn1OctetString, "AA"},
      {"huge long form", "04 84 FF FF FF FF AA", asn1OctetString, "AA"},
      {"indefinite form", "04 80 AA BB", asn1OctetString, "AA BB"},
      {"no length", "04", asn1OctetString, ""},
      {"tag number cut off", "BF 85", asn1ContextSpecific, ""},
      {"empty", "", asn1Unknown, ""},
  };
  for (const auto& c : cases) {
    // A length that claims more than is present is cut to the bytes that are there. 04 10 AA BB
    // claims 16 and yields 2. The indefinite form 04 80 takes the rest. A header with nothing
    // after it yields empty data, and empty input yields asn1Unknown.
    TqrvASN1 node(Hex(c.hex));
    EXPECT_EQ(node.Tag(), c.tag) << c.name;
    EXPECT_EQ(node.Data(), Hex(c.data)) << c.name;
    EXPECT_EQ(node.Size(), static_cast<std::int32_t>(node.Data().size())) << c.name;
  }
  // The outer 30 80 takes all the bytes. The inner 30 09 claims 9 bytes, but only 02 01 02
  // remains, so it still yields its one child.
  TqrvASN1 seq(Hex("30 80 02 01 01 30 09 02 01 02"));
  ASSERT_EQ(seq.Children().size(), 2u);
  EXPECT_EQ(seq.Children()[1]->Children().size(), 1u);
}

TEST(ASN1, NestingDepthIsBounded) {
  TBytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(0x30);
    deep.push_back(0x80);
  }
  TqrvASN1 root(deep);  // must not exhaust the stack
  int depth = 0;
  const TqrvASN1* node = &root;
  while (!node->Children().empty()) {
    node = node->Children().front().get();
    ++depth;
  }
  // The reader creates children down to kMaxDepth levels below the root. The node there is still
  // decoded as a SEQUENCE but gets no children.
  EXPECT_EQ(depth, TqrvASN1::kMaxDepth);
  EXPECT_EQ(node->Tag(), asn1Sequence);
}

}  // namespace
}  // namespace qrv
