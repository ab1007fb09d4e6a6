// The Qt window on the offscreen platform: its controls, Start at creation,
// the error box, Stop/Start from the buttons, and log entries that arrive
// from the server's threads.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "../../webauthn_api/HttpsTestSupport.h"
#include "qrvFRMWebAuthnServer.h"

namespace qrv {
namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The window reads "qrv.pem" from the current folder, so each test runs in
// a folder of its own.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    FOldDir = std::filesystem::current_path();
    testhttps::WriteServerPEM(FFolder.File("qrv.pem"));
    std::filesystem::current_path(FFolder.Path());
  }
  void TearDown() override { std::filesystem::current_path(FOldDir); }

  template <typename T>
  T* Find(QWidget& aWindow, const char* aName) {
    T* child = aWindow.findChild<T*>(aName);
    EXPECT_NE(child, nullptr) << aName;
    return child;
  }

  QStringList LogLines(QWidget& aWindow) {
    QCoreApplication::processEvents();
    return Find<QPlainTextEdit>(aWindow, "memoLog")->toPlainText().split('\n', Qt::SkipEmptyParts);
  }

  // Processes events until the log holds aLine (or a generous while passes).
  bool WaitForLine(QWidget& aWindow, const QString& aLine) {
    for (int i = 0; i < 1000; ++i) {
      if (LogLines(aWindow).contains(aLine)) return true;
      QTest::qWait(10);
    }
    return false;
  }

  QMessageBox* ErrorBox(QWidget& aWindow) {
    for (int i = 0; i < 100; ++i) {
      QCoreApplication::processEvents();
      if (auto* box = aWindow.findChild<QMessageBox*>("errorBox")) return box;
      QTest::qWait(10);
    }
    return nullptr;
  }

  testhttps::TTempFolder FFolder;
  testhttps::TOfflineMetadata FOffline{FFolder.Path().string()};
  std::filesystem::path FOldDir;
  int FPort = FreePort();
};

TEST_F(Window, LayoutTextsAndStartAtCreation) {
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  TFRMWebAuthnServer window(options);
  window.show();
  EXPECT_EQ(window.windowTitle(), "qrvWebSockets WebAuthn Server");
  EXPECT_EQ(window.size(), QSize(829, 711));
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);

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
  EXPECT_EQ(Find<QLineEdit>(window, "txtDefaultPort")->text(), QString::number(FPort));
  for (const char* panel : {"pnlTop", "pnlLeft", "pnlOptions", "pnlBrowsers"}) {
    EXPECT_NE(window.findChild<QWidget*>(panel), nullptr) << panel;
  }
  for (const char* label : {"Options", "Host:", "Port:", "Default", "Relying Party"}) {
    bool found = false;
    for (auto* l : window.findChildren<QLabel*>()) found = found || l->text() == label;
    EXPECT_TRUE(found) << label;
  }

  // Started by creating the window: the first entry is the start line.
  EXPECT_TRUE(window.Demo().Active());
  const QStringList lines = LogLines(window);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.first(), QString("#Server Started: 127.0.0.1:%1").arg(FPort));

  if (const char* shot = std::getenv("QRV_WINDOW_SCREENSHOT")) {
    QTest::qWait(50);
    window.grab().save(shot);
  }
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
  EXPECT_TRUE(WaitForLine(window, QString("#Server Stopped: 192.0.2.1:%1").arg(FPort)));

  host->setText("127.0.0.1");
  const int other = FreePort();
  port->setText(QString::number(other));
  QTest::mouseClick(Find<QPushButton>(window, "btnStart"), Qt::LeftButton);
  EXPECT_TRUE(window.Demo().Active());
  EXPECT_EQ(LogLines(window).last(), QString("#Server Started: 127.0.0.1:%1").arg(other));
  EXPECT_EQ(window.Demo().Server().ListeningEndpoints().front().Port, other);
}

TEST_F(Window, LettersInThePortShowTheErrorAndTheWindowStaysUsable) {
  TqrvConsoleOptions options;
  options.Port = "abc";
  TFRMWebAuthnServer window(options);
  window.show();
  QMessageBox* box = ErrorBox(window);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "'abc' is not a valid integer value");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_FALSE(window.Demo().Active());
  EXPECT_TRUE(window.isVisible());
  box->accept();

  Find<QLineEdit>(window, "txtDefaultPort")->setText(QString::number(FPort));
  QTest::mouseClick(Find<QPushButton>(window, "btnStart"), Qt::LeftButton);
  EXPECT_TRUE(window.Demo().Active());
}

TEST_F(Window, MissingCertificateIsShownInTheErrorBox) {
  std::filesystem::remove(FFolder.File("qrv.pem"));
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  TFRMWebAuthnServer window(options);
  window.show();
  QMessageBox* box = ErrorBox(window);
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->text().isEmpty());
  EXPECT_FALSE(window.Demo().Active());
}

TEST_F(Window, EntriesFromServerThreadsReachTheLog) {
  TqrvConsoleOptions options;
  options.Port = std::to_string(FPort);
  TFRMWebAuthnServer window(options);
  window.show();
  const auto answer = testhttps::HttpsPost(static_cast<std::uint16_t>(FPort), "/qrvWebAuthn/Registration/Options",
                                           "{\"username\":\"zoe\",\"algorithms\":[]}");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_TRUE(WaitForLine(window, "***RAW***"));
  EXPECT_TRUE(WaitForLine(window, "***RESPONSE***"));
  EXPECT_TRUE(LogLines(window).contains("{\"username\":\"zoe\",\"algorithms\":[]}"));
}

}  // namespace
}  // namespace qrv

int main(int argc, char** argv) {
  // No display needed.
  if (!std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
