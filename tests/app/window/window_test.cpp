// The Qt window on the offscreen platform: its controls, Start at creation,
// which of Start and Stop can be pressed, the restart offer, the error box
// and the log with the reason of a failed start, the log's entries from the
// server's threads with their detail, and the Credentials tab. One test
// saves a picture of the window (build/artifacts/window.png).

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../webauthn_api/HttpsTestSupport.h"
#include "qrvBase64.h"
#include "qrvFRMWebAuthnServer.h"

namespace qrv {
namespace {

// Binds a TCP socket to loopback with port zero, which asks the kernel for an unused port.
// getsockname then reads back the port it chose, and the socket is closed before the number is
// returned. The socket is not listening, so the port is only reserved while it is bound.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // htonl puts the loopback address in network order. sin_port stays zero from the
  // value-initialisation, and zero is what makes bind pick a port.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // ntohs turns the port back into host order, the plain number the tests format into the expected
  // log and status texts.
  return ntohs(addr.sin_port);
}

// The window reads "qrv.pem" from the current folder, so each test runs in
// a folder of its own.
class Window : public ::testing::Test {
 protected:
  // The steps run in this order: remember the old directory, write the PEM through an absolute
  // path into the fixture's folder, then switch into that folder. That way the window's relative
  // "qrv.pem" resolves to this test's own copy.
  void SetUp() override {
    FOldDir = std::filesystem::current_path();
    testhttps::WriteServerPEM(FFolder.File("qrv.pem"));
    std::filesystem::current_path(FFolder.Path());
  }
  // Going back to the remembered directory means each test starts from the same place, whatever
  // the previous test did.
  void TearDown() override { std::filesystem::current_path(FOldDir); }

  template <typename T>
  T* Find(QWidget& aWindow, const char* aName) {
    // findChild searches recursively by objectName. When the child is missing, EXPECT_NE records a
    // non-fatal failure naming it, and Find returns nullptr. That is why the loops over buttons
    // and edits check the pointer before using it.
    T* child = aWindow.findChild<T*>(aName);
    EXPECT_NE(child, nullptr) << aName;
    return child;
  }

  // The log's lines: the full text of every entry, line by line.
  QStringList LogLines(QWidget& aWindow) {
    // Pending events are handled first so the tree includes entries that were queued but not yet
    // added.
    QCoreApplication::processEvents();
    QStringList lines;
    auto* log = Find<QTreeWidget>(aWindow, "memoLog");
    for (int i = 0; i < log->topLevelItemCount(); ++i)
      lines += log->topLevelItem(i)->data(0, Qt::UserRole).toString().split('\n', Qt::SkipEmptyParts);
    return lines;
  }
  // The summaries of the entries, in order.
  QStringList Summaries(QWidget& aWindow) {
    QCoreApplication::processEvents();
    QStringList summaries;
    auto* log = Find<QTreeWidget>(aWindow, "memoLog");
    // Column 1 is the summary and column 0 is the time, as the time pattern in the thread test
    // checks.
    for (int i = 0; i < log->topLevelItemCount(); ++i) summaries += log->topLevelItem(i)->text(1);
    return summaries;
  }

  // Processes events until the log holds aLine (or a generous while passes).
  bool WaitForLine(QWidget& aWindow, const QString& aLine) {
    // Up to 1000 rounds of 10 ms gives roughly ten seconds. qWait also processes events, so
    // entries keep arriving while the loop polls.
    for (int i = 0; i < 1000; ++i) {
      if (LogLines(aWindow).contains(aLine)) return true;
      QTest::qWait(10);
    }
    return false;
  }
  // The same for an entry whose summary is aSummary; its index or -1.
  int WaitForSummary(QWidget& aWindow, const QString& aSummary) {
    for (int i = 0; i < 1000; ++i) {
      // indexOf gives the first entry with that exact summary, as a qsizetype that is narrowed to
      // int. A repeated summary always reports its earliest position.
      if (const int at = static_cast<int>(Summaries(aWindow).indexOf(aSummary)); at >= 0) return at;
      QTest::qWait(10);
    }
    return -1;
  }

