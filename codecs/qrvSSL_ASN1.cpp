/*
 * Reads DER elements into TqrvASN1 nodes. ReadHeader parses one tag and length, cut to the bytes
 * actually present. DecodeAt fills a node from that header, then splits SEQUENCE and SET content
 * into children by calling itself on each following element. The value accessors work on the
 * stored content alone; GetInteger and GetSetOfInteger run ReadHeader again over it, because they
 * expect that content to hold one further element.
 */
#include "qrvSSL_ASN1.h"
#include "qrvUTF8.h"

#include <algorithm>
#include <limits>

namespace qrv {
namespace {

// One element header: where its content starts and how long it is (already
// cut to the data that is there).
struct THeader {
  std::uint8_t TagByte = 0;
  std::uint32_t TagNumber = 0;
  std::size_t ContentStart = 0;
  std::size_t ContentLength = 0;
};

// Reads tag and length at aPos. Never looks past aSize: a length that runs
// past the end, more than four length bytes or the indefinite form give the
// rest of the data as content.
THeader ReadHeader(const std::uint8_t* aData, std::size_t aSize, std::size_t aPos) {
  THeader h;
  if (aPos >= aSize) {
    h.ContentStart = aSize;
    return h;
  }
  h.TagByte = aData[aPos++];
  h.TagNumber = h.TagByte & 0x1F;
  if (h.TagNumber == 0x1F) {
    // High tag number: base-128 groups, most significant first; the last
    // byte is the first with bit 7 clear.
    h.TagNumber = 0;
    while (aPos < aSize) {
      const std::uint8_t b = aData[aPos++];
      // High tag number example: BF 85 3E gives (5 << 7) | 0x3E = 702.
      h.TagNumber = (h.TagNumber << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  if (aPos >= aSize) {
    h.ContentStart = aSize;
    return h;
  }
  const std::uint8_t first = aData[aPos++];
  std::size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    // Long form: the low seven bits count the length bytes that follow, so 82 01 00 gives 256.
    const std::size_t count = first & 0x7F;
    const std::size_t available = aSize - aPos;
    if (count == 0 || count > 4 || count > available) {
      // Skips only the length bytes that are there; the maximum length is then cut to the rest of
      // the data when ContentLength is set.
      aPos += std::min(count, available);
      length = std::numeric_limits<std::size_t>::max();
    } else {
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | aData[aPos++];
    }
  }
  h.ContentStart = aPos;
  h.ContentLength = std::min(length, aSize - aPos);
  return h;
}

std::uint64_t BigEndian(const std::uint8_t* aData, std::size_t aCount) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < aCount; ++i) v = (v << 8) | aData[i];
  return v;
}

TqrvASN1Tag TagFromByte(std::uint8_t aTag) {
  switch (aTag) {
    case 0x01: return asn1Boolean;
    case 0x02: return asn1Integer;
    case 0x03: return asn1BitString;
    case 0x04: return asn1OctetString;
    case 0x05: return asn1Null;
    case 0x06: return ans1OID;
    case 0x0A: return asn1Enumerated;
    case 0x0C: return asn1UTF8String;
    case 0x13: return asn1PrintableString;
    case 0x16: return asn1IA5String;
    case 0x17: return asn1UTCTime;
    case 0x18: return asn1GeneralizedTime;
    case 0x1E: return asn1BMPString;
    case 0x30: return asn1Sequence;
    case 0x31: return asn1Set;
    // Tag bytes 0x80 to 0xBF, context class in primitive or constructed form, share one kind;
    // DecodeAt reads their class, number and constructed bit separately.
    default: return (aTag >= 0x80 && aTag <= 0xBF) ? asn1ContextSpecific : asn1Unknown;
  }
}

void AppendUTF8(std::string& aOut, std::uint32_t aCodePoint) {
  if (aCodePoint < 0x80) {
    aOut += static_cast<char>(aCodePoint);
  } else if (aCodePoint < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCodePoint >> 6));
    aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else if (aCodePoint < 0x10000) {
    aOut += static_cast<char>(0xE0 | (aCodePoint >> 12));
    aOut += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCodePoint >> 18));
    aOut += static_cast<char>(0x80 | ((aCodePoint >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  }
}

}  // namespace

TqrvASN1::TqrvASN1(const TBytes& aData) { Decode(aData); }

TqrvASN1::TqrvASN1(const std::uint8_t* aData, std::size_t aSize) { Decode(aData, aSize); }

std::size_t TqrvASN1::Decode(const TBytes& aData) { return Decode(aData.data(), aData.size()); }

std::size_t TqrvASN1::Decode(const std::uint8_t* aData, std::size_t aSize) {
  return DecodeAt(aSize > 0 ? aData : nullptr, aSize, 0);
}

std::size_t TqrvASN1::DecodeAt(const std::uint8_t* aData, std::size_t aSize, int aDepth) {
  // Every field is reset first, so a node decoded again keeps nothing of what it held.
  FTag = asn1Unknown;
  FTagClass = tcUniversal;
  FTagNumber = 0;
  FConstructed = false;
  FSize = 0;
  FData.clear();
  FChildren.clear();
  if (aSize == 0) return 0;

  const THeader h = ReadHeader(aData, aSize, 0);
  FTag = TagFromByte(h.TagByte);
  if (FTag == asn1ContextSpecific) {
    // For these bytes the top two bits are 10, so the class is tcContextSpecific; A0 gives tag
    // number 0, constructed.
    FTagClass = static_cast<TASN1TagClass>(h.TagByte >> 6);
    FConstructed = (h.TagByte & 0x20) != 0;
    FTagNumber = h.TagNumber;
  }
  const std::uint8_t* content = aData + h.ContentStart;
  FData.assign(content, content + h.ContentLength);
  FSize = static_cast<std::int32_t>(
      std::min<std::size_t>(h.ContentLength, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));

  // Children are decoded from the copied content, so they see only this element's bytes; past
  // kMaxDepth the content stays undivided.
  if ((FTag == asn1Sequence || FTag == asn1Set) && aDepth < kMaxDepth) {
    std::size_t offset = 0;
    while (offset < FData.size()) {
      auto child = std::make_unique<TqrvASN1>();
      const std::size_t used = child->DecodeAt(FData.data() + offset, FData.size() - offset, aDepth + 1);
      FChildren.push_back(std::move(child));
      // DecodeAt returns at least one byte for non-empty data; the max keeps the loop moving
      // forward in any case.
      offset += std::max<std::size_t>(used, 1);
    }
  }
  // Header plus the content that was there, which is how far a parent's loop moves to reach the
  // next sibling.
  return h.ContentStart + h.ContentLength;
}

bool TqrvASN1::GetBoolean() const { return !FData.empty() && FData[0] != 0; }

std::int64_t TqrvASN1::GetInteger() const {
  if (FData.empty()) return 0;
  // The content is read as one more element: for content 02 02 01 00 the inner INTEGER holds 01
  // 00, giving 256.
  const THeader inner = ReadHeader(FData.data(), FData.size(), 0);
  return static_cast<std::int64_t>(BigEndian(FData.data() + inner.ContentStart, inner.ContentLength));
}

// The unsigned cast keeps the low 32 bits before they are read back as signed.
std::int32_t TqrvASN1::GetEnumerated() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetInteger())); }

