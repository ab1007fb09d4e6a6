// One entry of the demo's log as the window and the headless program show
// it: when it happened, a one-line summary (event, endpoint, status, size)
// and its full text, with JSON bodies laid out for reading. The entry's
// Text stays the plain log text the handlers have always written.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qrv {

struct TqrvLogEntry {
  std::chrono::system_clock::time_point Time{};
  // "request", "response", or the name of a "#name: text" entry
  // ("Server Started", "exception", "webauthn_registration_successful").
  std::string Event;
  std::string Endpoint;             // the request's path, when there is one
  std::optional<int> Status;        // the HTTP status of a response
  std::optional<std::size_t> Size;  // bytes of the body the entry is about
  bool Error = false;               // an exception, an "..._error" event, a status of 400 or more
  std::string Text;                 // the log text ("***RAW***\r\n{...}\r\n", "#Server Started: ...")
  std::string Detail;               // Text with its JSON bodies pretty-printed, "\n" line ends
};

// Receives each log entry, on the UI thread.
using TqrvLogEntrySink = std::function<void(const TqrvLogEntry& aEntry)>;

// An entry for a plain log text: "#name: text" gives the event "name"; other
// texts the event "log". Errors: "exception" and names ending in "_error".
TqrvLogEntry MakeLogEntry(const std::string& aText,
                          std::chrono::system_clock::time_point aTime = std::chrono::system_clock::now());

// The one-line summary: the event, then the endpoint, the status and the
// size where the entry has them, then the first line of a "#name: text"
// entry's text (shortened). Never holds a line break.
std::string LogEntrySummary(const TqrvLogEntry& aEntry);

// A JSON text laid out with two-space indentation, one member or element a
// line; any text that is not one JSON object or array (unbalanced, an open
// string, a raw control character in a string) comes back unchanged.
// Strings are copied byte for byte, so every line end of the result is one
// the layout made.
std::string PrettyJSONText(std::string_view aText);

}  // namespace qrv
