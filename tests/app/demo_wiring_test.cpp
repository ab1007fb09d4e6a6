// The demo wiring without any window toolkit: start and stop lines, the log
// entries of the endpoints and ceremonies, the credential file, the browser
// launch. The server runs for real over TLS on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "../webauthn_api/HttpsTestSupport.h"
#include "SoftAuthenticator.h"
#include "qrvBrowserLauncher.h"
#include "qrvBase.h"
#include "qrvConsoleOptions.h"
#include "qrvCredentialFile.h"
#include "qrvEventLoop.h"
#include "qrvLogEntry.h"
#include "qrvLogText.h"
#include "qrvStartErrors.h"
#include "qrvWebAuthnDemo.h"
#include "qrvWebAuthn_Classes.h"
#include "TestPKI.h"

namespace qrv {
namespace {

using namespace std::chrono_literals;
using testhttps::HttpsGet;
using testhttps::HttpsPost;
using testhttps::ErrorOf;
using testhttps::JsonString;
using testhttps::THttpAnswer;

// A port nobody listens on now (the kernel's pick for a socket we close).
int FreePort() {
  // Binding a zeroed sockaddr_in leaves sin_port at 0, so the kernel picks a free ephemeral port
  // on loopback. getsockname then reads back which port it chose, and close gives the port up
  // again before it is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is stored in network byte order; ntohs turns it into the plain number that the demo's
  // port edit and the log lines expect.
  return ntohs(addr.sin_port);
}

// Reads the whole file byte for byte. If the file cannot be opened, the stream buffer yields end
// of file at once, so the result is an empty string rather than an exception; the parallel-writer
// test relies on that for reads made before the first write.
std::string ReadFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own temporary folder holding the server certificate, its own event loop
// standing in for the UI thread, a collected log and a loopback port chosen when the fixture is
// built.
class DemoWiring : public ::testing::Test {
 protected:
  // The PEM is written before any demo exists, so every wiring made by MakeDemo finds a
  // certificate and key when Start runs; tests that need a broken certificate point the demo at
  // another file.
  DemoWiring() { testhttps::WriteServerPEM(FFolder.File("qrv.pem")); }

  // A wiring whose files live in the test's folder; its log is collected
  // on this (the UI) thread.
  std::unique_ptr<TqrvWebAuthnDemo> MakeDemo() {
    // The sink only appends to FLog and checks that it runs on the loop thread. Entries raised on
    // server threads therefore show up in FLog only after the loop has run what was queued, which
    // is why Log drains the loop first.
    auto demo = std::make_unique<TqrvWebAuthnDemo>(FLoop, [this](const std::string& aEntry) {
      EXPECT_TRUE(FLoop->IsLoopThread());
      FLog.push_back(aEntry);
    });
    // Every file name is redirected into the temporary folder, so tests never touch the default
    // relative names checked in DefaultsAreTheWindowsEdits.
    demo->SetCertificateFile(FFolder.File("qrv.pem"));
    demo->SetCredentialFile(FFolder.File("credential.txt"));
    demo->SetCredentialDatabase(FFolder.File("credentials.db"));
    // The port edit is a string, as in the window; FPort is the number chosen when the fixture was
    // built.
    demo->SetDefaultPort(std::to_string(FPort));
    return demo;
  }

  // Entries delivered so far (runs what is queued first).
  const std::vector<std::string>& Log() {
    // Posts from server threads are queued on the loop; ProcessPending runs those queued so far,
    // so entries that have not been queued yet are not included.
    FLoop->ProcessPending();
    return FLog;
  }
  // The entries that arrive while aAction runs.
  std::vector<std::string> LogOf(const std::function<void()>& aAction) {
    // The size is taken after a drain, so entries left over from earlier steps are not counted.
    // For example, with 3 entries before and 2 added by the action, the result is FLog[3] and
    // FLog[4].
    const std::size_t before = Log().size();
    aAction();
    Log();
    // The cast avoids a signed/unsigned mix when offsetting the iterator by the saved count.
    return std::vector<std::string>(FLog.begin() + static_cast<std::ptrdiff_t>(before), FLog.end());
  }

  // Every call opens a new HTTPS request to the demo's loopback port; the fixture's FPort must be
  // the port the demo was started on.
  THttpAnswer Post(const std::string& aPath, const std::string& aBody) {
    return HttpsPost(static_cast<std::uint16_t>(FPort), aPath, aBody);
  }

  // Runs a full registration in two steps: the options answer carries a fresh challenge, the soft
  // authenticator builds a signed response for that challenge, and the verify endpoint checks it.
  // The verify body is returned so callers can check for the verified prefix.
  std::string Register(const std::string& aUser, softauth::SoftAuthenticator& aAuthenticator) {
    const THttpAnswer options =
        Post(qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"" + aUser + "\",\"algorithms\":[]}");
    EXPECT_EQ(options.Status, 200) << options.Body;
    const THttpAnswer verified = Post(qrvWebAuthnRegistrationVerifyEndpoint,
                                      aAuthenticator.RegistrationResponse(JsonString(options.Body, "challenge")));
    EXPECT_EQ(verified.Status, 200) << verified.Body;
    return verified.Body;
  }

