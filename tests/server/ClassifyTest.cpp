// Classification, built-in documents, placeholders and document-root paths
// (pure functions, no sockets).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ServerTestUtil.h"
#include "qrvWebSocket_HTTPResponse.h"

using namespace qrv;

namespace {

// The request lines are split once and passed along with the raw data, and the default settings
// leave HTTP/2 and session authentication off.
TqrvWSClassification Classify(const std::string& aData, TqrvWSClassifySettings aSettings = {}) {
  return ClassifyRequest(aData, SplitHeaderLines(aData), aSettings);
}

}  // namespace

// The cases cover an HTTP/1.x upgrade in any header case, the /qrv/xhr and /qrv/protocol prefixes,
// built-in document names, the Flash policy request, and an event-stream Accept header. Other
// HTTP/1.x requests become clsHTTP, and everything else becomes clsUnknown.
TEST(ServerClassify, TableInOrder) {
  struct TCase {
    const char* Data;
    TqrvWSClassification Expected;
  } cases[] = {
      {"GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", clsWebSocket},
      {"GET /chat HTTP/1.1\r\nupgrade: WebSocket\r\n\r\n", clsWebSocket},
      // An upgrade needs GET and an HTTP/1.x request line.
      {"POST /chat HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", clsHTTP},
      {"POST /qrv/xhr/abc HTTP/1.1\r\n\r\n", clsXHR},
      {"POST /qrv/protocol/abc HTTP/1.1\r\n\r\n", clsProtocol},
      {"GET /qrvWebSockets.js HTTP/1.1\r\n\r\n", clsBuiltInDocument},
      {"GET /page.html HTTP/1.1\r\n\r\n", clsBuiltInDocument},
      {"GET /style.css HTTP/1.1\r\n\r\n", clsBuiltInDocument},
      {"<policy-file-request/>", clsFlashPolicy},
      {"GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", clsEventSource},
      {"GET /anything HTTP/1.1\r\n\r\n", clsHTTP},
      {"DELETE /api/x HTTP/1.0\r\n\r\n", clsHTTP},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", clsUnknown},
      {"HELLO\r\n", clsUnknown},
      {"", clsUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.Data), c.Expected) << c.Data;

  TqrvWSClassifySettings http2;
  http2.HTTP2Enabled = true;
  // The HTTP/2 preface is only recognised when HTTP2Enabled is set; otherwise it is clsUnknown.
  EXPECT_EQ(Classify("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", http2), clsHTTP2);
  TqrvWSClassifySettings session;
  session.AuthenticationEnabled = session.SessionAuthenticationEnabled = true;
  // The session path needs both authentication flags, and without them it is plain HTTP.
  EXPECT_EQ(Classify("GET /qrv/req/auth/session/1 HTTP/1.1\r\n\r\n", session), clsSession);
  EXPECT_EQ(Classify("GET /qrv/req/auth/session/1 HTTP/1.1\r\n\r\n"), clsHTTP);
}

TEST(ServerClassify, WildcardMatch) {
  EXPECT_TRUE(WildcardMatch("GET / HTTP/1.1", "*HTTP/1.*"));
  // Matching ignores case, '?' matches exactly one character and '*' any run.
  EXPECT_TRUE(WildcardMatch("get / http/1.0", "*HTTP/1.*"));
  EXPECT_FALSE(WildcardMatch("GET / HTTP/2", "*HTTP/1.*"));
  EXPECT_TRUE(WildcardMatch("abc", "a?c"));
  EXPECT_TRUE(WildcardMatch("", "*"));
  // An empty pattern matches nothing, not even by accident.
  EXPECT_FALSE(WildcardMatch("abc", ""));
  // Hostile patterns stay cheap (no exponential back-tracking).
  EXPECT_FALSE(WildcardMatch(std::string(5000, 'a'), "*a*a*a*a*a*a*a*b"));
}

