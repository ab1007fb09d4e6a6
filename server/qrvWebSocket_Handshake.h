// The WebSocket opening handshake on the server side: RFC 6455 and the older
// Hixie-76 draft. Pure functions over the request's header lines, so they can
// be tested and fuzzed without sockets.
//
//   auto request = qrv::DecodeHandshake(lines, key3);   // throws EqrvError
//   auto answer = qrv::AnswerHandshake(request, settings);  // throws EqrvError
//   (let the application change answer.Headers: OnHandshake)
//   write qrv::HandshakeResponseText(answer)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qrvBase.h"

namespace qrv {

enum TwsSpecification { spRFC6455, spHixie76, spRFC8441 };

// What the client asked for, filled from the request's header lines.
struct TqrvWSHandShakeServer {
  std::string FResourceName;  // the request target, e.g. "/chat"
  std::string FHTTPVersion;   // e.g. "1.1"
  std::string FUpgrade;
  std::string FConnection;
  std::string FHost;
  std::string FKey;           // Sec-WebSocket-Key
  std::string FKey1;          // Hixie-76
  std::string FKey2;          // Hixie-76
  std::string FKey3;          // Hixie-76: the 8 bytes after the header block, as 16 hex digits
  TBytes FKey3Bytes;
  std::string FOrigin;
  std::string FProtocols;     // requested sub-protocols, comma-separated
  std::string FVersion;       // Sec-WebSocket-Version
  std::string FExtensions;    // requested extensions

  bool FGetFound = false;
  bool FUpgradeFound = false;
  bool FConnectionFound = false;
  bool FHostFound = false;
  bool FKeyFound = false;
  bool FKey1Found = false;
  bool FKey2Found = false;
  bool FOriginFound = false;
  bool FProtocolsFound = false;
  bool FVersionFound = false;
  bool FExtensionsFound = false;

  TwsSpecification Specification() const { return FKey1.empty() ? spRFC6455 : spHixie76; }
};

struct TqrvWSHandshakeSettings {
  // The server's sub-protocols, comma-separated ("" none).
  std::string Protocols;
  // Allowed origins, comma-separated case-insensitive wildcards ("" any).
  std::string OriginsAllowed;
  // Value of the "Server" response header ("" sends none).
  std::string Software;
  // The connection runs over TLS (Hixie-76 location scheme "wss://").
  bool Secure = false;
};

// The server's answer, before it is written.
struct TqrvWSHandshakeAnswer {
  TwsSpecification Specification = spRFC6455;
  std::string Protocol;              // chosen sub-protocol ("" none)
  std::vector<std::string> Headers;  // response lines, status line first, no empty line
  TBytes Challenge;                  // Hixie-76: the 16-byte answer written after the headers
};

// Whether the request is a Hixie-76 one, whose 8-byte third key follows the
// header block (the caller must have those bytes before DecodeHandshake).
bool HandshakeNeedsKey3(const std::vector<std::string>& aLines);

// Reads the header lines (request line first). aKey3 holds the bytes after
// the header block (only the first 8 are used, Hixie-76 only). Throws
// EqrvError: "Error Decoding Header: GET" (HTTP/1.0 or not a GET),
// "Error Decoding Header: WebSocket" (Upgrade is not websocket),
// "Error Decoding Header: Upgrade" (Connection lacks Upgrade),
// "Error Decoding Header: WebSocket-Key" (no usable key).
TqrvWSHandShakeServer DecodeHandshake(const std::vector<std::string>& aLines, std::string_view aKey3 = {});

// Chooses the sub-protocol, checks the origin and builds the response lines.
// Throws EqrvError "Error Protocol: %s not supported." and
// "Origin %s not allowed".
TqrvWSHandshakeAnswer AnswerHandshake(const TqrvWSHandShakeServer& aRequest, const TqrvWSHandshakeSettings& aSettings);

// A request this server refuses before any answer is built, with the HTTP
// answer the client gets: Code 0 when it is acceptable. RFC 6455 requests
// need "Sec-WebSocket-Version: 13" (426 naming 13) and a key of 16 bytes in
// base64 (400); with allowed origins configured, a request without Origin or
// with another one is refused with 403.
struct TqrvWSHandshakeRefusal {
  int Code = 0;
  std::string Message;   // the error path's message
  std::string Response;  // the complete HTTP answer to write
};
TqrvWSHandshakeRefusal CheckHandshake(const TqrvWSHandShakeServer& aRequest, const TqrvWSHandshakeSettings& aSettings);

// The bytes to write: the lines, an empty line, then the Hixie-76 answer.
std::string HandshakeResponseText(const TqrvWSHandshakeAnswer& aAnswer);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string WebSocketAcceptValue(std::string_view aKey);

// Hixie-76: MD5 over the two key numbers (big-endian 32-bit) and the third
// key. Throws "Error Decoding Header: WebSocket-Key" for a key without
// spaces, whose number is not a multiple of its spaces or does not fit in
// 32 bits.
TBytes Hixie76Challenge(std::string_view aKey1, std::string_view aKey2, const TBytes& aKey3);

// The first requested protocol (client's order) that the server offers; ""
// when none was requested. Throws "Error Protocol: %s not supported.".
std::string ChooseSubProtocol(std::string_view aRequested, std::string_view aServerList);

// Whether aOrigin matches one of the comma-separated wildcard entries.
bool OriginAllowed(std::string_view aOrigin, std::string_view aAllowed);

}  // namespace qrv
