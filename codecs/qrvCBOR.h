// TqrvCBOR: decodes the CBOR that WebAuthn uses (attestation object, COSE
// key, extension outputs) into JSON text.
//
// There is no CBOR object model: a byte-level state machine walks the input
// and writes what it finds into a JSON document (TqrvJSON), whose text Decode
// returns. The WebAuthn records then read that text as JSON:
//
//   TqrvCBOR cbor;
//   TqrvJSON key(cbor.Decode(authDataTail));   // {"1":2,"3":-7,"-1":1,"-2":"...","-3":"..."}
//   TBytes extensions = cbor.RemainingBytes(); // what follows the key
//   TqrvJSON ext(cbor.Decode(extensions));     // {"credProtect":2}
//
// One Decode reads exactly one top-level data item (normally a map) and stops
// when it is complete; DecodedBytes() is the number of bytes it took and
// RemainingBytes() the bytes behind it.
//
// CBOR as JSON:
//   map           object; keys become member names: integers as decimal text
//                 ("1", "-2"), text keys as text, byte-string keys as base64url
//   array         array (items carry internal names that are not written)
//   integer       number (beyond the signed 32-bit range: a 64-bit number, or
//                 decimal number text beyond 64 bits)
//   byte string   base64url text without padding
//   text string   UTF-8 as it is, each byte that is not well-formed UTF-8
//                 as U+FFFD; `"`, `\` and control bytes are written as
//                 \u00XX escapes, both in
//                 values and in member names, so the members of the JSON are
//                 exactly the entries of the CBOR map (read values back with
//                 TqrvObjectJSON::ValueUnescaped when they may hold such bytes)
//   tag           dropped; the tagged item stands as an ordinary item
//   A key repeated within one map leaves one member holding the later value.
//   A top-level array gives an array document; a top-level scalar is
//   consumed and gives an empty document.
//
// Errors throw EqrvError with "Error: <text>": "Unsupported major type"
// (floats, simple values such as true/false/null, break), "Unsupported
// integer type" / "Unsupported bytes type" / "Unsupported string type" /
// "Unsupported array type" / "Unsupported map type" / "Unsupported tag type"
// (reserved or indefinite lengths), "Extra long bytes" / "Extra long string"
// / "Extra long array" / "Extra long map" (8-byte lengths and counts),
// "Unsupported map key" (a map or array used as a map key) and "Nesting too
// deep" (more than kMaxDepth open containers) and "Too many items" (more
// than kMaxItems members in one decode). A decoder that failed stays
// failed: a later Decode writes "State Error!" to standard output and returns
// an empty document. Input that ends inside an item is not an error: the
// decode stops quietly with what was complete.
//
// One decoder serves one record at a time; no locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qrvBase.h"
#include "qrvJSON.h"

namespace qrv {

// The tree-building state.
enum TqrvJSONState : std::uint8_t {
  qrvjsNone,
  qrvjsPairName,
  qrvjsPairValue,
  qrvjsMap,
  qrvjsArray,
  qrvjsArrayItem,
};

// Kind of an open container.
enum TqrvJSONObjectType : std::uint8_t { qrvjsotMap, qrvjsotArray };

// One open container of the decode.
struct TqrvObjectJSON_CBOR {
  std::string FName;             // member name under which it was added
  IqrvObjectJSON FJSON;          // its node in the document
  std::uint32_t FCount = 0;      // entry count from the header
  std::uint32_t FRemaining = 0;  // entries still to come
  TqrvJSONObjectType F_Type = qrvjsotMap;
};

using TqrvCBOR_JSONList = std::vector<std::unique_ptr<TqrvObjectJSON_CBOR>>;

// The output document plus the stack of open containers (top = last).
class TqrvCBOR_JSON : public TqrvJSON {
 public:
  TqrvCBOR_JSONList& History() { return FHistory; }

 private:
  TqrvCBOR_JSONList FHistory;
};

// Cursor over the bytes of one decode; unsigned big-endian reads.
class TqrvCBOR_Input {
 public:
  TqrvCBOR_Input(const std::uint8_t* aData, std::size_t aSize) : FData(aData), FSize(aSize) {}

