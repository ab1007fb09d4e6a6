// The server-side connection object, event delivery by NotifyEvents and the
// API registration of the server component.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qrvBase.h"
#include "qrvWebSocket_Classes.h"
#include "qrvWebSocket_Protocol.h"

namespace qrv {

// One accepted socket. Created when the connection is accepted and kept
// alive (shared_ptr) as long as the connection runs or an event about it is
// still queued. Readable from any thread.
class TqrvWSConnectionServer {
 public:
  TqrvWSConnectionServer(std::uint64_t aID, std::string aRemoteIP, std::uint16_t aRemotePort,
                         std::string aLocalIP, std::uint16_t aLocalPort, bool aIPv6, bool aSSL);
  virtual ~TqrvWSConnectionServer();
  TqrvWSConnectionServer(const TqrvWSConnectionServer&) = delete;
  TqrvWSConnectionServer& operator=(const TqrvWSConnectionServer&) = delete;

  std::uint64_t ID() const { return FID; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  std::uint16_t RemotePort() const { return FRemotePort; }
  const std::string& LocalIP() const { return FLocalIP; }
  std::uint16_t LocalPort() const { return FLocalPort; }
  bool IPv6() const { return FIPv6; }
  // TLS applies to this connection.
  bool SSL() const { return FSSL; }

  // trpUndefined until the first bytes are classified.
  TwsTransport Transport() const { return FTransport.load(); }
  void SetTransport(TwsTransport aTransport) { FTransport.store(aTransport); }

  // The header lines read at classification time (request line first).
  std::vector<std::string> HeaderLines() const;
  void SetHeaderLines(std::vector<std::string> aLines);

  // The message of the last error on this connection (OnError).
  std::string ErrorMessage() const;
  void SetErrorMessage(std::string aMessage);

  // Asks the connection to close; safe from any thread, idempotent.
  void Disconnect();
  bool Disconnected() const { return FDisconnected.load(); }

  // Free slot for the application.
  std::shared_ptr<void> Data;

  // Installed by the transport: closes the socket on its own executor.
  void SetCloser(std::function<void()> aCloser);

  // The open WebSocket of this connection (null before the opening
  // handshake and on HTTP connections).
  std::shared_ptr<TqrvWSWebSocket> WebSocket() const;
  void SetWebSocket(std::shared_ptr<TqrvWSWebSocket> aWebSocket);
  // Sending on the WebSocket, from any thread: each message is one frame,
  // written whole. Throws EqrvError ("Error writing message %s.") when the
  // connection is no open WebSocket or the write fails.
  void SendText(std::string_view aText);
  void SendBinary(const TBytes& aData);
  void SendPing(const TBytes& aPayload = {});
  void SendClose(int aCode = wsCloseNormal, std::string_view aReason = {});

 private:
  const std::uint64_t FID;
  const std::string FRemoteIP;
  const std::uint16_t FRemotePort;
  const std::string FLocalIP;
  const std::uint16_t FLocalPort;
  const bool FIPv6;
  const bool FSSL;
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<bool> FDisconnected{false};
  mutable std::mutex FLock;
  std::vector<std::string> FHeaderLines;
  std::string FErrorMessage;
  std::function<void()> FCloser;
  std::shared_ptr<TqrvWSWebSocket> FWebSocket;
};

using TqrvWSConnectionPtr = std::shared_ptr<TqrvWSConnectionServer>;

// Event delivery by NotifyEvents. Connection-level events (OnConnect,
// OnDisconnect, OnMessage, OnBinary, OnError, OnException) go through
// NotifyEvent:
//   neNoSync       the handler runs at once on the connection's thread;
//   neAsynchronous the event is appended to a pending list and a drain is
//                  queued to the UI dispatcher (one drain at a time);
//   neSynchronous  as neAsynchronous, but the caller waits until the UI
//                  thread has run it (not while the server is stopping).
// Without a UI dispatcher every event is delivered as with neNoSync.
// The default is neAsynchronous when the component lives in the main
// program and neNoSync when it lives in a shared library.
class TqrvWSComponent_Base : public TqrvComponent_Base {
 public:
  TqrvWSComponent_Base();
  ~TqrvWSComponent_Base() override;

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue); }

  // The application's UI-thread dispatcher (may be null).
  void SetUIDispatcher(std::shared_ptr<IqrvUIDispatcher> aDispatcher);
  std::shared_ptr<IqrvUIDispatcher> UIDispatcher() const;

  // Connection-level events (set them before activation).
  std::function<void(TqrvComponent_Base* Sender, TqrvWSConnectionServer& aConnection)> OnConnect;
  std::function<void(TqrvComponent_Base* Sender, TqrvWSConnectionServer& aConnection)> OnDisconnect;
  std::function<void(TqrvComponent_Base* Sender, TqrvWSConnectionServer& aConnection, const std::string& aText)> OnMessage;
  std::function<void(TqrvComponent_Base* Sender, TqrvWSConnectionServer& aConnection, const TBytes& aData)> OnBinary;
  std::function<void(TqrvComponent_Base* Sender, TqrvWSConnectionServer& aConnection, const std::string& aError)> OnError;
  std::function<void(TqrvComponent_Base* Sender, TqrvWSConnectionServer& aConnection, const std::string& aMessage)> OnException;

  // True when this code runs inside a shared library rather than the main
  // program (decides the NotifyEvents default).
  static bool IsLibrary();

 protected:
  // Delivers aEvent according to NotifyEvents. aEvent must own (capture by
  // value) everything it uses, connection shared_ptrs included.
  void NotifyEvent(std::function<void()> aEvent);
  // Stops synchronous waiting (during deactivation) and, on destruction,
  // turns queued events that have not run yet into no-ops.
  void SetStopping(bool aStopping);
  void DiscardPendingEvents();

 private:
  struct TPending;
  std::shared_ptr<TPending> FPending;
  std::atomic<TwsNotifyEvent> FNotifyEvents;
  mutable std::mutex FDispatcherLock;
  std::shared_ptr<IqrvUIDispatcher> FDispatcher;
};

// Server-side connection bookkeeping and the API dispatch entry: holds the
// one registered API component.
class TqrvWSComponent_Server : public TqrvWSComponent_Base {
 public:
  TqrvWSComponent_Server();
  // Clears the API's Server reference.
  ~TqrvWSComponent_Server() override;

  // Stores the API (a second registration replaces the first, whose Server
  // reference is cleared) and copies NotifyEvents to it. Thread-safe; waits
  // for requests still running in the previous API.
  void RegisterAPI(TqrvWSAPI_server* aAPI);
  // Clears the API (only if aAPI is the registered one; nullptr: any).
  // Waits for requests still running in it.
  void UnRegisterAPI(TqrvWSAPI_server* aAPI = nullptr);
  TqrvWSAPI_server* API() const;

  // API dispatch entry: offers one request to the registered API; returns
  // whether it claimed it. aResponse starts as a fresh record.
  bool DispatchAPI(const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse);
  // The registered API's RequestBlocking (NotClaimed when there is none).
  TqrvRequestBlocking APIRequestBlocking(const TqrvHTTPRequest& aRequest);

 private:
  mutable std::shared_mutex FAPILock;
  TqrvWSAPI_server* FAPI = nullptr;
};

}  // namespace qrv
