// Records and base classes shared by the server component and the API
// components attached to it: the HTTP request and response records, the
// enumerations of the server's settings, the component base classes and the
// API base class (TqrvWSAPI_server) from which endpoint components derive.
//
// Nothing here includes Boost; API components can include this header alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qrvVersion.h"

namespace qrv {

// Version of the component family and the default value of the HTTP
// "Server" response header.
inline constexpr const char* qrvWebSocketsVersion = QRV_VERSION;
inline constexpr const char* qrvWebSocketsSoftware = "qrvWebSockets " QRV_VERSION;

// How connection-level events reach the application (see TqrvWSComponent_Base).
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };
// TLS protocol versions; tlsUndefined negotiates the highest common version.
enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
// OpenSSL library generation and location. Kept as settings for
// compatibility; on Linux the process always uses the system's OpenSSL 3.
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
// I/O handler kind; only iohDefault exists on Linux (iohEPOLL refuses to
// activate, iohIOCP behaves as iohDefault).
enum TwsIOHandler { iohDefault, iohIOCP, iohEPOLL };
// What a connection turned out to carry.
enum TwsTransport { trpUndefined, trpHTTP, trpRFC6455, trpHixie76, trpFlash, trpEventSource, trpHTTP2, trpRaw };
// How fragmented WebSocket messages are delivered.
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };
// Answers of OnBeforeCommand.
enum TqrvHTTPCommandOption { hcoUnauthorized, hcoAuthorizedOAuth2, hcoAuthorizedJWT, hcoAuthorizedBasic };
using TqrvHTTPCommandOptions = std::set<TqrvHTTPCommandOption>;

// Header lines in the order received (name, value).
using TqrvHTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// One parsed HTTP request as an API component (and the HTTP hooks) see it.
// Created per request and private to that call.
struct TqrvHTTPRequest {
  // The whole request body, byte for byte (UTF-8 text stays UTF-8). With
  // Limits.PreserveBodyBytes false, bytes above 127 read as '?'.
  std::string Content;
  // The request path, percent-decoded, without the query string,
  // e.g. "/qrvWebAuthn/Registration/Options".
  std::string Document;
  // The method word as received: "GET", "POST", "DELETE" ...
  std::string Method;
  // The raw query string without the "?".
  std::string QueryParams;

  // Further details of the request.
  std::string URI;      // the raw request target, e.g. "/a%20b?x=1"
  std::string Version;  // "HTTP/1.1" or "HTTP/1.0"
  TqrvHTTPHeaders Headers;
  std::string RemoteIP;
  std::uint16_t RemotePort = 0;
  std::string LocalIP;
  std::uint16_t LocalPort = 0;
  bool Secure = false;  // arrived over TLS

  // Value of the first header with that name (case-insensitive); "" if none.
  std::string GetHeader(std::string_view aName) const;
};

// The answer an API component (or an HTTP hook) gives. Created per request
// with Code 200 and everything else empty.
struct TqrvHTTPResponse {
  int Code = 200;
  // The body. Written as is, except that a content type naming
  // "charset=iso-8859-1" (or latin1, us-ascii) turns UTF-8 text into that
  // charset. When it stays empty and the status allows a body, the default
  // page "<HTML><BODY><B>{Code} {reason}</B></BODY></HTML>" is written.
  std::string Content;
  // Value of the Content-Type header, including any charset parameter.
  // Empty: "text/html; charset=utf-8".
  std::string ContentType;
  // Extra header lines to send (Server, Content-Type, Content-Length and
  // Connection are set by the server).
  TqrvHTTPHeaders CustomHeaders;
};

// Standard reason phrase of a status code ("OK", "Not Found" ...); "Unknown"
// for codes without one.
std::string HTTPReasonPhrase(int aCode);

// Root of every component: the read-only Version and the component-state
// queries. Sender of every event.
class TqrvComponent_Base {
 public:
  TqrvComponent_Base() = default;
  virtual ~TqrvComponent_Base() = default;
  TqrvComponent_Base(const TqrvComponent_Base&) = delete;
  TqrvComponent_Base& operator=(const TqrvComponent_Base&) = delete;