  // Whether Start and Stop can be pressed, and the status line.
  void ExpectState(QWidget& aWindow, bool aRunning, const QString& aStatus) {
    // Start must be enabled exactly when the server is stopped, and Stop exactly when it runs. The
    // status label is compared as whole text.
    EXPECT_EQ(Find<QPushButton>(aWindow, "btnStart")->isEnabled(), !aRunning);
    EXPECT_EQ(Find<QPushButton>(aWindow, "btnStop")->isEnabled(), aRunning);
    EXPECT_EQ(Find<QLabel>(aWindow, "lblStatus")->text(), aStatus);
  }
  bool RestartOffered(QWidget& aWindow) {
    // isVisibleTo is relative to the window. Both the button and the label must be visible, and
    // either one hidden means no restart is offered.
    return Find<QPushButton>(aWindow, "btnRestart")->isVisibleTo(&aWindow) &&
           Find<QLabel>(aWindow, "lblRestart")->isVisibleTo(&aWindow);
  }

  QMessageBox* ErrorBox(QWidget& aWindow) {
    // The error box may appear only after the window's events are handled, so this polls about one
    // second for a QMessageBox child named "errorBox". It returns nullptr when none appears.
    for (int i = 0; i < 100; ++i) {
      QCoreApplication::processEvents();
      if (auto* box = aWindow.findChild<QMessageBox*>("errorBox")) return box;
      QTest::qWait(10);
    }
    return nullptr;
  }

  // Members are initialised in declaration order. FFolder is therefore built before FOffline,
  // which takes its path.
  testhttps::TTempFolder FFolder;
  testhttps::TOfflineMetadata FOffline{FFolder.Path().string()};
  std::filesystem::path FOldDir;
  // The port is picked when the fixture object is constructed, before SetUp runs.
  int FPort = FreePort();
};

TEST_F(Window, LayoutTextsAndStartAtCreation) {
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  // No button is pressed before the checks below. Constructing the window with a valid port is
  // what starts the server.
  TFRMWebAuthnServer window(options);
  window.show();
  EXPECT_EQ(window.windowTitle(), "qrvWebSockets WebAuthn Server");
  EXPECT_EQ(window.size(), QSize(829, 711));
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);

  // Only the name and caption pairs are listed here. A missing button is reported by Find, and a
  // wrong caption by the EXPECT_EQ.
  const std::pair<const char*, const char*> buttons[] = {
      {"btnStart", "Start"}, {"btnStop", "Stop"},   {"btnChrome", "Chrome"},
      {"btnFirefox", "Firefox"}, {"btnEdge", "Edge"}, {"btnSafari", "Safari"}};
  for (const auto& [name, text] : buttons) {
    if (auto* button = Find<QPushButton>(window, name)) {
      EXPECT_EQ(button->text(), text);
    }
  }
  const std::pair<const char*, const char*> edits[] = {
      {"txtHost", "127.0.0.1"}, {"txtRelyingParty", "localhost"}};
  for (const auto& [name, text] : edits) {
    if (auto* edit = Find<QLineEdit>(window, name)) {
      EXPECT_EQ(edit->text(), text);
    }
  }
  // The Default port edit shows the port passed in the options, for example "40123" when FPort is
  // 40123.
  EXPECT_EQ(Find<QLineEdit>(window, "txtDefaultPort")->text(), QString::number(FPort));
  for (const char* panel : {"pnlTop", "pnlLeft", "pnlOptions", "pnlBrowsers"}) {
    EXPECT_NE(window.findChild<QWidget*>(panel), nullptr) << panel;
  }
  for (const char* label : {"Options", "Host:", "Port:", "Default", "Relying Party"}) {
    bool found = false;
    // Every QLabel is scanned. found latches true once any label's text matches exactly.
    for (auto* l : window.findChildren<QLabel*>()) found = found || l->text() == label;
    EXPECT_TRUE(found) << label;
  }

  for (const auto& [name, text] : {std::pair{"btnClearLog", "Clear"}, std::pair{"btnCopyLog", "Copy"},
                                    std::pair{"btnRefreshCredentials", "Refresh"},
                                    std::pair{"btnDeleteCredential", "Delete"}}) {
    if (auto* button = Find<QPushButton>(window, name)) {
      EXPECT_EQ(button->text(), text);
    }
  }
  auto* tabs = Find<QTabWidget>(window, "tabsMain");
  // ASSERT stops the test when the count differs, so the two tabText checks only run against
  // exactly two tabs.
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), "Log");
  EXPECT_EQ(tabs->tabText(1), "Credentials");

  // Started by creating the window: the first entry is the start line.
  EXPECT_TRUE(window.Demo().Active());
  const QStringList lines = LogLines(window);
  ASSERT_FALSE(lines.isEmpty());
  // The full text's first line carries a '#' prefix that the summary on the next line does not.
  EXPECT_EQ(lines.first(), QString("#Server Started: 127.0.0.1:%1").arg(FPort));
  EXPECT_EQ(Summaries(window).first(), QString("Server Started: 127.0.0.1:%1").arg(FPort));
  ExpectState(window, true, QString("Status: listening on 127.0.0.1:%1").arg(FPort));
  EXPECT_FALSE(RestartOffered(window));
}

