/*
 * Builds the demo's main window and connects it to the toolkit-free TqrvWebAuthnDemo. The
 * constructor builds every widget first, then creates a dispatcher bound to the log tree, creates
 * the demo, copies the three edits into it, connects the signals and finally starts the server
 * through FormCreate. Log entries reach AppendLog through the demo's sink. AppendLog files them in
 * a bounded tree whose item data feeds the detail pane and the Copy button. The Credentials tab is
 * read from the demo's repository on a tab switch, on Refresh, after a deletion and after
 * registration, authentication or import entries. UpdateStatus runs after every start, stop,
 * restart or edit, so the buttons, status line and restart prompt follow the demo's state.
 */
#include "qrvFRMWebAuthnServer.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextOption>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>
#include <utility>


namespace qrv {

// FContext is a QPointer, so it turns null when the context object is destroyed, and Queue then
// drops the work.
TqrvQtUIDispatcher::TqrvQtUIDispatcher(QObject* aContext) : FContext(aContext) {}

// Work called from the context's own thread runs before Queue returns; work from any other thread
// is posted to that thread's event loop.
void TqrvQtUIDispatcher::Queue(std::function<void()> aProc) {
  QObject* context = FContext.data();
  // A destroyed context or an empty function means nothing runs.
  if (!context || !aProc) {
    return;
  }
  if (QThread::currentThread() == context->thread()) {
    aProc();
    return;
  }
  // Runs later on the context's thread, in posting order; Qt discards the posted call if the
  // context is deleted first.
  QMetaObject::invokeMethod(context, std::move(aProc), Qt::QueuedConnection);
}

namespace {

// Auto-default is off, so a focused button never becomes the default button. The object name gives
// each control a stable name.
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

// Passing the length explicitly keeps the text from being cut at an embedded null byte.
QString FromUtf8(const std::string& aText) {
  return QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size()));
}

// The log keeps this many entries; older ones go first.
constexpr int kMaxLogEntries = 10000;
// Roles of a log item's data.
constexpr int kDetailRole = Qt::UserRole;
// kDetailRole holds the entry's full detail and kCopyRole its UTC time plus summary. Both are
// stored on column 0 and read by the detail pane and the Copy button.
constexpr int kCopyRole = Qt::UserRole + 1;

// Applied to both columns of entries whose Error flag is set.
const QColor kErrorColour(0xB0, 0x00, 0x20);

// Treats aMilliseconds as milliseconds since the epoch and formats them in local time;
// "HH:mm:ss.zzz" gives, for example, "14:03:07.042".
QString LocalTime(std::int64_t aMilliseconds, const char* aFormat) {
  return QDateTime::fromMSecsSinceEpoch(aMilliseconds).toString(aFormat);
}

// The authenticator's name from the metadata BLOB on disk; its AAGUID when
// the BLOB does not list it.
QString AuthenticatorName(const TqrvStoredCredential& aCredential) {
  // An empty name from the metadata lookup falls back to the AAGUID string.
  const std::string name = StoredAuthenticatorName(aCredential);
  return FromUtf8(name.empty() ? aCredential.AAGUID : name);
}

}  // namespace

