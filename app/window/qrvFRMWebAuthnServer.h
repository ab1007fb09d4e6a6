// The main window of the WebAuthn demo (Qt 6 Widgets): the host, port and
// relying-party edits, Start and Stop, the four browser buttons, the log
// (a list of entries with a detail pane) and the stored credentials.
// Everything else is the toolkit-free wiring of TqrvWebAuthnDemo.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "qrvConsoleOptions.h"
#include "qrvLogEntry.h"
#include "qrvWebAuthnDemo.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTreeWidget;

namespace qrv {

// Runs procedures on the Qt main thread: at once when already there,
// otherwise queued to the context object (dropped if it is gone).
class TqrvQtUIDispatcher : public IqrvUIDispatcher {
 public:
  explicit TqrvQtUIDispatcher(QObject* aContext);
  void Queue(std::function<void()> aProc) override;

 private:
  QPointer<QObject> FContext;
};

class TFRMWebAuthnServer : public QWidget {
 public:
  // aOptions preset the three edits. Creating the window runs Start.
  explicit TFRMWebAuthnServer(const TqrvConsoleOptions& aOptions = {}, QWidget* aParent = nullptr);
  ~TFRMWebAuthnServer() override;

  // The handlers of the buttons.
  void btnStartClick();
  void btnStopClick();
  void btnRestartClick();
  void btnChromeClick() { Demo().OpenBrowser("chrome"); }
  void btnEdgeClick() { Demo().OpenBrowser("msedge"); }
  void btnFirefoxClick() { Demo().OpenBrowser("firefox"); }
  void btnSafariClick() { Demo().OpenBrowser("safari"); }
  void btnClearLogClick();
  void btnCopyLogClick();
  void btnDeleteCredentialClick();

  // Reads the stored credentials into the Credentials tab.
  void RefreshCredentials();

  TqrvWebAuthnDemo& Demo() { return *FDemo; }

  // Shows a failure in the standard error box without blocking the caller;
  // the window stays usable.
  virtual void ShowError(const QString& aMessage);

 private:
  void FormCreate();
  void BuildUI(const TqrvConsoleOptions& aOptions);
  QWidget* BuildLogPage();
  QWidget* BuildCredentialsPage();
  void AppendLog(const TqrvLogEntry& aEntry);
  void ShowSelectedEntry();
  void UpdateStatus();

  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QLineEdit* txtHost = nullptr;
  QLineEdit* txtDefaultPort = nullptr;
  QLineEdit* txtRelyingParty = nullptr;
  QPushButton* btnChrome = nullptr;
  QPushButton* btnFirefox = nullptr;
  QPushButton* btnEdge = nullptr;
  QPushButton* btnSafari = nullptr;
  QLabel* lblStatus = nullptr;
  QLabel* lblRestart = nullptr;
  QPushButton* btnRestart = nullptr;
  QTabWidget* tabsMain = nullptr;
  QTreeWidget* memoLog = nullptr;
  QPlainTextEdit* memoLogDetail = nullptr;
  QPushButton* btnClearLog = nullptr;
  QPushButton* btnCopyLog = nullptr;
  QTableWidget* tblCredentials = nullptr;
  QPushButton* btnRefreshCredentials = nullptr;
  QPushButton* btnDeleteCredential = nullptr;

  std::shared_ptr<TqrvQtUIDispatcher> FDispatcher;
  std::unique_ptr<TqrvWebAuthnDemo> FDemo;
};

}  // namespace qrv