  // The project version, QRV_VERSION.
  std::string Version() const { return qrvWebSocketsVersion; }

  // Between BeginLoading and EndLoading settings are only stored; a wish to
  // activate is applied by EndLoading (components created from stored
  // settings use this; ordinary code never needs it).
  bool IsLoading() const { return FLoading; }
  bool IsDesigning() const { return false; }
  bool IsDestroying() const { return FDestroying; }
  void BeginLoading() { FLoading = true; }
  void EndLoading();

 protected:
  // Applies what was stored while loading.
  virtual void Loaded() {}
  std::atomic<bool> FLoading{false};
  std::atomic<bool> FDestroying{false};
};

// The application's bridge to its UI thread (Qt main thread, the headless
// program's event loop). Queue must run aProc later on that thread, in call
// order, and return at once; it is called from any thread.
class IqrvUIDispatcher {
 public:
  virtual ~IqrvUIDispatcher() = default;
  virtual void Queue(std::function<void()> aProc) = 0;
};

class TqrvWSComponent_Server;

// Whether answering a request may wait for something: a file, a network, a
// lock held across such a wait, the UI thread. Requests whose answer never
// blocks are answered on the I/O thread that read them; the others on a
// worker, so that a slow answer never holds up other connections.
enum class TqrvRequestBlocking { MayBlock, NeverBlocks, NotClaimed };

// Base class of every API component (the WebAuthn endpoints derive from it).
// The server offers every parsed HTTP request to its one registered API by
// calling HTTPRequest on a worker thread; requests of different connections
// arrive concurrently, so implementations must be safe for concurrent calls.
class TqrvWSAPI_server : public TqrvComponent_Base {
 public:
  TqrvWSAPI_server();
  // Detaches from the server. A derived class whose HTTPRequest uses its own
  // members must call SetServer(nullptr) at the start of its own destructor,
  // so that no request is still running in it while it is destroyed.
  ~TqrvWSAPI_server() override;

  // The one operation: fill aResponse (Code, Content, ContentType) and return
  // true to claim the request; return false to leave it to the server's
  // other handlers (aResponse is then ignored). An exception that escapes is
  // answered with status 500 and its message. The base implementation
  // answers the documents added with AddResource and claims nothing else;
  // overrides may call it first.
  virtual bool HTTPRequest(const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse);

  // Asked on the I/O thread before HTTPRequest: NotClaimed when HTTPRequest
  // would not claim aRequest, NeverBlocks when answering it cannot block
  // (it then runs on that thread), MayBlock otherwise (a worker). Must be
  // quick and never block itself. The base answers MayBlock, which is always
  // safe.
  virtual TqrvRequestBlocking RequestBlocking(const TqrvHTTPRequest& aRequest);

  // The `Server` property: setting it detaches from the previous server and
  // registers with the new one (nullptr: detached). Cleared automatically
  // when the server is destroyed.
  TqrvWSComponent_Server* GetServer() const { return FServer.load(); }
  void SetServer(TqrvWSComponent_Server* aServer);

  // Copied from the server on registration.
  TwsNotifyEvent NotifyEvents = neNoSync;
  // For WebSocket connections: also raise the server's own message events.
  bool RawMessages = false;

  // Optional resource table: a GET of aDocument (exact, case-sensitive) is
  // answered with status 200 and aText, content type by extension
  // (".js": "application/javascript", ".css": "text/css", else "text/html").
  // Fill it before the API is registered.
  void AddResource(const std::string& aDocument, std::string aText);

 protected:
  // True when aRequest names a document of the resource table.
  bool IsResource(const TqrvHTTPRequest& aRequest) const;

 private:
  friend class TqrvWSComponent_Server;
  std::atomic<TqrvWSComponent_Server*> FServer{nullptr};
  std::map<std::string, std::string> FResources;
};

}  // namespace qrv
