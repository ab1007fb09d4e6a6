// The request pipeline over real TLS connections: built-in documents, the
// command handler's order, the API records, response writing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ServerTestUtil.h"

using namespace qrv;
using namespace qrvtest;

// Uses the default TLS test server and the default TTestAPI, whose answer to an /api/ path is
// "<Method> <Document>", so the body shows what the API received.
TEST(ServerPipeline, GetAndPostReachTheAPIWithTheirBytes) {
  TTestServer t;
  t.Activate();
  // The %20 in the path is decoded into Document, while the query after '?' is passed on raw
  // (y=%41 stays as it is), and URI keeps the target exactly as sent.
  auto get = Request(t.Port, "GET", "/api/items%20one?x=1&y=%41");
  ASSERT_TRUE(get.Ok) << get.Error;
  EXPECT_EQ(get.Status, 200);
  EXPECT_EQ(get.Body, "GET /api/items one");
  EXPECT_EQ(get.Headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(get.Headers["content-length"], std::to_string(get.Body.size()));

  // The value holds multi-byte UTF-8 sequences, so every byte above 127 must reach the API
  // unchanged.
  const std::string utf8 = "{\"username\": \"J\xC3\xBCrgen \xE2\x82\xAC\"}";
  auto post = Request(t.Port, "POST", "/api/register", utf8);
  EXPECT_EQ(post.Status, 200);
  // Seen() returns the requests in arrival order; the GET comes first because each Request call
  // finishes before the next one starts.
  const auto seen = t.API.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Document, "/api/items one");
  EXPECT_EQ(seen[0].QueryParams, "x=1&y=%41");
  EXPECT_EQ(seen[0].URI, "/api/items%20one?x=1&y=%41");
  EXPECT_TRUE(seen[0].Content.empty());
  // Secure is true because TTestServer has TLS on by default; RemoteIP and LocalPort come from the
  // loopback connection.
  EXPECT_TRUE(seen[0].Secure);
  EXPECT_EQ(seen[0].RemoteIP, "127.0.0.1");
  EXPECT_EQ(seen[0].LocalPort, t.Port);
  EXPECT_EQ(seen[1].Method, "POST");
  EXPECT_EQ(seen[1].Content, utf8);  // bytes above 127 survive
  // The header is asked for in upper case and still found, so header lookup ignores case; its
  // value is the byte count of the body, not a character count.
  EXPECT_EQ(seen[1].GetHeader("CONTENT-LENGTH"), std::to_string(utf8.size()));
}

TEST(ServerPipeline, SevenBitBodiesWhenAskedFor) {
  TTestServer t;
  // With PreserveBodyBytes off, each body byte above 127 becomes '?', so one two-byte UTF-8
  // character turns into two question marks.
  t.Server.Limits.PreserveBodyBytes = false;
  t.Activate();
  // The literal is split in two because "\xBCb" would read the b as a further hex digit of the
  // escape.
  Request(t.Port, "POST", "/api/x", "a\xC3\xBC" "b");
  ASSERT_EQ(t.API.Seen().size(), 1u);
  EXPECT_EQ(t.API.Seen()[0].Content, "a??b");
}

