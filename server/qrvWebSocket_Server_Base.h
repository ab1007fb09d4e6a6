// Listening, TLS, bindings, worker pool, connection list and start/stop of
// the server component, with its option objects.
//
// Settings are plain public members; they are read when the server is
// activated, so change them while it is inactive (or call ReStart).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "qrvWebSocket.h"

namespace qrv {

struct TqrvLegacyProvider_Options {
  bool Enabled = false;  // load OpenSSL 3's legacy provider at activation
  TwsOpenSSLLibPath LibPath = oslpNone;  // no effect on Linux
  std::string LibPathCustom;             // no effect on Linux
};

struct TqrvOpenSSLServer_Options {
  TwsOpenSSLAPI APIVersion = oslAPI_1_0;  // no effect on Linux (OpenSSL 3)
  TwsOpenSSLLibPath LibPath = oslpNone;   // no effect on Linux
  std::string LibPathCustom;              // no effect on Linux
  TwsTLSVersions VersionMin = tlsUndefined;  // lowest version of a range
  // OpenSSL cipher list (TLS 1.2 and below); "" only AEAD suites with forward
  // secrecy (ECDHE with AES-GCM or ChaCha20-Poly1305). TLS 1.3 keeps
  // OpenSSL's suites. Without Version and VersionMin, TLS 1.2 is the minimum.
  std::string CipherList;
  std::string CurveList;   // OpenSSL group list, e.g. "X25519:P-256"; "" library default
  bool ECDHE = false;      // OpenSSL 3 always selects ECDH curves automatically
  TqrvLegacyProvider_Options LegacyProvider;
  // Session-ticket keys are replaced after this many ms (default 12 hours);
  // tickets of the replaced key are accepted (and renewed) for one more
  // lifetime.
  int TicketKeyLifetime = 12 * 60 * 60 * 1000;
};

struct TqrvVerifyCertificate_Options {
  bool FailIfNoCertificate = false;  // refuse clients without a certificate
  bool VerifyClientOnce = false;     // verify only on the first handshake
};

struct TqrvWSSSL_Options {
  std::string CertFile;      // PEM certificate (chain)
  std::string KeyFile;       // PEM private key
  std::string RootCertFile;  // PEM roots for client-certificate checks ("" none)
  std::string Password;      // pass phrase of an encrypted key
  int Port = 0;              // local port on which TLS applies; 0: every port
  TwsTLSVersions Version = tlsUndefined;  // fixed version, or highest of range
  bool VerifyCertificate = false;  // ask for and verify a client certificate
  int VerifyDepth = 0;             // maximum client chain depth (when >= 0)
  TqrvVerifyCertificate_Options VerifyCertificate_Options;
  TqrvOpenSSLServer_Options OpenSSL_Options;
  void Assign(const TqrvWSSSL_Options& aSource) { *this = aSource; }
};

struct TqrvWSOptionsServer {
  bool JavascriptFiles = true;  // serve the built-in script documents
  bool HTMLFiles = false;       // serve the built-in HTML and CSS documents
  // Kept for compatibility (a value of 0 or less reads back as 1). The
  // first bytes of a connection are gathered up to the end of the header
  // block (or the first line end when it is not HTTP) within
  // Limits.RequestTimeOut instead of by a polling interval.
  int ReadTimeOut() const { return FReadTimeOut <= 0 ? 1 : FReadTimeOut; }
  void SetReadTimeOut(int aValue) { FReadTimeOut = aValue; }
  // When above 0: deadline (ms) for writing one response (else
  // Limits.WriteTimeOut).
  int WriteTimeOut = 0;
  // WebSocket behaviour, passed to each connection.
  bool RaiseDisconnectExceptions = true;
  // RFC 6455 asks both of each end: a Close frame in answer to the peer's and
  // before dropping it for a protocol error, and text frames that are UTF-8.
  bool CleanDisconnect = true;
  bool ValidateUTF8 = true;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // Value of the HTTP "Server" header ("" sends none).
  const std::string& Software() const { return FSoftware; }
  void SetSoftware(std::string aValue) { FSoftware = std::move(aValue); }
  void Assign(const TqrvWSOptionsServer& aSource) { *this = aSource; }

