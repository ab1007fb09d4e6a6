/*
 * Decodes CBOR bytes into a TqrvCBOR_JSON document. Decode resets the per-input state and runs
 * DoDecode, a state machine over FState that reads each item's header and argument through
 * TqrvCBOR_Input. Finished scalars go to AddValue and container headers to StartContainer. Open
 * containers sit on the document's History stack with their remaining entry counts; CountItem pops
 * finished ones and counts top-level entries against FMemberLimit, which ends the loop. Decoding
 * also stops when input runs short, and RemainingBytes returns what follows the decoded part. Fail
 * marks the decoder failed and throws EqrvError.
 */
#include "qrvCBOR.h"

#include <cstdio>
#include <limits>

#include "qrvBase64.h"
#include "qrvUTF8.h"

namespace qrv {
namespace {

// The member limit before any top-level container is seen, so the loop keeps running until the
// root header arrives.
constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();
// Bounds PutScalar uses to choose between the double, the 64-bit integer and decimal text.
constexpr std::uint64_t kInt32Max = 0x7FFFFFFFull;
constexpr std::uint64_t kInt64Max = 0x7FFFFFFFFFFFFFFFull;

// Text bytes as they enter the tree: bytes that are not well-formed UTF-8
// become U+FFFD, so no answer, record or log line built from decoded CBOR can
// carry invalid UTF-8; `"`, `\` and control bytes become \u00XX so that no
// text can end a JSON string early or add members. The \u form (rather than
// \" and \\) keeps member names free of a backslash right before the closing
// quote.
std::string EscapeText(const std::uint8_t* aData, std::size_t aSize) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = SanitizeUTF8(aData, aSize);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == '"' || b == '\\') {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string NegativeText(std::uint64_t aArgument) {
  // -1 - argument; the argument 2^64-1 gives -2^64, beyond 64-bit arithmetic.
  if (aArgument == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
  // Argument 5 gives "-6"; for the maximum argument, the + 1 would wrap to 0, which the special
  // case above avoids.
  return "-" + std::to_string(aArgument + 1);
}

}  // namespace

// --- TqrvCBOR_Input -------------------------------------------------------------

std::uint8_t TqrvCBOR_Input::GetByte() { return FData[FPosition++]; }

std::uint16_t TqrvCBOR_Input::GetShort() {
  // Big-endian, as CBOR requires: bytes 0x01 0x02 give 258. These getters do no bounds checks;
  // DoDecode calls HasBytes before each read.
  const std::uint16_t v = static_cast<std::uint16_t>((FData[FPosition] << 8) | FData[FPosition + 1]);
  FPosition += 2;
  return v;
}

std::uint32_t TqrvCBOR_Input::GetInt() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | FData[FPosition++];
  return v;
}

std::uint64_t TqrvCBOR_Input::GetLong() {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | FData[FPosition++];
  return v;
}

void TqrvCBOR_Input::GetBytes(std::uint8_t* aBuffer, std::size_t aCount) {
  for (std::size_t i = 0; i < aCount; ++i) aBuffer[i] = FData[FPosition++];
}

void TqrvCBOR_Input::Skip(std::size_t aCount) { FPosition += aCount; }

// --- TqrvCBOR -----------------------------------------------------------------------

TqrvCBOR::TqrvCBOR() = default;
TqrvCBOR::~TqrvCBOR() = default;

// Created on first use; the const methods below test FJSON for null instead of calling this.
TqrvCBOR_JSON& TqrvCBOR::JSON() {
  if (!FJSON) FJSON = std::make_unique<TqrvCBOR_JSON>();
  return *FJSON;
}

void TqrvCBOR::Clear() {
  // Empties the document, makes it a map again and drops the stack of open containers.
  JSON().Clear();
  JSON().SetIsArray(false);
  JSON().History().clear();
}

std::string TqrvCBOR::Decode(const std::string& aBase64URL) { return Decode(Base64URLDecode(aBase64URL)); }

std::string TqrvCBOR::Decode(const TBytes& aBytes) {
  FBytes = aBytes;
  FDecodedBytes = 0;
  Clear();
  FJSONState = qrvjsNone;
  FJSONPairName.clear();
  FJSONSize = 0;
  FRoot = rtNone;
  FMemberLimit = kUnbounded;
  FRootEntries = 0;
  FItems = 0;
  // A failed decoder stays failed; an item that an earlier input cut off
  // does not continue into this one.
  if (FState != STATE_ERROR) FState = STATE_TYPE;

  // The input reads FBytes in place, which is why DoDecode can point into FBytes.data() at the
  // input's position.
  TqrvCBOR_Input input(FBytes.data(), FBytes.size());
  DoDecode(input);
  // How far decoding got, clamped to the 32-bit range, for RemainingBytes.
  FDecodedBytes = static_cast<std::int32_t>(std::min<std::size_t>(input.Position(), kInt32Max));
  return JSON().Text();
}

// With 40 input bytes and a top-level map ending after 30, FDecodedBytes is 30 and the last 10
// bytes come back.
TBytes TqrvCBOR::RemainingBytes() const {
  const auto offset = static_cast<std::size_t>(FDecodedBytes);
  if (offset >= FBytes.size()) return {};
  return TBytes(FBytes.begin() + static_cast<std::ptrdiff_t>(offset), FBytes.end());
}

void TqrvCBOR::Fail(const char* aText) {
  // Set before throwing, so the next Decode keeps the error state and decodes nothing.
  FState = STATE_ERROR;
  throw EqrvError(Format("Error: %s", aText));
}

void TqrvCBOR::DoDecode(TqrvCBOR_Input& aInput) {
  static const char* const kTypeMessages[] = {
      "Unsupported integer type", "Unsupported integer type", "Unsupported bytes type",
      "Unsupported string type",  "Unsupported array type",   "Unsupported map type",
      "Unsupported tag type",
  };

  // Reads the 1-, 2-, 4- or 8-byte argument whose width is FCurrentLength.
  auto readArgument = [&]() -> std::uint64_t {
    // The default case covers width 8, the only other width that ai 24..27 gives.
    switch (FCurrentLength) {
      case 1: return aInput.GetByte();
      case 2: return aInput.GetShort();
      case 4: return aInput.GetInt();
      default: return aInput.GetLong();
    }
  };

  // Ends once the root has all its entries; a bare top-level scalar sets the limit to 0 and stops
  // here.
  while (FRootEntries < FMemberLimit) {
    switch (FState) {
      case STATE_TYPE: {
        if (!aInput.HasBytes(1)) return;
        const std::uint8_t byte = aInput.GetByte();
        // Major type in the top three bits, additional info in the low five: 0xA2 is major 5 (map)
        // with 2 entries given inline.
        const std::uint8_t major = byte >> 5;
        const std::uint8_t ai = byte & 31;
        // Major 7 (floats and simple values such as true, false and null) is refused, as are ai
        // 28-30 and 31 (indefinite length) on the next line.
        if (major == 7) Fail("Unsupported major type");
        if (ai >= 28) Fail(kTypeMessages[major]);
        // ai 24..27 mean a following argument of 1, 2, 4 or 8 bytes: ai 25 gives 1 << 1 = 2.
        if (ai >= 24) FCurrentLength = 1u << (ai - 24);
        const bool immediate = ai < 24;
        switch (major) {
          case 0:
          case 1:
            if (immediate) {
              TValue v;
              v.Kind = major == 0 ? TValue::vkUnsigned : TValue::vkNegative;
              v.Argument = ai;
              AddValue(v);
            } else {
              FState = major == 0 ? STATE_PINT : STATE_NINT;
            }
            break;
          case 2:
          case 3:
            if (immediate) {
              // A short string's length is ai itself, so it goes straight to reading data.
              FCurrentLength = ai;
              FState = major == 2 ? STATE_BYTES_DATA : STATE_STRING_DATA;
            } else {
              FState = major == 2 ? STATE_BYTES_SIZE : STATE_STRING_SIZE;
            }
            break;
          case 4:
            if (immediate) StartContainer(qrvjsotArray, ai);
            else FState = STATE_ARRAY;
            break;
          case 5:
            if (immediate) StartContainer(qrvjsotMap, ai);
            else FState = STATE_MAP;
            break;
          default:  // 6: tag
            // A tag's number is read and dropped, so the next item decodes as if untagged.
            if (!immediate) FState = STATE_TAG;
            break;
        }
        break;
      }
      case STATE_PINT:
      case STATE_NINT: {
        if (!aInput.HasBytes(FCurrentLength)) return;
        TValue v;
        v.Kind = FState == STATE_PINT ? TValue::vkUnsigned : TValue::vkNegative;
        v.Argument = readArgument();
        FState = STATE_TYPE;
        AddValue(v);
        break;
      }
      case STATE_BYTES_SIZE:
      case STATE_STRING_SIZE:
        // 8-byte lengths are refused before reading; a 4-byte length still fits the 32-bit
        // FCurrentLength.
        if (FCurrentLength == 8) Fail(FState == STATE_BYTES_SIZE ? "Extra long bytes" : "Extra long string");
        if (!aInput.HasBytes(FCurrentLength)) return;
        {
          const TState next = FState == STATE_BYTES_SIZE ? STATE_BYTES_DATA : STATE_STRING_DATA;
          FCurrentLength = static_cast<std::uint32_t>(readArgument());
          FState = next;
        }
        break;
      case STATE_BYTES_DATA:
      case STATE_STRING_DATA: {
        // The whole string must be present; otherwise decoding stops here without consuming
        // anything.
        if (!aInput.HasBytes(FCurrentLength)) return;
        const std::uint8_t* data = FBytes.data() + aInput.Position();
        TValue v;
        if (FState == STATE_BYTES_DATA) {
          v.Kind = TValue::vkBytes;
          v.Text = Base64URLEncode(data, FCurrentLength);
        } else {
          v.Kind = TValue::vkText;
          v.Text = EscapeText(data, FCurrentLength);
        }
        aInput.Skip(FCurrentLength);
        FState = STATE_TYPE;
        AddValue(v);
        break;
      }
      case STATE_ARRAY:
      case STATE_MAP: {
        const bool isMap = FState == STATE_MAP;
        if (FCurrentLength == 8) Fail(isMap ? "Extra long map" : "Extra long array");
        if (!aInput.HasBytes(FCurrentLength)) return;
        const auto count = static_cast<std::uint32_t>(readArgument());
        FState = STATE_TYPE;
        StartContainer(isMap ? qrvjsotMap : qrvjsotArray, count);
        break;
      }
      case STATE_TAG:
        if (!aInput.HasBytes(FCurrentLength)) return;
        // The tag number is read only to move past it.
        readArgument();
        FState = STATE_TYPE;
        break;
      case STATE_ERROR:
        // Reached only after a failure, so Decode returns the document as Clear left it.
        std::fputs("State Error!\n", stdout);
        std::fflush(stdout);
        return;
    }
  }
}

// The innermost open container's document, or the root document when none is open.
TqrvJSON& TqrvCBOR::CurrentDocument() {
  auto& history = JSON().History();
  if (history.empty()) return JSON();
  return *history.back()->FJSON->JSONObject();
}

bool TqrvCBOR::CurrentIsArray() const {
  if (FJSON && !FJSON->History().empty()) return FJSON->History().back()->F_Type == qrvjsotArray;
  return FRoot == rtArray;
}

std::uint32_t TqrvCBOR::CurrentRemaining() const {
  // With an array of 3, the counts seen are 3, 2 and 1, which become the item names, counting
  // down.
  if (FJSON && !FJSON->History().empty()) return FJSON->History().back()->FRemaining;
  return FMemberLimit - FRootEntries;
}

void TqrvCBOR::CountMember() {
  // FItems counts members across all containers of one Decode, so the cap bounds the whole tree.
  if (++FItems > kMaxItems) Fail("Too many items");
}

void TqrvCBOR::ResetStateAfterItem() { FJSONState = CurrentIsArray() ? qrvjsArrayItem : qrvjsPairName; }

// Decrements the innermost container; when that reaches 0 it is popped and counts as one finished
// entry of its parent, repeating outwards. Once the stack empties, the entry counts toward the
// root and its limit.
void TqrvCBOR::CountItem() {
  auto& history = JSON().History();
  while (!history.empty()) {
    auto& top = *history.back();
    if (top.FRemaining > 0) --top.FRemaining;
    if (top.FRemaining > 0) {
      ResetStateAfterItem();
      return;
    }
    history.pop_back();
  }
  ++FRootEntries;
  ResetStateAfterItem();
}

void TqrvCBOR::PutScalar(TqrvJSON& aDoc, const std::string& aName, const TValue& aValue) {
  // Integers in the signed 32-bit range go in as the document's floating-point
  // numbers (written without a fraction); beyond it as 64-bit integers, and
  // beyond 64 bits as decimal number text.
  enum { asDouble, asInt64, asText, asString } how = asString;
  double d = 0;
  std::int64_t i64 = 0;
  std::string text;
  switch (aValue.Kind) {
    case TValue::vkUnsigned:
      // 5 goes in as 5.0, 2^32 as a 64-bit integer and 2^63 as the text "9223372036854775808";
      // negative argument 0 gives -1.0.
      if (aValue.Argument <= kInt32Max) { how = asDouble; d = static_cast<double>(aValue.Argument); }
      else if (aValue.Argument <= kInt64Max) { how = asInt64; i64 = static_cast<std::int64_t>(aValue.Argument); }
      else { how = asText; text = std::to_string(aValue.Argument); }
      break;
    case TValue::vkNegative:
      if (aValue.Argument <= kInt32Max) { how = asDouble; d = -1.0 - static_cast<double>(aValue.Argument); }
      else if (aValue.Argument <= kInt64Max) { how = asInt64; i64 = -1 - static_cast<std::int64_t>(aValue.Argument); }
      else { how = asText; text = NegativeText(aValue.Argument); }
      break;
    default:
      how = asString;
      text = aValue.Text;
      break;
  }

  // A new name is added in the form chosen above; a repeated one is replaced below.
  if (!aDoc.GetNode(aName)) {
    switch (how) {
      case asDouble: aDoc.AddPair(aName, d); break;
      case asInt64: aDoc.AddPair(aName, i64); break;
      case asText: aDoc.AddNumberText(aName, text); break;
      case asString: aDoc.AddPairString(aName, text); break;
    }
    return;
  }
  // A repeated key: a fresh member of the later kind takes the old one's place
  // (the document's own update would keep the earlier kind and children).
  auto node = std::make_shared<TqrvObjectJSON>(aName, how == asString ? qrvJSONString : qrvJSONNumber);
  switch (how) {
    case asDouble: node->SetValue(d); break;
    case asInt64: node->SetValue(i64); break;
    default: node->SetValue(text); break;
  }
  aDoc.SetNode(aName, node);
}

void TqrvCBOR::AddValue(const TValue& aValue) {
  // The first item sets the root kind, so a scalar here has no container to go into.
  if (FRoot == rtNone) {
    // A bare top-level scalar: consumed, nothing to add; the decode ends.
    FRoot = rtScalar;
    FMemberLimit = 0;
    return;
  }
  // In an array every value is an item; in a map, values alternate between name and value, and any
  // other state starts a name.
  if (CurrentIsArray()) FJSONState = qrvjsArrayItem;
  else if (FJSONState != qrvjsPairValue) FJSONState = qrvjsPairName;

  switch (FJSONState) {
    case qrvjsPairName:
      switch (aValue.Kind) {
        // Integer keys become decimal names: negative argument 1 becomes "-2".
        case TValue::vkUnsigned: FJSONPairName = std::to_string(aValue.Argument); break;
        case TValue::vkNegative: FJSONPairName = NegativeText(aValue.Argument); break;
        default: FJSONPairName = aValue.Text; break;
      }
      FJSONState = qrvjsPairValue;
      break;
    case qrvjsPairValue:
    case qrvjsArrayItem: {
      const std::string name =
          FJSONState == qrvjsPairValue ? FJSONPairName : std::to_string(CurrentRemaining());
      FJSONPairName.clear();
      // Counted before the member is added, so the item cap throws before the tree grows past it.
      CountMember();
      PutScalar(CurrentDocument(), name, aValue);
      CountItem();
      break;
    }
    default:
      break;
  }
}

void TqrvCBOR::StartContainer(TqrvJSONObjectType aType, std::uint32_t aCount) {
  FJSONSize = aCount;
  if (FRoot == rtNone) {
    // The top-level item: the document itself receives its entries, and its
    // entry count ends the decode.
    FRoot = aType == qrvjsotMap ? rtMap : rtArray;
    // Only the first top-level container sets the limit, since Decode resets it to kUnbounded.
    if (FMemberLimit == kUnbounded) FMemberLimit = aCount;
    JSON().SetIsArray(aType == qrvjsotArray);
    FJSONState = aType == qrvjsotMap ? qrvjsPairName : qrvjsArrayItem;
    return;
  }

  std::string name;
  if (FJSONState == qrvjsPairValue) name = FJSONPairName;
  else if (CurrentIsArray()) name = std::to_string(CurrentRemaining());
  else Fail("Unsupported map key");  // JSON names are text: a container cannot be one
  auto& history = JSON().History();
  // The stack depth plus the new container is checked against kMaxDepth before anything is added.
  if (history.size() + 1 >= kMaxDepth) Fail("Nesting too deep");
  CountMember();

  TqrvJSON& doc = CurrentDocument();
  FJSONPairName.clear();
  IqrvObjectJSON node;
  // A repeated key gets a fresh container in place of the old member instead of merging into it.
  if (doc.GetNode(name)) {
    node = std::make_shared<TqrvObjectJSON>(name, aType == qrvjsotMap ? qrvJSONObject : qrvJSONList);
    node->JSONObject()->SetIsArray(aType == qrvjsotArray);
    doc.SetNode(name, node);
  } else {
    node = aType == qrvjsotMap ? doc.AddObject(name, "") : doc.AddArray(name, "");
  }

  // Only a container with entries is pushed; an empty one is finished at once and counted as an
  // item of its parent.
  if (aCount > 0) {
    auto entry = std::make_unique<TqrvObjectJSON_CBOR>();
    entry->FName = name;
    entry->FJSON = node;
    entry->FCount = aCount;
    entry->FRemaining = aCount;
    entry->F_Type = aType;
    history.push_back(std::move(entry));
    FJSONState = aType == qrvjsotMap ? qrvjsPairName : qrvjsArrayItem;
  } else {
    CountItem();
  }
}

}  // namespace qrv
