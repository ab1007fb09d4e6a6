#include "qrvFRMWebAuthnServer.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace qrv {

TqrvQtUIDispatcher::TqrvQtUIDispatcher(QObject* aContext) : FContext(aContext) {}

void TqrvQtUIDispatcher::Queue(std::function<void()> aProc) {
  QObject* context = FContext.data();
  if (!context || !aProc) {
    return;
  }
  if (QThread::currentThread() == context->thread()) {
    aProc();
    return;
  }
  QMetaObject::invokeMethod(context, std::move(aProc), Qt::QueuedConnection);
}

namespace {

QPushButton* MakeButton(const char* aName, const QString& aText, QWidget* aParent) {
  auto* button = new QPushButton(aText, aParent);
  button->setObjectName(aName);
  button->setMinimumHeight(30);
  button->setAutoDefault(false);
  return button;
}

QFrame* MakePanel(const char* aName, QWidget* aParent) {
  auto* panel = new QFrame(aParent);
  panel->setObjectName(aName);
  panel->setFrameShape(QFrame::StyledPanel);
  return panel;
}

}  // namespace

TFRMWebAuthnServer::TFRMWebAuthnServer(const TqrvConsoleOptions& aOptions, QWidget* aParent)
    : QWidget(aParent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  setObjectName("FRMWebAuthnServer");
  setWindowTitle("qrvWebSockets WebAuthn Server");
  BuildUI(aOptions);

  // The log control is the context of every queued delivery: once it is
  // gone, late entries are dropped.
  FDispatcher = std::make_shared<TqrvQtUIDispatcher>(memoLog);
  FDemo = std::make_unique<TqrvWebAuthnDemo>(FDispatcher, [this](const std::string& aEntry) { AppendLog(aEntry); });
  FDemo->SetHost(txtHost->text().toStdString());
  FDemo->SetDefaultPort(txtDefaultPort->text().toStdString());
  FDemo->SetRelyingParty(txtRelyingParty->text().toStdString());
  connect(txtHost, &QLineEdit::textChanged, this, [this](const QString& t) { FDemo->SetHost(t.toStdString()); });
  connect(txtDefaultPort, &QLineEdit::textChanged, this,
          [this](const QString& t) { FDemo->SetDefaultPort(t.toStdString()); });
  connect(txtRelyingParty, &QLineEdit::textChanged, this,
          [this](const QString& t) { FDemo->SetRelyingParty(t.toStdString()); });
  connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
  connect(btnChrome, &QPushButton::clicked, this, [this] { btnChromeClick(); });
  connect(btnFirefox, &QPushButton::clicked, this, [this] { btnFirefoxClick(); });
  connect(btnEdge, &QPushButton::clicked, this, [this] { btnEdgeClick(); });
  connect(btnSafari, &QPushButton::clicked, this, [this] { btnSafariClick(); });

  FormCreate();
}

TFRMWebAuthnServer::~TFRMWebAuthnServer() {
  // The wiring stops the server before the controls go.
  FDemo.reset();
}

