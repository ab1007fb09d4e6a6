// qrv-webauthn-window: the WebAuthn demo server with its window.

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

#include <string>
#include <vector>

#include "qrvConsoleOptions.h"
#include "qrvFRMWebAuthnServer.h"
#include "qrvWebSocket_Classes.h"

int main(int argc, char** argv) {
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
  if (!qrv::ParseConsoleOptions(arguments, options, error)) {
    QMessageBox::critical(nullptr, "qrvWebSockets WebAuthn Server", QString::fromStdString(error));
    return 2;
  }
  if (options.Help) {
    std::fputs(qrv::ConsoleUsage("qrv-webauthn-window").c_str(), stdout);
    return 0;
  }
  if (options.Version) {
    std::printf("qrv-webauthn-window %s\n", qrv::qrvWebSocketsVersion);
    return 0;
  }
  qrv::ApplyMetadataOptions(options);

  qrv::TFRMWebAuthnServer window(options);
  window.show();
  return QApplication::exec();
}