// Checks which of the API, OnCommandGet, OnCommandOther and the default page answers each request,
// and that the application's custom headers are written.
TEST(ServerPipeline, CommandHandlerOrder) {
  TTestServer t;
  std::atomic<int> gets{0}, others{0};
  t.Server.OnCommandGet = [&](TqrvWSConnectionServer& connection, const TqrvHTTPRequest& request,
                              TqrvHTTPResponse& response) {
    ++gets;
    // The test server runs with TLS, yet an ordinary request's connection reports trpHTTP.
    EXPECT_EQ(connection.Transport(), trpHTTP);
    if (request.Document == "/app") {
      response.Content = "from the application";
      response.ContentType = "text/plain";
      response.CustomHeaders.push_back({"X-Test", "1"});
      // A value that contains CR LF is expected to be dropped whole: neither X-Bad nor a split-off
      // Injected header may appear in the response.
      response.CustomHeaders.push_back({"X-Bad", "a\r\nInjected: yes"});
    }
  };
  t.Server.OnCommandOther = [&](TqrvWSConnectionServer&, const TqrvHTTPRequest&, TqrvHTTPResponse& response) {
    ++others;
    // Setting only the code is enough: the server supplies the matching HTML body, as the 405
    // check below shows.
    response.Code = 405;
  };
  t.Activate();

  // DELETE to an API path reaches the API through the "other" handler.
  auto del = Request(t.Port, "DELETE", "/api/item/7");
  EXPECT_EQ(del.Status, 200);
  EXPECT_EQ(del.Body, "DELETE /api/item/7");
  // others stays 0, so once the API claims a request, OnCommandOther is not called.
  EXPECT_EQ(others, 0);
  // Unclaimed DELETE goes to OnCommandOther; unclaimed GET to OnCommandGet.
  auto delOther = Request(t.Port, "DELETE", "/elsewhere");
  EXPECT_EQ(delOther.Status, 405);
  EXPECT_EQ(delOther.Body, "<HTML><BODY><B>405 Method Not Allowed</B></BODY></HTML>");
  EXPECT_EQ(others, 1);
  auto app = Request(t.Port, "GET", "/app");
  EXPECT_EQ(app.Body, "from the application");
  EXPECT_EQ(app.Headers["x-test"], "1");
  EXPECT_EQ(app.Headers.count("x-bad"), 0u);
  EXPECT_EQ(app.Headers.count("injected"), 0u);
  // Nobody claims it: the default page.
  auto any = Request(t.Port, "GET", "/anything");
  EXPECT_EQ(any.Status, 200);
  EXPECT_EQ(any.Body, "<HTML><BODY><B>200 OK</B></BODY></HTML>");
  // Only /app and /anything reached OnCommandGet; neither DELETE did.
  EXPECT_EQ(gets, 2);
  // HEAD: the same headers, no body.
  auto head = Request(t.Port, "HEAD", "/anything");
  EXPECT_EQ(head.Status, 200);
  EXPECT_TRUE(head.Body.empty());
  // 39 is the length of the default page "<HTML><BODY><B>200 OK</B></BODY></HTML>"
  // (6+6+3+6+4+7+7), so HEAD reports the size of the GET body while sending none.
  EXPECT_EQ(head.Headers["content-length"], "39");
}

// OnBeforeCommand runs before the API and can refuse a request by adding hcoUnauthorized to the
// options.
TEST(ServerPipeline, BeforeCommandUnauthorizedStopsBeforeTheAPI) {
  TTestServer t;
  t.Server.OnBeforeCommand = [](TqrvWSConnectionServer&, const TqrvHTTPRequest& request, TqrvHTTPResponse&,
                                TqrvHTTPCommandOptions& options) {
    // The options start empty for every request, so nothing from an earlier request carries over.
    EXPECT_TRUE(options.empty());
    if (request.Document == "/api/secret") options.insert(hcoUnauthorized);
  };
  t.Activate();
  auto refused = Request(t.Port, "POST", "/api/secret", "{}");
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Reason, "Unauthorized");
  EXPECT_EQ(refused.Body, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
  // No API call was made for the refused request; the next request shows the API is reached when
  // the hook adds nothing.
  EXPECT_EQ(t.API.Calls(), 0u);
  EXPECT_EQ(Request(t.Port, "POST", "/api/open", "{}").Status, 200);
  EXPECT_EQ(t.API.Calls(), 1u);
}

TEST(ServerPipeline, FailuresOutsideTheAPIAnswer500WithTheMessage) {
  TTestServer t;
  // Every call throws: an EqrvError for /api/throw and a plain int otherwise, so both kinds of
  // exception are checked.
  t.API.Handler = [](const TqrvHTTPRequest& request, TqrvHTTPResponse&) {
    if (request.Document == "/api/throw") throw EqrvError("Something broke.");
    throw 42;
  };
  t.Activate();
  auto failed = Request(t.Port, "GET", "/api/throw");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body, "Something broke.");
  EXPECT_EQ(failed.Headers["content-type"], "text/plain; charset=utf-8");
  // A thrown int carries no message and still yields 500.
  EXPECT_EQ(Request(t.Port, "GET", "/api/other").Status, 500);
  // The server keeps serving.
  EXPECT_EQ(Request(t.Port, "GET", "/x").Status, 200);
}