TEST_F(Window, StartAndStopCanBePressedOnlyWhenTheyDoSomething) {
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  TFRMWebAuthnServer window(options);
  window.show();
  std::vector<std::string> urls;
  // The browser launcher is replaced. The lambda records each URL, leaves the third argument
  // untouched and reports success, so no real browser starts.
  window.Demo().SetBrowserLauncher([&](const std::string&, const std::string& aURL, std::string&) {
    urls.push_back(aURL);
    return true;
  });
  ExpectState(window, true, QString("Status: listening on 127.0.0.1:%1").arg(FPort));

  // A disabled Start does nothing when pressed.
  QTest::mouseClick(Find<QPushButton>(window, "btnStart"), Qt::LeftButton);
  // Clicking a disabled QPushButton emits no clicked signal, so the log still holds only the start
  // entry.
  EXPECT_EQ(Summaries(window).size(), 1);

  QTest::mouseClick(Find<QPushButton>(window, "btnStop"), Qt::LeftButton);
  ExpectState(window, false, "Status: stopped");
  EXPECT_FALSE(RestartOffered(window));
  QTest::mouseClick(Find<QPushButton>(window, "btnStop"), Qt::LeftButton);
  // Two summaries means the start and one stop: the second click on the now disabled Stop added
  // nothing.
  EXPECT_EQ(Summaries(window).size(), 2);
  // Edits changed while stopped are simply used by the next Start.
  Find<QLineEdit>(window, "txtRelyingParty")->setText("example.test");
  // A restart is only offered while running. While stopped, a changed edit just waits for the next
  // Start.
  EXPECT_FALSE(RestartOffered(window));
  Find<QLineEdit>(window, "txtRelyingParty")->setText("localhost");
  QTest::mouseClick(Find<QPushButton>(window, "btnStart"), Qt::LeftButton);
  ExpectState(window, true, QString("Status: listening on 127.0.0.1:%1").arg(FPort));

  // Each of the three edits changed while it runs offers a restart; back
  // to the running value, the offer goes.
  for (const char* name : {"txtHost", "txtDefaultPort", "txtRelyingParty"}) {
    auto* edit = Find<QLineEdit>(window, name);
    const QString running = edit->text();
    edit->setText(running + "9");
    EXPECT_TRUE(RestartOffered(window)) << name;
    edit->setText(running);
    EXPECT_FALSE(RestartOffered(window)) << name;
  }

  // Until the restart the browser goes where the server listens, not to the
  // port in the edit.
  const int other = FreePort();
  Find<QLineEdit>(window, "txtDefaultPort")->setText(QString::number(other));
  EXPECT_TRUE(RestartOffered(window));
  QTest::mouseClick(Find<QPushButton>(window, "btnChrome"), Qt::LeftButton);
  ASSERT_EQ(urls.size(), 1u);
  // The URL is built from the relying party "localhost" and the port the server listens on, FPort,
  // not the edited port.
  EXPECT_EQ(urls.back(), "https://localhost:" + std::to_string(FPort) + "/qrvWebAuthn.html");

  // Restart stops and starts with the edits' values. The stop summary already names the new port,
  // as the last two summaries check.
  QTest::mouseClick(Find<QPushButton>(window, "btnRestart"), Qt::LeftButton);
  ExpectState(window, true, QString("Status: listening on 127.0.0.1:%1").arg(other));
  EXPECT_FALSE(RestartOffered(window));
  EXPECT_EQ(window.Demo().Server().ListeningEndpoints().front().Port, other);
  QTest::mouseClick(Find<QPushButton>(window, "btnFirefox"), Qt::LeftButton);
  EXPECT_EQ(urls.back(), "https://localhost:" + std::to_string(other) + "/qrvWebAuthn.html");
  const QStringList summaries = Summaries(window);
  EXPECT_EQ(summaries.mid(summaries.size() - 2),
            (QStringList{QString("Server Stopped: 127.0.0.1:%1").arg(other),
                         QString("Server Started: 127.0.0.1:%1").arg(other)}));
}