TBytes TqrvASN1::GetOctetString() const { return FData; }

std::string TqrvASN1::GetString() const {
  switch (FTag) {
    case asn1UTF8String:
      return SanitizeUTF8(FData.data(), FData.size());
    case asn1PrintableString:
    case asn1IA5String: {
      std::string out;
      out.reserve(FData.size());
      // Each byte is taken as a code point from 0 to 255, so 0xE9 becomes the two bytes C3 A9.
      for (const std::uint8_t b : FData) AppendUTF8(out, b);
      return out;
    }
    default:
      return {};
  }
}

std::int64_t TqrvASN1::GetSetOfInteger(std::int32_t aIndex) const {
  if (aIndex < 0 || FData.empty()) return 0;
  const std::uint8_t* data = FData.data();
  const THeader set = ReadHeader(data, FData.size(), 0);
  const std::size_t end = set.ContentStart + set.ContentLength;
  std::size_t pos = set.ContentStart;
  std::int32_t found = 0;
  while (pos < end) {
    // Elements are read with end as their limit, so none reaches past the set's content.
    const THeader element = ReadHeader(data, end, pos);
    if (element.TagByte == 0x02) {
      if (found == aIndex) return static_cast<std::int64_t>(BigEndian(data + element.ContentStart, element.ContentLength));
      ++found;
    }
    // ContentStart lies past the tag byte, so pos grows every round and the loop ends within the
    // set.
    pos = element.ContentStart + element.ContentLength;
  }
  return 0;
}

}  // namespace qrv