 private:
  int FReadTimeOut = 10;
  std::string FSoftware = qrvWebSocketsSoftware;
};

// Worker pool on which requests are handled (API, hooks, events of the
// connection's thread). PoolSize workers are started at activation (at
// least 1); MaxThreads, when above PoolSize, raises that number.
struct TqrvWSThreadPool_Options {
  int PoolSize = 32;
  int MaxThreads = 0;
};

// Deadlines and sizes that protect the server from slow, idle or greedy
// clients. Times in milliseconds.
struct TqrvWSLimits_Options {
  int HandshakeTimeOut = 5000;   // TLS handshake
  int RequestTimeOut = 5000;     // first bytes, request line and headers (and idle keep-alive wait)
  int BodyTimeOut = 30000;       // request body
  int HandlerTimeOut = 60000;    // API and hooks; afterwards 503 is answered
  int WriteTimeOut = 30000;      // writing one response
  std::size_t MaxHeaderSize = 64 * 1024;    // request line + headers; larger: 431
  std::size_t MaxBodySize = 1024 * 1024;    // request body; larger: 413
  bool PreserveBodyBytes = true;  // false: bytes above 127 read as '?' (7-bit)
  int IOThreads = 0;              // I/O threads; 0: hardware concurrency (at least 2)
};

enum TqrvIPVersion { Id_IPv4, Id_IPv6 };

// One listening address. An empty IP listens on every address of its IP
// version; Port 0 takes the component's Port (and when that is 0 too, a free
// port is chosen: see ListeningEndpoints).
struct TqrvSocketBinding {
  std::string IP;
  int Port = 0;
  TqrvIPVersion IPVersion = Id_IPv4;
};

struct TqrvListeningEndpoint {
  std::string IP;
  std::uint16_t Port = 0;
  bool IPv6 = false;
};

struct TqrvWSAuthentication_Options { bool Enabled = false; };  // not available
struct TqrvWSHTTP2_Options { bool Enabled = false; };           // not available
struct TqrvWSHeartBeat_Options { bool Enabled = false; int Interval = 300; int Timeout = 0; };
struct TqrvWSIOHandler_Options { TwsIOHandler IOHandlerType = iohDefault; };
struct TqrvWSSecurity_Options {
  std::string OriginsAllowed;  // comma-separated wildcards
  // The Strict-Transport-Security value sent on TLS answers, e.g.
  // "max-age=31536000"; empty (the default) sends none: a browser would keep
  // it for every port of the host, localhost included.
  std::string StrictTransportSecurity;
};
struct TqrvWSDrafts { bool Hixie76 = true; };
struct TqrvWSSpecifications { bool RFC6455 = true; TqrvWSDrafts Drafts; };

class TqrvWSServerRuntime;  // the running listener (internal)

class TqrvWSServer_Base : public TqrvWSComponent_Server {
 public:
  TqrvWSServer_Base();
  // Deactivates (OnShutdown is raised) and releases everything.
  ~TqrvWSServer_Base() override;

  // Listening or not. SetActive(true): loads the TLS context, binds every
  // binding, starts the I/O threads and workers and raises OnStartup on the
  // calling thread; failures throw EqrvError ("Could not load certificate.",
  // "Could not load key, check password.", "Could not load root
  // certificate.", "Could not bind socket.") and leave it inactive.
  // Activating an active server does nothing. SetActive(false) closes every
  // connection, waits for running handlers, stops the threads and raises
  // OnShutdown. Must not be called from the server's own threads (use Stop).
  bool Active() const;
  void SetActive(bool aValue);
  // The same change on a short-lived background thread; the caller does
  // not block. ReStart stops (when active) and starts again.
  void Start();
  void Stop();
  void ReStart();
  // Waits until every Start/Stop/ReStart thread has finished.
  void WaitBackground();

  // Settings.
  int Port = 80;  // default port for bindings without one
  std::vector<TqrvSocketBinding> Bindings;  // none: every IPv4 address on Port
  bool SSL = false;
  TqrvWSSSL_Options SSLOptions;
  TqrvWSOptionsServer Options;
  bool ThreadPool = false;  // workers are always pooled; kept for compatibility
  TqrvWSThreadPool_Options ThreadPoolOptions;
  TqrvWSLimits_Options Limits;
  bool KeepAlive = false;   // false: every response closes its connection
  int MaxConnections = 0;   // accepted connections at once; 0: no limit
  TqrvWSAuthentication_Options Authentication;
  TqrvWSHTTP2_Options HTTP2Options;
  TqrvWSHeartBeat_Options HeartBeat;
  TqrvWSIOHandler_Options IOHandlerOptions;
  TqrvWSSecurity_Options SecurityOptions;
  TqrvWSWebSocket_Options WebSocketOptions;
  TqrvWSSpecifications Specifications;

