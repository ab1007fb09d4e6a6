// Settings and their defaults, activation and deactivation, activation
// failures, TLS decisions, TLS options, API registration, event delivery.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <deque>

#include "ServerTestUtil.h"

using namespace qrv;
using namespace qrvtest;

// Pins the default of every setting on a fresh, inactive server, so that any change to a default
// shows up here.
TEST(ServerSettings, Defaults) {
  TqrvWebSocketHTTPServer server;
  // The same version string appears in Software() and so in the Server header checked in the TLS
  // tests.
  EXPECT_EQ(server.Version(), "2025.4.0");
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.Port, 80);
  EXPECT_TRUE(server.Bindings.empty());
  EXPECT_FALSE(server.SSL);
  EXPECT_EQ(server.SSLOptions.Port, 0);
  EXPECT_EQ(server.SSLOptions.Version, tlsUndefined);
  EXPECT_EQ(server.SSLOptions.OpenSSL_Options.APIVersion, oslAPI_1_0);
  EXPECT_FALSE(server.SSLOptions.VerifyCertificate);
  EXPECT_TRUE(server.Options.JavascriptFiles);
  EXPECT_FALSE(server.Options.HTMLFiles);
  // ReadTimeOut is read through a getter because its setter clamps values, as tested at the end.
  EXPECT_EQ(server.Options.ReadTimeOut(), 10);
  EXPECT_EQ(server.Options.WriteTimeOut, 0);
  EXPECT_EQ(server.Options.Software(), "qrvWebSockets 2025.4.0");
  EXPECT_TRUE(server.Options.RaiseDisconnectExceptions);
  EXPECT_TRUE(server.Options.CleanDisconnect);
  EXPECT_TRUE(server.Options.ValidateUTF8);
  EXPECT_EQ(server.WebSocketOptions.MaxMessageSize, 1024u * 1024u);
  EXPECT_EQ(server.WebSocketOptions.KeepAliveInterval, 30000);
  EXPECT_EQ(server.WebSocketOptions.MaxConnections, 10000u);
  EXPECT_EQ(server.WebSocketOptions.MaxConnectionsPerAddress, 256u);
  EXPECT_TRUE(server.SecurityOptions.StrictTransportSecurity.empty());
  EXPECT_EQ(server.Options.FragmentedMessages, frgOnlyBuffer);
  EXPECT_EQ(server.ThreadPoolOptions.PoolSize, 32);
  EXPECT_EQ(server.ThreadPoolOptions.MaxThreads, 0);
  EXPECT_FALSE(server.KeepAlive);
  EXPECT_EQ(server.MaxConnections, 0);
  EXPECT_TRUE(server.DocumentRoot.empty());
  EXPECT_TRUE(server.Specifications.RFC6455);
  EXPECT_EQ(server.HeartBeat.Interval, 300);
  // A test program is an executable, not a library.
  EXPECT_FALSE(TqrvWSComponent_Base::IsLibrary());
  EXPECT_EQ(server.NotifyEvents(), neAsynchronous);
  // Limits have sensible defaults.
  EXPECT_EQ(server.Limits.MaxHeaderSize, 64u * 1024u);
  EXPECT_EQ(server.Limits.MaxBodySize, 1024u * 1024u);
  EXPECT_TRUE(server.Limits.PreserveBodyBytes);
  EXPECT_GT(server.Limits.HandshakeTimeOut, 0);
  EXPECT_GT(server.Limits.RequestTimeOut, 0);

  // Zero and negative read timeouts are clamped to 1 rather than stored.
  for (int value : {0, -5}) {
    server.Options.SetReadTimeOut(value);
    EXPECT_EQ(server.Options.ReadTimeOut(), 1);
  }
}

