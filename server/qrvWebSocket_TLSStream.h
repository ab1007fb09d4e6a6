// A TLS connection driven by OpenSSL directly on the socket's descriptor:
// no record buffers of its own and no memory BIO pair between the SSL object
// and the socket, so that an idle connection holds little more than the SSL
// object (whose buffers the release-buffers mode gives back between
// records). It models Asio's AsyncReadStream and AsyncWriteStream and is its
// own lowest layer, with the deadlines of beast::tcp_stream: an expiry set
// by expires_after applies to the reads or writes started after it; when it
// passes during one, the socket is closed and that operation fails with
// beast::error::timeout (one started after it passed fails at once).
//
// Errors mean what they mean for Asio's ssl::stream: asio::error::eof after
// the peer's close_notify, ssl::error::stream_truncated when the peer ends
// the connection without one, system errors of the socket as they are, and
// the OpenSSL category for protocol failures.
//
// Like Asio's streams: one read (or handshake or shutdown) and one write may
// be outstanding at a time, all called from the stream's executor (a strand
// when several threads run the context).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "qrvSSL_Handles.h"

namespace qrv {

class TqrvTLSStream;

// Tells the TLS stream from plain ones in code written for both.
template <class Stream>
struct TqrvIsTLSStream : std::false_type {};
template <>
struct TqrvIsTLSStream<TqrvTLSStream> : std::true_type {};

namespace tlsdetail {

enum class TStep { Done, WantRead, WantWrite };

struct TResult {
  TStep Step = TStep::Done;
  boost::system::error_code Error;
  std::size_t Bytes = 0;
};

using clock = std::chrono::steady_clock;

// The deadline of one direction (reads, or writes), as in beast::tcp_stream.
struct TSide {
  explicit TSide(const boost::asio::any_io_executor& aExecutor) : Timer(aExecutor) {}
  boost::asio::steady_timer Timer;
  clock::time_point Expiry = clock::time_point::max();
  unsigned Sequence = 0;  // tells a stale timer completion from the current one
  bool Pending = false;   // an operation of this side is outstanding
  bool Waiting = false;   // ... and waits for the socket
  bool TimedOut = false;
};

// What the socket BIO reports back to the stream about the last call.
struct TSocketIO {
  int Fd = -1;
  int Error = 0;  // errno of the last failed send or recv
  bool Eof = false;
};

struct TCore {
  TCore(boost::asio::ip::tcp::socket aSocket, SSL_CTX* aContext);
  boost::asio::ip::tcp::socket Socket;
  TSide Read;
  TSide Write;
  TSocketIO IO;
  TSSLConnectionPtr Handle;
};

// One attempt of each operation. Each clears the thread's OpenSSL error
// queue first (the I/O threads serve many connections) and leaves it empty.
TResult Handshake(TCore& aCore);
TResult Read(TCore& aCore, void* aData, std::size_t aSize);
TResult Write(TCore& aCore, const void* aData, std::size_t aSize);
TResult Shutdown(TCore& aCore);

// The composed operation: attempt, wait for the socket when OpenSSL asks,
// attempt again, under the side's deadline.
template <class Attempt, bool kBytes>
class TOp {
 public:
  TOp(std::shared_ptr<TCore> aCore, TSide& aSide, Attempt aAttempt)
      : FCore(std::move(aCore)), FSide(&aSide), FAttempt(std::move(aAttempt)) {}

