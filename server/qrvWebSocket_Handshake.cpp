/*
 * Implements the server side of the WebSocket opening handshake for RFC 6455 and the Hixie-76
 * draft, working only on header lines that are already split. DecodeHandshake fills a
 * TqrvWSHandShakeServer and throws EqrvError when GET, Upgrade, Connection or a usable key is
 * missing. The Specification() of the result, which is Hixie-76 whenever Key1 is non-empty, then
 * selects the branch in CheckHandshake and AnswerHandshake. CheckHandshake returns a ready-made
 * HTTP refusal, while AnswerHandshake throws. AnswerHandshake picks the sub-protocol, checks the
 * origin and builds the response lines plus any Hixie-76 challenge, and HandshakeResponseText
 * serializes them. Hashing goes through OpenSSL's EVP digest interface.
 */
#include "qrvWebSocket_Handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "qrvWebSocket_HTTPResponse.h"

namespace qrv {

namespace {

// RFC 6455 appends this fixed GUID to the client's key before hashing it with SHA-1.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Compares each byte through tolower on unsigned char, so bytes above 127 don't reach tolower as
// negative values; an empty prefix always matches.
bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix) {
  if (aText.size() < aPrefix.size()) return false;
  for (std::size_t i = 0; i < aPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(aText[i])) != std::tolower(static_cast<unsigned char>(aPrefix[i])))
      return false;
  return true;
}

// Lets any Upgrade value that ends in "websocket" pass, in any case.
bool EndsWithNoCase(std::string_view aText, std::string_view aSuffix) {
  return aText.size() >= aSuffix.size() && StartsWithNoCase(aText.substr(aText.size() - aSuffix.size()), aSuffix);
}

// A naive scan that tries StartsWithNoCase at every offset; for example "keep-alive, Upgrade"
// contains "upgrade".
bool ContainsNoCase(std::string_view aText, std::string_view aPart) {
  if (aPart.empty()) return true;
  for (std::size_t i = 0; i + aPart.size() <= aText.size(); ++i)
    if (StartsWithNoCase(aText.substr(i), aPart)) return true;
  return false;
}

// Also drops a trailing CR, so a value cut from a CR LF line compares cleanly; a leading CR is
// kept.
std::string_view Trim(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t' || aText.back() == '\r'))
    aText.remove_suffix(1);
  return aText;
}

// Splits on commas, trims each item and drops empty ones: " chat, ,superchat" gives
// {"chat","superchat"}. The views point into aList, which must outlive them.
std::vector<std::string_view> SplitList(std::string_view aList) {
  std::vector<std::string_view> items;
  while (!aList.empty()) {
    const std::size_t comma = aList.find(',');
    const std::string_view item = Trim(aList.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    aList.remove_prefix(comma + 1);
  }
  return items;
}

// Deleter so the digest context is freed on every throw path in Digest.
struct TDigestCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Hashes the parts in order as one message; any OpenSSL failure throws, and the result length
// comes from DigestFinal (20 bytes for SHA-1, 16 for MD5).
TBytes Digest(const EVP_MD* aMD, const std::vector<std::string_view>& aParts) {
  std::unique_ptr<EVP_MD_CTX, TDigestCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), aMD, nullptr) != 1) throw EqrvError("Digest not available");
  for (const auto& part : aParts)
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw EqrvError("Digest not available");
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw EqrvError("Digest not available");
  return TBytes(out, out + len);
}

// Digits of the key as a number, divided by its number of spaces.
std::uint32_t Hixie76KeyNumber(std::string_view aKey) {
  // Trace: key "4 6 0" has digits 460 and 2 spaces, giving 230; every other character is ignored.
  std::uint64_t number = 0;
  std::uint64_t spaces = 0;
  for (const char c : aKey) {
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
      // Checking after each digit keeps number at most 0xFFFFFFFF, so the next multiply by 10
      // can't overflow 64 bits.
      if (number > 0xFFFFFFFFull) throw EqrvError("Error Decoding Header: WebSocket-Key");
    } else if (c == ' ') {
      ++spaces;
    }
  }
  // Zero spaces would divide by zero, and a remainder means the key is malformed.
  if (spaces == 0 || number % spaces != 0) throw EqrvError("Error Decoding Header: WebSocket-Key");
  return static_cast<std::uint32_t>(number / spaces);
}

}  // namespace