  // Members are built in declaration order, so FFolder exists before FOffline reads its path and
  // before the constructor body writes the PEM into it.
  testhttps::TTempFolder FFolder;
  testhttps::TOfflineMetadata FOffline{FFolder.Path().string()};
  // Shared with every demo made by MakeDemo, which posts its log deliveries to this loop.
  std::shared_ptr<TqrvEventLoop> FLoop = std::make_shared<TqrvEventLoop>();
  std::vector<std::string> FLog;
  // Chosen once per fixture; tests that need a second port call FreePort again.
  int FPort = FreePort();
};

// A demo built with a null log sink, only to read the initial edits and component settings without
// starting anything.
TEST_F(DemoWiring, DefaultsAreTheWindowsEdits) {
  TqrvWebAuthnDemo demo(FLoop, nullptr);
  EXPECT_EQ(demo.Host(), "127.0.0.1");
  EXPECT_EQ(demo.DefaultPort(), "5433");
  EXPECT_EQ(demo.RelyingParty(), "localhost");
  EXPECT_EQ(demo.CertificateFile(), "qrv.pem");
  EXPECT_EQ(demo.CredentialFile(), "credential.txt");
  EXPECT_EQ(demo.CredentialDatabase(), "credentials.db");
  // Nothing is opened yet, so there is no store; the tests that query the repository all call
  // Start first.
  EXPECT_EQ(demo.CredentialRepository(), nullptr);  // opened by Start
  EXPECT_EQ(demo.TestPageURL(), "https://localhost:5433/qrvWebAuthn.html");
  EXPECT_FALSE(demo.Active());
  // The test page is off until Start.
  EXPECT_FALSE(demo.WebAuthnServer().EndpointsOptions().Test().Enabled());
  // The HTTPS server hands API requests to this WebAuthn component; the two accessors expose one
  // object, not copies.
  EXPECT_EQ(demo.Server().API(), &demo.WebAuthnServer());
  const auto options = demo.WebAuthnServer().WebAuthnOptions();
  // Both algorithm lists are compared as whole containers, so the order ES256 then RS256 matters
  // too.
  EXPECT_EQ(options.Algorithms(), (TqrvWebAuthnAlgorithms{waunalgES256, waunalgRS256}));
  EXPECT_EQ(options.Timeout(), 60000);
  EXPECT_TRUE(options.ExcludeCredentials());
  EXPECT_EQ(demo.Server().SSLOptions.CertFile, "qrv.pem");
  EXPECT_TRUE(demo.Server().Options.JavascriptFiles);
  // Script files are served but plain HTML files are not; the test page is reached only through
  // the test endpoint that Start enables.
  EXPECT_FALSE(demo.Server().Options.HTMLFiles);
}

// Start and stop lines are built from the host and port edits at the moment they are written, not
// from the address the server bound.
TEST_F(DemoWiring, StartAndStopLinesUseTheEditsOfTheMoment) {
  auto demo = MakeDemo();
  const std::string port = std::to_string(FPort);
  demo->Start();
  ASSERT_TRUE(demo->Active());
  ASSERT_FALSE(Log().empty());
  // The first entry after Start is the start line, with host and port joined by a colon.
  EXPECT_EQ(Log().front(), "#Server Started: 127.0.0.1:" + port);

  // The host edit changes while the server runs: the stop line follows the
  // edit, the server still listens where it started.
  demo->SetHost("192.0.2.7");
  EXPECT_EQ(LogOf([&] { demo->Stop(); }), std::vector<std::string>{"#Server Stopped: 192.0.2.7:" + port});
  EXPECT_FALSE(demo->Active());

  // Stop, then Start on another port.
  demo->SetHost("127.0.0.1");
  // A second free port shows that Start reads the port edit again instead of reusing the first
  // one.
  const int other = FreePort();
  demo->SetDefaultPort(std::to_string(other));
  EXPECT_EQ(LogOf([&] { demo->Start(); }),
            std::vector<std::string>{"#Server Started: 127.0.0.1:" + std::to_string(other)});
  // Exactly one listening endpoint exists after the restart, on the new port and the host edit,
  // and SSLOptions.Port was updated to match.
  const auto endpoints = demo->Server().ListeningEndpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints.front().Port, other);
  EXPECT_EQ(endpoints.front().IP, "127.0.0.1");
  EXPECT_EQ(demo->Server().SSLOptions.Port, other);
}

// Each bad value is either not a whole decimal number (letters, empty, inner space, trailing
// letter, minus sign) or outside 1..65535 (0 and 65536). Every one must throw EqrvError and leave
// the demo inactive.
TEST_F(DemoWiring, BadPortLeavesTheServerInactive) {
  auto demo = MakeDemo();
  demo->SetRelyingParty("example.test");
  // The relying party edit is set first so the test can show below that Start applied it before
  // the port check failed.
  for (const char* bad : {"abc", "", "54 33", "5433x", "0", "65536", "-1"}) {
    demo->SetDefaultPort(bad);
    try {
      demo->Start();
      FAIL() << "started with port '" << bad << "'";
    } catch (const EqrvError& e) {
      // The message must quote the value as given; for the empty edit the text searched for is two
      // adjacent quote marks.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(demo->Active());
  }
  demo->SetDefaultPort("abc");
  // The same bad edit fails again on a second Start, so a failed start leaves nothing behind that
  // changes the outcome.
  EXPECT_THROW(demo->Start(), EqrvError);
  try {
    demo->Start();
  } catch (const EqrvError& e) {
    // The full wording for a non-numeric port, with the offending text in single quotes.
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  // The two leading steps already happened.
  EXPECT_TRUE(demo->WebAuthnServer().EndpointsOptions().Test().Enabled());
  EXPECT_EQ(demo->WebAuthnServer().WebAuthnOptions().RelyingParty(), "example.test");
  // A bad port throws without writing any entry, unlike the start errors in
  // StartErrorsSayWhereAndWhy, which also log a start_error line.
  EXPECT_TRUE(Log().empty());

  // Usable afterwards.
  demo->SetDefaultPort(std::to_string(FPort));
  demo->Start();
  EXPECT_TRUE(demo->Active());
}

// A missing certificate file throws, and the next Start with the correct file succeeds on the same
// demo object.
TEST_F(DemoWiring, MissingCertificateFailsTheStart) {
  auto demo = MakeDemo();
  demo->SetCertificateFile(FFolder.File("missing.pem"));
  EXPECT_THROW(demo->Start(), EqrvError);
  EXPECT_FALSE(demo->Active());
  demo->SetCertificateFile(FFolder.File("qrv.pem"));
  demo->Start();
  EXPECT_TRUE(demo->Active());
}

// Before Start the test page is disabled. Afterwards the page and its script are served, and GET
// requests for them write no log entries, unlike the API POSTs.
TEST_F(DemoWiring, PageOnlyAfterStartAndWithoutLogEntries) {
  auto demo = MakeDemo();
  EXPECT_FALSE(demo->WebAuthnServer().EndpointsOptions().Test().Enabled());
  demo->Start();
  const auto entries = LogOf([&] {
    const THttpAnswer page = HttpsGet(static_cast<std::uint16_t>(FPort), "/qrvWebAuthn.html");
    EXPECT_EQ(page.Status, 200);
    // Marker texts prove that the page and the browser helper script were served, not just any 200
    // answer.
    EXPECT_NE(page.Body.find("WebAuthn Sample"), std::string::npos);
    const THttpAnswer script = HttpsGet(static_cast<std::uint16_t>(FPort), "/qrvWebAuthn.js");
    EXPECT_NE(script.Body.find("SimpleWebAuthnBrowser"), std::string::npos);
  });
  EXPECT_TRUE(entries.empty());
}

// Shows which entries each endpoint call writes and in what order: a RAW entry with the body as
// received, then either a combined REQUEST/RESPONSE entry or an error and exception pair.
TEST_F(DemoWiring, LogEntriesOfSuccessfulAndFailedCalls) {
  auto demo = MakeDemo();
  demo->Start();
  const std::string body = "{\"username\":\"alice\",\"algorithms\":[]}";
  std::string options;
  auto entries = LogOf([&] { options = Post(qrvWebAuthnRegistrationOptionsEndpoint, body).Body; });
  ASSERT_EQ(entries.size(), 2u);
  // The RAW entry wraps the body in CR LF and is written before the request is handled.
  EXPECT_EQ(entries[0], "***RAW***\r\n" + body + "\r\n");
  // The combined entry repeats the request and appends the exact response body that the client
  // received.
  EXPECT_EQ(entries[1], "***REQUEST***\r\n" + body + "\r\n***RESPONSE***\r\n" + options);

  // A registration that verifies: RAW, the ceremony entry, REQUEST/RESPONSE.
  softauth::SoftAuthenticator authenticator;
  // The registration response is built for the challenge from the options answer just received.
  const std::string response = authenticator.RegistrationResponse(JsonString(options, "challenge"));
  entries = LogOf([&] { Post(qrvWebAuthnRegistrationVerifyEndpoint, response); });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "***RAW***\r\n" + response + "\r\n");
  EXPECT_EQ(entries[1], "#webauthn_registration_successful");
  // rfind with start position 0 is a prefix test: only the beginning of the verify answer is
  // fixed, the rest varies from run to run.
  EXPECT_EQ(entries[2].rfind("***REQUEST***\r\n" + response + "\r\n***RESPONSE***\r\n{\"verified\": \"ok\", ", 0), 0u)
      << entries[2];

  // A response from a foreign origin fails: RAW, the error entry, the
  // exception entry with the same message, no REQUEST/RESPONSE.
  options = Post(qrvWebAuthnRegistrationOptionsEndpoint, body).Body;
  softauth::RegistrationSpec foreign;
  // Only the origin differs from a valid response, so the failure comes from the origin check.
  foreign.Origin = "https://evil.example";
  const std::string bad = authenticator.RegistrationResponse(JsonString(options, "challenge"), foreign);
  THttpAnswer failed;
  entries = LogOf([&] { failed = Post(qrvWebAuthnRegistrationVerifyEndpoint, bad); });
  EXPECT_EQ(failed.Status, 400);
  // ErrorOf extracts the message from the 400 answer; the same text must appear in both the
  // ceremony error entry and the exception entry.
  const std::string message = ErrorOf(failed.Body);
  ASSERT_FALSE(message.empty()) << failed.Body;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "***RAW***\r\n" + bad + "\r\n");
  EXPECT_EQ(entries[1], "#webauthn_registration_error: " + message);
  EXPECT_EQ(entries[2], "#exception: " + message);

  // A failed options call has no ceremony entry.
  entries = LogOf([&] { Post(qrvWebAuthnRegistrationOptionsEndpoint, "{}"); });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "***RAW***\r\n{}\r\n");
  EXPECT_EQ(entries[1].rfind("#exception: ", 0), 0u);
}

