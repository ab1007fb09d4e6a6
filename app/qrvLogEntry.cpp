/*
 * Turns raw log text into display entries. MakeLogEntry derives the event name, the error flag and
 * an LF-only Detail from the text. LogEntrySummary builds the single line shown in lists from an
 * entry's fields. PrettyJSONText indents JSON in one pass, tracking whether it is inside a string
 * and how deep the brackets go. It returns its input untouched when any of its checks fails.
 */
#include "qrvLogEntry.h"

#include "qrvBase.h"

namespace qrv {

namespace {

// Starts a new line indented two spaces per level of depth.
void NewLine(std::string& aOut, int aDepth) {
  aOut += '\n';
  aOut.append(static_cast<std::size_t>(aDepth) * 2, ' ');
}

std::string_view Trimmed(std::string_view aText) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!aText.empty() && blank(aText.front())) aText.remove_prefix(1);
  while (!aText.empty() && blank(aText.back())) aText.remove_suffix(1);
  return aText;
}

}  // namespace

std::string PrettyJSONText(std::string_view aText) {
  const std::string_view text = Trimmed(aText);
  // Only text that, once trimmed, opens and closes with the same kind of bracket is laid out;
  // otherwise the untrimmed original comes back.
  if (text.size() < 2 || !((text.front() == '{' && text.back() == '}') || (text.front() == '[' && text.back() == ']')))
    return std::string(aText);
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A raw control character is not JSON; such a text stays as it came.
      if (static_cast<unsigned char>(c) < 0x20) return std::string(aText);
      out += c;
      // A backslash copies the next byte unread, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[': {
        // An empty object or array stays on its line.
        std::size_t next = i + 1;
        // Example: "{ }" becomes "{}" and "[" followed by a line end and "]" becomes "[]", without
        // changing the depth.
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' || text[next] == '\n'))
          ++next;
        if (next < text.size() && text[next] == (c == '{' ? '}' : ']')) {
          out += c;
          out += text[next];
          i = next;
          break;
        }
        out += c;
        NewLine(out, ++depth);
        break;
      }
      case '}':
      case ']':
        // A closing bracket with no opener makes the depth negative, and the text comes back as it
        // was.
        if (--depth < 0) return std::string(aText);
        NewLine(out, depth);
        out += c;
        break;
      case ',':
        out += c;
        NewLine(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      // Whitespace outside strings is dropped, because the layout supplies its own.
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        out += c;
    }
  }
  // A string or bracket still open at the end also means the text was not one whole JSON value.
  if (inString || depth != 0) return std::string(aText);
  return out;
}

TqrvLogEntry MakeLogEntry(const std::string& aText, std::chrono::system_clock::time_point aTime) {
  TqrvLogEntry entry;
  entry.Time = aTime;
  entry.Text = aText;
  entry.Event = "log";
  if (!aText.empty() && aText.front() == '#') {
    // Example: "#credential_imported: abc" gives the event "credential_imported"; "#Server
    // Started" with no colon or line end takes everything after '#'.
    const auto end = aText.find_first_of(":\r\n");
    entry.Event = aText.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  const std::string& e = entry.Event;
  // An event is an error when its last six characters are "_error", so "credential_import_error"
  // is one; "exception" is matched whole.
  entry.Error = e == "exception" || (e.size() >= 6 && e.compare(e.size() - 6, 6, "_error") == 0);
  // Line ends as the window and a terminal show them.
  std::string detail;
  detail.reserve(aText.size());
  for (std::size_t i = 0; i < aText.size(); ++i) {
    // CR LF and a lone CR each become one LF; a lone LF passes through unchanged.
    if (aText[i] == '\r') {
      detail += '\n';
      if (i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
    } else {
      detail += aText[i];
    }
  }
  entry.Detail = std::move(detail);
  return entry;
}

std::string LogEntrySummary(const TqrvLogEntry& aEntry) {
  std::string summary = aEntry.Event;
  if (!aEntry.Endpoint.empty()) summary += "  " + aEntry.Endpoint;
  if (aEntry.Status) summary += "  " + std::to_string(*aEntry.Status);
  // "byte" is used only for a size of exactly 1.
  if (aEntry.Size) summary += "  " + std::to_string(*aEntry.Size) + (*aEntry.Size == 1 ? " byte" : " bytes");
  // The text of a "#name: text" entry, up to its first line end.
  if (!aEntry.Text.empty() && aEntry.Text.front() == '#') {
    const auto colon = aEntry.Text.find(':');
    if (colon != std::string::npos) {
      std::string rest = aEntry.Text.substr(colon + 1);
      const auto lineEnd = rest.find_first_of("\r\n");
      const bool more = lineEnd != std::string::npos;
      if (more) rest.erase(lineEnd);
      constexpr std::size_t kMax = 160;
      if (rest.size() > kMax) {
        std::size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
        rest.erase(cut);
        rest += "\xE2\x80\xA6";  // "…"
      } else if (more) {
        rest += " \xE2\x80\xA6";
      }
      summary += ":" + rest;
    }
  }
  return summary;
}

}  // namespace qrv