// SetActive is idempotent in both directions, OnStartup runs once on the thread that activates,
// background Start/ReStart/Stop fire the same events, and no thread outlives the server.
TEST(ServerLifecycle, ActivateTwiceStartsOnceAndStopsCleanly) {
  // A sanitizer runtime may start a helper thread with the first thread.
  std::thread([] {}).join();
  const int threadsBefore = ThreadCount();
  {
    TTestServer t;
    int startups = 0, shutdowns = 0;
    std::thread::id startupThread;
    t.Server.OnStartup = [&](TqrvComponent_Base* sender) {
      EXPECT_EQ(sender, &t.Server);
      ++startups;
      startupThread = std::this_thread::get_id();
    };
    t.Server.OnShutdown = [&](TqrvComponent_Base*) { ++shutdowns; };
    t.Activate();
    // A second SetActive(true) on an active server must not run OnStartup again.
    t.Server.SetActive(true);
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(startupThread, std::this_thread::get_id());
    EXPECT_TRUE(t.Server.Active());
    EXPECT_EQ(t.Server.ListeningEndpoints().size(), 1u);
    EXPECT_EQ(Request(t.Port, "GET", "/x").Status, 200);

    t.Server.SetActive(false);
    // A repeated deactivation must not fire OnShutdown twice.
    t.Server.SetActive(false);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_FALSE(t.Server.Active());
    EXPECT_TRUE(t.Server.ListeningEndpoints().empty());
    EXPECT_FALSE(Request(t.Port, "GET", "/x").Ok);

    // Background start, restart and stop.
    t.Server.Bindings = {{"127.0.0.1", t.Port, Id_IPv4}};
    // Start activates in the background; WaitBackground blocks until that finishes, so Active() is
    // read afterwards and not in a race.
    t.Server.Start();
    t.Server.WaitBackground();
    EXPECT_TRUE(t.Server.Active());
    t.Server.ReStart();
    t.Server.WaitBackground();
    EXPECT_TRUE(t.Server.Active());
    // Startups are Activate, Start and ReStart (3); shutdowns are the first SetActive(false) and
    // ReStart (2), so a ReStart counts one of each.
    EXPECT_EQ(startups, 3);
    EXPECT_EQ(shutdowns, 2);
    EXPECT_EQ(Request(t.Port, "GET", "/x").Status, 200);
    t.Server.Stop();
    t.Server.WaitBackground();
    EXPECT_FALSE(t.Server.Active());
  }
  // No thread outlives the component.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore; }));
}

// Five bad TLS file setups must each throw EqrvError with their own message and leave the server
// inactive; the same object must then activate with good files.
TEST(ServerLifecycle, ActivationFailuresLeaveItInactiveAndALaterActivationWorks) {
  // A path in a fresh temporary directory that was never created, so loading fails because the
  // file is missing.
  const std::string missing = MakeTempDir() + "/qrv.pem";
  struct TCase {
    std::string Cert, Key, Root, Password, Message;
  } cases[] = {
      {missing, missing, "", "", "Could not load certificate."},
      {Certs().Path("garbage.pem"), Certs().Path("qrv.pem"), "", "", "Could not load certificate."},
      {Certs().Path("cert.pem"), Certs().Path("enc-key.pem"), "", "wrong", "Could not load key, check password."},
      {Certs().Path("cert.pem"), Certs().Path("client-key.pem"), "", "", "Could not load key, check password."},
      {Certs().Path("qrv.pem"), Certs().Path("qrv.pem"), missing, "", "Could not load root certificate."},
  };
  TTestServer t;
  int startups = 0;
  t.Server.OnStartup = [&](TqrvComponent_Base*) { ++startups; };
  // The rows are a missing file, an unreadable certificate, a wrong pass phrase, a key that does
  // not belong to cert.pem (same message as a wrong pass phrase), and a missing root file.
  for (const auto& c : cases) {
    t.Server.SSLOptions.CertFile = c.Cert;
    t.Server.SSLOptions.KeyFile = c.Key;
    t.Server.SSLOptions.RootCertFile = c.Root;
    t.Server.SSLOptions.Password = c.Password;
    try {
      t.Server.SetActive(true);
      ADD_FAILURE() << "activated with " << c.Message;
    } catch (const EqrvError& e) {
      EXPECT_STREQ(e.what(), c.Message.c_str());
    }
    EXPECT_FALSE(t.Server.Active());
  }
  // No failed activation may fire OnStartup.
  EXPECT_EQ(startups, 0);

  // An encrypted key with the right pass phrase, and roots from qrv.pem.
  t.Server.SSLOptions.CertFile = Certs().Path("cert.pem");
  t.Server.SSLOptions.KeyFile = Certs().Path("enc-key.pem");
  t.Server.SSLOptions.Password = "secret";
  t.Server.SSLOptions.RootCertFile = Certs().Path("qrv.pem");
  t.Activate();
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(Request(t.Port, "GET", "/").Status, 200);

  // A port in use cannot be bound; the first server keeps serving.
  TTestServer second;
  second.Server.Bindings = {{"127.0.0.1", t.Port, Id_IPv4}};
  try {
    second.Server.SetActive(true);
    ADD_FAILURE() << "bound a port in use";
  } catch (const EqrvError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket.");
  }
  EXPECT_FALSE(second.Server.Active());
  // An unresolvable host also throws; its message is not checked.
  second.Server.Bindings = {{"not-an-address", 0, Id_IPv4}};
  EXPECT_THROW(second.Server.SetActive(true), EqrvError);
  // The bindings still name the bad address, yet the EPOLL message is the one raised, so the I/O
  // handler type is checked before the address is used.
  second.Server.IOHandlerOptions.IOHandlerType = iohEPOLL;
  try {
    second.Server.SetActive(true);
    ADD_FAILURE();
  } catch (const EqrvError& e) {
    EXPECT_STREQ(e.what(), "The IOHandler EPOLL is not available.");
  }
  EXPECT_EQ(Request(t.Port, "GET", "/").Status, 200);
}

