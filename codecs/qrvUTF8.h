// UTF-8 checks for text that arrives as bytes (CBOR and ASN.1 text strings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv {

// Copies well-formed UTF-8 and puts U+FFFD for each byte that does not start
// a well-formed sequence (overlong forms, surrogates and code points above
// U+10FFFF included), so the result is always valid UTF-8.
std::string SanitizeUTF8(const std::uint8_t* aData, std::size_t aSize);

}  // namespace qrv
