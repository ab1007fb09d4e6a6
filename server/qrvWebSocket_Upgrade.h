// A WebSocket connection on a server connection's stream (TLS or plain TCP,
// Boost.Beast): the opening handshake after classification, then the frame
// loop with its writer. Used by the server's connection coroutine only.
//
// Everything here runs on the connection's strand, except what is handed to
// a worker (OnHandshake and the application's events).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>

#include "qrvWebSocket_Protocol.h"
#include "qrvWebSocket_Server_Base.h"
#include "qrvWebSocket_TLSStream.h"

namespace qrv {

// Settings of the WebSocket layer, copied from the component at activation.
struct TqrvWSUpgradeSettings {
  TqrvWSHandshakeSettings Handshake;  // Secure is set per connection
  TqrvWSConnectionSettings Connection;
  bool RFC6455 = true;
  bool Hixie76 = true;
  int HandshakeTimeOut = 5000;
  int ReadTimeOut = 0;
  int KeepAliveInterval = 0;
  int WriteTimeOut = 30000;
};

TqrvWSUpgradeSettings MakeUpgradeSettings(const TqrvWSServer_Base& aOwner, int aWriteTimeOut);

// What the server hands to one upgrade.
struct TqrvWSUpgradeContext {
  TqrvWSServer_Base* Owner = nullptr;
  TqrvWSConnectionPtr Connection;
  TqrvWSUpgradeSettings Settings;
  // Runs the work on a worker thread and waits for it.
  std::function<boost::asio::awaitable<void>(std::function<void()>&)> RunOnWorker;
  // Delivers an application event by NotifyEvents (called on a worker).
  std::function<void(std::function<void()>)> Notify;
  // Counts an open WebSocket of the remote address: a token held while it is
  // open, or nullptr when a connection cap is reached (the upgrade gets 503).
  // Unset: no caps.
  std::function<std::shared_ptr<void>(const std::string&)> Admit;
};

namespace wsdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The transport of TqrvWSWebSocket over a Beast stream: a queue of whole
// frames written in order by one writer coroutine on the strand.
template <class Stream>
class TAsioTransport : public IqrvWSTransport, public std::enable_shared_from_this<TAsioTransport<Stream>> {
 public:
  TAsioTransport(Stream& aStream, asio::any_io_executor aStrand, int aWriteTimeOut)
      : FStream(aStream), FStrand(aStrand), FWriteTimeOut(aWriteTimeOut) {
    FIdle.emplace(aStrand);
    FGrace.emplace(aStrand);
  }

  std::future<std::string> WriteFrame(TBytes aFrame) override {
    TItem item;
    item.Frame = std::move(aFrame);
    std::future<std::string> done = item.Done.get_future();
    Queue(std::move(item));
    return done;
  }

  bool CanWait() const override { return tReader != this; }

  void CloseSocket(bool aGraceful) override {
    TItem item;
    item.Close = true;
    item.Graceful = aGraceful;
    Queue(std::move(item));
  }

  // The reader marks the calls it makes (they must not wait for the writer).
  struct TReaderScope {
    explicit TReaderScope(const void* aOwner) { tReader = aOwner; }
    ~TReaderScope() { tReader = nullptr; }
  };

  // Waits until every queued frame is written (or failed).
  asio::awaitable<void> Flush() {
    for (;;) {
      {
        std::lock_guard lock(FLock);
        if (!FWriting) co_return;
      }
      FIdle->expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await FIdle->async_wait(kNoThrow);
      (void)ec;
    }
  }

  // Ends the transport: later writes fail at once; the stream is no longer
  // used. It also lets go of the timers and the executor, since the
  // application may keep the connection (and so this object) after the
  // server's I/O context is gone.
  asio::awaitable<void> Finish() {
    {
      std::lock_guard lock(FLock);
      FDead = true;
      if (FError.empty()) FError = "Connection closed";
    }
    FFinished = true;
    FGrace->cancel();
    beast::error_code ec;
    beast::get_lowest_layer(FStream).socket().close(ec);
    co_await Flush();
    FIdle.reset();
    FGrace.reset();
    std::lock_guard lock(FLock);
    FStrand.reset();
  }

  // Bytes of frames queued and not yet written.
  std::size_t PendingBytes() const {
    std::lock_guard lock(FLock);
    return FPendingBytes;
  }

  // A graceful close was asked for (a close frame was sent).
  bool Graceful() const { return FGraceful; }
  bool CloseRequested() const { return FCloseRequested; }

