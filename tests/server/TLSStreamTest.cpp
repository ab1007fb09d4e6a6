// The server's TLS stream on real loopback connections, against a client made
// of OpenSSL alone: what each way of a peer leaving (or stalling) turns into,
// and a whole exchange with a close in both directions.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/error.hpp>

#include "ServerTestUtil.h"
#include "qrvWebSocket_TLSStream.h"

using namespace qrv;
using namespace qrvtest;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct TCtxFree {
  void operator()(SSL_CTX* aContext) const { SSL_CTX_free(aContext); }
};
using TCtxPtr = std::unique_ptr<SSL_CTX, TCtxFree>;

TCtxPtr ServerContext() {
  TCtxPtr context(SSL_CTX_new(TLS_server_method()));
  const std::string pem = Certs().Path("qrv.pem");
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), pem.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), pem.c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
  // No tickets after the handshake: a peer that closes with them unread
  // would reset the connection instead of ending it.
  SSL_CTX_set_num_tickets(context.get(), 0);
  return context;
}

// A blocking client on its own thread. Every wait of it is bounded.
class TPeer {
 public:
  TPeer(int aPort, std::shared_future<void> aServerDone) : FServerDone(std::move(aServerDone)) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval bound{10, 0};
    setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(aPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TPeer() {
    if (FSSL) SSL_free(FSSL);
    if (FContext) SSL_CTX_free(FContext);
    if (FFd >= 0) ::close(FFd);
  }

  bool Handshake() {
    FContext = SSL_CTX_new(TLS_client_method());
    FSSL = SSL_new(FContext);
    SSL_set_fd(FSSL, FFd);
    return SSL_connect(FSSL) == 1;
  }
  void SendRaw(const std::string& aData) { (void)::send(FFd, aData.data(), aData.size(), MSG_NOSIGNAL); }
  bool Send(const std::string& aData) {
    std::size_t n = 0;
    return SSL_write_ex(FSSL, aData.data(), aData.size(), &n) == 1 && n == aData.size();
  }
  std::string Receive() {
    char data[4096];
    std::size_t n = 0;
    return SSL_read_ex(FSSL, data, sizeof data, &n) == 1 ? std::string(data, n) : std::string();
  }
  // Our close_notify (the peer's may have come already).
  void CloseNotify() { SSL_shutdown(FSSL); }
  // Until the server is done with the connection.
  void WaitForServer() { FServerDone.wait_for(std::chrono::seconds(20)); }
  void Close() {
    ::close(FFd);
    FFd = -1;
  }
  void Reset() {
    linger abort{1, 0};
    setsockopt(FFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }

  bool Connected = false;

 private:
  int FFd = -1;
  SSL_CTX* FContext = nullptr;
  SSL* FSSL = nullptr;
  std::shared_future<void> FServerDone;
};

enum TServerStep { stHandshake, stRead, stWrite, stShutdown, stWritePieces };

struct TOutcome {
  error_code Error;
  bool SocketOpen = true;
  std::size_t Bytes = 0;
};

// Accepts one connection on aAcceptor and runs aStep on it (after a
// handshake, unless aStep is the handshake), under a deadline when aDeadlineMs
// is set (negative: one that has passed already).
asio::awaitable<void> Serve(tcp::acceptor& aAcceptor, SSL_CTX* aContext, TServerStep aStep, int aDeadlineMs,
                            TOutcome& aOutcome) {
  auto [aec, socket] = co_await aAcceptor.async_accept(kNoThrow);
  if (aec) {
    aOutcome.Error = aec;
    co_return;
  }
  TqrvTLSStream stream(std::move(socket), aContext);
  const auto deadline = [&] {
    if (aDeadlineMs != 0) stream.expires_after(std::chrono::milliseconds(aDeadlineMs));
  };
  if (aStep != stHandshake) {
    stream.expires_after(std::chrono::seconds(10));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (hec) {
      aOutcome.Error = hec;
      co_return;
    }
  }
  deadline();
  switch (aStep) {
    case stHandshake: {
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
      aOutcome.Error = ec;
      break;
    }
    case stRead: {
      char data[256];
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(data), kNoThrow);
      aOutcome.Error = ec;
      (void)n;
      break;
    }
    case stWrite: {
      // Bounded: a peer that reads nothing fills the socket's buffers long
      // before this much is written.
      const std::vector<char> block(1 << 20, 'x');
      for (int i = 0; i < 256 && !aOutcome.Error; ++i) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(block), kNoThrow);
        aOutcome.Error = ec;
        (void)n;
      }
      break;
    }
    case stShutdown: {
      auto [ec] = co_await stream.async_shutdown(kNoThrow);
      aOutcome.Error = ec;
      break;
    }
    case stWritePieces: {
      // An answer's head in parts and its body, as HTTP writers hand them over.
      static const std::string kHead = "HTTP/1.1 200 OK\r\n", kField = "Content-Length: 4\r\n\r\n", kBody = "pong";
      const std::array<asio::const_buffer, 3> pieces{asio::buffer(kHead), asio::buffer(kField), asio::buffer(kBody)};
      auto [ec, n] = co_await stream.async_write_some(pieces, kNoThrow);
      aOutcome.Error = ec;
      aOutcome.Bytes = n;
      break;
    }
  }
  aOutcome.SocketOpen = stream.socket().is_open();
  // A closed stream fails later operations at once, whatever the number of
  // its old descriptor now names.
  if (!aOutcome.SocketOpen) {
    char data[16];
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(data), kNoThrow);
    (void)n;
    EXPECT_EQ(ec, asio::error::bad_descriptor);
  }
}