// The request line is skipped; 20 is the length of the "Sec-WebSocket-Key1: " prefix, so the key
// needs at least one character after it.
bool HandshakeNeedsKey3(const std::vector<std::string>& aLines) {
  for (std::size_t i = 1; i < aLines.size(); ++i)
    if (StartsWithNoCase(aLines[i], "Sec-WebSocket-Key1: ") && aLines[i].size() > 20) return true;
  return false;
}

TqrvWSHandShakeServer DecodeHandshake(const std::vector<std::string>& aLines, std::string_view aKey3) {
  TqrvWSHandShakeServer hs;
  // Headers match only at the start of a line with exactly one space after the colon, and a
  // repeated header overwrites the earlier value.
  for (std::size_t i = 0; i < aLines.size(); ++i) {
    const std::string_view line = aLines[i];
    // Each prefix length below equals its header name plus ": ", for example 9 for "Upgrade: ".
    auto value = [&](std::size_t aPrefix) { return std::string(Trim(line.substr(aPrefix))); };
    if (i == 0) {
      // Request line: "GET <target> HTTP/<version>".
      if (!StartsWithNoCase(line, "GET /")) continue;
      hs.FGetFound = true;
      // Dropping "GET " keeps the leading "/"; rfind splits at the last " HTTP", and without one
      // the whole rest becomes the resource and the version stays empty.
      std::string_view rest = line.substr(4);
      const std::size_t http = rest.rfind(" HTTP");
      hs.FResourceName = std::string(rest.substr(0, http));
      if (http != std::string_view::npos) {
        std::string_view version = rest.substr(http + 5);
        if (!version.empty() && version.front() == '/') version.remove_prefix(1);
        hs.FHTTPVersion = std::string(Trim(version));
      }
      // Only an explicit 1.0 is refused; an empty version passes.
      if (hs.FHTTPVersion == "1.0") throw EqrvError("Error Decoding Header: GET");
    } else if (StartsWithNoCase(line, "Upgrade: ")) {
      hs.FUpgradeFound = true;
      hs.FUpgrade = value(9);
      if (!EndsWithNoCase(hs.FUpgrade, "websocket")) throw EqrvError("Error Decoding Header: WebSocket");
    } else if (StartsWithNoCase(line, "Connection: ")) {
      hs.FConnectionFound = true;
      hs.FConnection = value(12);
      if (!ContainsNoCase(hs.FConnection, "Upgrade")) throw EqrvError("Error Decoding Header: Upgrade");
    } else if (StartsWithNoCase(line, "Host: ")) {
      hs.FHostFound = true;
      hs.FHost = value(6);
    } else if (StartsWithNoCase(line, "Sec-WebSocket-Key: ")) {
      hs.FKeyFound = true;
      hs.FKey = value(19);
    } else if (StartsWithNoCase(line, "Origin: ")) {
      hs.FOriginFound = true;
      hs.FOrigin = value(8);
    } else if (StartsWithNoCase(line, "Sec-WebSocket-Protocol: ")) {
      hs.FProtocolsFound = true;
      hs.FProtocols = value(24);
    } else if (StartsWithNoCase(line, "Sec-WebSocket-Version: ")) {
      hs.FVersionFound = true;
      hs.FVersion = value(23);
    } else if (StartsWithNoCase(line, "Sec-WebSocket-Extensions: ")) {
      hs.FExtensionsFound = true;
      hs.FExtensions = value(26);
    } else if (StartsWithNoCase(line, "Sec-WebSocket-Key1: ")) {
      hs.FKey1Found = true;
      // Spaces inside the Hixie-76 keys count; only the line end is cut.
      hs.FKey1 = std::string(line.substr(20));
    } else if (StartsWithNoCase(line, "Sec-WebSocket-Key2: ")) {
      hs.FKey2Found = true;
      hs.FKey2 = std::string(line.substr(20));
    }
  }
  if (!hs.FGetFound) throw EqrvError("Error Decoding Header: GET");
  // Both upgrade headers are required: without them this is no upgrade.
  if (!hs.FUpgradeFound) throw EqrvError("Error Decoding Header: WebSocket");
  if (!hs.FConnectionFound) throw EqrvError("Error Decoding Header: Upgrade");
  // A request carrying only Key2 passes here but is treated as RFC 6455 and fails at the FKey
  // check below.
  if (hs.FKey.empty() && hs.FKey1.empty() && hs.FKey2.empty())
    throw EqrvError("Error Decoding Header: WebSocket-Key");
  if (hs.Specification() == spHixie76) {
    // Only the first 8 bytes of aKey3 are copied; fewer bytes is an error.
    if (hs.FKey2.empty() || aKey3.size() < 8) throw EqrvError("Error Decoding Header: WebSocket-Key");
    hs.FKey3Bytes.assign(aKey3.begin(), aKey3.begin() + 8);
    // 17 bytes hold 16 hex digits plus the terminator; the '\0' separator argument means no
    // separators are written.
    char hex[17] = {};
    std::size_t len = 0;
    OPENSSL_buf2hexstr_ex(hex, sizeof hex, &len, hs.FKey3Bytes.data(), hs.FKey3Bytes.size(), '\0');
    hs.FKey3 = hex;
  } else if (hs.FKey.empty()) {
    throw EqrvError("Error Decoding Header: WebSocket-Key");
  }
  return hs;
}