TEST_F(Window, StopAndStartFromTheButtonsWithTheEditsOfTheMoment) {
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  TFRMWebAuthnServer window(options);
  window.show();
  auto* host = Find<QLineEdit>(window, "txtHost");
  auto* port = Find<QLineEdit>(window, "txtDefaultPort");

  host->setText("192.0.2.1");
  QTest::mouseClick(Find<QPushButton>(window, "btnStop"), Qt::LeftButton);
  EXPECT_FALSE(window.Demo().Active());
  // The line is waited for because it may arrive through the event loop after the click returns.
  EXPECT_TRUE(WaitForLine(window, QString("#Server Stopped: 192.0.2.1:%1").arg(FPort)));

  host->setText("127.0.0.1");
  const int other = FreePort();
  port->setText(QString::number(other));
  QTest::mouseClick(Find<QPushButton>(window, "btnStart"), Qt::LeftButton);
  EXPECT_TRUE(window.Demo().Active());
  // The start entry is the newest line, and it carries the edited port.
  EXPECT_EQ(LogLines(window).last(), QString("#Server Started: 127.0.0.1:%1").arg(other));
  ExpectState(window, true, QString("Status: listening on 127.0.0.1:%1").arg(other));
  EXPECT_EQ(window.Demo().Server().ListeningEndpoints().front().Port, other);
}

TEST_F(Window, LettersInThePortShowTheErrorAndTheWindowStaysUsable) {
  TqrvConsoleOptions options;
  // A port made of letters must fail the start without closing the window.
  options.Port = "abc";
  TFRMWebAuthnServer window(options);
  window.show();
  QMessageBox* box = ErrorBox(window);
  ASSERT_NE(box, nullptr);
  // Expected message: "'abc' is not a valid integer value".
  EXPECT_EQ(box->text(), "'abc' is not a valid integer value");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_FALSE(window.Demo().Active());
  EXPECT_TRUE(window.isVisible());
  ExpectState(window, false, "Status: stopped");
  // accept closes the box before the port is corrected and Start is pressed.
  box->accept();

  Find<QLineEdit>(window, "txtDefaultPort")->setText(QString::number(FPort));
  QTest::mouseClick(Find<QPushButton>(window, "btnStart"), Qt::LeftButton);
  EXPECT_TRUE(window.Demo().Active());
}

// A failed start: the server's sentence and the reason, in the error box
// and, in red, in the log.
TEST_F(Window, FailedStartsSayWhereAndWhyInTheBoxAndTheLog) {
  // A port some other socket listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // This is the same port-zero bind as FreePort, but the socket is kept open and listening, so the
  // kernel refuses a second bind to that port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both calls are asserted because the "port in use" case depends on the port really being held.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  struct TCase {
    const char* Name;
    bool RemoveCertificate;
    int Port;
    QString Message;
  };
  // The cases run in order. The first removes qrv.pem, so loading the certificate fails. The
  // second writes the PEM back, so its failure can only come from the bind.
  const TCase cases[] = {
      {"missing qrv.pem", true, FPort, "Could not load certificate. qrv.pem: No such file or directory"},
      {"port in use", false, taken, QString("Could not bind socket. 127.0.0.1:%1: Address already in use").arg(taken)},
  };
  for (const TCase& c : cases) {
    // SCOPED_TRACE adds the case name to every failure reported inside this iteration.
    SCOPED_TRACE(c.Name);
    if (c.RemoveCertificate) {
      std::filesystem::remove(FFolder.File("qrv.pem"));
    } else {
      testhttps::WriteServerPEM(FFolder.File("qrv.pem"));
    }
    TqrvConsoleOptions options;
    options.Port = std::to_string(c.Port);
    // Each case builds its own window, which is destroyed at the end of its iteration before the
    // next case creates another.
    TFRMWebAuthnServer window(options);
    window.show();
    QMessageBox* box = ErrorBox(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), c.Message);
    EXPECT_FALSE(window.Demo().Active());
    ExpectState(window, false, "Status: stopped");
    // The log entry repeats the box's text after a "start_error: " prefix.
    const int at = WaitForSummary(window, "start_error: " + c.Message);
    ASSERT_GE(at, 0);
    auto* item = Find<QTreeWidget>(window, "memoLog")->topLevelItem(at);
    // Both columns must share one colour. Red above 150 and green below 50 checks for a strong red
    // without fixing its exact value.
    EXPECT_EQ(item->foreground(1).color(), item->foreground(0).color());
    EXPECT_GT(item->foreground(1).color().red(), 150);
    EXPECT_LT(item->foreground(1).color().green(), 50);
    box->accept();
  }
  ::close(fd);
}

