// qrv-webauthn-window: the WebAuthn demo server with its window.

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qrvConsoleConfig.h"
#include "qrvConsoleOptions.h"
#include "qrvFRMWebAuthnServer.h"
#include "qrvWebSocket_Classes.h"

int main(int argc, char** argv) {
  // Answered before Qt starts, so it works without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      std::printf("qrv-webauthn-window %s\n", qrv::qrvWebSocketsVersion);
      return 0;
    }
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("qrvWebSockets WebAuthn Server");

  // The same options as the headless program preset the edits.
  std::vector<std::string> arguments;
  const QStringList list = QApplication::arguments();
  for (qsizetype i = 1; i < list.size(); ++i) {
    arguments.push_back(list[i].toStdString());
  }
  qrv::TqrvConsoleOptions options;
  std::string error;
  if (!qrv::LoadConsoleOptions(arguments, options, error)) {
    QMessageBox::critical(nullptr, "qrvWebSockets WebAuthn Server", QString::fromStdString(error));
    return 2;
  }
  if (options.Help) {
    std::fputs(qrv::ConsoleUsage("qrv-webauthn-window").c_str(), stdout);
    return 0;
  }
  // The window's files are relative to the working directory: a state
  // folder becomes that directory.
  if (!options.StateDir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(options.StateDir, ec);
    if (ec) {
      QMessageBox::critical(nullptr, "qrvWebSockets WebAuthn Server",
                            QString::fromStdString("cannot use the state folder " + options.StateDir + ": " + ec.message()));
      return 2;
    }
    options.StateDir.clear();
  }
  qrv::ApplyMetadataOptions(options);

  qrv::TFRMWebAuthnServer window(options);
  window.show();
  return QApplication::exec();
}
