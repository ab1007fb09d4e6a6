// The basics every qrv library shares, below JSON, codecs and crypto alike:
// byte buffers, the one error type and printf-style message formatting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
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

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUTF8(std::string_view aText);

// "2026-12-13T11:30:06.218Z": ISO 8601 in UTC to the millisecond.
std::string FormatISO8601UTC(std::chrono::system_clock::time_point aTime);

// Cooperative cancellation of a request's work. The server runs each handler
// inside a scope bound to a flag that it sets when the handler's deadline has
// passed; long loops call CheckCancelled() so that the work stops at the next
// check instead of running on for nobody.
class TqrvCancelScope {
 public:
  explicit TqrvCancelScope(const std::atomic<bool>* aFlag);
  ~TqrvCancelScope();
  TqrvCancelScope(const TqrvCancelScope&) = delete;
  TqrvCancelScope& operator=(const TqrvCancelScope&) = delete;

 private:
  const std::atomic<bool>* FPrevious;
};

// The message CheckCancelled throws.
inline constexpr const char* SWorkCancelled = "The request's time limit has passed.";
// True when the calling thread's work has been cancelled.
bool Cancelled();
// Throws EqrvError(SWorkCancelled) when Cancelled().
void CheckCancelled();

}  // namespace qrv