// Binds one fixed port and one ephemeral port on the same server, with SSLOptions.Port equal to
// the fixed one.
TEST(ServerTLS, TLSPortDecidesPerConnection) {
  // SSLOptions.Port equal to the listening port: TLS is served, plain HTTP
  // fails; another listening port of the same server stays plain.
  const int tlsPort = FreePort();
  TTestServer t;
  t.Server.Bindings = {{"127.0.0.1", tlsPort, Id_IPv4}, {"127.0.0.1", 0, Id_IPv4}};
  t.Server.SSLOptions.Port = tlsPort;
  t.Activate();
  // Binding port 0 gets an ephemeral port; ListeningEndpoints keeps binding order, so that port is
  // at index 1.
  const int plainPort = t.Server.ListeningEndpoints().at(1).Port;

  auto tls = Request(tlsPort, "GET", "/anything");
  ASSERT_TRUE(tls.Ok) << tls.Error;
  EXPECT_EQ(tls.Status, 200);
  // A path with no API registered gets the default HTML 200 page, and the connection is closed
  // after it.
  EXPECT_EQ(tls.Body, "<HTML><BODY><B>200 OK</B></BODY></HTML>");
  EXPECT_EQ(tls.Headers["server"], "qrvWebSockets 2025.4.0");
  EXPECT_EQ(tls.Headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(tls.Headers["connection"], "close");
  EXPECT_TRUE(tls.ServerClosed);

  TClientOptions plain;
  plain.TLS = false;
  EXPECT_FALSE(Request(tlsPort, "GET", "/anything", "", plain).Ok);
  EXPECT_EQ(Request(plainPort, "GET", "/anything", "", plain).Status, 200);
  EXPECT_FALSE(Request(plainPort, "GET", "/anything").Ok);  // no TLS there

  // The listener survives the failed handshakes.
  EXPECT_EQ(Request(tlsPort, "GET", "/again").Status, 200);
}

// SSLOptions.Port 0 turns on TLS for every listening port, while a port that matches no binding
// turns it on for none.
TEST(ServerTLS, PortZeroMeansEveryPortAndMismatchMeansNone) {
  TClientOptions plain;
  plain.TLS = false;
  {
    TTestServer t;
    t.Server.SSLOptions.Port = 0;
    t.Activate();
    EXPECT_EQ(Request(t.Port, "GET", "/").Status, 200);
    EXPECT_FALSE(Request(t.Port, "GET", "/", "", plain).Ok);
  }
  {
    TTestServer t;
    // Port 1 cannot be the ephemeral port that the helper binds, so no binding matches.
    t.Server.SSLOptions.Port = 1;  // matches no binding
    t.Activate();
    EXPECT_EQ(Request(t.Port, "GET", "/", "", plain).Status, 200);
    EXPECT_FALSE(Request(t.Port, "GET", "/").Ok);
  }
}

// Caps the server at TLS 1.2, requires a client certificate that chains to client-cert.pem, and
// hooks the peer-verify, ALPN and context-creation callbacks.
TEST(ServerTLS, VersionClientCertificatesAndALPN) {
  TTestServer t;
  t.Server.SSLOptions.Version = tls1_2;
  t.Server.SSLOptions.RootCertFile = Certs().Path("client-cert.pem");
  t.Server.SSLOptions.VerifyCertificate = true;
  t.Server.SSLOptions.VerifyDepth = 2;
  t.Server.SSLOptions.VerifyCertificate_Options.FailIfNoCertificate = true;
  std::mutex lock;
  std::vector<std::string> subjects;
  // The callback can run on I/O threads, hence the mutex. accept comes in already set to OpenSSL's
  // verdict, as the check below requires.
  t.Server.OnSSLVerifyPeer = [&](TqrvComponent_Base*, X509* certificate, bool ok, int depth, int, bool& accept) {
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
    std::lock_guard guard(lock);
    subjects.push_back(std::string(name) + (ok ? " ok " : " bad ") + std::to_string(depth));
    EXPECT_EQ(accept, ok);
  };
  std::vector<std::string> offered;
  // The server picks http/1.1 whatever the client offers; the test checks both the offer it saw
  // and the result.
  t.Server.OnSSLALPNSelect = [&](TqrvComponent_Base*, const std::vector<std::string>& protocols, std::string& chosen) {
    std::lock_guard guard(lock);
    offered = protocols;
    chosen = "http/1.1";
  };
  SSL_CTX* seen = nullptr;
  // The callback receives the SSL_CTX during activation, so seen is set before any connection.
  t.Server.OnSSLAfterCreateHandler = [&](TqrvComponent_Base*, TwsIOHandler, SSL_CTX* context) { seen = context; };
  t.Activate();
  EXPECT_NE(seen, nullptr);

  TClientOptions withCert;
  withCert.ClientCertFile = Certs().Path("client.pem");
  withCert.ALPN = {"h2", "http/1.1"};
  auto ok = Request(t.Port, "GET", "/", "", withCert);
  ASSERT_TRUE(ok.Ok) << ok.Error;
  EXPECT_EQ(ok.TLSVersion, TLS1_2_VERSION);
  EXPECT_EQ(ok.ALPN, "http/1.1");
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(offered, (std::vector<std::string>{"h2", "http/1.1"}));
    ASSERT_FALSE(subjects.empty());
    // The first verify call reports the client certificate at depth 0 as valid.
    EXPECT_EQ(subjects.front(), "/CN=client ok 0");
  }
  // Without a certificate the handshake is refused.
  EXPECT_FALSE(Request(t.Port, "GET", "/").Ok);
  // A handler that refuses the peer ends the handshake too.
  t.Server.SetActive(false);
  // Forcing accept to false ends the handshake even for a certificate that verifies.
  t.Server.OnSSLVerifyPeer = [](TqrvComponent_Base*, X509*, bool, int, int, bool& accept) { accept = false; };
  t.Server.Bindings = {{"127.0.0.1", t.Port, Id_IPv4}};
  t.Server.SetActive(true);
  EXPECT_FALSE(Request(t.Port, "GET", "/", "", withCert).Ok);
}

