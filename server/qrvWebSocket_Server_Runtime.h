// The running listener of a server component (internal): the I/O threads,
// the worker pool, the TLS context, the acceptors and the live connections.
// Created by activation, destroyed by deactivation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "qrvWebSocket_HTTPResponse.h"
#include "qrvWebSocket_Server_Base.h"
#include "qrvWebSocket_TicketKeys.h"
#include "qrvWebSocket_Upgrade.h"

namespace qrv {

class TqrvWSSession;

// Settings copied at activation, so that the running server never reads the
// component's members while the application changes them.
struct TqrvWSRuntimeSettings {
  bool SSL = false;
  int SSLPort = 0;
  bool KeepAlive = false;
  int MaxConnections = 0;
  TqrvWSLimits_Options Limits;
  int WriteTimeOut = 0;
  std::string Software;
  std::string StrictTransportSecurity;
  std::size_t MaxWebSockets = 0;
  std::size_t MaxWebSocketsPerAddress = 0;
  TqrvWSClassifySettings Classify;
  TqrvWSUpgradeSettings WebSocket;
};

class TqrvWSServerRuntime {
 public:
  explicit TqrvWSServerRuntime(TqrvWSServer_Base& aOwner);
  ~TqrvWSServerRuntime();

  // Throws EqrvError with the activation messages; on failure everything
  // started so far is stopped again.
  void Start();
  // Closes the listeners and connections, waits for running handlers and
  // stops the threads.
  void Stop();

  std::vector<TqrvListeningEndpoint> Endpoints() const { return FEndpoints; }
  std::size_t ConnectionCount() const { return FConnectionCount.load(); }

  // True on the runtime's I/O and worker threads.
  bool IsOwnThread() const;

  TqrvWSServer_Base& Owner;
  TqrvWSRuntimeSettings Settings;
  // Declared before the I/O context: TLS streams still queued in it when it
  // is destroyed must not outlive their context.
  std::unique_ptr<TqrvTicketKeys> TicketKeys;  // outlives the context that refers to it
  std::optional<boost::asio::ssl::context> SSLContext;
  // One I/O context per I/O thread: a connection stays on the thread that
  // accepted it for its whole life, so its completions never wake another
  // I/O thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> IO;
  boost::asio::io_context Workers;
  std::atomic<bool> Stopping{false};

  void SessionEnded(std::uint64_t aID);
  // A token counted against the WebSocket caps while held, or nullptr when
  // one of them is reached.
  std::shared_ptr<void> AdmitWebSocket(const std::string& aAddress);
  std::size_t WebSocketCount() const;

 private:
  // When memory was last given back to the system (guarded by FSessionsLock).
  std::chrono::steady_clock::time_point FLastTrim{};
  mutable std::mutex FWebSocketsLock;
  std::size_t FWebSockets = 0;
  std::unordered_map<std::string, std::size_t> FWebSocketsPerAddress;

  void CreateSSLContext();
  void Bind();
  void StartThreads();
  void StopThreads();
  boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& aAcceptor, boost::asio::io_context& aContext);
  static int ALPNSelect(SSL* aSSL, const unsigned char** aOut, unsigned char* aOutLen, const unsigned char* aIn,
                        unsigned int aInLen, void* aArg);

  struct TAcceptor {
    std::unique_ptr<boost::asio::ip::tcp::acceptor> Acceptor;
    boost::asio::io_context* Context = nullptr;  // the one its connections run on
  };
  std::vector<TAcceptor> FAcceptors;
  std::vector<TqrvListeningEndpoint> FEndpoints;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> FIOWork;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> FWorkerWork;
  std::vector<std::thread> FIOThreads;
  std::vector<std::thread> FWorkerThreads;
  std::mutex FSessionsLock;
  std::condition_variable FSessionsEmpty;
  std::unordered_map<std::uint64_t, std::weak_ptr<TqrvWSSession>> FSessions;
  std::atomic<std::size_t> FConnectionCount{0};
  std::atomic<std::uint64_t> FNextID{1};
};

}  // namespace qrv