// Two authenticators register the same user one after the other. The credential file holds only
// the last record, while the store keeps both.
TEST_F(DemoWiring, CredentialFileStillHoldsTheLastRegistration) {
  softauth::SoftAuthenticator first, second;
  auto demo = MakeDemo();
  demo->Start();
  EXPECT_EQ(Register("bob", first).rfind("{\"verified\": \"ok\", ", 0), 0u);
  EXPECT_EQ(Register("bob", second).rfind("{\"verified\": \"ok\", ", 0), 0u);
  const std::string record = ReadFile(FFolder.File("credential.txt"));
  // The record's JSON and CR LF, nothing else, and no temporary file left.
  ASSERT_GE(record.size(), 2u);
  EXPECT_EQ(record.substr(record.size() - 2), "\r\n");
  EXPECT_EQ(record.find('\n'), record.size() - 1);
  TqrvWebAuthn_CredentialRecord parsed;
  parsed.ReadJSON(record);
  EXPECT_EQ(parsed.Username, "bob");
  // The credential id is the second authenticator's, so the second save replaced the first record.
  EXPECT_EQ(parsed.CredentialId, second.CredentialIdB64());
  // Writing the parsed record back gives the same bytes, so the file holds the record's own JSON
  // and nothing more.
  EXPECT_EQ(parsed.AsJSON() + "\r\n", record);
  // Counts names that begin with credential.txt, so a leftover file under a name built from it
  // would raise the count; credentials.db does not match that prefix.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path())) {
    files += entry.path().filename().string().rfind("credential.txt", 0) == 0;
  }
  EXPECT_EQ(files, 1);
  // Both are in the store.
  EXPECT_EQ(demo->CredentialRepository()->FindByUserName("bob").size(), 2u);
}

// With no credential file on disk, the demo's authentication options must equal what a bare
// WebAuthn component with no handler returns for the same request, success or error alike.
TEST_F(DemoWiring, WithoutTheFileOptionsAreTheEnginesOwn) {
  // The same request to a component without any handler.
  TqrvWSAPIServer_WebAuthn plain;
  std::string expected, expectedError;
  try {
    // The bare component's answer or exception text is captured as the expected result for the
    // demo.
    expected = plain.GetAuthenticationOptionsResponse("{\"username\":\"carol\"}");
  } catch (const std::exception& e) {
    expectedError = e.what();
  }

  auto demo = MakeDemo();
  demo->Start();
  ASSERT_FALSE(std::filesystem::exists(FFolder.File("credential.txt")));
  const THttpAnswer answer = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"carol\"}");
  if (expectedError.empty()) {
    ASSERT_EQ(answer.Status, 200);
    // Equal but for the fresh challenge.
    const auto strip = [](std::string aText) {
      const std::string challenge = JsonString(aText, "challenge");
      aText.replace(aText.find(challenge), challenge.size(), "C");
      return aText;
    };
    EXPECT_EQ(strip(answer.Body), strip(expected));
  } else {
    EXPECT_EQ(answer.Status, 400);
    EXPECT_EQ(ErrorOf(answer.Body), expectedError);
  }
}

// A record with only CredentialType is not a complete credential. Start reports why it was not
// imported and the store stays empty.
TEST_F(DemoWiring, DamagedFileIsNotImportedAndSaysWhy) {
  {
    std::ofstream out(FFolder.File("credential.txt"), std::ios::binary);
    out << "{\"CredentialType\":\"public-key\"}\r\n";
  }
  auto demo = MakeDemo();
  std::vector<std::string> entries = LogOf([&] { demo->Start(); });
  ASSERT_EQ(entries.size(), 2u);
  // The import error is the first of the two entries logged during Start.
  EXPECT_EQ(entries[0].rfind("#credential_import_error: ", 0), 0u) << entries[0];
  EXPECT_EQ(demo->CredentialRepository()->Count(), 0u);
  THttpAnswer answer;
  entries = LogOf([&] { answer = Post(qrvWebAuthnAuthenticationOptionsEndpoint, "{\"username\":\"x\"}"); });
  EXPECT_EQ(answer.Status, 400);
  // With nothing imported, an authentication options request for an unknown user is refused with
  // this exact message.
  EXPECT_EQ(ErrorOf(answer.Body), "Unauthorized HTTP Request.");
  ASSERT_EQ(entries.size(), 2u);
  // The second entry follows the RAW entry; the refusal is logged as an exception with the same
  // text.
  EXPECT_EQ(entries[1], "#exception: Unauthorized HTTP Request.");
}

