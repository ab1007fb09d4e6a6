// Limits and deadlines (each a setting), connection limits, many parallel
// TLS requests, and deactivation while work is running.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "ServerTestUtil.h"

using namespace qrv;
using namespace qrvtest;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A 2048-byte head limit and a 1000-byte body limit, tested through bodies, headers, endless
// heads, Expect: 100-continue and a malformed head.
TEST(ServerLimits, HeaderAndBodySizes) {
  TTestServer t(false);
  t.Server.Limits.MaxHeaderSize = 2048;
  t.Server.Limits.MaxBodySize = 1000;
  t.Activate();
  TClientOptions plain;
  plain.TLS = false;
  // A body of exactly 1000 bytes is accepted, so the limit is inclusive; 5000 bytes gets 413.
  EXPECT_EQ(Request(t.Port, "POST", "/api/x", std::string(1000, 'a'), plain).Status, 200);
  auto tooLarge = Request(t.Port, "POST", "/api/x", std::string(5000, 'a'), plain);
  EXPECT_EQ(tooLarge.Status, 413);
  // Only the accepted POST reached the API.
  EXPECT_EQ(t.API.Calls(), 1u);

  // A header block beyond the limit, whether it ends or not.
  TClientOptions big = plain;
  big.Headers = {{"X-Filler", std::string(4000, 'h')}};
  EXPECT_EQ(Request(t.Port, "GET", "/api/x", "", big).Status, 431);
  bool closed = false;
  // 10000 header bytes with no blank line: the server answers 431 once the limit is passed instead
  // of waiting for an end that never comes, then closes.
  const std::string endless = RawExchange(t.Port, "GET / HTTP/1.1\r\nX: " + std::string(10000, 'h'), 3000, &closed);
  EXPECT_NE(endless.find(" 431 "), std::string::npos);
  EXPECT_TRUE(closed);

  // A client waiting for "100 Continue" learns the verdict before sending.
  const std::string expect = RawExchange(
      t.Port, "POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", 3000, &closed);
  // With Content-Length 5000 over the limit, the verdict comes from the head alone, so 413 is sent
  // instead of 100 Continue.
  EXPECT_EQ(expect.rfind("HTTP/1.1 413 ", 0), 0u) << expect;
  const std::string allowed = RawExchange(
      t.Port, "POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc", 3000, &closed);
  // For an allowed body the interim 100 Continue comes first and the final 200 follows on the same
  // connection.
  EXPECT_EQ(allowed.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << allowed;
  EXPECT_NE(allowed.find("POST /api/x"), std::string::npos);

  // Malformed requests get 400 and the server keeps serving.
  EXPECT_NE(RawExchange(t.Port, "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 3000, &closed).find(" 400 "),
            std::string::npos);
  // After the 400 the server still serves new connections.
  EXPECT_EQ(Request(t.Port, "GET", "/", "", plain).Status, 200);
}

// Uses 300 ms deadlines for the TLS handshake and for the whole request.
TEST(ServerLimits, SilentAndSlowClientsAreDropped) {
  TTestServer t;
  t.Server.Limits.HandshakeTimeOut = 300;
  t.Server.Limits.RequestTimeOut = 300;
  t.Activate();
  // Connects and sends nothing: the TLS handshake deadline closes it.
  bool closed = false;
  // Nothing is sent, so the 300 ms handshake deadline closes the socket long before the 10 s
  // client wait, with no bytes returned.
  EXPECT_EQ(RawExchange(t.Port, "", 10000, &closed), "");
  EXPECT_TRUE(closed);

  // Completes the handshake, then sends nothing.
  std::atomic<bool> idleClosed{false};
  {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    beast::get_lowest_layer(stream).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(t.Port)));
    stream.handshake(asio::ssl::stream_base::client);
    // The 10 s client timer is far past the 300 ms request deadline, so any error other than a
    // timeout means the server closed first.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    char byte;
    beast::error_code ec;
    stream.read_some(asio::buffer(&byte, 1), ec);
    idleClosed = ec && ec != beast::error::timeout;
  }
  EXPECT_TRUE(idleClosed);

  // Sends a request one byte at a time, too slowly: dropped at the deadline
  // although every single byte arrived in time.
  {
    // Switches to plain TCP on the same port so that the bytes reach the HTTP parser directly.
    t.Server.SetActive(false);
    t.Server.SSL = false;
    t.Server.Bindings = {{"127.0.0.1", t.Port, Id_IPv4}};
    t.Server.SetActive(true);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(t.Port)));
    // 240 bytes at 20 ms each take about 4800 ms, far over the 300 ms RequestTimeOut, although no
    // gap between bytes exceeds 20 ms.
    const std::string request = "GET / HTTP/1.1\r\nHost: slow\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
    std::size_t sent = 0;
    beast::error_code ec;
    // The loop stops at the first write error, so sent counts the bytes written before the server
    // closed.
    for (; sent < request.size() && !ec; ++sent) {
      asio::write(socket, asio::buffer(request.data() + sent, 1), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(sent, request.size());  // the server closed before the end
  }
  EXPECT_TRUE(WaitFor([&] { return t.Server.ConnectionCount() == 0; }));
}

