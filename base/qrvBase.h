// The basics every qrv library shares, below JSON, codecs and crypto alike:
// byte buffers, the one error type and printf-style message formatting.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrv {

using TBytes = std::vector<std::uint8_t>;

// The one exception class for the system's ordinary errors; what() is the
// exact, fixed English message.
class EqrvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// printf-style formatting for the message catalogue ("Invalid %s Value." ...).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qrv