// An injected launcher records each call instead of starting a browser. OpenBrowser works without
// Start and, on success, writes no entry.
TEST_F(DemoWiring, BrowserButtonsOpenTheTestPage) {
  auto demo = MakeDemo();
  std::vector<std::pair<std::string, std::string>> launched;
  demo->SetBrowserLauncher([&](const std::string& aBrowser, const std::string& aURL, std::string&) {
    launched.emplace_back(aBrowser, aURL);
    return true;
  });
  demo->SetDefaultPort("5433");
  demo->OpenBrowser("chrome");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].first, "chrome");
  // The URL is https, the relying party as host, the port edit and the test endpoint path.
  EXPECT_EQ(launched[0].second, "https://localhost:5433/qrvWebAuthn.html");
  EXPECT_TRUE(Log().empty());

  // The relying party, not the listening address, names the host.
  demo->SetRelyingParty("example.test");
  demo->SetHost("0.0.0.0");
  // Changing the test endpoint also changes the path of the opened URL.
  demo->WebAuthnServer().EndpointsOptions().Test().SetEndpoint("/demo.html");
  demo->OpenBrowser("firefox");
  EXPECT_EQ(launched.back().second, "https://example.test:5433/demo.html");

  // A browser that cannot start writes one entry, nothing else happens.
  demo->SetBrowserLauncher([](const std::string&, const std::string&, std::string& aError) {
    aError = "safari is not available on this system";
    return false;
  });
  EXPECT_EQ(LogOf([&] { demo->OpenBrowser("safari"); }),
            std::vector<std::string>{"#browser_error: safari is not available on this system"});
}

// While the server runs, the browser URL comes from the running configuration and not from later
// edits. RestartNeeded reports whether the edits differ from what is running.
TEST_F(DemoWiring, WhileRunningTheBrowserGoesWhereTheServerListens) {
  auto demo = MakeDemo();
  std::vector<std::string> urls;
  demo->SetBrowserLauncher([&](const std::string&, const std::string& aURL, std::string&) {
    urls.push_back(aURL);
    return true;
  });
  // Not started: no listening address and nothing to restart.
  EXPECT_EQ(demo->ListeningAddress(), "");
  EXPECT_FALSE(demo->RestartNeeded());
  demo->Start();
  const std::string port = std::to_string(FPort);
  EXPECT_EQ(demo->ListeningAddress(), "127.0.0.1:" + port);
  EXPECT_FALSE(demo->RestartNeeded());

  // Edits changed while it runs: the page is still opened where it runs,
  // and a restart is due.
  demo->SetDefaultPort("1");
  demo->SetRelyingParty("example.test");
  EXPECT_TRUE(demo->RestartNeeded());
  demo->OpenBrowser("chrome");
  // The URL still uses localhost and the running port, even though both edits have changed.
  EXPECT_EQ(urls.back(), "https://localhost:" + port + "/qrvWebAuthn.html");
  demo->SetDefaultPort(port);
  demo->SetRelyingParty("localhost");
  // Restoring both edits to the running values clears the restart flag, so the check compares
  // values, not whether an edit happened.
  EXPECT_FALSE(demo->RestartNeeded());

  const int other = FreePort();
  demo->SetDefaultPort(std::to_string(other));
  // An IPv6 loopback host with a new port calls for a restart.
  demo->SetHost("::1");
  EXPECT_TRUE(demo->RestartNeeded());
  // Restart writes the stop line and then the start line, both with the new edits, as the stop
  // line always follows the current edit.
  EXPECT_EQ(LogOf([&] { demo->Restart(); }),
            (std::vector<std::string>{"#Server Stopped: ::1:" + std::to_string(other),
                                      "#Server Started: ::1:" + std::to_string(other)}));
  // The listening address puts the IPv6 literal in brackets before the port, while the log lines
  // above do not.
  EXPECT_EQ(demo->ListeningAddress(), "[::1]:" + std::to_string(other));
  EXPECT_FALSE(demo->RestartNeeded());
  demo->OpenBrowser("chrome");
  EXPECT_EQ(urls.back(), "https://localhost:" + std::to_string(other) + "/qrvWebAuthn.html");
  // After Stop the address is empty again, and with nothing running no restart is reported.
  demo->Stop();
  EXPECT_EQ(demo->ListeningAddress(), "");
  EXPECT_FALSE(demo->RestartNeeded());
}

// A socket that holds a loopback port while it lives.
class TTakenPort {
 public:
  // Binds an ephemeral loopback port and listens on it, so a server trying to bind the same
  // address gets "Address already in use" for as long as the object lives.
  TTakenPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FFd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The chosen port is read back in host byte order for the test's expected messages.
    FPort = ntohs(addr.sin_port);
  }
  // Closing the socket in the destructor frees the port when the test case ends.
  ~TTakenPort() { ::close(FFd); }
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

// One case per start failure. Each expects an EqrvStartError with the exact message and kind, and
// the same message as the only log entry, prefixed with #start_error.
TEST_F(DemoWiring, StartErrorsSayWhereAndWhy) {
  using namespace testpki;
  const TCertificate certificate = TCertificateBuilder().Subject("/CN=localhost").ValidDays(-1, 30).Build();
  const TCertificate stranger = TCertificateBuilder().Subject("/CN=stranger").ValidDays(-1, 30).Build();
  // Must stay alive for the whole loop so the port-in-use case finds it occupied.
  TTakenPort taken;
  const std::string takenPort = std::to_string(taken.Port());
  struct TCase {
    const char* Name;
    std::string PEM;  // written to "case.pem"; empty: no file at all
    std::string Host;
    std::string Port;
    std::string Message;
    EqrvStartError::TKind Kind;
  };
  const std::string file = FFolder.File("case.pem");
  // Certificate cases fail while loading the file, either missing, not PEM, no key or a key from
  // another certificate. Bind cases fail on an occupied port, an address this machine does not
  // own, or a host name instead of an IP.
  const TCase cases[] = {
      {"no file", "", "127.0.0.1", "", "Could not load certificate. " + file + ": No such file or directory",
       EqrvStartError::TKind::Certificate},
      {"no certificate", "not a PEM file\n", "127.0.0.1", "",
       "Could not load certificate. " + file + " holds no certificate", EqrvStartError::TKind::Certificate},
      {"no key", certificate.PEM(), "127.0.0.1", "", "Could not load key, check password. " + file + " holds no private key",
       EqrvStartError::TKind::Certificate},
      {"another key", certificate.PEM() + stranger.Key().PrivateKeyPEM(), "127.0.0.1", "",
       "Could not load key, check password. the private key in " + file + " does not belong to its certificate",
       EqrvStartError::TKind::Certificate},
      {"port in use", "valid", "127.0.0.1", takenPort,
       "Could not bind socket. 127.0.0.1:" + takenPort + ": Address already in use", EqrvStartError::TKind::Bind},
      {"foreign address", "valid", "192.0.2.1", "",
       "Could not bind socket. 192.0.2.1:" + std::to_string(FPort) + ": Cannot assign requested address",
       EqrvStartError::TKind::Bind},
      {"not an address", "valid", "localhost", "", "Could not bind socket. 'localhost' is not an IP address",
       EqrvStartError::TKind::Bind},
  };
  // Each case builds its own demo, so no state carries over from an earlier failure.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removed first so the no-file case really has no file, whatever the previous case wrote.
    std::filesystem::remove(file);
    // The text valid is a marker in the table: it writes the working server PEM, so only the bind
    // step can fail.
    if (c.PEM == "valid") {
      testhttps::WriteServerPEM(file);
    } else if (!c.PEM.empty()) {
      std::ofstream(file, std::ios::binary) << c.PEM;
    }
    auto demo = MakeDemo();
    demo->SetCertificateFile(file);
    demo->SetHost(c.Host);
    // An empty port keeps the fixture's FPort, which is why the foreign-address message expects
    // FPort.
    if (!c.Port.empty()) demo->SetDefaultPort(c.Port);
    const auto entries = LogOf([&] {
      try {
        demo->Start();
        ADD_FAILURE() << "started";
      } catch (const EqrvStartError& e) {
        // The exact text is compared, including the file path or address and the system's error
        // string.
        EXPECT_EQ(e.what(), c.Message);
        EXPECT_EQ(e.Kind(), c.Kind);
      }
    });
    EXPECT_FALSE(demo->Active());
    // The same words in the log.
    EXPECT_EQ(entries, std::vector<std::string>{"#start_error: " + c.Message});
  }
}

