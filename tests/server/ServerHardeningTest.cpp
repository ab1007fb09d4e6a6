// Hostile requests against the HTTP layer: each row is one attack and the
// answer the server must give instead of serving it or closing silently.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ServerTestUtil.h"
#include "qrvBase.h"
#include "qrvWebSocket_Handshake.h"
#include "qrvWebSocket_HTTPResponse.h"
#include "qrvWebSocket_TicketKeys.h"

using namespace qrv;
using namespace qrvtest;

namespace {

// One raw request and the prefix its answer must start with; Name only labels a failing row in the
// test output.
struct TRawCase {
  const char* Name;
  std::string Request;
  const char* StatusLine;  // the answer's first line starts with this
};

}  // namespace

// Sends each request head over plain TCP and checks only the start of the answer, then counts how
// many requests reached the API.
TEST(ServerHardening, MalformedHeadsGetTheirStatus) {
  TTestServer t(false);
  // 4096 bytes is far below the 8000-character target of the 414 row, so only that row crosses the
  // limit and every other head stays well under it.
  t.Server.Limits.MaxHeaderSize = 4096;
  t.Activate();
  // The last two rows are controls: HTTP/1.0 may leave out Host, and a lone chunked coding
  // followed by the zero-length last chunk is a complete, empty body.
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
    // rfind starting at position 0 matches only at index 0, so this is a prefix test; the first 80
    // characters of the answer are printed on failure.
    EXPECT_EQ(answer.rfind(c.StatusLine, 0), 0u) << c.Name << ": " << answer.substr(0, 80);
  }
  // Only the two accepted requests reached the API.
  EXPECT_EQ(t.API.Calls(), 2u);
}

// The nosniff header must come with a default server, while Strict-Transport-Security appears only
// once a value is set, and then it is sent exactly as given.
TEST(ServerHardening, SecurityHeaders) {
  TTestServer t;
  t.Activate();
  const auto plain = Request(t.Port, "GET", "/api/x");
  ASSERT_TRUE(plain.Ok) << plain.Error;
  ASSERT_EQ(plain.Headers.count("x-content-type-options"), 1u);
  EXPECT_EQ(plain.Headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(plain.Headers.count("strict-transport-security"), 0u);  // off by default

  // A second server is used so that the option is set before activation rather than changed on a
  // running server.
  TTestServer h;
  h.Server.SecurityOptions.StrictTransportSecurity = "max-age=600";
  h.Activate();
  const auto hsts = Request(h.Port, "GET", "/api/x");
  ASSERT_EQ(hsts.Headers.count("strict-transport-security"), 1u);
  EXPECT_EQ(hsts.Headers.at("strict-transport-security"), "max-age=600");
}

// Calls BuiltInDocumentAnswer directly, with no server, to check that a comma-separated list of
// document names cannot make one request return many copies of a document.
TEST(ServerHardening, BuiltInDocumentsAreNotAmplified) {
  TqrvWSBuiltInSettings settings;
  // The size of a single-name answer is the size every accepted row must match exactly.
  const std::string one = BuiltInDocumentAnswer("GET /qrvWebSockets.js HTTP/1.1", settings).Content;
  struct TCase {
    const char* Name;
    std::string Names;
    int Code;
    std::size_t Size;
  };
  // Builds eight copies of the same name joined by seven commas.
  std::string eight = "qrvWebSockets.js";
  for (int i = 1; i < 8; ++i) eight += ",qrvWebSockets.js";
  // Eight repeats are accepted but give one document's worth of content, while nine names or 3701
  // repeats get 400 with empty content. The cap therefore applies to names as listed, duplicates
  // included.
  const std::vector<TCase> cases = {
      {"one name", "qrvWebSockets.js", 200, one.size()},
      {"the same name eight times is served once", eight, 200, one.size()},
      {"nine names are refused", eight + ",qrvWebSocketsFlash.js", 400, 0},
      {"3700 names are refused", [] {
         // One name plus 3700 more makes 3701, built inside a lambda so that the row stays a
         // single initializer.
         std::string s = "qrvWebSockets.js";
         for (int i = 0; i < 3700; ++i) s += ",qrvWebSockets.js";
         return s;
       }(), 400, 0},
  };
  for (const auto& c : cases) {
    const auto answer = BuiltInDocumentAnswer("GET /" + c.Names + " HTTP/1.1", settings);
    // Served stays true for refusals too: the built-in path still gives the answer, only with code
    // 400.
    EXPECT_TRUE(answer.Served) << c.Name;
    EXPECT_EQ(answer.Code, c.Code) << c.Name;
    EXPECT_EQ(answer.Content.size(), c.Size) << c.Name;
  }
}

// Builds handshake header lines, decodes them and checks the code CheckHandshake returns; code 0
// means the handshake is accepted.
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
  // The 15-byte key is 20 base64 characters, short of the 16 bytes that RFC 6455 requires. Origins
  // are checked only when OriginsAllowed is set, and then a missing Origin is refused like a
  // foreign one.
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
    // Version and Origin are appended only when non-empty, so the "no version" and origin-less
    // rows leave the header out entirely instead of sending it empty.
    if (!c.Version.empty()) lines.push_back("Sec-WebSocket-Version: " + c.Version);
    if (!c.Origin.empty()) lines.push_back("Origin: " + c.Origin);
    const TqrvWSHandShakeServer request = DecodeHandshake(lines, {});
    TqrvWSHandshakeSettings settings;
    settings.OriginsAllowed = c.Allowed;
    const TqrvWSHandshakeRefusal refusal = CheckHandshake(request, settings);
    EXPECT_EQ(refusal.Code, c.Code) << c.Name;
    // A 426 refusal must advertise version 13 so that the client knows which version to retry
    // with.
    if (c.Code == 426) {
      EXPECT_NE(refusal.Response.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    }
    if (c.Code != 0) {
      // Every refusal carries a full HTTP/1.1 response whose status line repeats the refusal code.
      EXPECT_EQ(refusal.Response.rfind("HTTP/1.1 " + std::to_string(c.Code) + " ", 0), 0u);
    }
  }
}

