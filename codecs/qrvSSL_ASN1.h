// TqrvASN1: a small ASN.1 DER reader.
//
// Decodes one DER element into a node (tag kind, class, number, size and
// content) and the elements inside SEQUENCE and SET recursively. Used for the
// data that attestation formats carry inside certificate extensions (the
// Android key description with its authorization lists, the Apple nonce).
//
//   TqrvASN1 root(extensionValue);
//   if (root.Tag() != asn1Sequence || root.Children().size() < 8) ...
//   for (const auto& entry : root.Children()[7]->Children())
//     if (entry->TagClass() == tcContextSpecific && entry->TagNumber() == 702)
//       origin = entry->GetInteger();
//
// The reader raises no errors: callers check tags and child counts and report
// with their own messages. It never reads past its data: a length that runs
// past the end, a long-form length of more than four bytes or the indefinite
// form end the element at the end of the data (Size() is then the number of
// content bytes actually there). Context-class elements are not decoded
// further, even when constructed; their content stays in Data() for the
// accessors. Nesting is bounded (kMaxDepth): deeper SEQUENCE/SET elements keep
// their content in Data() but get no children.
//
// Numbers are big-endian and unsigned in effect: the sign bit of an INTEGER is
// not extended; more than 8 bytes keep the low 64 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qrvBase.h"

namespace qrv {

// Kind of element, by its tag byte (see TqrvASN1::Tag()).
enum TqrvASN1Tag : std::uint8_t {
  asn1Unknown,
  asn1Integer,          // 0x02
  asn1Null,             // 0x05
  asn1Boolean,          // 0x01
  ans1OID,              // 0x06 (spelled this way throughout the code base)
  asn1Enumerated,       // 0x0A
  asn1BitString,        // 0x03
  asn1OctetString,      // 0x04
  asn1UTF8String,       // 0x0C
  asn1PrintableString,  // 0x13
  asn1IA5String,        // 0x16
  asn1Sequence,         // 0x30
  asn1Set,              // 0x31
  asn1ContextSpecific,  // 0x80 to 0xBF
  asn1UTCTime,          // 0x17
  asn1GeneralizedTime,  // 0x18
  asn1BMPString,        // 0x1E
};

enum TASN1TagClass : std::uint8_t { tcUniversal, tcApplication, tcContextSpecific, tcPrivate };

class TqrvASN1 {
 public:
  using TChildren = std::vector<std::unique_ptr<TqrvASN1>>;

  // Deepest level whose SEQUENCE/SET content is still split into children
  // (the top element is level 0).
  static constexpr int kMaxDepth = 32;

  // An empty node: asn1Unknown, no data, no children.
  TqrvASN1() = default;
  // Decodes the element that starts at the first byte of aData.
  explicit TqrvASN1(const TBytes& aData);
  TqrvASN1(const std::uint8_t* aData, std::size_t aSize);
  virtual ~TqrvASN1() = default;

  TqrvASN1(const TqrvASN1&) = delete;
  TqrvASN1& operator=(const TqrvASN1&) = delete;
  TqrvASN1(TqrvASN1&&) = default;
  TqrvASN1& operator=(TqrvASN1&&) = default;

  // Decodes the element that starts at the first byte of aData into this node
  // (replacing what it held); bytes after the element are ignored. Returns
  // the number of bytes the element took (header and content).
  std::size_t Decode(const TBytes& aData);
  std::size_t Decode(const std::uint8_t* aData, std::size_t aSize);

  TqrvASN1Tag Tag() const { return FTag; }
  // Class, number and constructed bit are set for context-class elements
  // (tag bytes 0x80 to 0xBF) only; tcUniversal, 0 and false otherwise.
  TASN1TagClass TagClass() const { return FTagClass; }
  std::uint32_t TagNumber() const { return FTagNumber; }
  bool Constructed() const { return FConstructed; }
  // Content length (equals Data().size()).
  std::int32_t Size() const { return FSize; }
  // The content bytes after tag and length.
  const TBytes& Data() const { return FData; }
  // The elements inside a SEQUENCE or SET, in order; empty otherwise.
  const TChildren& Children() const { return FChildren; }

  // True when the content is not empty and its first byte is not 0.
  bool GetBoolean() const;
  // For a node whose content is one INTEGER element (an explicitly tagged
  // field such as an authorization list entry): the big-endian value of that
  // INTEGER's content. 0 when the content holds no value bytes.
  std::int64_t GetInteger() const;
  // GetInteger, low 32 bits.
  std::int32_t GetEnumerated() const;
  // Data().
  TBytes GetOctetString() const;
  // UTF8String: the content as UTF-8 (invalid sequences become U+FFFD);
  // PrintableString and IA5String: one character per byte (Latin-1),
  // returned as UTF-8. Any other tag: empty.
  std::string GetString() const;
  // For a node whose content is one SET element (an explicitly tagged SET OF
  // INTEGER such as the "purpose" entry): the value of the aIndex-th INTEGER
  // element of the set (counting from 0; other elements are skipped), or 0
  // when there is none.
  std::int64_t GetSetOfInteger(std::int32_t aIndex) const;

 private:
  std::size_t DecodeAt(const std::uint8_t* aData, std::size_t aSize, int aDepth);

  TqrvASN1Tag FTag = asn1Unknown;
  TASN1TagClass FTagClass = tcUniversal;
  std::uint32_t FTagNumber = 0;
  bool FConstructed = false;
  std::int32_t FSize = 0;
  TBytes FData;
  TChildren FChildren;
};

}  // namespace qrv
