/*
 * Copies bytes as UTF-8 one sequence at a time: the lead byte gives the length and the smallest
 * code point that length may encode, and a failing sequence replaces only its lead byte with
 * U+FFFD.
 */
#include "qrvUTF8.h"

namespace qrv {

std::string SanitizeUTF8(const std::uint8_t* aData, std::size_t aSize) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(aSize);
  std::size_t i = 0;
  while (i < aSize) {
    const std::uint8_t b = aData[i];
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if (b < 0x80) { len = 1; cp = b; }
    else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
    bool ok = len > 0 && i + len <= aSize;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((aData[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (aData[i + k] & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, so C0 becomes U+FFFD and
    // 80 is retried on its own.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char*>(aData + i), len);
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

}  // namespace qrv