TEST(ServerLimits, HandlerDeadlineAnswers503AndTheWorkerFinishesAlone) {
  TTestServer t;
  t.Server.Limits.HandlerTimeOut = 200;
  std::atomic<int> finished{0};
  t.API.Handler = [&](const TqrvHTTPRequest&, TqrvHTTPResponse& response) {
    // Sleeps 600 ms, three times the 200 ms HandlerTimeOut.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    response.Content = "late";
    ++finished;
  };
  t.Activate();
  auto late = Request(t.Port, "GET", "/api/slow");
  EXPECT_EQ(late.Status, 503);
  // The 503 came back while the handler was still sleeping.
  EXPECT_EQ(finished, 0);
  // Deactivation waits for the running handler.
  t.Server.SetActive(false);
  // SetActive(false) returns only after the running handler has finished.
  EXPECT_EQ(finished, 1);
}

TEST(ServerLimits, MaxConnectionsIsHonoured) {
  TTestServer t(false);
  t.Server.MaxConnections = 2;
  // A long request timeout keeps the two idle sockets from being dropped while the test runs.
  t.Server.Limits.RequestTimeOut = 10000;
  t.Activate();
  asio::io_context io;
  std::vector<tcp::socket> idle;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(t.Port));
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(io);
    idle.back().connect(endpoint);
  }
  ASSERT_TRUE(WaitFor([&] { return t.Server.ConnectionCount() == 2; }));
  bool closed = false;
  // The third connection is closed without a single byte, not even an error status.
  EXPECT_EQ(RawExchange(t.Port, "GET / HTTP/1.1\r\n\r\n", 3000, &closed), "");
  EXPECT_TRUE(closed);
  // Closing the idle sockets frees both slots, after which a request succeeds.
  idle.clear();
  ASSERT_TRUE(WaitFor([&] { return t.Server.ConnectionCount() == 0; }));
  TClientOptions plain;
  plain.TLS = false;
  EXPECT_EQ(Request(t.Port, "GET", "/", "", plain).Status, 200);
}

TEST(ServerLimits, ThousandsOfIdleConnectionsCostNoThreads) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  TTestServer t;
  t.Server.Limits.HandshakeTimeOut = 20000;
  t.Activate();  // raises the descriptor limit when it can
  getrlimit(RLIMIT_NOFILE, &limit);
  // Each connection uses two descriptors in this process (client and server side), 200 are kept in
  // reserve, and the count is capped at 2000; a limit of 1024 gives (1024 - 200) / 2 = 412.
  const int count = static_cast<int>(std::min<rlim_t>(2000, (limit.rlim_cur - 200) / 2));
  // Fewer than 400 connections would not show anything, so the test fails rather than pass on a
  // low limit.
  ASSERT_GE(count, 400);
  const int threads = ThreadCount();
  asio::io_context io;
  std::vector<tcp::socket> idle;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(t.Port));
  for (int i = 0; i < count; ++i) {
    idle.emplace_back(io);
    idle.back().connect(endpoint);
  }
  ASSERT_TRUE(WaitFor([&] { return t.Server.ConnectionCount() == static_cast<std::size_t>(count); }, 20000));
  auto answer = Request(t.Port, "GET", "/api/still-serving");
  EXPECT_EQ(answer.Status, 200) << answer.Error;
  // An unchanged thread count shows that idle connections hold no threads.
  EXPECT_EQ(ThreadCount(), threads);
  // Deactivation closes them all at once.
  t.Server.SetActive(false);
  // The count is already zero when SetActive(false) returns, without waiting.
  EXPECT_EQ(t.Server.ConnectionCount(), 0u);
}