// With an entry sink set, entries arrive as structured records with time, event, error flag, text
// and detail, and none reach the string sink.
TEST_F(DemoWiring, EntriesCarryTimeEndpointStatusSizeAndAReadableDetail) {
  auto demo = MakeDemo();
  std::vector<TqrvLogEntry> entries;
  demo->SetLogEntrySink([&](const TqrvLogEntry& aEntry) { entries.push_back(aEntry); });
  const auto before = std::chrono::system_clock::now();
  demo->Start();
  const std::string body = "{\"username\":\"alice\",\"algorithms\":[]}";
  const THttpAnswer options = Post(qrvWebAuthnRegistrationOptionsEndpoint, body);
  const THttpAnswer failed = Post(qrvWebAuthnRegistrationOptionsEndpoint, "{}");
  Log();
  // Five entries: the start line, then request and response for the good options call, then
  // request and exception for the empty one.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(FLog.empty());  // the entries went to the entry sink only
  // Every entry is stamped at or after the moment taken before Start.
  for (const auto& e : entries) EXPECT_GE(e.Time, before);

  EXPECT_EQ(LogEntrySummary(entries[0]), "Server Started: 127.0.0.1:" + std::to_string(FPort));
  EXPECT_FALSE(entries[0].Error);

  const TqrvLogEntry& request = entries[1];
  EXPECT_EQ(request.Text, "***RAW***\r\n" + body + "\r\n");
  // The summary joins event, endpoint path and body size with two spaces; the size is the body's
  // byte count.
  EXPECT_EQ(LogEntrySummary(request), "request  /qrvWebAuthn/Registration/Options  " + std::to_string(body.size()) + " bytes");
  // The detail replaces the CR LF framing with LF and lays the JSON out with two-space indents.
  EXPECT_EQ(request.Detail, "***RAW***\n{\n  \"username\": \"alice\",\n  \"algorithms\": []\n}");

  const TqrvLogEntry& response = entries[2];
  EXPECT_EQ(LogEntrySummary(response),
            "response  /qrvWebAuthn/Registration/Options  200  " + std::to_string(options.Body.size()) + " bytes");
  EXPECT_EQ(response.Detail.rfind("***REQUEST***\n{\n  \"username\": \"alice\",", 0), 0u) << response.Detail;
  EXPECT_NE(response.Detail.find("\n***RESPONSE***\n{\n  \""), std::string::npos) << response.Detail;
  EXPECT_FALSE(response.Error);

  EXPECT_EQ(entries[3].Event, "request");
  EXPECT_EQ(entries[4].Event, "exception");
  EXPECT_TRUE(entries[4].Error);
  EXPECT_EQ(failed.Status, 400);
  ASSERT_EQ(entries[4].Text.rfind("#exception: ", 0), 0u);
  // substr(12) skips the 12 characters of the exception prefix. The summary puts the 400 status
  // before the message.
  EXPECT_EQ(LogEntrySummary(entries[4]), "exception  400: " + entries[4].Text.substr(12));
}

TEST(LogEntry, SummariesTimesAndPrettyJSON) {
  // A fixed millisecond time point; the formatted text keeps the 123 milliseconds as .123 and ends
  // in Z for UTC.
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(FormatISO8601UTC(time), "2023-11-14T22:13:20.123Z");
  struct TCase {
    std::string Text;
    std::string Event;
    bool Error;
    std::string Summary;
  };
  // Text starting with # is named by what precedes the first colon, or by the whole text if there
  // is none; text without # becomes a plain log entry. A multi-line text is summarised by its
  // first line, a space and a fixed three-byte suffix.
  const TCase cases[] = {
      {"#Server Stopped: 127.0.0.1:5433", "Server Stopped", false, "Server Stopped: 127.0.0.1:5433"},
      {"#webauthn_registration_successful", "webauthn_registration_successful", false,
       "webauthn_registration_successful"},
      {"#webauthn_authentication_error: bad\r\nsecond line", "webauthn_authentication_error", true,
       "webauthn_authentication_error: bad \xE2\x80\xA6"},
      {"#exception: x", "exception", true, "exception: x"},
      {"#start_error: Could not bind socket.", "start_error", true, "start_error: Could not bind socket."},
      {"plain text", "log", false, "log"},
  };
  for (const TCase& c : cases) {
    const TqrvLogEntry entry = MakeLogEntry(c.Text, time);
    EXPECT_EQ(entry.Event, c.Event) << c.Text;
    EXPECT_EQ(entry.Error, c.Error) << c.Text;
    EXPECT_EQ(LogEntrySummary(entry), c.Summary) << c.Text;
    EXPECT_EQ(entry.Time, time);
  }
  // A long first line is shortened; the detail keeps it whole.
  const TqrvLogEntry longEntry = MakeLogEntry("#exception: " + std::string(300, 'x'));
  // The 300-character text is cut after 159 x characters plus the same suffix, while Detail keeps
  // the original unchanged.
  EXPECT_EQ(LogEntrySummary(longEntry), "exception: " + std::string(159, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(longEntry.Detail, "#exception: " + std::string(300, 'x'));

  // Valid JSON is indented by two spaces per level, with empty objects and arrays kept compact and
  // string contents, including commas, braces and escaped quotes, left untouched. Unbalanced,
  // unterminated or trailing-brace input, and strings with a raw newline, come back unchanged.
  const std::pair<std::string, std::string> pretty[] = {
      {R"({"a":1,"b":[1,2],"c":{},"d":[],"e":"x,{y}:\"z"})",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": \"x,{y}:\\\"z\"\n}"},
      {"[]", "[]"},
      {"not json", "not json"},
      {"{\"a\":1", "{\"a\":1"},
      {"{\"a\":\"open}", "{\"a\":\"open}"},
      {"{\"a\":1}}", "{\"a\":1}}"},
      {"{\"a\":\"x\ny\"}", "{\"a\":\"x\ny\"}"},
  };
  for (const auto& [in, out] : pretty) EXPECT_EQ(PrettyJSONText(in), out) << in;
}