  // Where the server listens now (actual ports; empty when inactive).
  std::vector<TqrvListeningEndpoint> ListeningEndpoints() const;
  // Connections open now.
  std::size_t ConnectionCount() const;
  // WebSocket connections open now (counted against WebSocketOptions'
  // MaxConnections and MaxConnectionsPerAddress).
  std::size_t WebSocketCount() const;

  // Events. OnStartup/OnShutdown run on the thread that changes Active; the
  // TLS hooks on an I/O thread during the handshake (keep them short);
  // OnTCPConnect and OnUnknownProtocol on a worker.
  std::function<void(TqrvComponent_Base* Sender)> OnStartup;
  std::function<void(TqrvComponent_Base* Sender)> OnShutdown;
  // May supply its own SSL_CTX (ownership passes to the server); it is then
  // configured from SSLOptions like the server's own.
  std::function<void(TqrvComponent_Base* Sender, TwsIOHandler aType, SSL_CTX*& aSSLHandler)> OnSSLGetHandler;
  std::function<void(TqrvComponent_Base* Sender, TwsIOHandler aType, SSL_CTX* aSSLHandler)> OnSSLAfterCreateHandler;
  // Chooses an ALPN protocol among the client's; "" chooses none.
  std::function<void(TqrvComponent_Base* Sender, const std::vector<std::string>& aProtocols, std::string& aProtocol)> OnSSLALPNSelect;
  // Client-certificate check; Accept starts as the library's verdict AOk.
  std::function<void(TqrvComponent_Base* Sender, X509* Certificate, bool AOk, int ADepth, int AError, bool& Accept)> OnSSLVerifyPeer;
  // Every accepted socket; clearing Accept closes it.
  std::function<void(TqrvWSConnectionServer& Connection, bool& Accept)> OnTCPConnect;
  // Data that is neither HTTP nor WebSocket; Accept (false on entry) keeps the
  // connection open as a raw connection until the peer closes or goes idle.
  std::function<void(TqrvWSConnectionServer& Connection, bool& Accept)> OnUnknownProtocol;
  // WebSocket opening handshake: the response lines (status line first),
  // which the handler may change; runs on a worker.
  std::function<void(TqrvWSConnectionServer& Connection, std::vector<std::string>& Headers)> OnHandshake;
  // One fragment of a fragmented WebSocket message (FragmentedMessages
  // frgOnlyFragmented or frgAll); aOpCode is its message's opText or
  // opBinary. Delivered by NotifyEvents.
  std::function<void(TqrvComponent_Base* Sender, TqrvWSConnectionServer& aConnection, TOpcode aOpCode,
                     const TBytes& aData, bool aFinal)>
      OnFragmented;

 protected:
  // The command handler of one parsed HTTP request; runs on a worker, or on
  // the I/O thread that read the request when MayBlock says it cannot block.
  // aResponse starts with Code 200 and empty content.
  virtual void DoHTTPCommand(TqrvWSConnectionServer& aConnection, const TqrvHTTPRequest& aRequest,
                             TqrvHTTPResponse& aResponse) = 0;
  // Asked on the I/O thread before DoHTTPCommand: false when handling
  // aRequest cannot block, so that it runs on that thread without the hand-off
  // to a worker and back. Must be quick and never block itself. The base
  // answers true.
  virtual bool MayBlock(const TqrvHTTPRequest& aRequest);
  // The built-in document for a GET request line ("" when none is served).
  virtual bool DoBuiltInDocument(TqrvWSConnectionServer& aConnection, const std::string& aRequestLine,
                                 TqrvHTTPResponse& aResponse) = 0;

 private:
  friend class TqrvWSServerRuntime;
  friend class TqrvWSSession;
  void DoActivate();
  void DoDeactivate();
  void Loaded() override;
  mutable std::recursive_mutex FActiveLock;  // serialises activation changes
  mutable std::mutex FRuntimeLock;           // guards FRuntime for the queries
  std::unique_ptr<TqrvWSServerRuntime> FRuntime;
  std::atomic<bool> FIsActive{false};
  bool FActiveWish = false;
  std::mutex FBackgroundLock;
  std::vector<std::thread> FBackground;
};

}  // namespace qrv
