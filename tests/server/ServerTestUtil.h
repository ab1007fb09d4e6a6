// Helpers of the server tests: certificates made at test time, a TLS and a
// plain HTTP client (Boost.Beast, synchronous), raw sockets and a test API.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qrvWebSocket_Server.h"

namespace qrvtest {

// A temporary folder with the test certificates (made once per process):
//   qrv.pem          certificate + unencrypted key (CN localhost)
//   enc-key.pem      the same key, encrypted with pass phrase "secret"
//   cert.pem         the certificate alone
//   client.pem       a client certificate + key, client-cert.pem alone
//   garbage.pem      not PEM at all
struct TCerts {
  std::string Dir;
  std::string Path(const std::string& aName) const { return Dir + "/" + aName; }
};
const TCerts& Certs();

// A fresh empty temporary folder (removed at process exit).
std::string MakeTempDir();

// A TCP port that was free a moment ago.
int FreePort();

struct TClientOptions {
  bool TLS = true;
  std::string Host = "127.0.0.1";
  int TimeOutMs = 5000;
  std::string ClientCertFile;  // PEM with certificate and key
  std::vector<std::string> ALPN;
  int MaxTLSVersion = 0;       // e.g. TLS1_2_VERSION
  std::string CipherList;      // offered TLS 1.2 suites (any strength) when set
  std::vector<std::pair<std::string, std::string>> Headers;
};

struct TClientResult {
  bool Ok = false;        // a response was read
  std::string Error;      // what failed otherwise
  int Status = 0;
  std::string Reason;
  std::string Body;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string ALPN;       // negotiated protocol
  int TLSVersion = 0;     // negotiated version
  bool ServerClosed = false;  // the server closed after the response
};

TClientResult Request(int aPort, const std::string& aMethod, const std::string& aTarget,
                      const std::string& aBody = "", const TClientOptions& aOptions = {});

// Sends raw bytes over plain TCP and reads until the server closes or
// aTimeOutMs passes. Returns what was read; aClosed tells whether the
// server closed the connection.
std::string RawExchange(int aPort, const std::string& aData, int aTimeOutMs, bool* aClosed = nullptr,
                        const std::string& aHost = "127.0.0.1");

// Waits up to aMs for aCondition.
bool WaitFor(const std::function<bool()>& aCondition, int aMs = 5000);

// Threads of this process now.
int ThreadCount();

// An API component that records what it saw and answers by a callback.
class TTestAPI : public qrv::TqrvWSAPI_server {
 public:
  ~TTestAPI() override { SetServer(nullptr); }
  bool HTTPRequest(const qrv::TqrvHTTPRequest& aRequest, qrv::TqrvHTTPResponse& aResponse) override;

  // Claims every request whose Document starts with Prefix, answering
  // "<Method> <Document>" (or by Handler when set).
  std::string Prefix = "/api/";
  std::function<void(const qrv::TqrvHTTPRequest&, qrv::TqrvHTTPResponse&)> Handler;

  std::vector<qrv::TqrvHTTPRequest> Seen() const;
  std::size_t Calls() const { return FCalls.load(); }

 private:
  mutable std::mutex FLock;
  std::vector<qrv::TqrvHTTPRequest> FSeen;
  std::atomic<std::size_t> FCalls{0};
};

// A server on a free loopback port with the test certificate; TLS on.
struct TTestServer {
  qrv::TqrvWebSocketHTTPServer Server;
  TTestAPI API;
  int Port = 0;

  explicit TTestServer(bool aSSL = true);
  // Activates and fills Port from the listening endpoint.
  void Activate();
};

}  // namespace qrvtest