 private:
  struct TItem {
    TBytes Frame;
    std::promise<std::string> Done;
    bool Close = false;
    bool Graceful = false;
  };

  void Queue(TItem aItem) {
    std::optional<asio::any_io_executor> start;
    {
      std::lock_guard lock(FLock);
      if (FDead) {
        if (!aItem.Close) aItem.Done.set_value(FError);
        return;
      }
      FPendingBytes += aItem.Frame.size();
      FQueue.push_back(std::move(aItem));
      if (!FWriting) {
        FWriting = true;
        start = FStrand;
      }
    }
    // Outside the lock: on the strand the writer starts at once.
    if (start) {
      auto self = this->shared_from_this();
      asio::co_spawn(*start, Writer(self), asio::detached);
    }
  }

  void CloseNow() {
    beast::error_code ec;
    beast::get_lowest_layer(FStream).socket().close(ec);
  }

  static asio::awaitable<void> Writer(std::shared_ptr<TAsioTransport> aSelf) {
    TAsioTransport& t = *aSelf;
    for (;;) {
      TItem item;
      bool dead = false;
      std::string error;
      {
        std::lock_guard lock(t.FLock);
        if (t.FQueue.empty()) {
          t.FWriting = false;
          break;
        }
        item = std::move(t.FQueue.front());
        t.FQueue.pop_front();
        t.FPendingBytes -= item.Frame.size();
        dead = t.FDead;
        error = t.FError;
      }
      if (item.Close) {
        if (t.FFinished || t.FCloseRequested) continue;
        t.FCloseRequested = true;
        t.FGraceful = item.Graceful && !dead;
        if (!t.FGraceful) {
          t.CloseNow();
          continue;
        }
        // The peer gets a moment to answer the close frame; on plain TCP it
        // sees the end of our data at once.
        if constexpr (!TqrvIsTLSStream<Stream>::value) {
          beast::error_code ec;
          t.FStream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        }
        t.FGrace->expires_after(std::chrono::seconds(1));
        t.FGrace->async_wait([weak = std::weak_ptr<TAsioTransport>(aSelf)](const boost::system::error_code& aError) {
          auto self = weak.lock();
          if (!aError && self && !self->FFinished) self->CloseNow();
        });
        continue;
      }
      if (dead) {
        item.Done.set_value(error);
        continue;
      }
      beast::get_lowest_layer(t.FStream).expires_after(std::chrono::milliseconds(t.FWriteTimeOut > 0 ? t.FWriteTimeOut : 30000));
      const asio::const_buffer data(item.Frame.data(), item.Frame.size());
      auto [ec, n] = co_await asio::async_write(t.FStream, data, kNoThrow);
      (void)n;
      if (ec) {
        std::lock_guard lock(t.FLock);
        t.FDead = true;
        t.FError = ec.message();
        error = t.FError;
      }
      item.Done.set_value(ec ? error : std::string());
      if (ec) t.CloseNow();
    }
    t.FIdle->cancel();
  }

  static inline thread_local const void* tReader = nullptr;

  Stream& FStream;
  std::optional<asio::any_io_executor> FStrand;  // guarded by FLock
  std::optional<asio::steady_timer> FIdle;       // strand only
  std::optional<asio::steady_timer> FGrace;      // strand only
  const int FWriteTimeOut;
  mutable std::mutex FLock;
  std::deque<TItem> FQueue;
  std::size_t FPendingBytes = 0;
  bool FWriting = false;
  bool FDead = false;
  std::string FError;
  // Strand only.
  bool FFinished = false;
  bool FCloseRequested = false;
  bool FGraceful = false;
};

inline void DeliverEvents(const std::function<void(std::function<void()>)>& aNotify, TqrvWSServer_Base* owner,
                          const TqrvWSConnectionPtr& connection, std::vector<TqrvWSFrameEvent>& aEvents) {
  for (auto& event : aEvents) {
    auto shared = std::make_shared<TqrvWSFrameEvent>(std::move(event));
    aNotify([owner, connection, shared] {
      switch (shared->Kind) {
        case wfeText:
          if (owner->OnMessage) owner->OnMessage(owner, *connection, shared->Text);
          break;
        case wfeBinary:
          if (owner->OnBinary) owner->OnBinary(owner, *connection, shared->Data);
          break;
        case wfeFragment:
          if (owner->OnFragmented) owner->OnFragmented(owner, *connection, shared->OpCode, shared->Data, shared->Final);
          break;
        default:
          break;
      }
    });
  }
}

}  // namespace wsdetail

