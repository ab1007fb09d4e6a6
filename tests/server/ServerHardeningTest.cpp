// Hostile requests against the HTTP layer: each row is one attack and the
// answer the server must give instead of serving it or closing silently.
#include <gtest/gtest.h>

#include "ServerTestUtil.h"
#include "qrvWebSocket_Handshake.h"
#include "qrvWebSocket_HTTPResponse.h"

using namespace qrv;
using namespace qrvtest;

namespace {

struct TRawCase {
  const char* Name;
  std::string Request;
  const char* StatusLine;  // the answer's first line starts with this
};

}  // namespace

TEST(ServerHardening, MalformedHeadsGetTheirStatus) {
  TTestServer t(false);
  t.Server.Limits.MaxHeaderSize = 4096;
  t.Activate();
  const std::vector<TRawCase> cases = {
      {"no Host", "GET /api/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"two Host fields", "GET /api/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"unknown transfer coding", "POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 "},
      {"coding before chunked", "POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"target over the header limit", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 414 "},
      {"HTTP/1.0 without Host is fine", "GET /api/x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
      {"chunked is fine", "POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string answer = RawExchange(t.Port, c.Request, 3000, &closed);
    EXPECT_EQ(answer.rfind(c.StatusLine, 0), 0u) << c.Name << ": " << answer.substr(0, 80);
  }
  // Only the two accepted requests reached the API.
  EXPECT_EQ(t.API.Calls(), 2u);
}

TEST(ServerHardening, SecurityHeaders) {
  TTestServer t;
  t.Activate();
  const auto plain = Request(t.Port, "GET", "/api/x");
  ASSERT_TRUE(plain.Ok) << plain.Error;
  ASSERT_EQ(plain.Headers.count("x-content-type-options"), 1u);
  EXPECT_EQ(plain.Headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(plain.Headers.count("strict-transport-security"), 0u);  // off by default

  TTestServer h;
  h.Server.SecurityOptions.StrictTransportSecurity = "max-age=600";
  h.Activate();
  const auto hsts = Request(h.Port, "GET", "/api/x");
  ASSERT_EQ(hsts.Headers.count("strict-transport-security"), 1u);
  EXPECT_EQ(hsts.Headers.at("strict-transport-security"), "max-age=600");
}

TEST(ServerHardening, BuiltInDocumentsAreNotAmplified) {
  TqrvWSBuiltInSettings settings;
  const std::string one = BuiltInDocumentAnswer("GET /qrvWebSockets.js HTTP/1.1", settings).Content;
  struct TCase {
    const char* Name;
    std::string Names;
    int Code;
    std::size_t Size;
  };
  std::string eight = "qrvWebSockets.js";
  for (int i = 1; i < 8; ++i) eight += ",qrvWebSockets.js";
  const std::vector<TCase> cases = {
      {"one name", "qrvWebSockets.js", 200, one.size()},
      {"the same name eight times is served once", eight, 200, one.size()},
      {"nine names are refused", eight + ",qrvWebSocketsFlash.js", 400, 0},
      {"3700 names are refused", [] {
         std::string s = "qrvWebSockets.js";
         for (int i = 0; i < 3700; ++i) s += ",qrvWebSockets.js";
         return s;
       }(), 400, 0},
  };
  for (const auto& c : cases) {
    const auto answer = BuiltInDocumentAnswer("GET /" + c.Names + " HTTP/1.1", settings);
    EXPECT_TRUE(answer.Served) << c.Name;
    EXPECT_EQ(answer.Code, c.Code) << c.Name;
    EXPECT_EQ(answer.Content.size(), c.Size) << c.Name;
  }
}

TEST(ServerHardening, WebSocketHandshakeRefusals) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct TCase {
    const char* Name;
    std::string Version;
    std::string Key;
    std::string Origin;
    std::string Allowed;
    int Code;
  };
  const std::vector<TCase> cases = {
      {"valid", "13", key, "", "", 0},
      {"old version", "8", key, "", "", 426},
      {"no version", "", key, "", "", 426},
      {"key of 15 bytes", "13", "dGhlIHNhbXBsZSBub25j", "", "", 400},
      {"key not base64", "13", "dGhlIHNhbXBsZSBub25jZQ!!", "", "", 400},
      {"foreign origin", "13", key, "https://evil.example", "https://localhost:*", 403},
      {"no origin while origins are set", "13", key, "", "https://localhost:*", 403},
      {"allowed origin", "13", key, "https://localhost:5433", "https://localhost:*", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = {"GET / HTTP/1.1", "Host: localhost", "Upgrade: websocket",
                                      "Connection: Upgrade", "Sec-WebSocket-Key: " + c.Key};
    if (!c.Version.empty()) lines.push_back("Sec-WebSocket-Version: " + c.Version);
    if (!c.Origin.empty()) lines.push_back("Origin: " + c.Origin);
    const TqrvWSHandShakeServer request = DecodeHandshake(lines, {});
    TqrvWSHandshakeSettings settings;
    settings.OriginsAllowed = c.Allowed;
    const TqrvWSHandshakeRefusal refusal = CheckHandshake(request, settings);
    EXPECT_EQ(refusal.Code, c.Code) << c.Name;
    if (c.Code == 426) {
      EXPECT_NE(refusal.Response.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    }
    if (c.Code != 0) {
      EXPECT_EQ(refusal.Response.rfind("HTTP/1.1 " + std::to_string(c.Code) + " ", 0), 0u);
    }
  }
}