TEST(ServerConcurrency, HundredsOfParallelTLSRequests) {
  TTestServer t;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  t.API.Handler = [&](const TqrvHTTPRequest& request, TqrvHTTPResponse& response) {
    const int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises maxInFlight to now unless another thread already stored a larger value;
    // compare_exchange_weak reloads seen on failure, and spurious failures just retry.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Blocking work in a handler must not stall the I/O threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    response.Content = "echo:" + request.Content;
    --inFlight;
  };
  t.Activate();

  // 300 coroutine clients on one io_context, run by two threads.
  constexpr int kClients = 300;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  std::atomic<int> answered{0};
  std::mutex lock;
  std::vector<std::string> failures;
  for (int i = 0; i < kClients; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          try {
            beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, context);
            auto& lowest = beast::get_lowest_layer(stream);
            // A 60 s deadline per client turns a stall into an exception instead of a hung test.
            lowest.expires_after(std::chrono::seconds(60));
            const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(t.Port));
            co_await lowest.async_connect(endpoint, asio::use_awaitable);
            co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            // 11 is Beast's encoding of HTTP/1.1.
            http::request<http::string_body> request{http::verb::post, "/api/echo", 11};
            request.set(http::field::host, "localhost");
            request.body() = "client " + std::to_string(i);
            request.prepare_payload();
            co_await http::async_write(stream, request, asio::use_awaitable);
            beast::flat_buffer buffer;
            http::response<http::string_body> response;
            co_await http::async_read(stream, buffer, response, asio::use_awaitable);
            // Each client checks for its own echo, so mixed-up responses count as failures.
            if (response.result_int() == 200 && response.body() == "echo:client " + std::to_string(i))
              ++answered;
            else {
              std::lock_guard guard(lock);
              failures.push_back(std::to_string(response.result_int()) + " " + response.body());
            }
          } catch (const std::exception& e) {
            std::lock_guard guard(lock);
            failures.push_back(e.what());
          }
        },
        asio::detached);
  }
  std::thread second([&] { io.run(); });
  // Both run calls return once every detached coroutine has finished.
  io.run();
  second.join();
  EXPECT_EQ(answered, kClients) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(t.API.Calls(), static_cast<std::size_t>(kClients));
  // More than one handler in flight at once shows the 5 ms sleeps overlapped.
  EXPECT_GT(maxInFlight.load(), 1);  // handlers did run in parallel
  EXPECT_TRUE(WaitFor([&] { return t.Server.ConnectionCount() == 0; }));
}

// A handler may not deactivate the server synchronously, but it may ask for a background Stop.
TEST(ServerLifecycle, StopFromInsideAHandler) {
  TTestServer t;
  std::atomic<bool> refused{false};
  t.API.Handler = [&](const TqrvHTTPRequest&, TqrvHTTPResponse& response) {
    // Joining its own threads would deadlock: refused with a clear error.
    try {
      // SetActive(false) here would wait for this very handler's thread, so it must throw
      // EqrvError instead.
      t.Server.SetActive(false);
    } catch (const EqrvError&) {
      refused = true;
    }
    // Stop runs in the background, so the handler returns, and the test thread waits for it with
    // WaitBackground.
    t.Server.Stop();
    response.Content = "stopping";
  };
  t.Activate();
  auto answer = Request(t.Port, "GET", "/api/stop");
  EXPECT_TRUE(refused);
  t.Server.WaitBackground();
  EXPECT_FALSE(t.Server.Active());
  // Stopping may close the connection before the answer is sent, so the body is checked only if a
  // response arrived.
  if (answer.Ok) {
    EXPECT_EQ(answer.Body, "stopping");
  }
}