  template <class Self>
  void operator()(Self& aSelf, boost::system::error_code aError = {}) {
    TCore& core = *FCore;
    switch (FState) {
      case sPosted:
        return Complete(aSelf);
      case sStart:
        FState = sAttempt;
        FSide->Pending = true;
        FSide->TimedOut = false;
        if (!core.Socket.is_open()) return Finish(aSelf, boost::asio::error::bad_descriptor, 0);
        if (FSide->Expiry != clock::time_point::max() && FSide->Expiry <= clock::now())
          return TimeOut(aSelf);
        break;
      case sWaiting:
        FState = sAttempt;
        FSide->Waiting = false;
        if (FSide->Expiry != clock::time_point::max()) FSide->Timer.cancel();
        if (FSide->TimedOut) return TimeOut(aSelf);
        if (aError) return Finish(aSelf, aError, 0);
        break;
      default:
        break;
    }
    // The descriptor may have been closed (and its number reused) since.
    if (!core.Socket.is_open()) return Finish(aSelf, boost::asio::error::bad_descriptor, 0);
    const TResult result = FAttempt(core);
    if (result.Step == TStep::Done) return Finish(aSelf, result.Error, result.Bytes);
    Wait(aSelf, result.Step == TStep::WantRead ? boost::asio::socket_base::wait_read
                                               : boost::asio::socket_base::wait_write);
  }

 private:
  enum TState { sStart, sAttempt, sWaiting, sPosted };

  template <class Self>
  void Wait(Self& aSelf, boost::asio::socket_base::wait_type aType) {
    FWaited = true;
    FState = sWaiting;
    FSide->Waiting = true;
    if (FSide->Expiry != clock::time_point::max()) {
      const unsigned sequence = ++FSide->Sequence;
      FSide->Timer.expires_at(FSide->Expiry);
      FSide->Timer.async_wait([weak = std::weak_ptr<TCore>(FCore), side = FSide,
                               sequence](const boost::system::error_code& aError) {
        if (aError) return;
        const auto core = weak.lock();
        if (!core || !side->Waiting || side->Sequence != sequence) return;
        // As beast::tcp_stream does: the connection is over.
        side->TimedOut = true;
        boost::system::error_code ignored;
        core->Socket.close(ignored);
      });
    }
    FCore->Socket.async_wait(aType, std::move(aSelf));
  }

  template <class Self>
  void TimeOut(Self& aSelf) {
    boost::system::error_code ignored;
    FCore->Socket.close(ignored);
    Finish(aSelf, boost::beast::error::timeout, 0);
  }

  template <class Self>
  void Finish(Self& aSelf, const boost::system::error_code& aError, std::size_t aBytes) {
    FSide->Pending = false;
    FError = aError;
    FBytes = aBytes;
    if (!FWaited) {
      // Never complete inside the initiating call.
      FState = sPosted;
      boost::asio::post(FCore->Socket.get_executor(), std::move(aSelf));
      return;
    }
    Complete(aSelf);
  }

  template <class Self>
  void Complete(Self& aSelf) {
    // The core may go with the handler's owner once it runs.
    auto keep = std::move(FCore);
    if constexpr (kBytes)
      aSelf.complete(FError, FBytes);
    else
      aSelf.complete(FError);
  }

  std::shared_ptr<TCore> FCore;
  TSide* FSide;
  Attempt FAttempt;
  TState FState = sStart;
  bool FWaited = false;
  boost::system::error_code FError;
  std::size_t FBytes = 0;
};

template <class Buffers>
boost::asio::mutable_buffer FirstMutable(const Buffers& aBuffers) {
  for (auto it = boost::asio::buffer_sequence_begin(aBuffers); it != boost::asio::buffer_sequence_end(aBuffers); ++it) {
    const boost::asio::mutable_buffer buffer(*it);
    if (buffer.size() > 0) return buffer;
  }
  return {};
}

template <class Buffers>
boost::asio::const_buffer FirstConst(const Buffers& aBuffers) {
  for (auto it = boost::asio::buffer_sequence_begin(aBuffers); it != boost::asio::buffer_sequence_end(aBuffers); ++it) {
    const boost::asio::const_buffer buffer(*it);
    if (buffer.size() > 0) return buffer;
  }
  return {};
}

}  // namespace tlsdetail

class TqrvTLSStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using socket_type = boost::asio::ip::tcp::socket;
  using clock = std::chrono::steady_clock;

