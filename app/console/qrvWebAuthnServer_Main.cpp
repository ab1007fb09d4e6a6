// qrv-webauthn-server: the WebAuthn demo server without a window. The log
// goes to standard output; Ctrl+C (SIGINT) or SIGTERM stops the server
// cleanly, with the stop line.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qrvConsoleConfig.h"
#include "qrvConsoleJsonLog.h"
#include "qrvConsoleOptions.h"
#include "qrvEventLoop.h"
#include "qrvWebAuthnDemo.h"
#include "qrvWebSocket_Classes.h"

int main(int argc, char** argv) {
  const std::string program = "qrv-webauthn-server";
  qrv::TqrvConsoleOptions options;
  std::string error;
  if (!qrv::LoadConsoleOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::fprintf(stderr, "%s: %s\n\n%s", program.c_str(), error.c_str(), qrv::ConsoleUsage(program).c_str());
    return 2;
  }
  if (options.Help) {
    std::fputs(qrv::ConsoleUsage(program).c_str(), stdout);
    return 0;
  }
  if (options.Version) {
    std::printf("%s %s\n", program.c_str(), qrv::qrvWebSocketsVersion);
    return 0;
  }
  qrv::ApplyMetadataOptions(options);

  // SIGINT and SIGTERM are taken by one thread with sigwait; every other
  // thread (started after this) inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A reader that goes away must not kill the server through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  auto loop = std::make_shared<qrv::TqrvEventLoop>();
  int exitCode = 0;
  {
    const bool json = options.LogFormat == "json";
    qrv::TqrvWebAuthnDemo demo(loop, nullptr);
    // Each entry with the moment it happened: ISO 8601 in front of the text,
    // or the "time" member of a JSON line. A batch (what queued up since the
    // last one) goes out in one write.
    demo.SetLogBatchSink([json](const std::vector<qrv::TqrvLogEntry>& aEntries) {
      std::string lines;
      for (const qrv::TqrvLogEntry& entry : aEntries) {
        if (json) {
          lines += qrv::FormatJsonLogEntry(entry.Text, entry.Time);
        } else {
          lines += qrv::FormatISO8601UTC(entry.Time);
          lines += ' ';
          lines += qrv::FormatConsoleEntry(entry.Text);
        }
      }
      std::fwrite(lines.data(), 1, lines.size(), stdout);
      std::fflush(stdout);
    });
    if (json) qrv::UseJsonHttpLog(demo);
    if (!options.StateDir.empty()) {
      std::error_code ec;
      if (!std::filesystem::is_directory(options.StateDir, ec)) {
        std::fprintf(stderr, "%s: the state folder %s does not exist\n", program.c_str(), options.StateDir.c_str());
        return 1;
      }
      demo.SetCertificateFile(qrv::StateFile(options, "qrv.pem"));
      demo.SetCredentialFile(qrv::StateFile(options, "credential.txt"));
      demo.SetCredentialDatabase(qrv::StateFile(options, "credentials.db"));
    }
    demo.SetHost(options.Host);
    demo.SetDefaultPort(options.Port);
    demo.SetRelyingParty(options.RelyingParty);
    demo.SetCeremonyStore(options.Ceremonies);
    demo.SetCredentialStore(options.Credentials);

    try {
      demo.Start();
    } catch (const std::exception& e) {
      loop->ProcessPending();
      std::fprintf(stderr, "%s: the server could not start: %s\n", program.c_str(), e.what());
      // The hint only where the certificate is what failed.
      const auto* start = dynamic_cast<const qrv::EqrvStartError*>(&e);
      if (start && start->Kind() == qrv::EqrvStartError::TKind::Certificate) {
        std::error_code ec;
        const std::string file = demo.CertificateFile();
        const std::string folder = std::filesystem::current_path(ec).string();
        if (!std::filesystem::exists(file, ec)) {
          std::fprintf(stderr, "%s: there is no %s in %s; scripts/make-cert %s creates one for localhost.\n",
                       program.c_str(), file.c_str(), folder.c_str(), file.c_str());
        } else {
          std::fprintf(stderr, "%s: %s in %s cannot be used; scripts/make-cert %s makes a new one for localhost.\n",
                       program.c_str(), file.c_str(), folder.c_str(), file.c_str());
        }
      }
      return 1;
    }
    std::fprintf(stderr, "Test page: %s (stop with Ctrl+C)\n", demo.TestPageURL().c_str());

    std::thread signalWaiter([&] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      loop->Queue([&] { loop->Quit(); });
    });
    // Log batches gather for a few milliseconds: one wake-up and one write
    // for everything that arrived meanwhile.
    loop->Run(std::chrono::milliseconds(5));
    signalWaiter.join();

    demo.Stop();
    loop->ProcessPending();
  }
  std::fflush(stdout);
  return exitCode;
}
