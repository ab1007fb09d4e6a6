// Connection classification and the built-in documents served before any
// HTTP parsing (the WebSocket client script and sample page).
//
// Pure functions without I/O, so they can be tested and fuzzed directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrv {

// The classification table's outcomes, in the order they are tried.
enum TqrvWSClassification {
  clsWebSocket,         // "GET ... HTTP/1.x" with an "Upgrade: websocket" line
  clsSession,           // session-authentication request (not available)
  clsXHR,               // long-polling fall-back (not available)
  clsProtocol,          // protocol message post (not available)
  clsOAuth2,            // OAuth2 processing (not available)
  clsHTTP2,             // HTTP/2 preface (not available)
  clsBuiltInDocument,   // a GET that a built-in document may answer
  clsFlashPolicy,       // "<policy-file-request/>"
  clsEventSource,       // "Accept: text/event-stream"
  clsHTTP,              // any other HTTP/1.x request
  clsUnknown            // anything else
};

struct TqrvWSClassifySettings {
  bool AuthenticationEnabled = false;
  bool SessionAuthenticationEnabled = false;
  bool OAuth2Configured = false;
  bool HTTP2Enabled = false;
};

// Splits the first bytes of a connection into lines (CR LF or LF).
std::vector<std::string> SplitHeaderLines(std::string_view aData);

// Classifies the header lines of a connection (first match wins). A GET that
// a built-in document may answer is reported as clsBuiltInDocument; when the
// document turns out empty, the caller continues with ClassifyAfterDocument.
TqrvWSClassification ClassifyRequest(std::string_view aData, const std::vector<std::string>& aLines,
                                     const TqrvWSClassifySettings& aSettings);
// The rest of the table after the built-in document row.
TqrvWSClassification ClassifyAfterDocument(const std::vector<std::string>& aLines);

// Case-insensitive wildcard match ('*' any run, '?' one character).
bool WildcardMatch(std::string_view aText, std::string_view aPattern);

// One built-in document: its file name and text.
struct TqrvWSBuiltInDocument {
  std::string FileName;
  std::string Text;
};

// The process-wide registry of built-in documents. Filled once at start-up
// (qrvWebSockets.js, qrvWebSocketsFlash.js, qrvWebSocketsEventSource.js,
// qrvWebSockets.html are built in); RegisterBuiltInDocument adds more and
// must be called before any server is activated.
void RegisterBuiltInDocument(std::string aFileName, std::string aText);
const std::vector<TqrvWSBuiltInDocument>& BuiltInDocuments();

// A request line may name at most this many built-in documents (comma-separated).
inline constexpr std::size_t kMaxBuiltInDocumentNames = 8;

struct TqrvWSBuiltInAnswer {
  bool Served = false;
  int Code = 200;  // 400 when the request names more than kMaxBuiltInDocumentNames
  std::string ContentType;
  std::string Content;
};

struct TqrvWSBuiltInSettings {
  bool JavascriptFiles = true;
  bool HTMLFiles = false;
  bool FlashFallBack = false;        // prepend qrvWebSocketsFlash.js
  bool EventSourceFallBack = false;  // prepend qrvWebSocketsEventSource.js
  std::string LocalIP;               // of the connection's socket
  bool IPv6 = false;
  std::uint16_t LocalPort = 0;
  bool SSL = false;
};

// Answers a "GET ..." request line from the registry. Not served when the
// option of its kind is off or no registered name matched (empty text). Each
// named document is included once, however often it is named; a list of more
// than kMaxBuiltInDocumentNames names is answered with 400 and no text.
TqrvWSBuiltInAnswer BuiltInDocumentAnswer(const std::string& aRequestLine, const TqrvWSBuiltInSettings& aSettings);

// Replaces every "{%host%}", "{%port%}" and "{%ssl%}" (any case).
std::string ReplaceDocumentPlaceholders(std::string aText, const std::string& aHost, std::uint16_t aPort, bool aSSL);

// Resolves a percent-decoded request path below aRoot. Refused: a ".."
// segment (also when it arrived percent-encoded), NUL or backslash, a path
// not starting with "/" or starting with "//", or one that leaves the root through a symbolic
// link. Path is empty when refused or when no regular file is there.
struct TqrvDocumentRootPath {
  bool Refused = false;
  std::string Path;
};
TqrvDocumentRootPath ResolveDocumentRootPath(const std::string& aRoot, const std::string& aDocument);

// MIME type by file extension ("application/octet-stream" when unknown).
std::string MimeTypeOfFile(const std::string& aFileName);

}  // namespace qrv