void TFRMWebAuthnServer::BuildUI(const TqrvConsoleOptions& aOptions) {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(10, 10, 10, 10);
  root->setSpacing(10);

  auto* pnlTop = new QWidget(this);
  pnlTop->setObjectName("pnlTop");
  auto* top = new QHBoxLayout(pnlTop);
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(10);

  // Start and Stop.
  auto* pnlLeft = MakePanel("pnlLeft", pnlTop);
  pnlLeft->setFixedWidth(113);
  auto* left = new QVBoxLayout(pnlLeft);
  left->setContentsMargins(8, 8, 8, 8);
  btnStart = MakeButton("btnStart", "Start", pnlLeft);
  btnStop = MakeButton("btnStop", "Stop", pnlLeft);
  left->addWidget(btnStart);
  left->addStretch(1);
  left->addWidget(btnStop);

  // Options.
  auto* pnlOptions = MakePanel("pnlOptions", pnlTop);
  auto* options = new QVBoxLayout(pnlOptions);
  options->setContentsMargins(12, 8, 12, 10);
  options->setSpacing(4);
  auto* lblOptions = new QLabel("Options", pnlOptions);
  QFont bold = lblOptions->font();
  bold.setBold(true);
  lblOptions->setFont(bold);
  options->addWidget(lblOptions);
  options->addSpacing(6);

  auto* lblHost = new QLabel("Host:", pnlOptions);
  txtHost = new QLineEdit(QString::fromStdString(aOptions.Host), pnlOptions);
  txtHost->setObjectName("txtHost");
  lblHost->setBuddy(txtHost);
  options->addWidget(lblHost);
  options->addWidget(txtHost);
  options->addSpacing(6);

  auto* lblPort = new QLabel("Port:", pnlOptions);
  options->addWidget(lblPort);
  auto* portRow = new QHBoxLayout();
  txtDefaultPort = new QLineEdit(QString::fromStdString(aOptions.Port), pnlOptions);
  txtDefaultPort->setObjectName("txtDefaultPort");
  txtDefaultPort->setMaximumWidth(120);
  lblPort->setBuddy(txtDefaultPort);
  auto* lblDefault = new QLabel("Default", pnlOptions);
  lblDefault->setEnabled(false);
  portRow->addWidget(txtDefaultPort);
  portRow->addWidget(lblDefault);
  portRow->addStretch(1);
  options->addLayout(portRow);
  options->addSpacing(6);

  auto* lblRelyingParty = new QLabel("Relying Party", pnlOptions);
  txtRelyingParty = new QLineEdit(QString::fromStdString(aOptions.RelyingParty), pnlOptions);
  txtRelyingParty->setObjectName("txtRelyingParty");
  lblRelyingParty->setBuddy(txtRelyingParty);
  options->addWidget(lblRelyingParty);
  options->addWidget(txtRelyingParty);
  options->addSpacing(8);
  lblStatus = new QLabel(pnlOptions);
  lblStatus->setObjectName("lblStatus");
  options->addWidget(lblStatus);
  options->addStretch(1);

  // Browsers.
  auto* pnlBrowsers = MakePanel("pnlBrowsers", pnlTop);
  pnlBrowsers->setFixedWidth(121);
  auto* browsers = new QVBoxLayout(pnlBrowsers);
  browsers->setContentsMargins(8, 8, 8, 8);
  btnChrome = MakeButton("btnChrome", "Chrome", pnlBrowsers);
  btnFirefox = MakeButton("btnFirefox", "Firefox", pnlBrowsers);
  btnEdge = MakeButton("btnEdge", "Edge", pnlBrowsers);
  btnSafari = MakeButton("btnSafari", "Safari", pnlBrowsers);
  for (auto* button : {btnChrome, btnFirefox, btnEdge, btnSafari}) {
    browsers->addWidget(button);
  }
  browsers->addStretch(1);

  top->addWidget(pnlLeft);
  top->addWidget(pnlOptions, 1);
  top->addWidget(pnlBrowsers);
  root->addWidget(pnlTop);

  // The log.
  memoLog = new QPlainTextEdit(this);
  memoLog->setObjectName("memoLog");
  memoLog->setReadOnly(true);
  memoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  memoLog->setMaximumBlockCount(200000);  // bounded, however long it runs
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  memoLog->setFont(mono);
  root->addWidget(memoLog, 1);

  resize(829, 711);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(829 / 2, 711 / 2));
  }
  UpdateStatus();
}

void TFRMWebAuthnServer::FormCreate() {
  // Start runs at once; a failure is shown after the window is up.
  try {
    FDemo->Start();
  } catch (const std::exception& e) {
    const QString message = QString::fromStdString(e.what());
    QMetaObject::invokeMethod(this, [this, message] { ShowError(message); }, Qt::QueuedConnection);
  }
  UpdateStatus();
}

void TFRMWebAuthnServer::btnStartClick() {
  try {
    FDemo->Start();
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
  }
  UpdateStatus();
}

void TFRMWebAuthnServer::btnStopClick() {
  try {
    FDemo->Stop();
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
  }
  UpdateStatus();
}

void TFRMWebAuthnServer::ShowError(const QString& aMessage) {
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), aMessage, QMessageBox::Ok, this);
  box->setObjectName("errorBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TFRMWebAuthnServer::AppendLog(const std::string& aEntry) {
  QString text = QString::fromUtf8(aEntry.data(), static_cast<qsizetype>(aEntry.size()));
  text.replace("\r\n", "\n");
  text.replace('\r', '\n');
  memoLog->appendPlainText(text);
  memoLog->verticalScrollBar()->setValue(memoLog->verticalScrollBar()->maximum());
}

void TFRMWebAuthnServer::UpdateStatus() {
  lblStatus->setText(FDemo && FDemo->Active() ? "Status: listening" : "Status: stopped");
}

}  // namespace qrv
