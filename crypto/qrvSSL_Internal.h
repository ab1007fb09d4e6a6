// Internals shared by the crypto units (not part of the library's interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/err.h>

#include "qrvBase.h"
#include "qrvJSON.h"
#include "qrvSSL_Handles.h"

namespace qrv::ssl_detail {

// Failures that a routine answers with "none" or false must not leave entries
// in the thread's OpenSSL error queue: an RSA verification reports the first
// queued error as its message.
class TErrorMark {
 public:
  TErrorMark() { ERR_set_mark(); }
  ~TErrorMark() { ERR_pop_to_mark(); }
  TErrorMark(const TErrorMark&) = delete;
  TErrorMark& operator=(const TErrorMark&) = delete;
};

// A pointer OpenSSL accepts for a buffer that may be empty (some calls refuse
// a null pointer even with length 0).
inline const unsigned char* BufferOf(const TBytes& bytes) {
  static const unsigned char kEmpty[1] = {0};
  return bytes.empty() ? kEmpty : bytes.data();
}

// Big-endian bytes of a big number in its minimal form ((bits + 7) / 8).
TBytes BignumToBytes(const BIGNUM* bn);

// The text of the first queued OpenSSL error (ERR_error_string of
// ERR_get_error); the queue is cleared afterwards.
std::string TakeOpenSSLErrorText();

// Members of a COSE key JSON. Each answers nullopt when the member is absent
// (or the text is not JSON), so no routine reads through a missing member.
// The raw text of a member as the reader kept it.
std::optional<std::string> COSEMemberText(const TqrvJSON& key, std::string_view label);
// A member read as an integer (a number, or text holding only a number).
std::optional<std::int64_t> COSEMemberInteger(const TqrvJSON& key, std::string_view label);
// A member's base64url text decoded into bytes.
std::optional<TBytes> COSEMemberBytes(const TqrvJSON& key, std::string_view label);

}  // namespace qrv::ssl_detail
