// The opening handshake without sockets: header matching, the failures,
// sub-protocols, origins and the exact answers of both protocol versions.
#include <gtest/gtest.h>

#include "qrvWebSocket_Handshake.h"

using namespace qrv;

namespace {

// The request lines of the RFC 6455 sample handshake, with aExtra appended, so a test can add one
// header without restating the rest.
std::vector<std::string> RFCRequest(std::vector<std::string> aExtra = {}) {
  std::vector<std::string> lines = {"GET /chat HTTP/1.1", "Host: server.example.com", "Upgrade: websocket",
                                    "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                    "Sec-WebSocket-Version: 13"};
  lines.insert(lines.end(), aExtra.begin(), aExtra.end());
  return lines;
}

// Runs decode and answer together and returns the exception text, or an empty string when both
// succeed; aKey3 is the bytes following a Hixie-76 request.
std::string ErrorOf(const std::vector<std::string>& aLines, const TqrvWSHandshakeSettings& aSettings = {},
                    std::string_view aKey3 = {}) {
  try {
    // The error may come from either step. Only EqrvError is caught, so any other exception fails
    // the test.
    AnswerHandshake(DecodeHandshake(aLines, aKey3), aSettings);
  } catch (const EqrvError& e) {
    return e.what();
  }
  return "";
}

// The draft's own example.
const std::vector<std::string> kHixieLines = {"GET /demo HTTP/1.1",
                                              "Host: example.com",
                                              "Connection: Upgrade",
                                              "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00",
                                              "Sec-WebSocket-Protocol: sample",
                                              "Upgrade: WebSocket",
                                              "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                                              "Origin: http://example.com"};

}  // namespace

TEST(WebSocketHandshake, RFC6455SampleKeyAndExactAnswer) {
  // Key and expected value are the RFC 6455 sample pair.
  EXPECT_EQ(WebSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  const auto request = DecodeHandshake(RFCRequest());
  EXPECT_EQ(request.Specification(), spRFC6455);
  EXPECT_EQ(request.FResourceName, "/chat");
  EXPECT_EQ(request.FHost, "server.example.com");
  EXPECT_EQ(request.FVersion, "13");
  TqrvWSHandshakeSettings settings;
  settings.Software = "qrvWebSockets 2025.4.0";
  const auto answer = AnswerHandshake(request, settings);
  // Headers come in a fixed order with Server last; HandshakeResponseText ends each with CRLF and
  // adds a blank line.
  EXPECT_EQ(answer.Headers, (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket",
                                                       "Connection: Upgrade",
                                                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                                                       "Server: qrvWebSockets 2025.4.0"}));
  EXPECT_EQ(HandshakeResponseText(answer),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: qrvWebSockets 2025.4.0\r\n\r\n");
  // Header names match in any case; browsers send "keep-alive, Upgrade".
  const auto mixed = DecodeHandshake({"get /x HTTP/1.1", "upgrade: WebSocket", "CONNECTION: keep-alive, Upgrade",
                                      "sec-websocket-key: abc"});
  // The key is taken as sent, whatever the case of its header name.
  EXPECT_EQ(mixed.FKey, "abc");
  EXPECT_EQ(AnswerHandshake(mixed, {}).Headers.size(), 4u);  // no Server line without software
}

TEST(WebSocketHandshake, RequestFailures) {
  struct TCase {
    std::vector<std::string> Lines;
    const char* Error;
  };
  // Each error names the first check that failed: the request line must be GET with HTTP/1.1,
  // Upgrade must say websocket, Connection must contain Upgrade, and the key must be present and
  // non-empty. A missing header fails the same way as a wrong one.
  const TCase cases[] = {
      {{"GET /chat HTTP/1.0", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: x"},
       "Error Decoding Header: GET"},
      {{"POST /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: x"},
       "Error Decoding Header: GET"},
      {{"GET /chat HTTP/1.1", "Upgrade: h2c", "Connection: Upgrade", "Sec-WebSocket-Key: x"},
       "Error Decoding Header: WebSocket"},
      {{"GET /chat HTTP/1.1", "Connection: Upgrade", "Sec-WebSocket-Key: x"}, "Error Decoding Header: WebSocket"},
      {{"GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: keep-alive", "Sec-WebSocket-Key: x"},
       "Error Decoding Header: Upgrade"},
      {{"GET /chat HTTP/1.1", "Upgrade: websocket", "Sec-WebSocket-Key: x"}, "Error Decoding Header: Upgrade"},
      {{"GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"}, "Error Decoding Header: WebSocket-Key"},
      {{"GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: "},
       "Error Decoding Header: WebSocket-Key"},
  };
  // The message shows the first two lines so a failure points to its case.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.Lines), c.Error) << c.Lines[0] << " / " << c.Lines[1];
}

TEST(WebSocketHandshake, SubProtocolInTheClientsOrder) {
  TqrvWSHandshakeSettings settings;
  // The server lists superchat first and the client lists chat first; the answer is chat, so the
  // client's order decides.
  settings.Protocols = "superchat, chat";
  auto answer = AnswerHandshake(DecodeHandshake(RFCRequest({"Sec-WebSocket-Protocol: chat, superchat"})), settings);
  EXPECT_EQ(answer.Protocol, "chat");
  // The protocol line comes right after Connection, ahead of the accept line.
  EXPECT_EQ(answer.Headers[3], "Sec-WebSocket-Protocol: chat");

  // No request list: no protocol, no header line.
  answer = AnswerHandshake(DecodeHandshake(RFCRequest()), settings);
  EXPECT_EQ(answer.Protocol, "");
  for (const auto& line : answer.Headers) EXPECT_EQ(line.find("Sec-WebSocket-Protocol"), std::string::npos);

  // A requested list with no common entry is refused, and the error quotes the whole list.
  EXPECT_EQ(ErrorOf(RFCRequest({"Sec-WebSocket-Protocol: mqtt, stomp"}), settings),
            "Error Protocol: mqtt, stomp not supported.");
  // Without server protocols, any requested protocol is refused.
  EXPECT_EQ(ErrorOf(RFCRequest({"Sec-WebSocket-Protocol: chat"})), "Error Protocol: chat not supported.");
  // Matching is exact: a prefix is not the protocol.
  EXPECT_EQ(ErrorOf(RFCRequest({"Sec-WebSocket-Protocol: cha"}), settings), "Error Protocol: cha not supported.");
}

TEST(WebSocketHandshake, AllowedOrigins) {
  TqrvWSHandshakeSettings settings;
  settings.OriginsAllowed = "https://localhost:5433, https://*.example.com";
  // Hosts compare without regard to case, and "*." matches a subdomain such as app.
  EXPECT_EQ(ErrorOf(RFCRequest({"Origin: https://app.EXAMPLE.com"}), settings), "");
  EXPECT_EQ(ErrorOf(RFCRequest({"Origin: https://localhost:5433"}), settings), "");
  EXPECT_EQ(ErrorOf(RFCRequest({"Origin: https://evil.test"}), settings), "Origin https://evil.test not allowed");
  // The whole origin must equal an entry; a port that merely starts with 5433 does not match.
  EXPECT_EQ(ErrorOf(RFCRequest({"Origin: https://localhost:54330"}), settings),
            "Origin https://localhost:54330 not allowed");
  // With a list, a request without Origin is refused too; without a list
  // nothing is checked.
  EXPECT_EQ(ErrorOf(RFCRequest(), settings), "Origin  not allowed");
  EXPECT_EQ(ErrorOf(RFCRequest({"Origin: https://evil.test"})), "");
}

TEST(WebSocketHandshake, Hixie76ChallengeAndAnswer) {
  // The draft's example: key numbers 829309203 and 259970620, key 3 "^n:ds[4U".
  EXPECT_TRUE(HandshakeNeedsKey3(kHixieLines));
  EXPECT_FALSE(HandshakeNeedsKey3(RFCRequest()));
  EXPECT_EQ(ErrorOf(kHixieLines, {}, "^n:d"), "Error Decoding Header: WebSocket-Key");  // key 3 incomplete

  // Bytes past the eighth are ignored, and FKey3 keeps the eight bytes as uppercase hex.
  const auto request = DecodeHandshake(kHixieLines, "^n:ds[4UEXTRA");
  EXPECT_EQ(request.Specification(), spHixie76);
  EXPECT_EQ(request.FKey3, "5E6E3A64735B3455");
  TqrvWSHandshakeSettings settings;
  settings.Protocols = "sample";
  settings.Software = "qrvWebSockets 2025.4.0";
  const auto answer = AnswerHandshake(request, settings);
  // The 16-byte challenge answer is sent raw after the headers, not as a header line.
  EXPECT_EQ(std::string(answer.Challenge.begin(), answer.Challenge.end()), "8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(answer.Headers,
            (std::vector<std::string>{"HTTP/1.1 101 WebSocket Protocol Handshake", "Upgrade: WebSocket",
                                      "Connection: Upgrade", "Sec-WebSocket-Origin: http://example.com",
                                      "Sec-WebSocket-Location: ws://example.com/demo", "Sec-WebSocket-Protocol: sample",
                                      "Server: qrvWebSockets 2025.4.0"}));
  const std::string text = HandshakeResponseText(answer);
  // The last 20 characters are the final CRLF pair (4) and the 16-byte challenge.
  EXPECT_EQ(text.substr(text.size() - 20), "\r\n\r\n8jKS'y:G*Co,Wxa-");

  // Without a requested protocol: "*"; over TLS the location is wss://.
  std::vector<std::string> lines = kHixieLines;
  // Removing index 4, the protocol line, leaves a request with no protocol.
  lines.erase(lines.begin() + 4);
  settings.Secure = true;
  const auto secure = AnswerHandshake(DecodeHandshake(lines, "^n:ds[4U"), settings);
  EXPECT_EQ(secure.Headers[4], "Sec-WebSocket-Location: wss://example.com/demo");
  EXPECT_EQ(secure.Headers[5], "Sec-WebSocket-Protocol: *");

  // Second sample of the draft.
  const TBytes key3 = {'T', 'm', '[', 'K', ' ', 'T', '2', 'u'};
  // Hixie76Challenge computes the answer directly from both key strings and key 3, without a
  // request.
  const TBytes sample = Hixie76Challenge("18x 6]8vM;54 *(5:  {   U1]8  z [  8", "1_ tx7X d  <  nw  334J702) 7]o}` 0", key3);
  EXPECT_EQ(std::string(sample.begin(), sample.end()), "fQJ,fN/4F4!~K~MH");
}

TEST(WebSocketHandshake, Hixie76BadKeysAreRefused) {
  const TBytes key3(8, 'k');
  const char* bad[] = {"12345",                 // no space
                       "1 2 3",                 // 123 is not a multiple of 2 spaces
                       "99999999999999999999 "};  // beyond 32 bits
  for (const char* key : bad) {
    // Each bad key is tried in both positions, so both keys go through the same checks.
    EXPECT_THROW(Hixie76Challenge(key, "1 2", key3), EqrvError) << key;
    EXPECT_THROW(Hixie76Challenge("1 2", key, key3), EqrvError) << key;
  }
  // Only key 1: no answer can be computed.
  EXPECT_EQ(ErrorOf({"GET /x HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade", "Sec-WebSocket-Key1: 1 2"}, {},
                    "12345678"),
            "Error Decoding Header: WebSocket-Key");
}

TEST(WebSocketHandshake, ChangedLinesCannotForgeHeaders) {
  TqrvWSHandshakeAnswer answer = AnswerHandshake(DecodeHandshake(RFCRequest()), {});
  // A header line containing CRLF, as code that edits the answer might add.
  answer.Headers.push_back("X-App: 1\r\nSet-Cookie: forged=1");
  const std::string text = HandshakeResponseText(answer);
  // The CR and LF inside the line are dropped, so it stays one header line.
  EXPECT_NE(text.find("X-App: 1Set-Cookie: forged=1\r\n\r\n"), std::string::npos);
  // No line of the answer may begin with Set-Cookie.
  EXPECT_EQ(text.find("\r\nSet-Cookie"), std::string::npos);
}