std::string WebSocketAcceptValue(std::string_view aKey) {
  const TBytes sha1 = Digest(EVP_sha1(), {aKey, kAcceptGUID});
  // SHA-1's 20 bytes encode to 28 base64 characters, well within 64; EVP_EncodeBlock returns the
  // length without the terminator.
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, sha1.data(), static_cast<int>(sha1.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

TBytes Hixie76Challenge(std::string_view aKey1, std::string_view aKey2, const TBytes& aKey3) {
  const std::uint32_t n1 = Hixie76KeyNumber(aKey1);
  const std::uint32_t n2 = Hixie76KeyNumber(aKey2);
  if (aKey3.size() < 8) throw EqrvError("Error Decoding Header: WebSocket-Key");
  // Layout: bytes 0 to 3 are n1 big-endian, 4 to 7 are n2, and 8 to 15 are the third key; n1 = 230
  // gives 00 00 00 E6.
  unsigned char challenge[16];
  for (int i = 0; i < 4; ++i) {
    challenge[i] = static_cast<unsigned char>(n1 >> (24 - 8 * i));
    challenge[4 + i] = static_cast<unsigned char>(n2 >> (24 - 8 * i));
  }
  std::copy(aKey3.begin(), aKey3.begin() + 8, challenge + 8);
  return Digest(EVP_md5(), {std::string_view(reinterpret_cast<const char*>(challenge), sizeof challenge)});
}

// The client's order wins and comparison is exact and case-sensitive: requested "b, a" against
// offered "a, b" gives "b". An empty request gives "" whatever the server offers, and any request
// with no match throws, even when the server list is empty.
std::string ChooseSubProtocol(std::string_view aRequested, std::string_view aServerList) {
  const auto requested = SplitList(aRequested);
  if (requested.empty()) return {};
  const auto offered = SplitList(aServerList);
  for (const auto& protocol : requested)
    for (const auto& own : offered)
      if (protocol == own) return std::string(protocol);
  throw EqrvError(Format("Error Protocol: %s not supported.", std::string(Trim(aRequested)).c_str()));
}

bool OriginAllowed(std::string_view aOrigin, std::string_view aAllowed) {
  // An empty allowed list matches nothing, so callers treat a blank setting as "any" before
  // calling.
  for (const auto& entry : SplitList(aAllowed))
    if (WildcardMatch(aOrigin, entry)) return true;
  return false;
}

TqrvWSHandshakeAnswer AnswerHandshake(const TqrvWSHandShakeServer& aRequest, const TqrvWSHandshakeSettings& aSettings) {
  TqrvWSHandshakeAnswer answer;
  // Protocol choice and the origin check can both throw before any header is built.
  answer.Specification = aRequest.Specification();
  answer.Protocol = ChooseSubProtocol(aRequest.FProtocols, aSettings.Protocols);
  if (!Trim(aSettings.OriginsAllowed).empty() && !OriginAllowed(aRequest.FOrigin, aSettings.OriginsAllowed))
    throw EqrvError(Format("Origin %s not allowed", aRequest.FOrigin.c_str()));
  // No extension is enabled on this server, so none is negotiated.
  auto& h = answer.Headers;
  if (answer.Specification == spRFC6455) {
    h.push_back("HTTP/1.1 101 Switching Protocols");
    h.push_back("Upgrade: websocket");
    h.push_back("Connection: Upgrade");
    if (!answer.Protocol.empty()) h.push_back("Sec-WebSocket-Protocol: " + answer.Protocol);
    h.push_back("Sec-WebSocket-Accept: " + WebSocketAcceptValue(aRequest.FKey));
    if (!aSettings.Software.empty()) h.push_back("Server: " + aSettings.Software);
  } else {
    // The challenge is computed first, so a bad key throws before any header line exists.
    answer.Challenge = Hixie76Challenge(aRequest.FKey1, aRequest.FKey2, aRequest.FKey3Bytes);
    h.push_back("HTTP/1.1 101 WebSocket Protocol Handshake");
    h.push_back("Upgrade: WebSocket");
    h.push_back("Connection: Upgrade");
    h.push_back("Sec-WebSocket-Origin: " + aRequest.FOrigin);
    // A client over TLS checks that the location names the secure scheme.
    h.push_back(std::string("Sec-WebSocket-Location: ") + (aSettings.Secure ? "wss://" : "ws://") + aRequest.FHost +
                aRequest.FResourceName);
    // Hixie-76 always sends this header, using "*" when no protocol was chosen.
    h.push_back("Sec-WebSocket-Protocol: " + (answer.Protocol.empty() ? std::string("*") : answer.Protocol));
    if (!aSettings.Software.empty()) h.push_back("Server: " + aSettings.Software);
  }
  return answer;
}

namespace {
// 22 base64 characters carry 132 bits, but 16 bytes need only 128, so the low 4 bits of character
// 22 must be zero; only 'A', 'Q', 'g' and 'w' (values 0, 16, 32, 48) qualify.
bool IsBase64Key(std::string_view aKey) {
  // 16 bytes: 22 base64 characters and "==".
  if (aKey.size() != 24 || aKey.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i) {
    const char c = aKey[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  // The last character before the padding carries only 2 bits of data.
  return std::string_view("AQgw").find(aKey[21]) != std::string_view::npos;
}

// aExtra must be complete header lines ending in CR LF; every refusal has an empty body and closes
// the connection.
TqrvWSHandshakeRefusal Refuse(int aCode, const char* aReason, std::string aMessage, const std::string& aExtra) {
  TqrvWSHandshakeRefusal refusal;
  refusal.Code = aCode;
  refusal.Message = std::move(aMessage);
  refusal.Response = "HTTP/1.1 " + std::to_string(aCode) + " " + aReason + "\r\n" + aExtra +
                     "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return refusal;
}
}  // namespace

TqrvWSHandshakeRefusal CheckHandshake(const TqrvWSHandShakeServer& aRequest, const TqrvWSHandshakeSettings& aSettings) {
  // Hixie-76 requests skip the version and key checks, and only the origin rule applies to them.
  // The version is checked before the key, so a bad request with both faults gets 426.
  if (aRequest.Specification() == spRFC6455) {
    if (std::string(Trim(aRequest.FVersion)) != "13")
      return Refuse(426, "Upgrade Required", "Error Decoding Header: Sec-WebSocket-Version",
                    "Sec-WebSocket-Version: 13\r\n");
    if (!IsBase64Key(Trim(aRequest.FKey)))
      return Refuse(400, "Bad Request", "Error Decoding Header: WebSocket-Key", "");
  }
  // Repeats AnswerHandshake's origin rule but returns a 403 refusal instead of throwing.
  if (!Trim(aSettings.OriginsAllowed).empty() && !OriginAllowed(aRequest.FOrigin, aSettings.OriginsAllowed))
    return Refuse(403, "Forbidden", Format("Origin %s not allowed", aRequest.FOrigin.c_str()), "");
  return {};
}

// Each header line is followed by CR LF, then an empty line ends the block; the challenge bytes
// come last and are empty for RFC 6455.
std::string HandshakeResponseText(const TqrvWSHandshakeAnswer& aAnswer) {
  std::string text;
  for (const auto& line : aAnswer.Headers) {
    // A line break inside a line (from OnHandshake) would forge headers.
    for (const char c : line)
      if (c != '\r' && c != '\n') text.push_back(c);
    text += "\r\n";
  }
  text += "\r\n";
  text.append(aAnswer.Challenge.begin(), aAnswer.Challenge.end());
  return text;
}

}  // namespace qrv
