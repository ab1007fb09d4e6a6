/*
 * Classifies the first bytes of a connection by protocol, serves the bundled documents and
 * resolves files below a document root. ClassifyRequest takes the raw data plus the lines from
 * SplitHeaderLines, tries its rules in a fixed order and passes the rest to ClassifyAfterDocument.
 * Built-in documents live in a process-wide registry guarded by a mutex; BuiltInDocumentAnswer
 * joins the named ones and fills in host, port and TLS placeholders. ResolveDocumentRootPath
 * confines a requested path to the root, and MimeTypeOfFile picks a content type by extension.
 */
#include "qrvWebSocket_HTTPResponse.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "qrvWebSocket_BuiltInDocuments.h"

namespace qrv {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsWith(std::string_view aText, std::string_view aPrefix) {
  return aText.size() >= aPrefix.size() && aText.compare(0, aPrefix.size(), aPrefix) == 0;
}

bool ContainsNoCase(std::string_view aText, std::string_view aPart) {
  if (aPart.empty()) return true;
  if (aText.size() < aPart.size()) return false;
  for (std::size_t i = 0; i + aPart.size() <= aText.size(); ++i) {
    std::size_t j = 0;
    while (j < aPart.size() && Lower(aText[i + j]) == Lower(aPart[j])) ++j;
    if (j == aPart.size()) return true;
  }
  return false;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Searches a lowercased copy but copies from the original; this works because Lower maps each char
// to exactly one char, so every position stays aligned and text between matches keeps its case.
std::string ReplaceAllNoCase(std::string aText, std::string_view aPattern, std::string_view aValue) {
  std::string lower(aText.size(), '\0');
  std::transform(aText.begin(), aText.end(), lower.begin(), Lower);
  std::string pattern(aPattern);
  std::transform(pattern.begin(), pattern.end(), pattern.begin(), Lower);
  std::string out;
  out.reserve(aText.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = lower.find(pattern, pos);
    if (hit == std::string::npos) break;
    out.append(aText, pos, hit - pos);
    out.append(aValue);
    pos = hit + pattern.size();
  }
  out.append(aText, pos, std::string::npos);
  return out;
}

// Built on first use by the function-local static in Registry, with the four bundled documents
// first; later registrations are appended under Lock.
struct TRegistry {
  std::mutex Lock;
  std::vector<TqrvWSBuiltInDocument> Documents;
  TRegistry() {
    Documents.push_back({"qrvWebSockets.js", BuiltInText_qrvWebSockets_js()});
    Documents.push_back({"qrvWebSocketsFlash.js", BuiltInText_qrvWebSocketsFlash_js()});
    Documents.push_back({"qrvWebSocketsEventSource.js", BuiltInText_qrvWebSocketsEventSource_js()});
    Documents.push_back({"qrvWebSockets.html", BuiltInText_qrvWebSockets_html()});
  }
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

bool WildcardMatch(std::string_view aText, std::string_view aPattern) {
  // Iterative matcher with back-tracking to the last '*': linear memory,
  // O(n*m) worst case, no recursion on hostile input.
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  // Example: 'GET /a.js HTTP/1.1' against 'GET *.js *': the first '*' records its position and
  // absorbs '/a' one character at a time until '.js ' matches, and the last '*' takes the rest.
  while (t < aText.size()) {
    if (p < aPattern.size() && (aPattern[p] == '?' || Lower(aPattern[p]) == Lower(aText[t]))) {
      ++t;
      ++p;
    } else if (p < aPattern.size() && aPattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < aPattern.size() && aPattern[p] == '*') ++p;
  return p == aPattern.size();
}

std::vector<std::string> SplitHeaderLines(std::string_view aData) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < aData.size()) {
    std::size_t end = aData.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? aData.size() : end + 1;
    if (end == std::string_view::npos) end = aData.size();
    std::size_t stop = end;
    // Lines end at LF with one CR before it dropped; 'A\r\n\r\nB' gives 'A', '' and 'B', and a
    // final LF adds no empty line.
    if (stop > pos && aData[stop - 1] == '\r') --stop;
    lines.emplace_back(aData.substr(pos, stop - pos));
    pos = next;
  }
  return lines;
}

TqrvWSClassification ClassifyAfterDocument(const std::vector<std::string>& aLines) {
  const std::string first = aLines.empty() ? std::string() : aLines.front();
  // The request may arrive with or without its terminating NUL byte, which the 23-character
  // literal includes.
  if (first == "<policy-file-request/>" || first == std::string("<policy-file-request/>\0", 23))
    return clsFlashPolicy;
  for (const auto& line : aLines)
    if (WildcardMatch(line, "Accept: text/event-stream")) return clsEventSource;
  if (WildcardMatch(first, "*HTTP/1.*")) return clsHTTP;
  return clsUnknown;
}

TqrvWSClassification ClassifyRequest(std::string_view aData, const std::vector<std::string>& aLines,
                                     const TqrvWSClassifySettings& aSettings) {
  const std::string first = aLines.empty() ? std::string() : aLines.front();
  const bool http1 = WildcardMatch(first, "*HTTP/1.*");
  // The tests run in priority order: a WebSocket upgrade wins over every path rule, and once
  // OAuth2 and authentication are on, every other HTTP/1 request becomes clsOAuth2 before the
  // document tests are reached.
  if (http1 && StartsWith(first, "GET ")) {
    for (const auto& line : aLines)
      if (ContainsNoCase(line, "Upgrade: websocket")) return clsWebSocket;
  }
  if (ContainsNoCase(first, "GET /qrv/req/auth/session/") && aSettings.AuthenticationEnabled &&
      aSettings.SessionAuthenticationEnabled)
    return clsSession;
  if (WildcardMatch(first, "POST /qrv/xhr/*")) return clsXHR;
  if (WildcardMatch(first, "POST /qrv/protocol/*")) return clsProtocol;
  if (aSettings.OAuth2Configured && aSettings.AuthenticationEnabled && http1) return clsOAuth2;
  static constexpr std::string_view kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  // The HTTP/2 preface is matched on the raw data, because its first line is not HTTP/1 and fails
  // the tests above.
  if (aSettings.HTTP2Enabled && StartsWith(aData, kPreface)) return clsHTTP2;
  if (StartsWith(first, "GET ") &&
      (WildcardMatch(first, "GET *.js *") || WildcardMatch(first, "GET *.html *") ||
       WildcardMatch(first, "GET *.css *")))
    return clsBuiltInDocument;
  return ClassifyAfterDocument(aLines);
}

void RegisterBuiltInDocument(std::string aFileName, std::string aText) {
  auto& registry = Registry();
  std::lock_guard lock(registry.Lock);
  registry.Documents.push_back({std::move(aFileName), std::move(aText)});
}

const std::vector<TqrvWSBuiltInDocument>& BuiltInDocuments() { return Registry().Documents; }

std::string ReplaceDocumentPlaceholders(std::string aText, const std::string& aHost, std::uint16_t aPort, bool aSSL) {
  aText = ReplaceAllNoCase(std::move(aText), "{%host%}", aHost);
  aText = ReplaceAllNoCase(std::move(aText), "{%port%}", std::to_string(aPort));
  return ReplaceAllNoCase(std::move(aText), "{%ssl%}", aSSL ? "s" : "");
}

TqrvWSBuiltInAnswer BuiltInDocumentAnswer(const std::string& aRequestLine, const TqrvWSBuiltInSettings& aSettings) {
  TqrvWSBuiltInAnswer answer;
  // An answer left with Served false means no built-in document applies.
  if (!StartsWith(aRequestLine, "GET ")) return answer;
  bool enabled = false;
  if (WildcardMatch(aRequestLine, "GET *.js *")) {
    enabled = aSettings.JavascriptFiles;
    answer.ContentType = "text/javascript; charset=utf-8";
  } else if (WildcardMatch(aRequestLine, "GET *.html *")) {
    enabled = aSettings.HTMLFiles;
    answer.ContentType = "text/html";
  } else if (WildcardMatch(aRequestLine, "GET *.css *")) {
    enabled = aSettings.HTMLFiles;
    answer.ContentType = "text/css";
  }
  if (!enabled) return answer;
  // The file name is the request path up to " HTTP", after its last "/".
  std::string path = aRequestLine.substr(4);
  const std::size_t httpPos = path.find(" HTTP");
  if (httpPos != std::string::npos) path.resize(httpPos);
  const std::size_t slash = path.rfind('/');
  std::string names = slash == std::string::npos ? path : path.substr(slash + 1);
  // Example: 'GET /x/qrvWebSockets.js HTTP/1.1' gives 'qrvWebSockets.js', and with FlashFallBack
  // on the list becomes 'qrvWebSocketsFlash.js,qrvWebSockets.js'.
  if (EqualsNoCase(names, "qrvWebSockets.js")) {
    std::string prefix;
    if (aSettings.FlashFallBack) prefix += "qrvWebSocketsFlash.js,";
    if (aSettings.EventSourceFallBack) prefix += "qrvWebSocketsEventSource.js,";
    names = prefix + names;
  }
  // Counting commas bounds the number of names, which is one more than the commas.
  if (static_cast<std::size_t>(std::count(names.begin(), names.end(), ',')) >= kMaxBuiltInDocumentNames) {
    // A long list would only repeat documents: a small request must not buy
    // a large answer.
    answer.Served = true;
    answer.Code = 400;
    answer.ContentType.clear();
    return answer;
  }
  std::string text;
  {
    auto& registry = Registry();
    std::lock_guard lock(registry.Lock);
    // Each registered document is appended once however often it is named, in the order of first
    // mention; unknown names add nothing.
    std::vector<bool> included(registry.Documents.size(), false);
    std::size_t pos = 0;
    // The <= lets the text after the last comma, even an empty one, be looked up.
    while (pos <= names.size()) {
      std::size_t comma = names.find(',', pos);
      if (comma == std::string::npos) comma = names.size();
      const std::string_view name(names.data() + pos, comma - pos);
      for (std::size_t i = 0; i < registry.Documents.size(); ++i)
        if (EqualsNoCase(registry.Documents[i].FileName, name)) {
          if (!included[i]) {
            included[i] = true;
            text += registry.Documents[i].Text;
            text += "\r\n";
          }
          break;
        }
      pos = comma + 1;
    }
  }
  if (text.empty()) return answer;
  // IPv6 literals need brackets to stand as the host part of a URL.
  const std::string host = aSettings.IPv6 ? "[" + aSettings.LocalIP + "]" : aSettings.LocalIP;
  answer.Content = ReplaceDocumentPlaceholders(std::move(text), host, aSettings.LocalPort, aSettings.SSL);
  answer.Served = true;
  return answer;
}

TqrvDocumentRootPath ResolveDocumentRootPath(const std::string& aRoot, const std::string& aDocument) {
  namespace fs = std::filesystem;
  TqrvDocumentRootPath result;
  // An empty Path with Refused false means nothing to serve, as opposed to a refused request.
  if (aRoot.empty()) return result;
  // The document must be one absolute path under the root: a leading '//', an embedded NUL or a
  // backslash is refused before the file system is touched.
  if (aDocument.empty() || aDocument.front() != '/' || aDocument.compare(0, 2, "//") == 0 ||
      aDocument.find('\0') != std::string::npos ||
      aDocument.find('\\') != std::string::npos) {
    result.Refused = true;
    return result;
  }
  // Refuse any ".." segment outright, so nothing outside is ever opened.
  std::size_t pos = 0;
  while (pos <= aDocument.size()) {
    std::size_t slash = aDocument.find('/', pos);
    if (slash == std::string::npos) slash = aDocument.size();
    // Only whole segments count, so '/a..b' passes while '/a/../b' and a trailing '/..' are
    // refused.
    if (aDocument.compare(pos, slash - pos, "..") == 0) {
      result.Refused = true;
      return result;
    }
    pos = slash + 1;
  }
  std::error_code ec;
  // canonical needs existing paths, so a missing root or file ends here as not found rather than
  // refused.
  const fs::path root = fs::canonical(fs::path(aRoot), ec);
  if (ec) return result;
  const fs::path target = fs::canonical(fs::path(root.string() + aDocument), ec);
  if (ec) return result;
  // After resolving symbolic links the file must still lie inside the root.
  const std::string rootText = root.string();
  const std::string targetText = target.string();
  if (targetText == rootText) return result;  // the root folder itself: nothing to serve
  // The character after the prefix must be a separator, so '/srv/www2/x' is not inside '/srv/www';
  // a root of '/' already ends in one.
  const bool inside = targetText.size() > rootText.size() &&
                      targetText.compare(0, rootText.size(), rootText) == 0 &&
                      (rootText.back() == '/' || targetText[rootText.size()] == '/');
  if (!inside) {
    result.Refused = true;
    return result;
  }
  // Folders and other entries that are not regular files are not served.
  if (!fs::is_regular_file(target, ec) || ec) return result;
  result.Path = targetText;
  return result;
}

std::string MimeTypeOfFile(const std::string& aFileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".css", "text/css"},
      {".js", "application/javascript"}, {".mjs", "application/javascript"}, {".json", "application/json"},
      {".txt", "text/plain"},        {".xml", "application/xml"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".ico", "image/x-icon"},       {".webp", "image/webp"},
      {".wasm", "application/wasm"}, {".pdf", "application/pdf"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".map", "application/json"},   {".pem", "application/x-pem-file"},
  };
  const std::size_t dot = aFileName.rfind('.');
  const std::size_t slash = aFileName.rfind('/');
  // Only a dot in the last path segment counts: '/a.b/file' has none and gets the default type.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  const std::string_view ext(aFileName.data() + dot, aFileName.size() - dot);
  // Compares the last extension without case, so 'A.PNG' is image/png and 'x.tar.gz' gets the
  // default.
  for (const auto& [e, type] : kTypes)
    if (EqualsNoCase(ext, e)) return type;
  return "application/octet-stream";
}

}  // namespace qrv