TEST(ServerPipeline, CharsetOfTheContentType) {
  TTestServer t;
  // The query string becomes the Content-Type, so each request picks the charset in which the same
  // UTF-8 content is written.
  t.API.Handler = [](const TqrvHTTPRequest& request, TqrvHTTPResponse& response) {
    response.Content = "caf\xC3\xA9 \xE2\x82\xAC";  // "café €" in UTF-8
    response.ContentType = request.QueryParams;
  };
  t.Activate();
  EXPECT_EQ(Request(t.Port, "GET", "/api/x?application/json").Body, "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(Request(t.Port, "GET", "/api/x?text/plain;%20charset=utf-8").Body, "caf\xC3\xA9 \xE2\x82\xAC");
  // With ISO-8859-1 the é becomes the single byte 0xE9, and the €, which that charset lacks,
  // becomes '?': c, a, f, 0xE9, space and ? make 6 bytes, matching content-length.
  auto latin1 = Request(t.Port, "GET", "/api/x?text/plain;charset=ISO-8859-1");
  EXPECT_EQ(latin1.Body, "caf\xE9 ?");
  EXPECT_EQ(latin1.Headers["content-length"], "6");
}

TEST(ServerPipeline, BuiltInScriptAndTheOptionOff) {
  TTestServer t;
  t.Activate();
  // While JavascriptFiles is on, the server serves /qrvWebSockets.js itself, without calling the
  // API.
  auto script = Request(t.Port, "GET", "/qrvWebSockets.js");
  ASSERT_TRUE(script.Ok) << script.Error;
  EXPECT_EQ(script.Status, 200);
  EXPECT_EQ(script.Headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_NE(script.Body.find("\"wss://127.0.0.1:" + std::to_string(t.Port) + "/\""), std::string::npos);
  EXPECT_EQ(t.API.Calls(), 0u);

  // The WebAuthn script is no built-in document: it reaches the API.
  Request(t.Port, "GET", "/qrvWebAuthn.js");
  ASSERT_EQ(t.API.Calls(), 1u);
  EXPECT_EQ(t.API.Seen()[0].Document, "/qrvWebAuthn.js");

  // Options are changed while the server is inactive; Bindings is replaced with the port already
  // chosen, so t.Port stays valid after reactivation.
  t.Server.SetActive(false);
  t.Server.Options.JavascriptFiles = false;
  t.Server.Bindings = {{"127.0.0.1", t.Port, Id_IPv4}};
  t.Server.SetActive(true);
  auto off = Request(t.Port, "GET", "/qrvWebSockets.js");
  EXPECT_EQ(off.Body, "<HTML><BODY><B>200 OK</B></BODY></HTML>");
  // The second call shows the script request now went through the API and ended in the default
  // page.
  EXPECT_EQ(t.API.Calls(), 2u);
}

// Builds a root with one file, a file outside it and a symlink inside that points out, then probes
// escapes through dots, encoded dots and slashes, the link, a double slash and an encoded NUL.
TEST(ServerPipeline, DocumentRootServesOnlyInside) {
  const std::string base = MakeTempDir();
  const std::string root = base + "/www";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/hello.txt") << "hello file";
  std::ofstream(base + "/secret.txt") << "secret";
  std::filesystem::create_symlink(base + "/secret.txt", root + "/link.txt");
  TTestServer t;
  t.Server.DocumentRoot = root;
  t.Activate();
  auto file = Request(t.Port, "GET", "/hello.txt");
  EXPECT_EQ(file.Status, 200);
  EXPECT_EQ(file.Body, "hello file");
  // The type comes from the .txt name.
  EXPECT_EQ(file.Headers["content-type"], "text/plain");
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/link.txt",
                             "//etc/passwd", "/hello.txt%00.png"}) {
    auto refused = Request(t.Port, "GET", target);
    // Each escape answers 404, and the body must not contain the outside file's text.
    EXPECT_EQ(refused.Status, 404) << target;
    EXPECT_EQ(refused.Body.find("secret"), std::string::npos) << target;
  }
  // Missing files fall through to the default page; DELETE never reads files.
  EXPECT_EQ(Request(t.Port, "GET", "/missing.txt").Status, 200);
  EXPECT_EQ(Request(t.Port, "DELETE", "/hello.txt").Body, "<HTML><BODY><B>200 OK</B></BODY></HTML>");
}