// The script writes two lines to stderr and exits with status 1. The log entry gives the status,
// the last stderr line and the program path in parentheses; the earlier line is not in it.
TEST_F(DemoWiring, ABrowserThatFailsAtOnceSaysWhyInTheLog) {
  auto demo = MakeDemo();
  const std::string script = FFolder.File("failing-browser");
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho 'starting' >&2\necho 'Missing X server or $DISPLAY' >&2\nexit 1\n";
  }
  // owner_all makes the script executable for the test user.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // An unknown browser name is run as a program of its own.
  demo->OpenBrowser(script);
  const std::string expected = script + " exited at once with status 1: Missing X server or $DISPLAY (" + script + ")";
  // The failure is noticed and logged asynchronously, so the test runs the loop until an entry
  // arrives or 20 seconds pass.
  EXPECT_TRUE(FLoop->RunUntil([&] { return !FLog.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(FLog, std::vector<std::string>{"#browser_error: " + expected});
}

// Each browser name maps to a list of Linux executable names tried for it. A name with an empty
// list fails at once with the not-available message.
TEST(BrowserLauncher, NamesMapToLinuxExecutables) {
  EXPECT_EQ(BrowserExecutables("chrome").front(), "google-chrome");
  EXPECT_NE(std::find(BrowserExecutables("chrome").begin(), BrowserExecutables("chrome").end(), "chromium"),
            BrowserExecutables("chrome").end());
  EXPECT_EQ(BrowserExecutables("msedge").front(), "microsoft-edge");
  EXPECT_EQ(BrowserExecutables("firefox").front(), "firefox");
  EXPECT_TRUE(BrowserExecutables("safari").empty());
  std::string error;
  EXPECT_FALSE(LaunchBrowser("safari", "https://localhost:5433/", error));
  EXPECT_EQ(error, "safari is not available on this system");
}

// The fake browser writes its first argument to a temporary file and renames it, so the marker
// appears only when complete. The loop waits at most 500 × 10 ms = 5 s for it.
TEST(BrowserLauncher, StartsADetachedProcessWithTheURL) {
  testhttps::TTempFolder folder;
  const std::string marker = folder.File("args.txt");
  const std::string script = folder.File("fake-browser");
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker << ".tmp' && mv '" << marker << ".tmp' '" << marker
        << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string error;
  ASSERT_TRUE(SpawnDetached(script, {"https://localhost:5433/qrvWebAuthn.html"}, error)) << error;
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFile(marker), "https://localhost:5433/qrvWebAuthn.html");

  // A program path that does not exist fails at spawn time and fills error.
  EXPECT_FALSE(SpawnDetached(folder.File("no-such-program"), {}, error));
  EXPECT_FALSE(error.empty());
  // FindExecutable returns an empty string when none of the names is found, and a non-empty result
  // once one of them (here sh) is.
  EXPECT_EQ(FindExecutable({"no-such-program-qrv"}), "");
  EXPECT_EQ(FindExecutable({"no-such-program-qrv", "sh"}).empty(), false);
}

// A missing file loads as nullptr. Saving replaces the whole file with the record's JSON and CR
// LF, and loading accepts the record even when a line break is inserted inside it.
TEST(CredentialFile, WritesAtomicallyAndReadsLineLists) {
  testhttps::TTempFolder folder;
  const std::string name = folder.File("credential.txt");
  EXPECT_EQ(LoadCredentialRecord(name), nullptr);

  TqrvWebAuthn_CredentialRecord record;
  record.CredentialType = "public-key";
  record.CredentialId = "AQID";
  record.PublicKey = "{\"1\":2,\"3\":-7}";
  // The largest 32-bit unsigned value must survive the save and load round trip.
  record.SignCount = 4294967295u;
  record.UserId = "u1";
  record.Username = "dora";
  SaveCredentialRecord(name, record);
  record.Username = "erik";
  SaveCredentialRecord(name, record);  // replaces the first
  const std::string text = ReadFile(name);
  EXPECT_EQ(text, record.AsJSON() + "\r\n");
  auto loaded = LoadCredentialRecord(name);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Username, "erik");
  EXPECT_EQ(loaded->SignCount, 4294967295u);

  // Line breaks of any kind inside the file read the same.
  {
    // A bare LF is inserted just before the SignCount member, splitting the JSON over two lines.
    std::string split = record.AsJSON();
    split.insert(split.find(",\"SignCount\""), "\n");
    std::ofstream(name, std::ios::binary | std::ios::trunc) << split;
  }
  EXPECT_EQ(LoadCredentialRecord(name)->Username, "erik");

  // Only the file itself is in the folder.
  int count = 0;
  // Exactly one entry means no temporary file was left behind by the two saves.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path())) ++count;
  EXPECT_EQ(count, 1);

  // A folder that does not exist: an error, nothing written.
  EXPECT_THROW(WriteFileAtomically(folder.File("missing/credential.txt"), "x"), EqrvError);
}

// Two threads alternately rewrite the same file with 200000 bytes of a or of b while a reader
// keeps reading it. Every non-empty read must equal one of the two texts in full.
TEST(CredentialFile, ParallelWritersNeverLeaveAHalfFile) {
  testhttps::TTempFolder folder;
  const std::string name = folder.File("credential.txt");
  const std::string a(200000, 'a'), b(200000, 'b');
  // Set only after both writers have joined, so the reader keeps checking for the whole time the
  // writes run.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (const std::string* text : {&a, &b}) {
    writers.emplace_back([&, text] {
      for (int i = 0; i < 20; ++i) WriteFileAtomically(name, *text);
    });
  }
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = ReadFile(name);
      // Reads before the first write completes find no file and return an empty string, which is
      // not checked.
      if (!seen.empty()) {
        EXPECT_TRUE(seen == a || seen == b);
      }
    }
  });
  for (auto& writer : writers) writer.join();
  stop = true;
  reader.join();
}