TEST_F(Window, EntriesFromServerThreadsReachTheLog) {
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  TFRMWebAuthnServer window(options);
  window.show();
  // The body is 34 bytes, so the expected request summary reads "request
  // /qrvWebAuthn/Registration/Options  34 bytes". Fields are separated by two spaces.
  const std::string body = "{\"username\":\"zoe\",\"algorithms\":[]}";
  const auto answer = testhttps::HttpsPost(static_cast<std::uint16_t>(FPort), "/qrvWebAuthn/Registration/Options", body);
  EXPECT_EQ(answer.Status, 200);
  const QString request = QString("request  /qrvWebAuthn/Registration/Options  %1 bytes").arg(body.size());
  const QString response =
      QString("response  /qrvWebAuthn/Registration/Options  200  %1 bytes").arg(answer.Body.size());
  const int requestAt = WaitForSummary(window, request);
  const int responseAt = WaitForSummary(window, response);
  ASSERT_GE(requestAt, 0);
  // The response entry must directly follow its request entry.
  ASSERT_EQ(responseAt, requestAt + 1);
  // The section markers stand on lines of their own, which is why whole-line matches work here.
  EXPECT_TRUE(LogLines(window).contains("***RAW***"));
  EXPECT_TRUE(LogLines(window).contains("***RESPONSE***"));
  // The JSON is laid out one member a line.
  EXPECT_TRUE(LogLines(window).contains("  \"username\": \"zoe\","));

  // Each entry has its time, to the millisecond, and is black.
  auto* log = Find<QTreeWidget>(window, "memoLog");
  // Column 0 must read hours, minutes, seconds and milliseconds, for example 12:34:56.789.
  const QRegularExpression time("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$");
  for (int i = 0; i < log->topLevelItemCount(); ++i) {
    EXPECT_TRUE(time.match(log->topLevelItem(i)->text(0)).hasMatch()) << log->topLevelItem(i)->text(0).toStdString();
    // Only the red component is compared against 0xB0, the red of the exception colour checked
    // further down.
    EXPECT_NE(log->topLevelItem(i)->foreground(1).color().red(), 0xB0);
  }

  // Selected, its full text shows below the list, wrapped to the pane.
  auto* detail = Find<QPlainTextEdit>(window, "memoLogDetail");
  // The response entry is selected. Its detail holds the request body and then the response body,
  // each pretty-printed.
  log->setCurrentItem(log->topLevelItem(responseAt));
  QCoreApplication::processEvents();
  EXPECT_TRUE(detail->toPlainText().startsWith("***REQUEST***\n{\n  \"username\": \"zoe\",\n"));
  EXPECT_TRUE(detail->toPlainText().contains("\n***RESPONSE***\n{\n  \"rp\": {\n"));
  // A horizontal scroll maximum of 0 together with WidgetWidth wrapping means long lines wrap and
  // never scroll sideways.
  EXPECT_EQ(detail->horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(detail->lineWrapMode(), QPlainTextEdit::WidgetWidth);

  // Copy takes the selected entry: its time and summary, then its text.
  QTest::mouseClick(Find<QPushButton>(window, "btnCopyLog"), Qt::LeftButton);
  const QString copied = QGuiApplication::clipboard()->text();
  // The copy starts with a full UTC timestamp with milliseconds and a Z, unlike the time-only
  // column. Then come a space, the summary, a newline and the entry's text.
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z " +
                                 QRegularExpression::escape(response) + "\n\\*\\*\\*REQUEST")
                  .match(copied)
                  .hasMatch())
      << copied.toStdString();

  // A refused call: the exception entry is red.
  testhttps::HttpsPost(static_cast<std::uint16_t>(FPort), "/qrvWebAuthn/Registration/Options", "{}");
  int exceptionAt = -1;
  // The loop stops once a match is found. Within one pass, the last entry starting with "exception
  // 400: " wins.
  for (int i = 0; i < 1000 && exceptionAt < 0; ++i) {
    const QStringList summaries = Summaries(window);
    for (int k = 0; k < summaries.size(); ++k)
      if (summaries[k].startsWith("exception  400: ")) exceptionAt = k;
    QTest::qWait(10);
  }
  ASSERT_GE(exceptionAt, 0);
  // The exception colour is compared exactly, as 0xB0, 0x00, 0x20.
  EXPECT_EQ(log->topLevelItem(exceptionAt)->foreground(1).color(), QColor(0xB0, 0x00, 0x20));

  // With nothing selected, Copy takes the whole log, entry by entry.
  log->clearSelection();
  QTest::mouseClick(Find<QPushButton>(window, "btnCopyLog"), Qt::LeftButton);
  const QString all = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(all.contains(QString("Z Server Started: 127.0.0.1:%1\n#Server Started: 127.0.0.1:%1\n").arg(FPort)));
  EXPECT_TRUE(all.contains(response + "\n***REQUEST***\n{\n"));
  EXPECT_TRUE(all.contains("Z exception  400: "));

  // Clear empties the list and the detail pane.
  QTest::mouseClick(Find<QPushButton>(window, "btnClearLog"), Qt::LeftButton);
  // Clear must empty both the list and the detail pane.
  EXPECT_EQ(log->topLevelItemCount(), 0);
  EXPECT_TRUE(detail->toPlainText().isEmpty());
}