TOutcome RunCase(TServerStep aStep, int aDeadlineMs, const std::function<void(TPeer&)>& aPeer) {
  const TCtxPtr context = ServerContext();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TOutcome outcome;
  std::promise<void> done;
  std::shared_future<void> serverDone = done.get_future().share();
  asio::co_spawn(asio::make_strand(io), Serve(acceptor, context.get(), aStep, aDeadlineMs, outcome),
                 [&done](std::exception_ptr) { done.set_value(); });
  std::thread peer([port = acceptor.local_endpoint().port(), serverDone, &aPeer] {
    TPeer client(port, serverDone);
    if (client.Connected) aPeer(client);
    client.WaitForServer();
  });
  io.run_for(std::chrono::seconds(30));
  peer.join();
  return outcome;
}

}  // namespace

TEST(TLSStream, HowConnectionsEnd) {
  const auto& sslCategory = asio::error::get_ssl_category();
  struct TCase {
    const char* Name;
    TServerStep Step;
    int DeadlineMs;
    std::function<void(TPeer&)> Peer;
    error_code Expected;                              // compared when set
    const boost::system::error_category* Category;  // else the category
    bool SocketOpen;
  };
  // Half a ClientHello: the record header promises more than comes.
  const std::string partialHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const std::vector<TCase> cases = {
      {"peer leaves mid-handshake", stHandshake, 0,
       [&](TPeer& p) {
         p.SendRaw(partialHello);
         p.Close();
       },
       ssl::error::stream_truncated, nullptr, true},
      {"peer speaks no TLS", stHandshake, 0, [](TPeer& p) { p.SendRaw("GET / HTTP/1.1\r\n\r\n"); }, {}, &sslCategory,
       true},
      {"peer closes without close_notify", stRead, 0,
       [](TPeer& p) {
         if (p.Handshake()) p.Close();
       },
       ssl::error::stream_truncated, nullptr, true},
      {"peer sends close_notify", stRead, 0,
       [](TPeer& p) {
         if (p.Handshake()) p.CloseNotify();
       },
       asio::error::eof, nullptr, true},
      {"peer resets", stRead, 0,
       [](TPeer& p) {
         if (p.Handshake()) p.Reset();
       },
       asio::error::connection_reset, nullptr, true},
      {"peer sends data", stRead, 0,
       [](TPeer& p) {
         if (p.Handshake()) p.Send("ping");
       },
       {}, nullptr, true},
      {"deadline during the handshake", stHandshake, 200, [](TPeer&) {}, boost::beast::error::timeout, nullptr, false},
      {"deadline during a read", stRead, 200, [](TPeer& p) { p.Handshake(); }, boost::beast::error::timeout, nullptr,
       false},
      {"deadline during a write to a peer that reads nothing", stWrite, 300, [](TPeer& p) { p.Handshake(); },
       boost::beast::error::timeout, nullptr, false},
      {"deadline passed before the read", stRead, -1, [](TPeer& p) { p.Handshake(); }, boost::beast::error::timeout,
       nullptr, false},
      {"shutdown answered by the peer", stShutdown, 0,
       [](TPeer& p) {
         if (p.Handshake() && p.Receive().empty()) p.CloseNotify();
       },
       {}, nullptr, true},
      {"shutdown, peer leaves without answering", stShutdown, 0,
       [](TPeer& p) {
         if (p.Handshake() && p.Receive().empty()) p.Close();
       },
       ssl::error::stream_truncated, nullptr, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome outcome = RunCase(c.Step, c.DeadlineMs, c.Peer);
    if (c.Category) {
      EXPECT_EQ(&outcome.Error.category(), c.Category) << outcome.Error.message();
      EXPECT_TRUE(outcome.Error);
    } else {
      EXPECT_EQ(outcome.Error, c.Expected) << outcome.Error.message();
    }
    EXPECT_EQ(outcome.SocketOpen, c.SocketOpen);
    EXPECT_EQ(ERR_peek_error(), 0u) << "error left in the thread's queue";
  }
}

TEST(TLSStream, PiecesOfOneWriteGoOutAsOneRecord) {
  // One record per piece would cost a send and a record each; the peer reads
  // one record per read, so it sees all three pieces in its first read.
  std::string first;
  const TOutcome outcome = RunCase(stWritePieces, 0, [&first](TPeer& p) {
    if (p.Handshake()) first = p.Receive();
  });
  EXPECT_FALSE(outcome.Error) << outcome.Error.message();
  EXPECT_EQ(outcome.Bytes, first.size());
  EXPECT_EQ(first, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
}