// The order matters. BuildUI must run first because memoLog is the dispatcher's context and the
// demo settings are read from the edits. The sink is set before FormCreate, so entries produced by
// Start reach the log.
TFRMWebAuthnServer::TFRMWebAuthnServer(const TqrvConsoleOptions& aOptions, QWidget* aParent)
    : QWidget(aParent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  setObjectName("FRMWebAuthnServer");
  setWindowTitle("qrvWebSockets WebAuthn Server");
  BuildUI(aOptions);

  // The log control is the context of every queued delivery: once it is
  // gone, late entries are dropped.
  FDispatcher = std::make_shared<TqrvQtUIDispatcher>(memoLog);
  FDemo = std::make_unique<TqrvWebAuthnDemo>(FDispatcher, nullptr);
  FDemo->SetLogEntrySink([this](const TqrvLogEntry& aEntry) { AppendLog(aEntry); });
  FDemo->SetHost(txtHost->text().toStdString());
  FDemo->SetDefaultPort(txtDefaultPort->text().toStdString());
  FDemo->SetRelyingParty(txtRelyingParty->text().toStdString());
  FDemo->SetCeremonyStore(aOptions.Ceremonies);
  FDemo->SetCredentialStore(aOptions.Credentials);
  // An edit changed while the server runs offers a restart.
  connect(txtHost, &QLineEdit::textChanged, this, [this](const QString& t) {
    FDemo->SetHost(t.toStdString());
    UpdateStatus();
  });
  connect(txtDefaultPort, &QLineEdit::textChanged, this, [this](const QString& t) {
    FDemo->SetDefaultPort(t.toStdString());
    UpdateStatus();
  });
  connect(txtRelyingParty, &QLineEdit::textChanged, this, [this](const QString& t) {
    FDemo->SetRelyingParty(t.toStdString());
    UpdateStatus();
  });
  connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
  connect(btnRestart, &QPushButton::clicked, this, [this] { btnRestartClick(); });
  connect(btnClearLog, &QPushButton::clicked, this, [this] { btnClearLogClick(); });
  connect(btnCopyLog, &QPushButton::clicked, this, [this] { btnCopyLogClick(); });
  connect(memoLog, &QTreeWidget::itemSelectionChanged, this, [this] { ShowSelectedEntry(); });
  connect(btnRefreshCredentials, &QPushButton::clicked, this, [this] { RefreshCredentials(); });
  connect(btnDeleteCredential, &QPushButton::clicked, this, [this] { btnDeleteCredentialClick(); });
  // Delete stays enabled only while a row is selected.
  connect(tblCredentials, &QTableWidget::itemSelectionChanged, this,
          [this] { btnDeleteCredential->setEnabled(!tblCredentials->selectedItems().isEmpty()); });
  // The page is recognised by the object name BuildCredentialsPage gives it, so the table is
  // reloaded each time it comes into view.
  connect(tabsMain, &QTabWidget::currentChanged, this, [this](int aIndex) {
    if (tabsMain->widget(aIndex)->objectName() == "tabCredentials") RefreshCredentials();
  });
  connect(btnChrome, &QPushButton::clicked, this, [this] { btnChromeClick(); });
  connect(btnFirefox, &QPushButton::clicked, this, [this] { btnFirefoxClick(); });
  connect(btnEdge, &QPushButton::clicked, this, [this] { btnEdgeClick(); });
  connect(btnSafari, &QPushButton::clicked, this, [this] { btnSafariClick(); });

  // Called last, so the demo is configured and every signal is connected before Start runs.
  FormCreate();
}

TFRMWebAuthnServer::~TFRMWebAuthnServer() {
  // The wiring stops the server before the controls go.
  FDemo.reset();
}

// The top row holds three panels: a fixed-width Start/Stop column, the options panel, which takes
// the spare width, and a fixed-width browser column. The tab widget below takes the remaining
// height. Every widget gets a parent, so Qt deletes them with the window.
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
  // The stretch pushes Stop to the bottom of the panel.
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
  // Greyed out, so it reads as a hint beside the port edit rather than a control.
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
  // Selectable, so the listening address can be copied from the status line.
  lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
  options->addWidget(lblStatus);
  // Shown while the edits differ from what the server runs with.
  auto* restartRow = new QHBoxLayout();
  // Hidden or shown together with btnRestart by UpdateStatus.
  lblRestart = new QLabel("Host, port or relying party changed: restart to use them.", pnlOptions);
  lblRestart->setObjectName("lblRestart");
  lblRestart->setWordWrap(true);
  btnRestart = MakeButton("btnRestart", "Restart", pnlOptions);
  restartRow->addWidget(lblRestart, 1);
  restartRow->addWidget(btnRestart);
  options->addLayout(restartRow);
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

  // The log and the stored credentials fill the rest.
  tabsMain = new QTabWidget(this);
  tabsMain->setObjectName("tabsMain");
  tabsMain->addTab(BuildLogPage(), "Log");
  tabsMain->addTab(BuildCredentialsPage(), "Credentials");
  root->addWidget(tabsMain, 1);

  // Centres the 829×711 window in the primary screen's available area. The top-left corner is the
  // centre minus (414, 355), using integer halves. Without a primary screen, the system chooses
  // the position.
  resize(829, 711);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(829 / 2, 711 / 2));
  }
  // FDemo does not exist yet at this point, so this call takes the stopped branch and leaves Start
  // enabled.
  UpdateStatus();
}

