/*
 * Converts OpenSSL big numbers to bytes, turns the oldest queued OpenSSL error into text, and
 * reads COSE key members from parsed JSON. The integer reader builds on the text reader, and the
 * byte reader accepts only string nodes. Each reader answers nullopt instead of raising when a
 * member is missing or of the wrong type.
 */
#include "qrvSSL_Internal.h"

#include <charconv>

#include "qrvBase64.h"

namespace qrv::ssl_detail {

TBytes BignumToBytes(const BIGNUM* bn) {
  if (!bn) return {};
  // A 2048-bit modulus gives (2048 + 7) / 8 = 256 bytes. A zero number has 0 bits, so the vector
  // stays empty and BN_bn2bin is skipped.
  TBytes bytes(static_cast<size_t>((BN_num_bits(bn) + 7) / 8));
  if (!bytes.empty()) BN_bn2bin(bn, bytes.data());
  return bytes;
}

std::string TakeOpenSSLErrorText() {
  char buffer[256];
  ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

std::optional<std::string> COSEMemberText(const TqrvJSON& key, std::string_view label) {
  IqrvObjectJSON node = key.Node(label);
  if (!node) return std::nullopt;
  switch (node->JSONType()) {
    case qrvJSONString:
    case qrvJSONNumber:
      return node->Value();
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> COSEMemberInteger(const TqrvJSON& key, std::string_view label) {
  std::optional<std::string> text = COSEMemberText(key, label);
  if (!text || text->empty()) return std::nullopt;
  const char* first = text->data();
  const char* last = first + text->size();
  // from_chars refuses a leading plus, so "+3" is stepped past and parses as 3. "3.5" stops at the
  // dot, so end != last and the answer is nullopt.
  if (*first == '+') ++first;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<TBytes> COSEMemberBytes(const TqrvJSON& key, std::string_view label) {
  IqrvObjectJSON node = key.Node(label);
  if (!node || node->JSONType() != qrvJSONString) return std::nullopt;
  return Base64URLDecode(node->Value());
}

}  // namespace qrv::ssl_detail