// Builds a stored credential in which only the id, user, times and sign count vary. A last-used
// value of 0 is what bob's row later shows as "never".
TqrvStoredCredential StoredCredential(const std::string& aId, const std::string& aUser, std::int64_t aCreatedMs,
                                      std::int64_t aLastUsedMs, std::uint32_t aSignCount) {
  TqrvStoredCredential c;
  c.Record.CredentialType = "public-key";
  c.Record.CredentialId = aId;
  c.Record.Username = aUser;
  c.Record.UserId = "h-" + aUser;
  c.Record.PublicKey = "{}";
  c.Record.PublicKeyAlgorithm = waunalgES256;
  c.Record.SignCount = aSignCount;
  c.AAGUID = "00112233445566778899AABBCCDDEEFF";
  c.AttestationFormat = "packed";
  c.AttestationType = "self";
  // Milliseconds since the epoch become the storage time points.
  c.CreatedAt = TqrvStorageTime(std::chrono::milliseconds(aCreatedMs));
  c.LastUsedAt = TqrvStorageTime(std::chrono::milliseconds(aLastUsedMs));
  return c;
}

TEST_F(Window, CredentialsTabListsAndDeletes) {
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  TFRMWebAuthnServer window(options);
  window.show();
  auto repository = window.Demo().CredentialRepository();
  ASSERT_NE(repository, nullptr);
  // A QDateTime without a time spec is local time. The table is expected to show the same
  // wall-clock fields, so the display also uses local time.
  const std::int64_t created = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)).toMSecsSinceEpoch();
  const std::int64_t used = QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9)).toMSecsSinceEpoch();
  repository->Add(StoredCredential("id-alice", "alice", created, used, 7));
  TqrvStoredCredential bobs = StoredCredential("id-bob", "bob", created, 0, 0);
  bobs.AAGUID = "FFEEDDCCBBAA99887766554433221100";
  repository->Add(bobs);
  // The metadata on disk names alice's authenticator, not bob's.
  const std::string payload =
      R"({"entries":[{"metadataStatement":{"description":"Test Key 5",)"
      R"("authenticatorGetInfo":{"aaguid":"00112233445566778899aabbccddeeff"}}}]})";
  // The blob is written into the working folder as three dot-separated parts, the middle one being
  // the Base64URL payload. The payload's aaguid is lowercase while alice's is uppercase, yet her
  // row expects "Test Key 5", so the lookup ignores case.
  std::ofstream(FFolder.File("blob.jwt"), std::ios::binary)
      << "eyJhbGciOiJub25lIn0." << Base64URLEncode(std::string_view(payload)) << ".c2ln";

  // Shown when the tab is opened.
  auto* tabs = Find<QTabWidget>(window, "tabsMain");
  // Only switching to the tab fills the table; Refresh is never clicked.
  tabs->setCurrentWidget(Find<QWidget>(window, "tabCredentials"));
  auto* table = Find<QTableWidget>(window, "tblCredentials");
  const QStringList headers = {"User", "Authenticator", "Format", "Created", "Last used", "Sign count"};
  ASSERT_EQ(table->columnCount(), headers.size());
  for (int c = 0; c < table->columnCount(); ++c) EXPECT_EQ(table->horizontalHeaderItem(c)->text(), headers[c]);
  ASSERT_EQ(table->rowCount(), 2);
  const QStringList alice = {"alice", "Test Key 5", "packed", "2026-03-04 05:06:07", "2026-05-06 07:08:09", "7"};
  // Bob's AAGUID is not in the metadata, so his row shows the raw value, and his zero last-used
  // time reads "never".
  const QStringList bob = {"bob", "FFEEDDCCBBAA99887766554433221100", "packed", "2026-03-04 05:06:07", "never", "0"};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(table->item(0, c)->text(), alice[c]) << c;
    EXPECT_EQ(table->item(1, c)->text(), bob[c]) << c;
  }

  // Delete asks first; No keeps it.
  auto* remove = Find<QPushButton>(window, "btnDeleteCredential");
  // Delete stays disabled until a row is selected.
  EXPECT_FALSE(remove->isEnabled());
  table->selectRow(0);
  ASSERT_TRUE(remove->isEnabled());
  QTest::mouseClick(remove, Qt::LeftButton);
  // The test reaches this line with the box still open, so clicking Delete does not block waiting
  // for an answer.
  auto* confirm = window.findChild<QMessageBox*>("confirmDeleteBox");
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(confirm->text().contains("alice"));
  // Answering No leaves both credentials in the repository.
  confirm->button(QMessageBox::No)->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(repository->Count(), 2u);

  table->selectRow(0);
  QTest::mouseClick(remove, Qt::LeftButton);
  confirm = window.findChild<QMessageBox*>("confirmDeleteBox");
  ASSERT_NE(confirm, nullptr);
  confirm->button(QMessageBox::Yes)->click();
  QCoreApplication::processEvents();
  // After Yes, the credential is gone from the repository, the table drops to one row and the log
  // gets a "credential_deleted: id-alice" entry.
  EXPECT_FALSE(repository->FindByCredentialId("id-alice"));
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 0)->text(), "bob");
  EXPECT_GE(WaitForSummary(window, "credential_deleted: id-alice"), 0);
}