// Accepts host, port and relying party as separate words or in --name=value form; with no
// arguments the defaults match the demo's own edits.
TEST(ConsoleOptions, ParsesTheThreeEditsAndRejectsTheRest) {
  TqrvConsoleOptions options;
  std::string error;
  ASSERT_TRUE(ParseConsoleOptions({"--host", "0.0.0.0", "--port=6000", "--rp", "example.test"}, options, error));
  EXPECT_EQ(options.Host, "0.0.0.0");
  EXPECT_EQ(options.Port, "6000");
  EXPECT_EQ(options.RelyingParty, "example.test");

  TqrvConsoleOptions defaults;
  ASSERT_TRUE(ParseConsoleOptions({}, defaults, error));
  EXPECT_EQ(defaults.Host, "127.0.0.1");
  EXPECT_EQ(defaults.Port, "5433");
  EXPECT_EQ(defaults.RelyingParty, "localhost");

  // A missing value, an unknown flag or a bare positional word must each fail with a non-empty
  // error.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--port"}, {"--bogus"}, {"extra"}, {"--rp"}}) {
    TqrvConsoleOptions o;
    EXPECT_FALSE(ParseConsoleOptions(bad, o, error)) << bad.front();
    EXPECT_FALSE(error.empty());
  }
}

// Control characters in a request body are escaped, so a body cannot start a fake line such as a
// stop line, and oversized bodies are cut before logging.
TEST_F(DemoWiring, OutsideTextCannotForgeOrFloodTheLog) {
  auto demo = MakeDemo();
  demo->Start();
  // The username holds real CR LF bytes, followed by text that looks like a stop line.
  const std::string forged = "{\"username\":\"x\r\n#Server Stopped: 1.2.3.4:1\"}";
  auto entries = LogOf([&] { Post(qrvWebAuthnRegistrationOptionsEndpoint, forged); });
  ASSERT_FALSE(entries.empty());
  // The CR and LF appear as backslash-r and backslash-n inside the RAW entry, so the fake line
  // never begins a line of its own.
  EXPECT_EQ(entries[0], "***RAW***\r\n{\"username\":\"x\\r\\n#Server Stopped: 1.2.3.4:1\"}\r\n");
  // Nor the detail: the body is not laid out, it stays one escaped line.
  std::vector<TqrvLogEntry> details;
  demo->SetLogEntrySink([&](const TqrvLogEntry& aEntry) { details.push_back(aEntry); });
  Post(qrvWebAuthnRegistrationOptionsEndpoint, forged);
  Log();
  ASSERT_FALSE(details.empty());
  // The detail stays one escaped line: a raw line break inside a string is not valid JSON, so no
  // indenting is applied.
  EXPECT_EQ(details[0].Detail, "***RAW***\n{\"username\":\"x\\r\\n#Server Stopped: 1.2.3.4:1\"}");
  // With the entry sink removed, entries go to the fixture's string sink again.
  demo->SetLogEntrySink(nullptr);

  // A 512 KiB username exceeds both the logged-body limit and the username field limit.
  const std::string big = "{\"username\":\"" + std::string(512 * 1024, 'u') + "\"}";
  entries = LogOf([&] { Post(qrvWebAuthnRegistrationOptionsEndpoint, big); });
  ASSERT_EQ(entries.size(), 2u);
  // Only the first kMaxLoggedBodyBytes bytes are logged, followed by a note giving the full byte
  // count.
  EXPECT_EQ(entries[0], "***RAW***\r\n" + big.substr(0, kMaxLoggedBodyBytes) + " [... " +
                            std::to_string(big.size()) + " bytes in total]\r\n");
  // The request is still refused by the 256-byte limit on the username field.
  EXPECT_EQ(entries[1], "#exception: The Field username cannot be longer than 256 bytes.");
}

TEST(LogText, EscapesEverythingThatCouldDriveTheLog) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Logged;
  };
  const std::vector<TCase> cases = {
      {"plain", "{\"a\":1}", "{\"a\":1}"},
      {"CR LF", "a\r\n#Server Stopped: x", "a\\r\\n#Server Stopped: x"},
      {"tab and escape", "a\tb\x1b[2J", "a\\tb\\x1B[2J"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
      {"C1 control CSI", "a\xC2\x9B" "2J", "a\\u009B2J"},
      {"NEL", "a\xC2\x85" "b", "a\\u0085b"},
      {"invalid bytes FF FE", "a\xFF\xFE", "a\\xFF\\xFE"},
      {"letters above ASCII stay", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.Text), c.Logged) << c.Name;
  // A body is cut at 4 KB, not inside a character.
  const std::string body = std::string(kMaxLoggedBodyBytes - 1, 'a') + "\xC3\xA9tail";
  EXPECT_EQ(LogBodyText(body), std::string(kMaxLoggedBodyBytes - 1, 'a') + " [... " +
                                   std::to_string(body.size()) + " bytes in total]");
  // A body under the limit is returned without the note.
  EXPECT_EQ(LogBodyText("short"), "short");
}

TEST(ConsoleOptions, EntriesCannotDriveTheTerminal) {
  // A trailing newline is added to each entry written to the console.
  EXPECT_EQ(FormatConsoleEntry("#Server Started: 127.0.0.1:5433"), "#Server Started: 127.0.0.1:5433\n");
  // CR LF pairs become LF, and the final CR LF serves as the line end, so no second newline is
  // added.
  EXPECT_EQ(FormatConsoleEntry("***RAW***\r\n{}\r\n"), "***RAW***\n{}\n");
  // ESC and BEL are escaped as hex, so an entry cannot clear the screen or ring the bell.
  EXPECT_EQ(FormatConsoleEntry("a\x1b[2Jb\x07"), "a\\x1B[2Jb\\x07\n");
  EXPECT_EQ(FormatConsoleEntry("caf\xc3\xa9"), "caf\xc3\xa9\n");
}

// Queue called on the loop thread runs the procedure at once. Calls from another thread wait until
// Run, which executes them in queue order on the loop thread until Quit.
TEST(EventLoop, RunsQueuedProceduresInOrderOnItsThread) {
  TqrvEventLoop loop;
  std::vector<int> order;
  loop.Queue([&] { order.push_back(0); });  // on the loop thread: at once
  EXPECT_EQ(order, std::vector<int>{0});
  std::thread other([&] {
    for (int i = 1; i <= 100; ++i) {
      loop.Queue([&, i] {
        EXPECT_TRUE(loop.IsLoopThread());
        order.push_back(i);
      });
    }
    // Quit is queued after the 100 procedures, so all of them run before Run returns.
    loop.Queue([&] { loop.Quit(); });
  });
  loop.Run();
  other.join();
  ASSERT_EQ(order.size(), 101u);
  // Order 0..100 shows that the immediate call came first and that queued calls kept their order.
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}