// Creates memoLog and memoLogDetail, which AppendLog, ShowSelectedEntry and the Copy and Clear
// handlers depend on.
QWidget* TFRMWebAuthnServer::BuildLogPage() {
  auto* page = new QWidget(this);
  page->setObjectName("tabLog");
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(6);
  auto* buttons = new QHBoxLayout();
  btnClearLog = MakeButton("btnClearLog", "Clear", page);
  btnCopyLog = MakeButton("btnCopyLog", "Copy", page);
  btnCopyLog->setToolTip("Copies the selected entry, or the whole log when none is selected");
  btnClearLog->setToolTip("Empties the log");
  buttons->addStretch(1);
  buttons->addWidget(btnClearLog);
  buttons->addWidget(btnCopyLog);
  layout->addLayout(buttons);

  // One line per entry: its time and summary. The full text of the selected
  // entry shows below, wrapped to the pane, so nothing runs off the edge.
  auto* splitter = new QSplitter(Qt::Vertical, page);
  splitter->setObjectName("splitLog");
  memoLog = new QTreeWidget(splitter);
  memoLog->setObjectName("memoLog");
  memoLog->setColumnCount(2);
  memoLog->setHeaderLabels({"Time", "Entry"});
  memoLog->setRootIsDecorated(false);
  // Uniform rows let the view skip measuring each of up to kMaxLogEntries items.
  memoLog->setUniformRowHeights(true);
  memoLog->setAlternatingRowColors(true);
  memoLog->setSelectionMode(QAbstractItemView::SingleSelection);
  memoLog->setTextElideMode(Qt::ElideRight);
  memoLog->header()->setStretchLastSection(true);
  // The time column fits its text, and the entry column takes the rest, eliding long summaries at
  // the right.
  memoLog->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  memoLog->setFont(mono);
  memoLogDetail = new QPlainTextEdit(splitter);
  memoLogDetail->setObjectName("memoLogDetail");
  memoLogDetail->setReadOnly(true);
  memoLogDetail->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Long tokens without spaces still wrap: the pane breaks anywhere when no word boundary fits.
  memoLogDetail->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  memoLogDetail->setFont(mono);
  memoLogDetail->setPlaceholderText("Select an entry to see its full text.");
  splitter->addWidget(memoLog);
  splitter->addWidget(memoLogDetail);
  // Splits the height 3:2 between the list and the detail pane.
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);
  return page;
}

// The six columns match the six cells RefreshCredentials builds for each credential. Rows are
// read-only and selected one at a time.
QWidget* TFRMWebAuthnServer::BuildCredentialsPage() {
  auto* page = new QWidget(this);
  page->setObjectName("tabCredentials");
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(6);
  auto* buttons = new QHBoxLayout();
  btnRefreshCredentials = MakeButton("btnRefreshCredentials", "Refresh", page);
  btnDeleteCredential = MakeButton("btnDeleteCredential", "Delete", page);
  btnDeleteCredential->setEnabled(false);
  buttons->addStretch(1);
  buttons->addWidget(btnRefreshCredentials);
  buttons->addWidget(btnDeleteCredential);
  layout->addLayout(buttons);
  tblCredentials = new QTableWidget(0, 6, page);
  tblCredentials->setObjectName("tblCredentials");
  tblCredentials->setHorizontalHeaderLabels({"User", "Authenticator", "Format", "Created", "Last used", "Sign count"});
  tblCredentials->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblCredentials->setSelectionMode(QAbstractItemView::SingleSelection);
  tblCredentials->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblCredentials->verticalHeader()->setVisible(false);
  tblCredentials->horizontalHeader()->setStretchLastSection(true);
  tblCredentials->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  layout->addWidget(tblCredentials, 1);
  return page;
}