// A picture of the window with a few entries, one of them selected, for
// reviewers (build/artifacts/window.png, or QRV_WINDOW_SCREENSHOT).
TEST_F(Window, Screenshot) {
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  TFRMWebAuthnServer window(options);
  window.show();
  const std::string body = "{\"username\":\"alice\",\"algorithms\":[]}";
  testhttps::HttpsPost(static_cast<std::uint16_t>(FPort), "/qrvWebAuthn/Registration/Options", body);
  testhttps::HttpsPost(static_cast<std::uint16_t>(FPort), "/qrvWebAuthn/Registration/Verify", "{}");
  // "{}" is two bytes, hence "2 bytes" in the Verify request summary.
  const int at = WaitForSummary(
      window, QString("request  /qrvWebAuthn/Registration/Verify  2 bytes"));
  ASSERT_GE(at, 0);
  // Waits until index at + 1 exists, the entry that follows the Verify request.
  for (int i = 0; i < 100 && Summaries(window).size() < at + 2; ++i) QTest::qWait(10);
  auto* log = Find<QTreeWidget>(window, "memoLog");
  // Selects the entry just before the Verify request, so the picture shows its detail.
  log->setCurrentItem(log->topLevelItem(at - 1));
  // The wait gives the selection time to repaint before the grab.
  QTest::qWait(50);
  const char* shot = std::getenv("QRV_WINDOW_SCREENSHOT");
  // QRV_WINDOW_SCREENSHOT overrides the path. Otherwise the file goes under the build directory
  // given by QRV_BINARY_DIR.
  const std::filesystem::path file = shot ? std::filesystem::path(shot)
                                          : std::filesystem::path(QRV_BINARY_DIR) / "artifacts" / "window.png";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(window.grab().save(QString::fromStdString(file.string())));
  // More than 10000 bytes indicates the picture holds real content.
  EXPECT_GT(std::filesystem::file_size(file), 10000u);
}

}  // namespace
}  // namespace qrv

int main(int argc, char** argv) {
  // No display needed.
  if (!std::getenv("QT_QPA_PLATFORM")) {
    // Qt picks its platform when QApplication is constructed, so the offscreen default must be set
    // before that. A value already set is kept.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
