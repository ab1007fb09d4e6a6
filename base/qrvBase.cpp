/*
 * General helpers: printf-style formatting into a std::string, a strict UTF-8 check, a per-thread
 * cancellation flag that scope objects install and long work polls, and an ISO 8601 UTC timestamp.
 */
#include "qrvBase.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace qrv {

// Measures with a copy of the list, because one use spends a va_list, then writes into a string of
// exactly that size. A zero or negative count returns an empty string.
std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // size()+1 lets vsnprintf place its terminator in the slot std::string keeps past its end.
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  va_end(args);
  return out;
}

// Rejects overlong forms, surrogates and values above U+10FFFF by narrowing the second byte's
// range per lead byte. For example, E0 9F 80 fails because 9F is below A0, while E2 82 AC passes.
bool IsValidUTF8(std::string_view aText) {
  const auto* p = reinterpret_cast<const unsigned char*>(aText.data());
  const std::size_t n = aText.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;        // overlong
      else if (c == 0xED) hi = 0x9F;   // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;        // overlong
      else if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

namespace {
thread_local const std::atomic<bool>* tCancelFlag = nullptr;
}  // namespace

// Scopes nest on one thread: each saves the previous flag and its destructor restores it, so they
// must end in reverse order of creation.
TqrvCancelScope::TqrvCancelScope(const std::atomic<bool>* aFlag) : FPrevious(tCancelFlag) { tCancelFlag = aFlag; }

TqrvCancelScope::~TqrvCancelScope() { tCancelFlag = FPrevious; }

// False when no scope, or a scope with a null flag, is installed on this thread.
bool Cancelled() { return tCancelFlag && tCancelFlag->load(std::memory_order_relaxed); }

void CheckCancelled() {
  if (Cancelled()) throw EqrvError(SWorkCancelled);
}

// For example, 1500 ms after the epoch gives "1970-01-01T00:00:01.500Z".
std::string FormatISO8601UTC(std::chrono::system_clock::time_point aTime) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

}  // namespace qrv