// The constructor calls this before show(). The error box is therefore queued and opens once the
// event loop runs. UpdateStatus reflects whether Start succeeded.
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

// UpdateStatus runs even after an exception, so the buttons match whatever state the demo is left
// in.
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

void TFRMWebAuthnServer::btnRestartClick() {
  try {
    FDemo->Restart();
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
  }
  UpdateStatus();
}

// The detail pane is cleared explicitly along with the list.
void TFRMWebAuthnServer::btnClearLogClick() {
  memoLog->clear();
  memoLogDetail->clear();
}

// With an entry selected, copies "time summary" and its detail on two lines. With none selected,
// copies every entry that way, each line ending in a newline; for example, two entries give "T1
// S1\nD1\nT2 S2\nD2\n". An empty log puts an empty string on the clipboard.
void TFRMWebAuthnServer::btnCopyLogClick() {
  QString text;
  const QList<QTreeWidgetItem*> selected = memoLog->selectedItems();
  if (!selected.isEmpty()) {
    text = selected.first()->data(0, kCopyRole).toString() + "\n" + selected.first()->data(0, kDetailRole).toString();
  } else {
    for (int i = 0; i < memoLog->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = memoLog->topLevelItem(i);
      text += item->data(0, kCopyRole).toString() + "\n" + item->data(0, kDetailRole).toString() + "\n";
    }
  }
  QGuiApplication::clipboard()->setText(text);
}

// The table is emptied and Delete disabled first, so a missing repository or a failed List leaves
// an empty table.
void TFRMWebAuthnServer::RefreshCredentials() {
  tblCredentials->setRowCount(0);
  btnDeleteCredential->setEnabled(false);
  const auto repository = FDemo->CredentialRepository();
  if (!repository) return;
  std::vector<TqrvStoredCredential> credentials;
  try {
    credentials = repository->List(0);
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
    return;
  }
  // All rows are created at once before being filled.
  tblCredentials->setRowCount(static_cast<int>(credentials.size()));
  for (int row = 0; row < static_cast<int>(credentials.size()); ++row) {
    const TqrvStoredCredential& c = credentials[static_cast<std::size_t>(row)];
    // A last-used count of zero is shown as "never".
    const std::int64_t lastUsed = c.LastUsedAt.time_since_epoch().count();
    const QString cells[] = {FromUtf8(c.Record.Username),
                             AuthenticatorName(c),
                             FromUtf8(c.AttestationFormat),
                             LocalTime(c.CreatedAt.time_since_epoch().count(), "yyyy-MM-dd HH:mm:ss"),
                             lastUsed == 0 ? QString("never") : LocalTime(lastUsed, "yyyy-MM-dd HH:mm:ss"),
                             QString::number(c.Record.SignCount)};
    for (int column = 0; column < 6; ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      // Every cell carries the credential id, so whichever cell of the row selectedItems returns
      // first yields it.
      item->setToolTip("Credential id " + FromUtf8(c.Record.CredentialId));
      item->setData(Qt::UserRole, FromUtf8(c.Record.CredentialId));
      tblCredentials->setItem(row, column, item);
    }
  }
  tblCredentials->resizeColumnsToContents();
}

