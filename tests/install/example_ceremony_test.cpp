// The embedding example, built against the staging install, as a separate
// process: one registration and one login over HTTPS on loopback, then a
// clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "HttpsTestSupport.h"
#include "SoftAuthenticator.h"
#include "qrvVersion.h"
#include "qrvWebAuthn_Classes.h"
#include "qrvWebSocket_Server_API_WebAuthn.h"

// posix_spawn is handed this process's environment, so the child sees QRV_EXAMPLE_PROGRAM and
// every other variable of the test run.
extern char** environ;

namespace qrv {
namespace {

using namespace std::chrono_literals;

// The example program, its standard output read line by line with a deadline.
class TExampleProcess {
 public:
  // If pipe() fails, FPid and FOut stay -1 and Started() reports false. If only the spawn fails,
  // FOut still receives the read end so the destructor closes it.
  explicit TExampleProcess(const std::vector<std::string>& aArguments) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end replaces standard output and the read end is closed, so
    // the child holds no reader on its own output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : aArguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // argv points into the strings of aArguments, which outlive this call. argv[0] is also the
    // path that is spawned, and no PATH search is done.
    if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    // Once the actions are freed, the parent closes its copy of the write end. This lets read()
    // return 0 when the child exits, and ReadLine treats that as end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FOut = fds[0];
  }
  // A child still running is killed with SIGKILL and reaped, so a failed assertion never leaves
  // the example behind. After a successful Stop(), FPid is -1 and this step is skipped.
  ~TExampleProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) ::close(FOut);
  }
  TExampleProcess(const TExampleProcess&) = delete;
  TExampleProcess& operator=(const TExampleProcess&) = delete;

  bool Started() const { return FPid > 0; }

  // The next line of output ("" at the end or after the deadline).
  std::string ReadLine(std::chrono::milliseconds aDeadline = 20s) {
    // The deadline covers the whole call, not each read, so a child that writes slowly in small
    // pieces still gets only aDeadline in total.
    const auto until = std::chrono::steady_clock::now() + aDeadline;
    while (true) {
      // A complete line already buffered by an earlier read is returned without touching the pipe.
      // Bytes after the newline stay in FBuffer for the next call.
      const auto nl = FBuffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = FBuffer.substr(0, nl);
        FBuffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{FOut, POLLIN, 0};
      // A poll timeout or failure returns "", and so does read() returning 0 at end of file. An
      // unterminated last fragment stays in FBuffer and is never returned.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t n = ::read(FOut, chunk, sizeof chunk);
      if (n <= 0) return "";
      FBuffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends SIGTERM and returns the exit status (-1 when it did not exit).
  int Stop() {
    ::kill(FPid, SIGTERM);
    int status = 0;
    // 200 checks 50 ms apart give the child about 10 seconds to exit after SIGTERM.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        // A child ended by a signal rather than by exit also yields -1, so only a normal exit
        // passes its status through.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(50000);
    }
    return -1;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  std::string FBuffer;
};

TEST(EmbeddingExample, RegistersAndLogsInOverHttps) {
  // The path of the example binary comes from the environment, and the test stops at once when the
  // variable is not set.
  const char* program = std::getenv("QRV_EXAMPLE_PROGRAM");
  ASSERT_NE(program, nullptr) << "QRV_EXAMPLE_PROGRAM is not set";
  testhttps::TTempFolder folder;
  testhttps::WriteServerPEM(folder.File("server.pem"));

  // Port 0 lets the example choose a free port, which it reports on its first line of output.
  TExampleProcess example({program, "--cert", folder.File("server.pem"), "--host", "127.0.0.1", "--port", "0",
                           "--metadata-file", folder.File("blob.jwt"), "--metadata-url", "https://127.0.0.1:1/"});
  ASSERT_TRUE(example.Started());
  const std::string listening = example.ReadLine();
  const std::string prefix = "Listening on https://127.0.0.1:";
  ASSERT_EQ(listening.rfind(prefix, 0), 0u) << listening;
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(prefix.size())));
  ASSERT_GT(port, 0);

  softauth::SoftAuthenticator authenticator;
  softauth::RegistrationSpec registration;
  // The origin must carry the port the example reported, and the login below reuses the same
  // origin.
  registration.Origin = "https://localhost:" + std::to_string(port);
  const auto regOptions =
      testhttps::HttpsPost(port, qrvWebAuthnRegistrationOptionsEndpoint, R"({"username":"alice","algorithms":[]})");
  ASSERT_EQ(regOptions.Status, 200) << regOptions.Body;
  EXPECT_EQ(regOptions.Header("server"), "qrvWebSockets " QRV_VERSION);
  // The registration response is built from the challenge in the options answer, so it must come
  // after that POST.
  const auto registered = testhttps::HttpsPost(
      port, qrvWebAuthnRegistrationVerifyEndpoint,
      authenticator.RegistrationResponse(testhttps::JsonString(regOptions.Body, "challenge"), registration));
  ASSERT_EQ(registered.Status, 200) << registered.Body;
  // The example prints a line for each completed ceremony. This check ties the server's result to
  // the credential the authenticator created.
  EXPECT_EQ(example.ReadLine(), "registered " + authenticator.CredentialIdB64() + " for alice");

  softauth::AssertionSpec assertion;
  assertion.Origin = registration.Origin;
  const auto loginOptions =
      testhttps::HttpsPost(port, qrvWebAuthnAuthenticationOptionsEndpoint, R"({"username":"alice"})");
  ASSERT_EQ(loginOptions.Status, 200) << loginOptions.Body;
  // The login options must list the credential registered above, which is why the login runs after
  // registration against the same process.
  EXPECT_NE(loginOptions.Body.find(authenticator.CredentialIdB64()), std::string::npos) << loginOptions.Body;
  const auto loggedIn = testhttps::HttpsPost(
      port, qrvWebAuthnAuthenticationVerifyEndpoint,
      authenticator.AssertionResponse(testhttps::JsonString(loginOptions.Body, "challenge"), assertion));
  ASSERT_EQ(loggedIn.Status, 200) << loggedIn.Body;
  EXPECT_EQ(example.ReadLine(), "login accepted for alice");

  // Stop() returns 0 only when the example exits normally with status 0 after SIGTERM.
  EXPECT_EQ(example.Stop(), 0);
}

}  // namespace
}  // namespace qrv
