/*
 * Builds one-line JSON log records. JsonLogString escapes text and checks UTF-8,
 * FormatJsonLogEntry maps a plain demo entry to event, level and message, and UseJsonHttpLog hooks
 * the demo's HTTP request and response events. Those hooks log ready-made JSON lines, which
 * FormatJsonLogEntry later passes through unchanged.
 */
#include "qrvConsoleJsonLog.h"

#include <cstdio>

#include "qrvBase.h"
#include "qrvWebAuthnDemo.h"

namespace qrv {

namespace {

// Length of the valid UTF-8 sequence at aText[i], 0 when there is none.
std::size_t Utf8Length(const std::string& aText, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(aText[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  // Lead bytes 0xC0, 0xC1 and 0xF5 up, and bare continuation bytes 0x80 to 0xBF, are rejected
  // here.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  // A sequence cut off by the end of the text is invalid, so no byte past the string is read.
  if (i + n > aText.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and values above U+10FFFF.
  if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;
  if (c == 0xED && byte(i + 1) > 0x9F) return 0;
  if (c == 0xF0 && byte(i + 1) < 0x90) return 0;
  // F4 90 80 80 would be U+110000, so after F4 the second byte may be at most 8F.
  if (c == 0xF4 && byte(i + 1) > 0x8F) return 0;
  return n;
}

// Writes the seven members in a fixed order; a null endpoint, status or size pointer gives JSON
// null, and the trailing newline lets lines of a batch be concatenated.
std::string Line(std::chrono::system_clock::time_point aTime, const std::string& aLevel, const std::string& aEvent,
                 const std::string* aEndpoint, const int* aStatus, const std::size_t* aSize,
                 const std::string& aMessage) {
  std::string out = "{\"time\":" + JsonLogString(FormatISO8601UTC(aTime)) + ",\"level\":" + JsonLogString(aLevel) +
                    ",\"event\":" + JsonLogString(aEvent) +
                    ",\"endpoint\":" + (aEndpoint ? JsonLogString(*aEndpoint) : "null") +
                    ",\"status\":" + (aStatus ? std::to_string(*aStatus) : "null") +
                    ",\"size\":" + (aSize ? std::to_string(*aSize) : "null") + ",\"message\":" + JsonLogString(aMessage) +
                    "}\n";
  return out;
}

}  // namespace

std::string JsonLogString(const std::string& aText) {
  std::string out = "\"";
  for (std::size_t i = 0; i < aText.size();) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    char hex[8];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(hex, sizeof hex, "\\u%04X", c);
          out += hex;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (const std::size_t n = Utf8Length(aText, i)) {
          out.append(aText, i, n);
          i += n;
          continue;
        } else {
          std::snprintf(hex, sizeof hex, "\\u%04X", c);
          out += hex;
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string FormatJsonLogEntry(const std::string& aEntry, std::chrono::system_clock::time_point aTime) {
  // An entry starting with '{' is taken as a finished JSON line and only gets a newline when it
  // lacks one.
  if (!aEntry.empty() && aEntry.front() == '{') {
    return aEntry.back() == '\n' ? aEntry : aEntry + "\n";
  }
  std::string event = "log";
  std::string message = aEntry;
  // "#Sign In Error: bad" gives event "sign_in_error" and message "bad"; without a colon the rest
  // is the event and the message is empty.
  if (!aEntry.empty() && aEntry.front() == '#') {
    const auto colon = aEntry.find(':');
    event = aEntry.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    message = colon == std::string::npos ? "" : aEntry.substr(colon + 1);
    if (!message.empty() && message.front() == ' ') message.erase(0, 1);
    for (char& ch : event) {
      if (ch == ' ') ch = '_';
      else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  // Level is error for "exception" or any event ending in "_error", such as the example above;
  // every other event is info.
  const bool error = event == "exception" || (event.size() >= 6 && event.compare(event.size() - 6, 6, "_error") == 0);
  return Line(aTime, error ? "error" : "info", event, nullptr, nullptr, nullptr, message);
}

void UseJsonHttpLog(TqrvWebAuthnDemo& aDemo) {
  auto& api = aDemo.WebAuthnServer();
  api.OnWebAuthnHTTPRequest = [&aDemo](TqrvComponent_Base*, TqrvWebAuthnHTTPRequestMethod,
                                       const TqrvHTTPRequest& aRequest, bool& Accept) {
    Accept = true;
    // Laid out later, on the UI thread.
    aDemo.DoLogLater([document = aRequest.Document, content = aRequest.Content](
                         std::chrono::system_clock::time_point aTime, bool) {
      const std::size_t size = content.size();
      return MakeLogEntry(Line(aTime, "info", "request", &document, nullptr, &size, content), aTime);
    });
  };
  api.OnWebAuthnHTTPResponse = [&aDemo](TqrvComponent_Base*, TqrvWebAuthnHTTPRequestMethod,
                                        const TqrvHTTPRequest& aRequest, const TqrvHTTPResponse& aResponse) {
    aDemo.DoLogLater([document = aRequest.Document, content = aResponse.Content, code = aResponse.Code](
                         std::chrono::system_clock::time_point aTime, bool) {
      const std::size_t size = content.size();
      // Codes from 500 are logged as error and from 400 as warning; e.g. 404 gives warning and 200
      // gives info.
      const char* level = code >= 500 ? "error" : code >= 400 ? "warning" : "info";
      return MakeLogEntry(Line(aTime, level, "response", &document, &code, &size, content), aTime);
    });
  };
}

}  // namespace qrv