TEST(ServerPipeline, KeepAliveServesSeveralRequestsOnOneConnection) {
  // TLS is off because RawExchange writes plain TCP bytes.
  TTestServer t(false);
  t.Server.KeepAlive = true;
  t.Activate();
  // Both requests go out in one write; the second asks for Connection: close, so the server closes
  // after answering it, which ends RawExchange's read.
  const std::string two =
      "GET /api/one HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  bool closed = false;
  const std::string answer = RawExchange(t.Port, two, 3000, &closed);
  EXPECT_NE(answer.find("GET /api/one"), std::string::npos);
  EXPECT_NE(answer.find("GET /api/two"), std::string::npos);
  EXPECT_TRUE(closed);

  // Without KeepAlive the first answer closes the connection.
  t.Server.SetActive(false);
  t.Server.KeepAlive = false;
  // The same port is bound again so that t.Port still reaches the server.
  t.Server.Bindings = {{"127.0.0.1", t.Port, Id_IPv4}};
  t.Server.SetActive(true);
  const std::string single = RawExchange(t.Port, two, 3000, &closed);
  EXPECT_NE(single.find("GET /api/one"), std::string::npos);
  // Without KeepAlive, the pipelined second request is never answered.
  EXPECT_EQ(single.find("GET /api/two"), std::string::npos);
  EXPECT_NE(single.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST(ServerPipeline, UnknownProtocolIsAskedAndRefusedByDefault) {
  // Plain TCP, so the raw line reaches protocol detection without a TLS layer.
  TTestServer t(false);
  std::atomic<int> asked{0};
  std::atomic<bool> accept{false};
  t.Server.OnUnknownProtocol = [&](TqrvWSConnectionServer& connection, bool& accepted) {
    // accepted arrives false, so a callback that leaves it alone refuses the connection.
    EXPECT_FALSE(accepted);
    // HeaderLines holds the line as received, without its CR LF.
    EXPECT_EQ(connection.HeaderLines(), (std::vector<std::string>{"HELLO THERE"}));
    ++asked;
    accepted = accept.load();
  };
  // Kept short so that the accepted connection's idle close happens well inside the 3000 ms the
  // client waits, which the closed check needs.
  t.Server.Limits.RequestTimeOut = 300;
  t.Activate();
  bool closed = false;
  // Refused: the server sends nothing and closes.
  EXPECT_EQ(RawExchange(t.Port, "HELLO THERE\r\n", 3000, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(asked, 1);
  // Accepted: stays open until idle for the request time-out.
  accept = true;
  EXPECT_EQ(RawExchange(t.Port, "HELLO THERE\r\n", 3000, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(asked, 2);
  // Flash policy requests and event streams are released without a word.
  EXPECT_EQ(RawExchange(t.Port, std::string("<policy-file-request/>\0", 23), 3000, &closed), "");
  EXPECT_EQ(RawExchange(t.Port, "GET /e HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", 3000, &closed), "");
  // asked stays 2: neither the policy request nor the event-stream request went to
  // OnUnknownProtocol.
  EXPECT_EQ(asked, 2);
}

namespace {

// Answers "/fast" inline (it says it never blocks) and "/slow" on a worker,
// where it waits until released.
class TInlineAPI : public TqrvWSAPI_server {
 public:
  // Detaches from the server before the API object goes away.
  ~TInlineAPI() override { SetServer(nullptr); }
  // Claims only /fast and /slow, telling the server whether answering each of them may block.
  TqrvRequestBlocking RequestBlocking(const TqrvHTTPRequest& aRequest) override {
    if (aRequest.Document == "/fast") return TqrvRequestBlocking::NeverBlocks;
    if (aRequest.Document == "/slow") return TqrvRequestBlocking::MayBlock;
    return TqrvRequestBlocking::NotClaimed;
  }
  // /slow records its thread, signals that it entered, then holds its worker until Release; /fast
  // only records its thread; anything else is declined with false.
  bool HTTPRequest(const TqrvHTTPRequest& aRequest, TqrvHTTPResponse& aResponse) override {
    if (aRequest.Document == "/slow") {
      std::unique_lock lock(FLock);
      SlowThread = std::this_thread::get_id();
      SlowEntered = true;
      FChanged.notify_all();
      // The predicate form rechecks FReleased, so a spurious wake-up ends nothing early, and a
      // Release that came first ends the wait at once.
      FChanged.wait(lock, [this] { return FReleased; });
    } else if (aRequest.Document == "/fast") {
      std::lock_guard lock(FLock);
      FastThread = std::this_thread::get_id();
    } else {
      return false;
    }
    aResponse.Content = aRequest.Document;
    return true;
  }
  // Lets a waiting /slow finish; FReleased is set under the lock, so the waiter cannot miss it.
  void Release() {
    std::lock_guard lock(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

  // FLock guards every field below, and the test also reads them under it.
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FReleased = false;
  bool SlowEntered = false;
  std::thread::id SlowThread, FastThread;
};

// Exposes the server's per-request question.
class TQuestionServer : public TqrvWebSocketHTTPServer {
 public:
  using TqrvWebSocketHTTPServer::MayBlock;
};

}  // namespace

// A request whose answer cannot block is answered on the I/O thread, even
// while the only worker is held by one that blocks; the blocked one still
// answers when it is released.
TEST(ServerPipeline, InlineAnswersDoNotWaitForABlockedWorker) {
  // A bare server rather than TTestServer, so the pool can be cut to one worker.
  TqrvWebSocketHTTPServer server;
  TInlineAPI api;
  server.Port = 0;
  server.Bindings.push_back({"127.0.0.1", 0, Id_IPv4});
  server.SSL = true;
  server.SSLOptions.CertFile = server.SSLOptions.KeyFile = Certs().Path("qrv.pem");
  // With a single worker held by /slow, /fast can only be answered if it runs on an I/O thread.
  server.ThreadPoolOptions.PoolSize = 1;
  server.Limits.IOThreads = 2;
  api.SetServer(&server);
  server.SetActive(true);
  const int port = server.ListeningEndpoints().front().Port;

  TClientResult slow;
  std::thread slowClient([&] { slow = Request(port, "GET", "/slow"); });
  // /fast is sent only after /slow has entered, so the worker is surely occupied at that moment.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(api.FLock);
    return api.SlowEntered;
  }));
  // Had /fast been queued for the worker, this call would run into its 5000 ms client time-out
  // while /slow still held the worker, and fast.Ok would be false.
  const TClientResult fast = Request(port, "GET", "/fast");
  api.Release();
  slowClient.join();
  ASSERT_TRUE(fast.Ok) << fast.Error;
  EXPECT_EQ(fast.Body, "/fast");
  ASSERT_TRUE(slow.Ok) << slow.Error;
  EXPECT_EQ(slow.Body, "/slow");
  // Different threads show the two answers ran in different places.
  EXPECT_NE(api.FastThread, api.SlowThread);
  // Deactivated before api, declared later, is destroyed first.
  server.SetActive(false);
}

// Which requests the HTTP server answers inline: only those the API says
// never block, or that nobody claims at all (the default page).
TEST(ServerPipeline, OnlyRequestsThatCannotBlockRunInline) {
  // Each flag states what the server is given; MayBlock is the expected answer.
  struct TCase {
    const char* Name;
    const char* Document;
    bool BeforeCommand, DocumentRoot, CommandGet;
    bool MayBlock;
  };
  const TCase cases[] = {
      {"the API never blocks", "/fast", false, false, false, false},
      {"the API may block", "/slow", false, false, false, true},
      {"a hook comes first", "/fast", true, false, false, true},
      {"unclaimed, default page", "/none", false, false, false, false},
      {"unclaimed, document root", "/none", false, true, false, true},
      {"unclaimed, application handler", "/none", false, false, true, true},
      {"the API wins over the handler", "/fast", false, true, true, false},
  };
  // A fresh server and API for each case, so settings never leak between cases; MayBlock is asked
  // directly, without activation or a connection.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQuestionServer server;
    TInlineAPI api;
    api.SetServer(&server);
    // Only the presence of the hooks matters; their bodies do nothing.
    if (c.BeforeCommand) server.OnBeforeCommand = [](auto&, auto&, auto&, auto&) {};
    // Any non-empty root counts; the folder is never read.
    if (c.DocumentRoot) server.DocumentRoot = "/tmp";
    if (c.CommandGet) server.OnCommandGet = [](auto&, auto&, auto&) {};
    TqrvHTTPRequest request;
    request.Method = "GET";
    request.Document = c.Document;
    EXPECT_EQ(server.MayBlock(request), c.MayBlock);
  }
}