// Entries logged from several threads at once reach the sink complete and in
// the order each thread logged them; one batch sink sees them all; a stop
// loses none of those of the requests before it.
TEST_F(DemoWiring, ConcurrentLogEntriesKeepTheirOrderAndNoneIsLostAtStop) {
  // The batch sink receives groups of entries on the loop thread; batches counts the calls, and
  // their contents are merged into batched.
  auto demo = MakeDemo();
  std::vector<TqrvLogEntry> batched;
  std::size_t batches = 0;
  demo->SetLogBatchSink([&](const std::vector<TqrvLogEntry>& aEntries) {
    EXPECT_TRUE(FLoop->IsLoopThread());
    ++batches;
    batched.insert(batched.end(), aEntries.begin(), aEntries.end());
  });
  demo->Start();
  constexpr int kThreads = 4, kEntries = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread logs its own numbered sequence; entries from different threads may interleave,
      // but each thread's order must hold.
      for (int i = 0; i < kEntries; ++i) demo->DoLog("#t" + std::to_string(t) + ": " + std::to_string(i));
    });
  // Three options requests each add a request entry and a response entry.
  for (int i = 0; i < 3; ++i) Post(qrvWebAuthnRegistrationOptionsEndpoint, "{\"username\":\"alice\",\"algorithms\":[]}");
  for (auto& thread : threads) thread.join();
  demo->Stop();
  Log();
  EXPECT_TRUE(FLog.empty());  // the batch sink took them all
  // 1 start line + 4 × 250 thread entries + 3 × 2 request entries + 1 stop line = 1008.
  ASSERT_EQ(batched.size(), 1u + kThreads * kEntries + 3 * 2 + 1);
  // No batch may be empty, so the number of batches cannot exceed the number of entries.
  EXPECT_LE(batches, batched.size());
  EXPECT_EQ(batched.front().Event, "Server Started");
  EXPECT_EQ(batched.back().Event, "Server Stopped");
  std::vector<int> next(kThreads, 0);
  int requests = 0, responses = 0;
  for (const TqrvLogEntry& entry : batched) {
    // Entries delivered in batches carry no Detail in this run, as checked for every one.
    EXPECT_TRUE(entry.Detail.empty()) << entry.Text;
    if (entry.Event == "request") {
      ++requests;
      // A request entry must come while request and response counts are equal, and its response
      // before the next request.
      EXPECT_EQ(requests, responses + 1);  // each request's entry before its answer's
    } else if (entry.Event == "response") {
      ++responses;
      EXPECT_EQ(responses, requests);
    } else if (entry.Event.size() == 2 && entry.Event[0] == 't') {
      const int t = entry.Event[1] - '0';
      EXPECT_EQ(entry.Text, "#t" + std::to_string(t) + ": " + std::to_string(next[t]));
      ++next[t];
    }
  }
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(responses, 3);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEntries);
}

// Which requests the demo answers on the server's I/O thread: options
// requests once the user's credentials are in the store's memory (a
// registration changes the store, so the next options request reads it
// again); verifications never.
TEST_F(DemoWiring, OptionsRequestsAnswerFromMemoryOnceTheStoreKnowsTheUser) {
  // RequestBlocking classifies a request without answering it. NeverBlocks means it can be
  // answered on the server's I/O thread, MayBlock means it goes to a worker, and NotClaimed means
  // the component does not handle the path.
  auto demo = MakeDemo();
  demo->Start();
  // Builds a POST request object directly, so the classification is checked without sending
  // anything.
  auto blocking = [&](const char* aPath, const std::string& aBody) {
    TqrvHTTPRequest request;
    request.Method = "POST";
    request.Document = aPath;
    request.Content = aBody;
    return demo->WebAuthnServer().RequestBlocking(request);
  };
  const std::string alice = "{\"username\":\"alice\",\"algorithms\":[]}";
  const std::string aliceLogin = "{\"username\":\"alice\"}";
  using B = TqrvRequestBlocking;
  // Alice is not in the store's memory yet, so her registration options may need a store look-up.
  EXPECT_EQ(blocking(qrvWebAuthnRegistrationOptionsEndpoint, alice), B::MayBlock);
  EXPECT_EQ(blocking(qrvWebAuthnAuthenticationOptionsEndpoint, "{}"), B::NeverBlocks);  // no name, no look-up
  EXPECT_EQ(blocking(qrvWebAuthnScriptEndpoint, ""), B::NeverBlocks);
  EXPECT_EQ(blocking("/elsewhere", ""), B::NotClaimed);
  // A body that is not JSON is classified MayBlock, not refused here.
  EXPECT_EQ(blocking(qrvWebAuthnRegistrationOptionsEndpoint, "not json"), B::MayBlock);

  softauth::SoftAuthenticator authenticator;
  const std::string options = Post(qrvWebAuthnRegistrationOptionsEndpoint, alice).Body;
  // The options request just answered loaded alice into memory, so the same request can now be
  // answered inline.
  EXPECT_EQ(blocking(qrvWebAuthnRegistrationOptionsEndpoint, alice), B::NeverBlocks);
  EXPECT_EQ(blocking(qrvWebAuthnAuthenticationOptionsEndpoint, aliceLogin), B::NeverBlocks);
  // Verifications are MayBlock both before and after alice is known.
  EXPECT_EQ(blocking(qrvWebAuthnRegistrationVerifyEndpoint, "{}"), B::MayBlock);
  EXPECT_EQ(blocking(qrvWebAuthnAuthenticationVerifyEndpoint, "{}"), B::MayBlock);

  ASSERT_EQ(Post(qrvWebAuthnRegistrationVerifyEndpoint, authenticator.RegistrationResponse(JsonString(options, "challenge"))).Status, 200);
  // The registration changed the store, so alice's entry in memory no longer counts and the next
  // options request goes to a worker again.
  EXPECT_EQ(blocking(qrvWebAuthnAuthenticationOptionsEndpoint, aliceLogin), B::MayBlock);
  // Answered on a worker, which reads the new credential and keeps it.
  const THttpAnswer login = Post(qrvWebAuthnAuthenticationOptionsEndpoint, aliceLogin);
  EXPECT_EQ(login.Status, 200);
  // The worker's answer already lists the new credential id.
  EXPECT_NE(login.Body.find(authenticator.CredentialIdB64()), std::string::npos) << login.Body;
  EXPECT_EQ(blocking(qrvWebAuthnAuthenticationOptionsEndpoint, aliceLogin), B::NeverBlocks);
  // Served inline now, with the same credential.
  const THttpAnswer again = Post(qrvWebAuthnAuthenticationOptionsEndpoint, aliceLogin);
  // The inline answer carries the same credential id, so the cached user includes the new
  // registration.
  EXPECT_NE(again.Body.find(authenticator.CredentialIdB64()), std::string::npos) << again.Body;
}

}  // namespace
}  // namespace qrv