// Activation failing on the IPv6 binding skips the test rather than failing it.
TEST(ServerTLS, TwoBindingsIPv4AndIPv6) {
  TTestServer t;
  t.Server.Bindings = {{"127.0.0.1", 0, Id_IPv4}, {"::1", 0, Id_IPv6}};
  try {
    t.Activate();
  } catch (const EqrvError&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const auto endpoints = t.Server.ListeningEndpoints();
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_TRUE(endpoints[1].IPv6);
  TClientOptions v6;
  v6.Host = "::1";
  auto answer = Request(endpoints[1].Port, "GET", "/qrvWebSockets.js", "", v6);
  ASSERT_TRUE(answer.Ok) << answer.Error;
  // The built-in script embeds a wss URL built from the address the request came in on: a
  // bracketed IPv6 literal and that endpoint's port.
  EXPECT_NE(answer.Body.find("wss://[::1]:" + std::to_string(endpoints[1].Port) + "/"), std::string::npos);
  EXPECT_EQ(Request(endpoints[0].Port, "GET", "/").Status, 200);
}

// An API can belong to one server at a time. Moving it, replacing it or destroying either side
// clears both links.
TEST(ServerAPI, RegistrationFollowsTheLastServerAndEndsWithEitherSide) {
  auto server = std::make_unique<TqrvWebSocketHTTPServer>();
  TqrvWebSocketHTTPServer other;
  // Set before registration: SetServer copies the server's notify mode into the API, as the check
  // below shows.
  server->SetNotifyEvents(neSynchronous);
  TTestAPI api;
  api.SetServer(server.get());
  EXPECT_EQ(server->API(), &api);
  EXPECT_EQ(api.GetServer(), server.get());
  EXPECT_EQ(api.NotifyEvents, neSynchronous);

  // Moving the API to another server removes it from the first.
  api.SetServer(&other);
  EXPECT_EQ(server->API(), nullptr);
  EXPECT_EQ(other.API(), &api);

  // A second registration replaces the first.
  TTestAPI second;
  // Registering another API on a server clears the previous API's link back to that server.
  other.RegisterAPI(&second);
  EXPECT_EQ(api.GetServer(), nullptr);
  EXPECT_EQ(second.GetServer(), &other);
  other.UnRegisterAPI(&api);  // not the registered one: no effect
  EXPECT_EQ(other.API(), &second);
  other.UnRegisterAPI();
  EXPECT_EQ(second.GetServer(), nullptr);

  // The server going away clears the API's reference, and the API going
  // away clears the server's.
  api.SetServer(server.get());
  // Destroying the server clears the API's pointer, so the API is not left holding a dead server.
  server.reset();
  EXPECT_EQ(api.GetServer(), nullptr);
  {
    // An API destroyed while registered clears the server's pointer to it.
    TTestAPI shortLived;
    shortLived.SetServer(&other);
  }
  EXPECT_EQ(other.API(), nullptr);
}

namespace {

// A UI thread stand-in: queued procedures run when the test drains them.
class TTestDispatcher : public IqrvUIDispatcher {
 public:
  // Workers may call this concurrently, so each push happens under the lock.
  void Queue(std::function<void()> aProc) override {
    std::lock_guard lock(FLock);
    FQueue.push_back(std::move(aProc));
  }
  // Runs queued procedures in FIFO order on the calling thread until the queue is empty, and
  // returns how many ran.
  std::size_t Drain() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> proc;
      {
        std::lock_guard lock(FLock);
        if (FQueue.empty()) return ran;
        // The procedure is moved out and the lock is released before it runs, so a procedure that
        // queues another does not deadlock; the new one runs in the same Drain.
        proc = std::move(FQueue.front());
        FQueue.pop_front();
      }
      proc();
      ++ran;
    }
  }

 private:
  std::mutex FLock;
  std::deque<std::function<void()>> FQueue;
};

}  // namespace

