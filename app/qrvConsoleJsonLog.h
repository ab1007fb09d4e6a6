// The headless program's machine-readable log (--log-format json): each
// entry becomes one JSON object on one line with the members time, level,
// event, endpoint, status, size and message (null where an entry has none).
#pragma once

#include <chrono>
#include <string>

namespace qrv {

class TqrvWebAuthnDemo;

// One text log entry of the demo as a JSON line (ends with a line end).
// "#name: text" entries give event "name" (lower case, blanks as '_') and
// message "text"; an entry that already is a JSON object (from
// UseJsonHttpLog) passes unchanged.
std::string FormatJsonLogEntry(const std::string& aEntry,
                               std::chrono::system_clock::time_point aTime = std::chrono::system_clock::now());

// Replaces the demo's request and response log entries with JSON objects
// that carry the endpoint, the status and the size.
void UseJsonHttpLog(TqrvWebAuthnDemo& aDemo);

// aText as a JSON string literal, quotes included; bytes that are not UTF-8
// are written as \u00XX.
std::string JsonLogString(const std::string& aText);

}  // namespace qrv
