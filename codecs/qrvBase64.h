// Byte text helpers shared by every layer: base64url (and base64) and
// upper-case hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qrvBase.h"

namespace qrv {

// Standard base64 with '+'->'-', '/'->'_' and no '=' padding.
std::string Base64URLEncode(const std::uint8_t* data, size_t size);
std::string Base64URLEncode(const TBytes& data);
std::string Base64URLEncode(std::string_view data);

// Tolerant decoding: accepts both alphabets ('-'/'_' and '+'/'/'), missing or
// present '=' padding, and skips any other character (whitespace, line breaks).
// Never throws; a dangling sixth bit group is dropped. For stored or
// published data (metadata, certificates); what a client sends goes through
// the strict decoder below.
TBytes Base64URLDecode(std::string_view text);
std::string Base64URLDecodeToString(std::string_view text);

// Strict base64url, for values a client sends: the URL alphabet only, '='
// padding only at the end and only as much as completes the last group of
// four, and zero bits below the last byte. The tolerant decoder above would
// read other texts to the same bytes, so one value could arrive in many forms.
bool IsBase64URLStrict(std::string_view text);
// The bytes of a strict base64url text; std::nullopt for any other text.
std::optional<TBytes> Base64URLDecodeStrict(std::string_view text);

// Plain base64 with padding (PEM bodies, the WebSocket accept value).
std::string Base64Encode(const std::uint8_t* data, size_t size);
std::string Base64Encode(const TBytes& data);

// Two upper-case hexadecimal digits per byte, no separators.
std::string BytesToHex(const std::uint8_t* data, size_t size);
std::string BytesToHex(const TBytes& data);
// Accepts upper or lower case; returns false on odd length or a non-hex digit.
bool HexToBytes(std::string_view hex, TBytes& out);

}  // namespace qrv