// Each client is limited to some cipher suites and a highest TLS version. Only ECDHE key exchange
// with an AEAD cipher (GCM or ChaCha20-Poly1305) may connect; RSA key exchange and CBC are
// refused.
TEST(ServerHardening, DefaultTLSSuitesAreAEADWithForwardSecrecy) {
  TTestServer t;
  t.Activate();
  struct TCase {
    const char* Name;
    std::string Ciphers;
    int MaxVersion;
    bool Accepted;
  };
  // The TLS 1.1 row offers "ALL" suites, so its refusal comes from the version alone.
  const std::vector<TCase> cases = {
      {"ECDHE with AES-GCM", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_2_VERSION, true},
      {"ECDHE with ChaCha20", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305", TLS1_2_VERSION, true},
      {"ECDHE with CBC", "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA", TLS1_2_VERSION, false},
      {"RSA key exchange with GCM", "AES128-GCM-SHA256:AES256-GCM-SHA384", TLS1_2_VERSION, false},
      {"RSA key exchange with CBC", "AES128-SHA:AES256-SHA", TLS1_2_VERSION, false},
      {"TLS 1.1", "ALL", TLS1_1_VERSION, false},
  };
  for (const auto& c : cases) {
    TClientOptions options;
    options.CipherList = c.Ciphers;
    options.MaxTLSVersion = c.MaxVersion;
    const auto answer = Request(t.Port, "GET", "/api/x", "", options);
    EXPECT_EQ(answer.Ok, c.Accepted) << c.Name << ": " << answer.Error;
  }
  // TLS 1.3 as OpenSSL offers it.
  const auto modern = Request(t.Port, "GET", "/api/x");
  // With default client options OpenSSL negotiates up to TLS 1.3, and the server must accept that.
  EXPECT_EQ(modern.TLSVersion, TLS1_3_VERSION);
}

// Time points are passed in explicitly instead of reading the clock, so rotation is deterministic.
TEST(ServerHardening, TicketKeysRotate) {
  using namespace std::chrono_literals;
  TqrvTicketKeys keys(1000ms);
  const auto t0 = std::chrono::steady_clock::now();
  const TqrvTicketKey first = keys.Current(t0);
  // 999 ms is still inside the first key's 1000 ms lifetime; at exactly 1000 ms a new key replaces
  // it, so the boundary belongs to the new key.
  EXPECT_EQ(keys.Current(t0 + 999ms).Name, first.Name);
  const TqrvTicketKey second = keys.Current(t0 + 1000ms);
  EXPECT_NE(second.Name, first.Name);
  bool renew = false;
  // Tickets of the replaced key still open, and are renewed.
  ASSERT_TRUE(keys.Find(first.Name.data(), t0 + 1500ms, renew));
  EXPECT_TRUE(renew);
  ASSERT_TRUE(keys.Find(second.Name.data(), t0 + 1500ms, renew));
  EXPECT_FALSE(renew);
  // One lifetime later the first key is gone.
  EXPECT_FALSE(keys.Find(first.Name.data(), t0 + 2000ms, renew));
  const unsigned char unknown[16] = {};
  EXPECT_FALSE(keys.Find(unknown, t0 + 2000ms, renew));
}

// The handler polls CheckCancelled every 10 ms. With a 200 ms HandlerTimeOut the client gets 503,
// and the handler's next check must throw EqrvError.
TEST(ServerHardening, HandlersPastTheirDeadlineStopAtTheNextCheck) {
  TTestServer t(false);
  t.Server.Limits.HandlerTimeOut = 200;
  std::atomic<bool> stopped{false};
  std::atomic<int> rounds{0};
  t.API.Handler = [&](const TqrvHTTPRequest&, TqrvHTTPResponse&) {
    try {
      // 500 rounds of 10 ms take about 5 s, far past the deadline, so finishing the loop would
      // mean cancellation never fired.
      for (int i = 0; i < 500; ++i) {
        CheckCancelled();
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } catch (const EqrvError&) {
      stopped = true;
      // Rethrows so that the server still sees the handler end through cancellation; stopped only
      // records it for the test thread.
      throw;
    }
  };
  t.Activate();
  TClientOptions plain;
  plain.TLS = false;
  EXPECT_EQ(Request(t.Port, "GET", "/api/slow", "", plain).Status, 503);
  // The 503 can arrive before the handler reaches its next check, so this waits up to 3000 ms for
  // the catch. Fewer than 400 rounds means it stopped well before 4 s.
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }, 3000));
  // It stopped soon after its deadline, not after its 500 rounds.
  EXPECT_LT(rounds.load(), 400);
}