void TFRMWebAuthnServer::btnDeleteCredentialClick() {
  const QList<QTableWidgetItem*> selected = tblCredentials->selectedItems();
  if (selected.isEmpty()) return;
  const QString id = selected.first()->data(Qt::UserRole).toString();
  // The user name for the prompt comes from column 0 of the selected row.
  const QString user = tblCredentials->item(selected.first()->row(), 0)->text();
  // open() shows the box window-modal and returns at once. The answer is handled in the finished
  // handler, and WA_DeleteOnClose frees the box. The id is captured by value, so it stays valid if
  // the table is rebuilt meanwhile.
  auto* box = new QMessageBox(QMessageBox::Question, windowTitle(),
                              "Delete the credential of " + user + "? It can no longer sign in.",
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName("confirmDeleteBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, id](int aResult) {
    // Any result other than Yes leaves the credential in place.
    if (aResult != QMessageBox::Yes) return;
    try {
      FDemo->DeleteCredential(id.toStdString());
    } catch (const std::exception& e) {
      ShowError(QString::fromStdString(e.what()));
    }
    // The table is reloaded even after a failure, so it shows what the store now holds.
    RefreshCredentials();
  });
  box->open();
}

// Window-modal and self-deleting on close; open() returns immediately, so handlers carry on to
// UpdateStatus.
void TFRMWebAuthnServer::ShowError(const QString& aMessage) {
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), aMessage, QMessageBox::Ok, this);
  box->setObjectName("errorBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// The time column shows local clock time with milliseconds and its tooltip the full local date.
// The copy text uses the UTC ISO 8601 form instead.
void TFRMWebAuthnServer::AppendLog(const TqrvLogEntry& aEntry) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(aEntry.Time.time_since_epoch()).count();
  const QString summary = FromUtf8(LogEntrySummary(aEntry));
  auto* item = new QTreeWidgetItem({LocalTime(ms, "HH:mm:ss.zzz"), summary});
  item->setToolTip(0, LocalTime(ms, "yyyy-MM-dd HH:mm:ss.zzz"));
  item->setToolTip(1, summary);
  item->setData(0, kDetailRole, FromUtf8(aEntry.Detail));
  item->setData(0, kCopyRole, FromUtf8(FormatISO8601UTC(aEntry.Time)) + " " + summary);
  if (aEntry.Error) {
    item->setForeground(0, kErrorColour);
    item->setForeground(1, kErrorColour);
  }
  // Read before the entry is added. The view follows new entries only when the user was already at
  // the bottom; a user scrolled up stays where they are.
  QScrollBar* bar = memoLog->verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  // Adding the 10,001st entry makes the loop below remove item 0, bringing the count back to
  // 10,000. takeTopLevelItem gives up ownership, so the item must be deleted.
  memoLog->addTopLevelItem(item);
  // Bounded, however long it runs.
  while (memoLog->topLevelItemCount() > kMaxLogEntries) delete memoLog->takeTopLevelItem(0);
  if (atEnd) memoLog->scrollToBottom();
  // What the Credentials tab shows has changed.
  if (aEntry.Event == "webauthn_registration_successful" || aEntry.Event == "webauthn_authentication_successful" ||
      aEntry.Event == "credential_imported") {
    // Reloaded only while the Credentials tab is visible; otherwise the tab switch reloads it.
    if (tabsMain->currentWidget()->objectName() == "tabCredentials") RefreshCredentials();
  }
}

void TFRMWebAuthnServer::ShowSelectedEntry() {
  const QList<QTreeWidgetItem*> selected = memoLog->selectedItems();
  // Clearing the selection empties the pane.
  memoLogDetail->setPlainText(selected.isEmpty() ? QString() : selected.first()->data(0, kDetailRole).toString());
}

// FDemo is null while BuildUI runs, which counts as stopped. Start and Stop are never enabled
// together. The restart prompt appears only while running with settings that differ, so edits made
// while stopped show no prompt.
void TFRMWebAuthnServer::UpdateStatus() {
  const bool active = FDemo && FDemo->Active();
  btnStart->setEnabled(!active);
  btnStop->setEnabled(active);
  // For example, "Status: listening on " followed by the demo's listening address, or "Status:
  // stopped".
  lblStatus->setText(active ? "Status: listening on " + FromUtf8(FDemo->ListeningAddress()) : "Status: stopped");
  const bool restart = active && FDemo->RestartNeeded();
  lblRestart->setVisible(restart);
  btnRestart->setVisible(restart);
}

}  // namespace qrv
