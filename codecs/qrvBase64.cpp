#include "qrvBase64.h"

#include <array>

namespace qrv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(const std::uint8_t* data, size_t size, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kStd[i])] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>(kUrl[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

// The base64url alphabet alone (no "+", "/" or "="), for the strict check.
constexpr std::array<std::int8_t, 256> MakeUrlTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kUrl[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kUrlOnly = MakeUrlTable();

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string Base64URLEncode(const std::uint8_t* data, size_t size) { return Encode(data, size, kUrl, false); }
std::string Base64URLEncode(const TBytes& data) { return Base64URLEncode(data.data(), data.size()); }
std::string Base64URLEncode(std::string_view data) {
  return Base64URLEncode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}
std::string Base64Encode(const std::uint8_t* data, size_t size) { return Encode(data, size, kStd, true); }
std::string Base64Encode(const TBytes& data) { return Base64Encode(data.data(), data.size()); }

TBytes Base64URLDecode(std::string_view text) {
  // Sized for the longest result and cut to what was written: a push per
  // byte is a good part of decoding the signatures and keys of a request.
  TBytes out(text.size() * 3 / 4 + 1);
  std::size_t n = 0;
  // Whole groups of four alphabet characters, three bytes at a time (what
  // requests carry); the loop below takes the rest as it comes, with the
  // same result as if it had read everything.
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (; i + 4 <= text.size(); i += 4) {
    const int a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
    if ((a | b | c | d) < 0) break;
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    out[n++] = static_cast<std::uint8_t>(v >> 16);
    out[n++] = static_cast<std::uint8_t>(v >> 8);
    out[n++] = static_cast<std::uint8_t>(v);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text.substr(i)) {
    if (c == '=') break;
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  out.resize(n);
  return out;
}

bool IsBase64URLStrict(std::string_view text) {
  std::size_t end = text.size();
  std::size_t padding = 0;
  while (end > 0 && text[end - 1] == '=') {
    --end;
    ++padding;
  }
  // Padding completes a group of four: "xx==" or "xxx=", never more.
  if (padding > 0 && (padding > 2 || text.size() % 4 != 0)) return false;
  const std::size_t rest = end % 4;
  if (rest == 1) return false;  // six bits cannot end a byte
  if (padding > 0 && padding != 4 - rest) return false;
  int last = 0;
  for (std::size_t i = 0; i < end; ++i) {
    last = kUrlOnly[static_cast<unsigned char>(text[i])];
    if (last < 0) return false;
  }
  // The bits of the last character that belong to no byte must be zero.
  if (rest == 2) return (last & 0x0F) == 0;
  if (rest == 3) return (last & 0x03) == 0;
  return true;
}

std::optional<TBytes> Base64URLDecodeStrict(std::string_view text) {
  if (!IsBase64URLStrict(text)) return std::nullopt;
  return Base64URLDecode(text);
}

std::string Base64URLDecodeToString(std::string_view text) {
  const TBytes b = Base64URLDecode(text);
  return std::string(b.begin(), b.end());
}

std::string BytesToHex(const std::uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}
std::string BytesToHex(const TBytes& data) { return BytesToHex(data.data(), data.size()); }

bool HexToBytes(std::string_view hex, TBytes& out) {
  out.clear();
  if (hex.size() % 2 != 0) return false;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

}  // namespace qrv