// Runs the opening handshake on a request classified as an upgrade and then
// the connection's frames until it closes. aBuffer holds the bytes read so
// far; the header block ends at aHeaderEnd. Handshake failures throw
// EqrvError (the caller's error path drops the connection); failures of an
// open connection are reported here (OnError), followed by OnDisconnect.
template <class Stream>
boost::asio::awaitable<void> RunWebSocketUpgrade(Stream& aStream, boost::beast::flat_buffer& aBuffer,
                                                 std::size_t aHeaderEnd, const std::vector<std::string>& aLines,
                                                 TqrvWSUpgradeContext& aContext) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  using wsdetail::kNoThrow;
  auto& lowest = beast::get_lowest_layer(aStream);
  const TqrvWSUpgradeSettings& settings = aContext.Settings;
  TqrvWSServer_Base* owner = aContext.Owner;
  const TqrvWSConnectionPtr connection = aContext.Connection;
  // Work handed to a worker owns everything it uses: the wait for it may
  // end early (connection closed, time-out) while it still runs.
  const std::function<void(std::function<void()>)> notify = aContext.Notify;
  const auto ms = [](int aValue) { return std::chrono::milliseconds(aValue > 0 ? aValue : 1); };

  // The rest of the handshake is time-limited like any request.
  lowest.expires_after(ms(settings.HandshakeTimeOut));
  if (HandshakeNeedsKey3(aLines)) {
    while (aBuffer.size() < aHeaderEnd + 8) {
      auto [ec, n] = co_await aStream.async_read_some(aBuffer.prepare(4096), kNoThrow);
      if (ec) co_return;
      aBuffer.commit(n);
    }
  }
  const std::string_view after(static_cast<const char*>(aBuffer.data().data()) + aHeaderEnd,
                               aBuffer.size() - aHeaderEnd);
  const TqrvWSHandShakeServer request = DecodeHandshake(aLines, after);
  TqrvWSHandshakeSettings handshakeSettings = settings.Handshake;
  handshakeSettings.Secure = connection->SSL();
  if (const TqrvWSHandshakeRefusal refusal = CheckHandshake(request, handshakeSettings); refusal.Code != 0) {
    // The client learns why (and which version to use) before the
    // connection goes through the error path.
    const asio::const_buffer data(refusal.Response.data(), refusal.Response.size());
    auto [ec, n] = co_await asio::async_write(aStream, data, kNoThrow);
    (void)ec;
    (void)n;
    throw EqrvError(refusal.Message);
  }
  std::shared_ptr<void> admitted;
  if (aContext.Admit) {
    admitted = aContext.Admit(connection->RemoteIP());
    if (!admitted) {
      // Past a connection cap: refused without an error event, which a
      // flood of upgrades would otherwise turn into a flood of events.
      static constexpr std::string_view kBusy(
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      auto [ec, n] = co_await asio::async_write(aStream, asio::buffer(kBusy), kNoThrow);
      (void)ec;
      (void)n;
      co_return;
    }
  }
  auto answer = std::make_shared<TqrvWSHandshakeAnswer>(AnswerHandshake(request, handshakeSettings));
  if (owner->OnHandshake) {
    std::function<void()> work = [owner, connection, answer] { owner->OnHandshake(*connection, answer->Headers); };
    co_await aContext.RunOnWorker(work);
  }
  const std::string response = HandshakeResponseText(*answer);
  {
    const asio::const_buffer data(response.data(), response.size());
    auto [ec, n] = co_await asio::async_write(aStream, data, kNoThrow);
    (void)n;
    if (ec) co_return;
  }
  aBuffer.consume(aHeaderEnd + (request.Specification() == spHixie76 ? 8 : 0));

  const TwsSpecification specification = request.Specification();
  connection->SetTransport(specification == spHixie76 ? trpHixie76 : trpRFC6455);
  using TTransport = wsdetail::TAsioTransport<Stream>;
  auto transport = std::make_shared<TTransport>(aStream, aStream.get_executor(), settings.WriteTimeOut);
  auto webSocket = std::make_shared<TqrvWSWebSocket>(specification, settings.Connection, transport);
  connection->SetWebSocket(webSocket);
  if ((specification == spRFC6455 && !settings.RFC6455) || (specification == spHixie76 && !settings.Hixie76)) {
    co_await transport->Finish();
    connection->Disconnect();
    co_return;
  }
  {
    std::function<void()> work = [notify, owner, connection] {
      notify([owner, connection] {
        if (owner->OnConnect) owner->OnConnect(owner, *connection);
      });
    };
    co_await aContext.RunOnWorker(work);
  }

  // Keep-alive: a ping after each quiet interval; the read deadline below
  // (two intervals) closes a peer that answers nothing.
  const bool keepAlive = settings.ReadTimeOut <= 0 && settings.KeepAliveInterval > 0;
  auto lastRead = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  lastRead->store(nowMs());
  std::shared_ptr<asio::steady_timer> pinger;
  if (keepAlive) {
    pinger = std::make_shared<asio::steady_timer>(aStream.get_executor());
    const int interval = settings.KeepAliveInterval;
    asio::co_spawn(
        aStream.get_executor(),
        [pinger, webSocket, transport, lastRead, interval, nowMs]() -> asio::awaitable<void> {
          // Checked four times an interval, so the ping leaves at most a
          // quarter interval late and the pong has most of one to arrive.
          std::int64_t pinged = 0;
          for (;;) {
            pinger->expires_after(std::chrono::milliseconds(std::max(interval / 4, 1)));
            auto [ec] = co_await pinger->async_wait(kNoThrow);
            if (ec || webSocket->Closed()) co_return;
            const std::int64_t last = lastRead->load();
            if (nowMs() - last >= interval && pinged <= last) {
              pinged = nowMs();
              // Queued only: this runs on the strand the writer needs.
              typename TTransport::TReaderScope scope(transport.get());
              webSocket->KeepAlive();
            }
          }
        },
        asio::detached);
  }

  std::string error;
  try {
    for (;;) {
      if (aBuffer.size() == 0) {
        if (settings.ReadTimeOut > 0)
          lowest.expires_after(ms(settings.ReadTimeOut));
        else if (keepAlive)
          lowest.expires_after(ms(2 * settings.KeepAliveInterval));
        else
          lowest.expires_never();
        auto [ec, n] = co_await aStream.async_read_some(aBuffer.prepare(64 * 1024), kNoThrow);
        if (ec) break;
        aBuffer.commit(n);
        lastRead->store(nowMs());
      }
      TqrvWSWebSocket::TReceived received;
      {
        typename TTransport::TReaderScope scope(transport.get());
        received = webSocket->Receive(static_cast<const std::uint8_t*>(aBuffer.data().data()), aBuffer.size());
      }
      aBuffer.consume(aBuffer.size());
      if (!received.Events.empty()) {
        auto batch = std::make_shared<std::vector<TqrvWSFrameEvent>>(std::move(received.Events));
        std::function<void()> work = [notify, owner, connection, batch] {
          wsdetail::DeliverEvents(notify, owner, connection, *batch);
        };
        co_await aContext.RunOnWorker(work);
      }
      if (received.Closed) {
        error = received.Error;
        break;
      }
      // A peer that sends pings but never reads its pongs cannot pile them up:
      // past the limit nothing more is read until they are written.
      if (transport->PendingBytes() > 1024 * 1024) co_await transport->Flush();
    }
  } catch (const std::exception& e) {
    // Whatever failed, the connection still closes in order below.
    error = e.what();
  }

  if (pinger) pinger->cancel();
  if (!webSocket->Closed()) webSocket->CloseConnection(wsCloseNormal, {});
  co_await transport->Flush();
  if (transport->Graceful() && !webSocket->PeerClosed()) {
    // We closed first: read on until the peer answers and closes too (the
    // grace timer ends the wait). After the peer's close we close at once.
    lowest.expires_after(std::chrono::seconds(1));
    for (int i = 0; i < 64; ++i) {
      aBuffer.clear();
      auto [ec, n] = co_await aStream.async_read_some(aBuffer.prepare(16 * 1024), kNoThrow);
      (void)n;
      if (ec) break;
    }
  }
  co_await transport->Finish();

  std::function<void()> work = [notify, owner, connection, error] {
    if (!error.empty() && owner->OnError) {
      connection->SetErrorMessage(error);
      notify([owner, connection, error] {
        if (owner->OnError) owner->OnError(owner, *connection, error);
      });
    }
    notify([owner, connection] {
      if (owner->OnDisconnect) owner->OnDisconnect(owner, *connection);
    });
  };
  co_await aContext.RunOnWorker(work);
  connection->Disconnect();
}

}  // namespace qrv
