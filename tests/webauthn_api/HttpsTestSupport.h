// Test support for suites that talk to the real server over TLS: a tiny
// HTTPS client (one request per connection, as the server closes after each
// answer), a throw-away working folder with a generated "qrv.pem", and a
// metadata setting that keeps every test off the network.
//
// Header-only so that the endpoint and application suites can share it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestPKI.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebAuthn_MDS.h"

namespace qrv::testhttps {

struct THttpAnswer {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  std::string Header(const std::string& aName) const {
    for (const auto& [name, value] : Headers) {
      if (name.size() == aName.size() &&
          std::equal(name.begin(), name.end(), aName.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); })) {
        return value;
      }
    }
    return "";
  }
  std::string ContentType() const { return Header("Content-Type"); }
};

// Sends one request over TLS to 127.0.0.1:aPort and reads the answer up to
// the server's close. Throws std::runtime_error when the exchange fails.
inline THttpAnswer HttpsRequest(std::uint16_t aPort, const std::string& aMethod, const std::string& aTarget,
                                const std::string& aBody = "",
                                const std::string& aContentType = "application/json") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } fdGuard{fd};
  timeval tv{};
  tv.tv_sec = 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(aPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  // The server's certificate is a throw-away one made by the test.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("TLS handshake failed");
  }

  std::string request = aMethod + " " + aTarget + " HTTP/1.1\r\nHost: localhost:" + std::to_string(aPort) +
                        "\r\nConnection: close\r\n";
  if (!aBody.empty() || aMethod == "POST") {
    request += "Content-Type: " + aContentType + "\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n";
  }
  request += "\r\n" + aBody;
  std::size_t sent = 0;
  while (sent < request.size()) {
    int n = SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent));
    if (n <= 0) throw std::runtime_error("TLS write failed");
    sent += static_cast<std::size_t>(n);
  }

  std::string raw;
  char buffer[16384];
  for (;;) {
    int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ERR_clear_error();

  THttpAnswer answer;
  const auto headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string::npos) throw std::runtime_error("incomplete answer: " + raw);
  std::istringstream head(raw.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) throw std::runtime_error("bad status line: " + line);
  answer.Status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer.Headers.emplace_back(line.substr(0, colon), value);
  }
  answer.Body = raw.substr(headerEnd + 4);
  const std::string length = answer.Header("Content-Length");
  if (!length.empty() && std::stoul(length) < answer.Body.size()) {
    answer.Body.resize(std::stoul(length));
  }
  return answer;
}

inline THttpAnswer HttpsPost(std::uint16_t aPort, const std::string& aTarget, const std::string& aBody) {
  return HttpsRequest(aPort, "POST", aTarget, aBody);
}

inline THttpAnswer HttpsGet(std::uint16_t aPort, const std::string& aTarget) {
  return HttpsRequest(aPort, "GET", aTarget);
}

// A fresh folder under the system's temporary folder, removed at the end.
class TTempFolder {
 public:
  TTempFolder() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
      auto candidate = base / ("qrv-test-" + std::to_string(rd()));
      if (std::filesystem::create_directory(candidate)) {
        FPath = candidate;
        return;
      }
    }
    throw std::runtime_error("no temporary folder");
  }
  ~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& aName) const { return (FPath / aName).string(); }

 private:
  std::filesystem::path FPath;
};

// A self-signed localhost certificate and its key in one PEM file, as the
// run script makes "qrv.pem".
inline void WriteServerPEM(const std::string& aFileName) {
  using namespace qrv::testpki;
  const TCertificate cert = TCertificateBuilder()
                                .Subject("/CN=localhost")
                                .SubjectAltNameDNS({"localhost"})
                                .ValidDays(-1, 30)
                                .Build();
  std::ofstream out(aFileName, std::ios::binary | std::ios::trunc);
  out << cert.PEM() << cert.Key().PrivateKeyPEM();
}

// Points the metadata client at a file in aFolder and at a local address
// that refuses connections, so that no test ever reaches the network.
class TOfflineMetadata {
 public:
  explicit TOfflineMetadata(const std::string& aFolder) : FSaved(TqrvWebAuthn_MDS::GetDefaults()) {
    TqrvWebAuthn_MDS::TDefaults defaults = FSaved;
    defaults.Filename = aFolder + "/blob.jwt";
    defaults.AllowUnsignedBlob = true;
    defaults.URL = "https://127.0.0.1:1/";
    TqrvWebAuthn_MDS::SetDefaults(defaults);
  }
  ~TOfflineMetadata() { TqrvWebAuthn_MDS::SetDefaults(FSaved); }
  TOfflineMetadata(const TOfflineMetadata&) = delete;
  TOfflineMetadata& operator=(const TOfflineMetadata&) = delete;

 private:
  TqrvWebAuthn_MDS::TDefaults FSaved;
};

// The string value of a top-level member of a flat JSON text ("" if none).
inline std::string JsonString(const std::string& aJson, const std::string& aName) {
  const std::string key = "\"" + aName + "\":\"";
  const auto pos = aJson.find(key);
  if (pos == std::string::npos) return "";
  const auto start = pos + key.size();
  const auto end = aJson.find('"', start);
  return end == std::string::npos ? "" : aJson.substr(start, end - start);
}

// The message of an error answer {"error": ...} ("" when it is none).
inline std::string ErrorOf(const std::string& aBody) {
  TqrvWebAuthn_Response_Error error;
  try {
    error.ReadJSON(aBody);
  } catch (const std::exception&) {
    return "";
  }
  return error.Error;
}

}  // namespace qrv::testhttps