TEST(ServerBuiltInDocuments, ScriptWithPlaceholdersReplaced) {
  TqrvWSBuiltInSettings settings;
  settings.LocalIP = "127.0.0.1";
  settings.LocalPort = 5433;
  settings.SSL = true;
  // The URL placeholders are filled from LocalIP, LocalPort and SSL, so the script can connect
  // back to this server.
  const auto answer = BuiltInDocumentAnswer("GET /qrvWebSockets.js HTTP/1.1", settings);
  ASSERT_TRUE(answer.Served);
  EXPECT_EQ(answer.ContentType, "text/javascript; charset=utf-8");
  EXPECT_NE(answer.Content.find("\"wss://127.0.0.1:5433/\""), std::string::npos);
  // No placeholder opening "{%" may remain in the served script.
  EXPECT_EQ(answer.Content.find("{%"), std::string::npos);

  // Names match case-insensitively; IPv6 hosts get brackets; no TLS: "ws".
  settings.LocalIP = "::1";
  settings.IPv6 = true;
  settings.SSL = false;
  // Only the final path segment is matched, case-insensitively, so /dir/QRVWEBSOCKETS.JS still
  // serves the script.
  const auto v6 = BuiltInDocumentAnswer("GET /dir/QRVWEBSOCKETS.JS HTTP/1.1", settings);
  ASSERT_TRUE(v6.Served);
  EXPECT_NE(v6.Content.find("\"ws://[::1]:5433/\""), std::string::npos);

  // Off, or no such registered name (the WebAuthn script): not served.
  EXPECT_FALSE(BuiltInDocumentAnswer("GET /qrvWebAuthn.js HTTP/1.1", settings).Served);
  settings.JavascriptFiles = false;
  // With JavascriptFiles off, the script is refused even under its exact name.
  EXPECT_FALSE(BuiltInDocumentAnswer("GET /qrvWebSockets.js HTTP/1.1", settings).Served);

  // The page needs HTMLFiles; fall-back scripts are prepended when enabled.
  EXPECT_FALSE(BuiltInDocumentAnswer("GET /qrvWebSockets.html HTTP/1.1", settings).Served);
  settings.HTMLFiles = true;
  const auto page = BuiltInDocumentAnswer("GET /qrvWebSockets.html HTTP/1.1", settings);
  ASSERT_TRUE(page.Served);
  EXPECT_EQ(page.ContentType, "text/html");
  settings.JavascriptFiles = true;
  settings.FlashFallBack = true;
  const auto withFlash = BuiltInDocumentAnswer("GET /qrvWebSockets.js HTTP/1.1", settings);
  // With FlashFallBack set, the fall-back script's text comes before the client script.
  EXPECT_LT(withFlash.Content.find("Flash fall-back"), withFlash.Content.find("qrvWebSockets client"));
}

TEST(ServerBuiltInDocuments, PlaceholdersAnyCaseEveryOccurrence) {
  // Placeholders are replaced in any case and at every occurrence. {%SSL%} becomes "s" when SSL is
  // true and nothing when it is false, so "ws{%SSL%}" gives wss or ws.
  EXPECT_EQ(ReplaceDocumentPlaceholders("{%HOST%}:{%Port%}/{%ssl%}|{%host%}", "h", 8, true), "h:8/s|h");
  EXPECT_EQ(ReplaceDocumentPlaceholders("ws{%SSL%}://", "h", 8, false), "ws://");
}

TEST(ServerDocumentRoot, OnlyFilesInsideTheRoot) {
  const std::string base = qrvtest::MakeTempDir();
  const std::string root = base + "/root";
  std::filesystem::create_directories(root + "/sub");
  std::ofstream(root + "/a.txt") << "inside";
  std::ofstream(root + "/sub/b.txt") << "deeper";
  std::ofstream(base + "/secret.txt") << "outside";
  // One symlink leads outside the root and one stays inside, so the check must follow symlinks to
  // their real targets.
  std::filesystem::create_symlink(base + "/secret.txt", root + "/out-link");
  std::filesystem::create_symlink(root + "/a.txt", root + "/in-link");

  // The resolved path is canonical, which is why it is compared with std::filesystem::canonical.
  EXPECT_EQ(ResolveDocumentRootPath(root, "/a.txt").Path, std::filesystem::canonical(root + "/a.txt").string());
  EXPECT_FALSE(ResolveDocumentRootPath(root, "/sub/b.txt").Path.empty());
  EXPECT_FALSE(ResolveDocumentRootPath(root, "/in-link").Path.empty());
  // The refused paths cover parent steps, a symlink leading out, a leading double slash, a
  // relative path and backslash separators.
  for (const char* refused : {"/../secret.txt", "/sub/../../secret.txt", "/sub/..", "/out-link", "//etc/passwd",
                              "a.txt", "/a.txt\\..", "/..\\secret.txt"}) {
    const auto result = ResolveDocumentRootPath(root, refused);
    EXPECT_TRUE(result.Refused) << refused;
    EXPECT_TRUE(result.Path.empty()) << refused;
  }
  // The explicit length of 8 keeps the embedded NUL, which must be refused rather than silently
  // cut short.
  EXPECT_TRUE(ResolveDocumentRootPath(root, std::string("/a.txt\0x", 8)).Refused);
  // Missing files and folders are not refused, just not there.
  EXPECT_FALSE(ResolveDocumentRootPath(root, "/missing.txt").Refused);
  EXPECT_TRUE(ResolveDocumentRootPath(root, "/missing.txt").Path.empty());
  // Directories, including the root itself, give no path but are not refused.
  EXPECT_TRUE(ResolveDocumentRootPath(root, "/sub").Path.empty());
  EXPECT_TRUE(ResolveDocumentRootPath(root, "/").Path.empty());
  EXPECT_FALSE(ResolveDocumentRootPath(root, "/").Refused);

  EXPECT_EQ(MimeTypeOfFile("x/a.HTML"), "text/html");
  EXPECT_EQ(MimeTypeOfFile("a.json"), "application/json");
  // The dot in the folder name "a.d" is not taken as an extension, so the file falls back to
  // application/octet-stream.
  EXPECT_EQ(MimeTypeOfFile("a.d/noext"), "application/octet-stream");
}