// Each notify mode gets a fresh server that refuses every TCP connection, so each client
// connection raises exactly one OnError.
TEST(ServerEvents, NotifyEventsDelivery) {
  // A refused connection raises OnError ("Connection rejected by server.").
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TTestServer t(false);
    auto dispatcher = std::make_shared<TTestDispatcher>();
    // The dispatcher is installed in all three modes; only the asynchronous and synchronous modes
    // hand work to it.
    t.Server.SetUIDispatcher(dispatcher);
    t.Server.SetNotifyEvents(mode);
    std::atomic<int> errors{0};
    std::atomic<bool> onWorker{false};
    const auto testThread = std::this_thread::get_id();
    std::mutex lock;
    std::string message;
    t.Server.OnTCPConnect = [](TqrvWSConnectionServer&, bool& accept) { accept = false; };
    t.Server.OnError = [&](TqrvComponent_Base*, TqrvWSConnectionServer& connection, const std::string& error) {
      std::lock_guard guard(lock);
      message = error;
      EXPECT_EQ(connection.ErrorMessage(), error);
      // Records whether OnError ran on a thread other than the test thread, which is the thread
      // that drains.
      onWorker = std::this_thread::get_id() != testThread;
      ++errors;
    };
    t.Activate();
    std::atomic<bool> done{false};
    // The client runs on its own thread because in synchronous mode the worker blocks until the
    // test thread drains.
    std::thread client([&] {
      bool closed = false;
      RawExchange(t.Port, "GET / HTTP/1.1\r\n\r\n", 3000, &closed);
      EXPECT_TRUE(closed);
      done = true;
    });
    if (mode == neNoSync) {
      // neNoSync calls OnError directly on a worker, with no dispatcher involved.
      EXPECT_TRUE(WaitFor([&] { return errors == 1; }));
      EXPECT_TRUE(onWorker);
    } else if (mode == neAsynchronous) {
      // The connection is closed without waiting for the UI thread.
      EXPECT_TRUE(WaitFor([&] { return done.load(); }));
      // Asynchronous mode closes the connection first; the event waits in the queue until Drain
      // runs it on the test thread.
      EXPECT_EQ(errors, 0);
      EXPECT_TRUE(WaitFor([&] { return dispatcher->Drain() > 0; }));
      EXPECT_EQ(errors, 1);
      EXPECT_FALSE(onWorker);
    } else {
      // The worker waits until the UI thread ran the event.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(done);
      EXPECT_TRUE(WaitFor([&] { return dispatcher->Drain() > 0; }));
      EXPECT_EQ(errors, 1);
      EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    }
    client.join();
    std::lock_guard guard(lock);
    EXPECT_EQ(message, "Connection rejected by server.");
  }
}