  // Throws std::bad_alloc when OpenSSL cannot make the connection's objects
  // and system_error when the socket cannot be made non-blocking.
  TqrvTLSStream(socket_type aSocket, SSL_CTX* aContext);
  ~TqrvTLSStream();
  TqrvTLSStream(const TqrvTLSStream&) = delete;
  TqrvTLSStream& operator=(const TqrvTLSStream&) = delete;

  executor_type get_executor() noexcept { return FCore->Socket.get_executor(); }
  socket_type& socket() noexcept { return FCore->Socket; }
  SSL* native_handle() noexcept { return FCore->Handle.get(); }

  // Deadlines, as beast::tcp_stream's: they apply to the sides (reads,
  // writes) that have no operation outstanding.
  void expires_after(clock::duration aDuration) { expires_at(clock::now() + aDuration); }
  void expires_at(clock::time_point aTime);
  void expires_never() { expires_at(clock::time_point::max()); }
  // Cancels the outstanding operations (they fail with operation_aborted).
  void cancel();

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type aType, Token&& aToken) {
    if (aType == boost::asio::ssl::stream_base::server)
      SSL_set_accept_state(FCore->Handle.get());
    else
      SSL_set_connect_state(FCore->Handle.get());
    auto attempt = [](tlsdetail::TCore& aCore) { return tlsdetail::Handshake(aCore); };
    return Start<false, void(boost::system::error_code)>(FCore->Read, attempt, std::forward<Token>(aToken));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& aBuffers, Token&& aToken) {
    const boost::asio::mutable_buffer buffer = tlsdetail::FirstMutable(aBuffers);
    auto attempt = [buffer](tlsdetail::TCore& aCore) { return tlsdetail::Read(aCore, buffer.data(), buffer.size()); };
    return Start<true, void(boost::system::error_code, std::size_t)>(FCore->Read, attempt,
                                                                       std::forward<Token>(aToken));
  }

  // The same bytes are offered again after the socket was full, as OpenSSL
  // requires; at most one record is written by each call. Several small
  // pieces (an HTTP head in parts and its body) are joined first: one record
  // and one send for them instead of one each.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& aBuffers, Token&& aToken) {
    static constexpr std::size_t kJoinLimit = 16 * 1024;  // one record's plaintext
    const boost::asio::const_buffer first = tlsdetail::FirstConst(aBuffers);
    std::vector<unsigned char> joined;
    const std::size_t total = boost::asio::buffer_size(aBuffers);
    if (first.size() < total && first.size() < kJoinLimit) {
      joined.resize(std::min(total, kJoinLimit));
      boost::asio::buffer_copy(boost::asio::buffer(joined), aBuffers);
    }
    auto attempt = [first, joined = std::move(joined)](tlsdetail::TCore& aCore) {
      return joined.empty() ? tlsdetail::Write(aCore, first.data(), first.size())
                            : tlsdetail::Write(aCore, joined.data(), joined.size());
    };
    return Start<true, void(boost::system::error_code, std::size_t)>(FCore->Write, attempt,
                                                                       std::forward<Token>(aToken));
  }

  // Sends close_notify and waits for the peer's (under the read deadline).
  template <class Token>
  auto async_shutdown(Token&& aToken) {
    auto attempt = [](tlsdetail::TCore& aCore) { return tlsdetail::Shutdown(aCore); };
    return Start<false, void(boost::system::error_code)>(FCore->Read, attempt, std::forward<Token>(aToken));
  }

 private:
  template <bool kBytes, class Signature, class Attempt, class Token>
  auto Start(tlsdetail::TSide& aSide, Attempt aAttempt, Token&& aToken) {
    return boost::asio::async_compose<Token, Signature>(
        tlsdetail::TOp<Attempt, kBytes>(FCore, aSide, std::move(aAttempt)), aToken, FCore->Socket);
  }

  std::shared_ptr<tlsdetail::TCore> FCore;
};

}  // namespace qrv
