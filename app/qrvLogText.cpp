#include "qrvLogText.h"

#include <algorithm>
#include <cstdio>

namespace qrv {

namespace {

// Length of the well-formed UTF-8 sequence at aText[i], or 0.
std::size_t SequenceLength(std::string_view aText, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(aText[i + k]); };
  const unsigned c = byte(0);
  std::size_t len;
  // lo and hi bound the second byte. E0 needs A0..BF to exclude overlong forms, and ED stops at 9F
  // to exclude surrogates. F0 starts at 90 and F4 stops at 8F to stay at or below U+10FFFF. C0, C1
  // and F5 and above never start a sequence.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is checked before bytes 1 and later are read, so a sequence cut short by the end of
  // the text counts as malformed.
  if (aText.size() - i < len || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((byte(k) & 0xC0) != 0x80) return 0;
  return len;
}

void AppendHex(std::string& aOut, const char* aFormat, unsigned aValue) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, aFormat, aValue);
  aOut += buffer;
}

}  // namespace

std::string EscapeLogText(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size();) {
    const auto c = static_cast<unsigned char>(aText[i]);
    if (c < 0x80) {
      if (c == '\r') out += "\\r";
      else if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) AppendHex(out, "\\x%02X", c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = SequenceLength(aText, i);
    if (len == 0) {
      AppendHex(out, "\\x%02X", c);
      ++i;
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(aText[i + 1]) < 0xA0) {
      AppendHex(out, "\\u%04X", static_cast<unsigned char>(aText[i + 1]));  // C1 control
      i += 2;
    } else {
      out.append(aText, i, len);
      i += len;
    }
  }
  return out;
}

std::string LogBodyText(std::string_view aBody) { return LogBodyText(aBody, aBody.size()); }

std::string LogBodyText(std::string_view aBody, std::size_t aTotalSize) {
  // aTotalSize, not aBody.size(), decides, so a caller that kept only a prefix still gets the real
  // total in the note.
  if (aTotalSize <= kMaxLoggedBodyBytes) return EscapeLogText(aBody);
  std::size_t cut = std::min(kMaxLoggedBodyBytes, aBody.size());
  // Back off to the start of a character (at most three continuation bytes).
  for (int k = 0; k < 3 && cut > 0 && cut < aBody.size() && (static_cast<unsigned char>(aBody[cut]) & 0xC0) == 0x80; ++k)
    --cut;
  return EscapeLogText(aBody.substr(0, cut)) + " [... " + std::to_string(aTotalSize) + " bytes in total]";
}

}  // namespace qrv
