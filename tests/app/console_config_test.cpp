// The headless program's options file, state folder and JSON log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "../webauthn_api/HttpsTestSupport.h"
#include "qrvConsoleConfig.h"
#include "qrvConsoleJsonLog.h"
#include "qrvConsoleOptions.h"
#include "qrvEventLoop.h"
#include "qrvWebAuthnDemo.h"
#include "qrvWebAuthn_MDS.h"
#include "qrvWebSocket_Server_API_WebAuthn.h"

namespace qrv {
namespace {

// Opens with trunc so that each loop case below replaces the file's text instead of appending to
// it, and in binary mode so that the "\r\n" ending is written exactly as given and reaches the
// parser.
void WriteText(const std::string& aFile, const std::string& aText) {
  std::ofstream out(aFile, std::ios::binary | std::ios::trunc);
  out << aText;
}

// The file mixes every accepted form: with and without the leading "--", "key value", "key =
// value" and "key=value", leading spaces, a CRLF ending, a value containing a space and a bare
// flag, while the comment and the blank line are skipped.
TEST(ConsoleConfig, FileOptionsComeFirstAndTheCommandLineWins) {
  testhttps::TTempFolder folder;
  const std::string file = folder.File("server.conf");
  WriteText(file,
            "# comment\n"
            "\n"
            "--host 0.0.0.0\n"
            "  port = 6001\n"
            "rp=example.test\r\n"
            "state-dir /var/lib/qrv state\n"
            "--log-format json\n"
            "metadata-unsigned\n");
  TqrvConsoleOptions options;
  std::string error;
  // The file says port 6001 but the command line after it says 6000, and 6000 wins, so the file's
  // options are applied first and the rest of the command line on top of them.
  ASSERT_TRUE(LoadConsoleOptions({"--config", file, "--port", "6000"}, options, error)) << error;
  EXPECT_EQ(options.Host, "0.0.0.0");
  EXPECT_EQ(options.Port, "6000");
  EXPECT_EQ(options.RelyingParty, "example.test");
  // The value is everything after the key, so the space inside the path is kept.
  EXPECT_EQ(options.StateDir, "/var/lib/qrv state");
  EXPECT_EQ(options.LogFormat, "json");
  EXPECT_TRUE(options.MetadataUnsigned);
  EXPECT_EQ(options.Config, file);
}

TEST(ConsoleConfig, BadFilesAndValuesAreRefusedWithTheReason) {
  testhttps::TTempFolder folder;
  struct TCase {
    std::string FileText;  // empty: no file at all
    std::vector<std::string> Arguments;
    std::string ErrorPart;
  };
  const std::string file = folder.File("c.conf");
  // Each case pairs an input with a fragment of the expected error; find() is used, so the message
  // may carry more text around the fragment, such as the file name shown in front of the unknown
  // option.
  const std::vector<TCase> cases = {
      {"", {"--config", folder.File("missing.conf")}, "cannot read the options file"},
      {"--config other.conf\n", {"--config", file}, "cannot name another one"},
      {"--bogus 1\n", {"--config", file}, file + ": unknown option '--bogus'"},
      {"--port\n", {"--config", file}, "needs a value"},
      {"# nothing\n", {"--config", file, "--log-format", "xml"}, "--log-format must be 'text' or 'json'"},
      {"# nothing\n", {"--log-format=yaml"}, "--log-format must be 'text' or 'json', not 'yaml'"},
  };
  for (const TCase& c : cases) {
    // An empty FileText writes nothing, so the first case reads a path that was never created;
    // later cases overwrite c.conf with their own text.
    if (!c.FileText.empty()) WriteText(file, c.FileText);
    TqrvConsoleOptions options;
    std::string error;
    EXPECT_FALSE(LoadConsoleOptions(c.Arguments, options, error)) << c.FileText;
    EXPECT_NE(error.find(c.ErrorPart), std::string::npos) << error;
  }
}

TEST(ConsoleConfig, StateFolderHoldsTheFilesAndTheBlob) {
  TqrvConsoleOptions options;
  // Without a StateDir the name comes back unchanged, so it is relative to the working folder;
  // with one, the folder and the name are joined with a slash.
  EXPECT_EQ(StateFile(options, "qrv.pem"), "qrv.pem");
  options.StateDir = "/var/lib/qrv-webauthn-server";
  EXPECT_EQ(StateFile(options, "credentials.db"), "/var/lib/qrv-webauthn-server/credentials.db");

  // The metadata defaults are process-wide, so they are saved here and put back afterwards, and
  // EXPECT (not ASSERT) lets the restore run even when the check fails.
  const TqrvWebAuthn_MDS::TDefaults saved = TqrvWebAuthn_MDS::GetDefaults();
  ApplyMetadataOptions(options);
  EXPECT_EQ(TqrvWebAuthn_MDS::GetDefaults().Filename, "/var/lib/qrv-webauthn-server/blob.jwt");
  TqrvWebAuthn_MDS::SetDefaults(saved);
}

TEST(ConsoleJsonLog, EachEntryIsOneObjectOnOneLine) {
  // A fixed time makes the "time" field exact; the 123 milliseconds appear as ".123" before the Z.
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const std::string head = "{\"time\":\"2023-11-14T22:13:20.123Z\",";
  struct TCase {
    std::string Entry;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"#Server Started: 127.0.0.1:5433",
       head + R"("level":"info","event":"server_started","endpoint":null,"status":null,"size":null,"message":"127.0.0.1:5433"})"},
      {"#webauthn_registration_successful",
       head + R"("level":"info","event":"webauthn_registration_successful","endpoint":null,"status":null,"size":null,"message":""})"},
      {"#webauthn_authentication_error: bad \"sig\"\r\nnext",
       head + R"("level":"error","event":"webauthn_authentication_error","endpoint":null,"status":null,"size":null,"message":"bad \"sig\"\r\nnext"})"},
      {"#exception: x",
       head + R"("level":"error","event":"exception","endpoint":null,"status":null,"size":null,"message":"x"})"},
      {"plain \x1b[2J caf\xc3\xa9 \xff",
       head + R"("level":"info","event":"log","endpoint":null,"status":null,"size":null,"message":"plain \u001B[2J caf)" "\xc3\xa9" R"( \u00FF"})"},
  };
  for (const TCase& c : cases) {
    // Each formatted entry ends in exactly one newline.
    EXPECT_EQ(FormatJsonLogEntry(c.Entry, time), c.Expected + "\n");
  }
  // A line that already is an object passes unchanged.
  EXPECT_EQ(FormatJsonLogEntry("{\"a\":1}\n", time), "{\"a\":1}\n");
}

TEST(ConsoleJsonLog, RequestsAndResponsesCarryEndpointStatusAndSize) {
  testhttps::TTempFolder folder;
  testhttps::TOfflineMetadata offline{folder.Path().string()};
  testhttps::WriteServerPEM(folder.File("qrv.pem"));
  auto loop = std::make_shared<TqrvEventLoop>();
  std::vector<std::string> lines;
  TqrvWebAuthnDemo demo(loop, [&](const std::string& aEntry) { lines.push_back(FormatJsonLogEntry(aEntry)); });
  // Switches the demo's request and response logging to entries that carry endpoint, status and
  // size, which the loop below looks for.
  UseJsonHttpLog(demo);
  demo.SetCertificateFile(folder.File("qrv.pem"));
  demo.SetCredentialFile(folder.File("credential.txt"));
  demo.SetCredentialDatabase(folder.File("credentials.db"));
  // A random high port; another one when it is taken.
  std::uint16_t port = 0;
  // At most five tries in 40000..59999; a Start that throws, for example on a taken port, is
  // ignored so that the next try can pick another port.
  for (int attempt = 0; attempt < 5 && !demo.Active(); ++attempt) {
    port = static_cast<std::uint16_t>(40000 + (std::random_device()() % 20000));
    demo.SetDefaultPort(std::to_string(port));
    try {
      demo.Start();
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(demo.Active());
  const std::string body = R"({"username":"bob"})";
  const auto answer = testhttps::HttpsPost(port, qrvWebAuthnRegistrationOptionsEndpoint, body);
  ASSERT_EQ(answer.Status, 200);
  demo.Stop();
  // Stop and then ProcessPending, so that log entries still queued on the loop reach "lines"
  // before they are counted.
  loop->ProcessPending();

  const std::string endpoint = std::string("\"endpoint\":\"") + qrvWebAuthnRegistrationOptionsEndpoint + "\"";
  int requests = 0;
  int responses = 0;
  for (const std::string& line : lines) {
    // The only newline is the last character, so each entry is a single line.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    if (line.find("\"event\":\"request\"") != std::string::npos) {
      ++requests;
      EXPECT_NE(line.find(endpoint), std::string::npos) << line;
      // The request's size is the byte count of the body; the trailing comma keeps a longer number
      // that merely starts with these digits from matching.
      EXPECT_NE(line.find("\"size\":" + std::to_string(body.size()) + ","), std::string::npos) << line;
    }
    if (line.find("\"event\":\"response\"") != std::string::npos) {
      ++responses;
      EXPECT_NE(line.find(endpoint), std::string::npos) << line;
      EXPECT_NE(line.find("\"status\":200,\"size\":" + std::to_string(answer.Body.size()) + ","), std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(responses, 1);
}

}  // namespace
}  // namespace qrv