  // True when at least aCount bytes remain.
  bool HasBytes(std::uint64_t aCount) const { return FSize - FPosition >= aCount; }
  std::uint8_t GetByte();
  std::uint16_t GetShort();
  std::uint32_t GetInt();
  std::uint64_t GetLong();
  // Copies aCount bytes into aBuffer and advances; the caller checks HasBytes.
  void GetBytes(std::uint8_t* aBuffer, std::size_t aCount);
  // Advances by aCount bytes; the caller checks HasBytes.
  void Skip(std::size_t aCount);
  std::size_t Position() const { return FPosition; }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPosition = 0;
};

class TqrvCBOR {
 public:
  // The byte-level state.
  enum TState : std::uint8_t {
    STATE_TYPE,
    STATE_PINT,
    STATE_NINT,
    STATE_BYTES_SIZE,
    STATE_BYTES_DATA,
    STATE_STRING_SIZE,
    STATE_STRING_DATA,
    STATE_ARRAY,
    STATE_MAP,
    STATE_TAG,
    STATE_ERROR,
  };

  // Most containers open at once (the top-level map counts as one).
  static constexpr std::size_t kMaxDepth = 32;
  // Most members (map entries and array items, at every level) one decode
  // adds to the document. Adding a member costs a scan of its container, so
  // this bounds the work a crafted input can cause; WebAuthn items hold
  // fewer than a hundred.
  static constexpr std::uint32_t kMaxItems = 1024;

  TqrvCBOR();
  virtual ~TqrvCBOR();
  TqrvCBOR(const TqrvCBOR&) = delete;
  TqrvCBOR& operator=(const TqrvCBOR&) = delete;

  // Base64url-decodes the text (either alphabet, padding optional) and
  // decodes the bytes.
  std::string Decode(const std::string& aBase64URL);
  // Decodes one data item from the bytes and returns the document's JSON text.
  std::string Decode(const TBytes& aBytes);

  // Empties the output document.
  virtual void Clear();

  // Bytes consumed by the last decode.
  std::int32_t DecodedBytes() const { return FDecodedBytes; }
  // The bytes of the last decode behind the decoded item; empty when
  // everything was consumed.
  TBytes RemainingBytes() const;
  // True when the last decode read one whole map (every announced entry);
  // false when the input ended inside it or its top-level item was no map.
  bool CompleteMap() const { return FRoot == rtMap && FRootEntries >= FMemberLimit; }

  // The output document of the last decode.
  TqrvCBOR_JSON& JSON();
  TState State() const { return FState; }

 protected:
  // A scalar found by the state machine.
  struct TValue {
    enum TKind : std::uint8_t { vkUnsigned, vkNegative, vkBytes, vkText } Kind = vkUnsigned;
    std::uint64_t Argument = 0;  // integers: the CBOR argument (negative: -1 - Argument)
    std::string Text;            // byte strings: base64url; text strings: escaped text
  };

  // Adds a scalar value to the tree (as a pending name or as a member).
  virtual void AddValue(const TValue& aValue);
  // Opens a map or array with aCount entries.
  virtual void StartContainer(TqrvJSONObjectType aType, std::uint32_t aCount);
  // The state machine; stops once the top-level item is complete.
  virtual void DoDecode(TqrvCBOR_Input& aInput);

  [[noreturn]] void Fail(const char* aText);
  // Adds a scalar member, or replaces the member of that name.
  static void PutScalar(TqrvJSON& aDoc, const std::string& aName, const TValue& aValue);

 private:
  TqrvJSON& CurrentDocument();
  bool CurrentIsArray() const;
  std::uint32_t CurrentRemaining() const;
  void CountItem();
  void ResetStateAfterItem();
  void CountMember();

  TBytes FBytes;
  TState FState = STATE_TYPE;
  std::uint32_t FCurrentLength = 0;
  std::int32_t FDecodedBytes = 0;
  std::unique_ptr<TqrvCBOR_JSON> FJSON;
  TqrvJSONState FJSONState = qrvjsNone;
  std::uint32_t FJSONSize = 0;
  std::string FJSONPairName;

  // The top-level item: not started, a map or an array; its entry count is
  // the member limit of the decode loop, and the entries read so far.
  enum TRoot : std::uint8_t { rtNone, rtMap, rtArray, rtScalar } FRoot = rtNone;
  std::uint32_t FMemberLimit = 0;
  std::uint32_t FRootEntries = 0;
  std::uint32_t FItems = 0;  // members added by this decode
};

}  // namespace qrv
