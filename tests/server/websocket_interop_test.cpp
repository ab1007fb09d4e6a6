// Interoperability with an independent client: the npm package "ws" talks
// to the server over TLS on a free loopback port (websocket_ws_client.js).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "ServerTestUtil.h"

using namespace qrv;
using namespace qrvtest;

namespace {

// Runs a command and returns its exit status and output.
int RunCommand(const std::string& aCommand, std::string& aOutput) {
  FILE* pipe = popen((aCommand + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char data[4096];
  std::size_t n;
  while ((n = fread(data, 1, sizeof data, pipe)) > 0) aOutput.append(data, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(WebSocketInterop, WsClientOverTLS) {
  const std::filesystem::path source(QRV_SOURCE_DIR);
  if (!std::filesystem::exists(source / "node_modules/ws/package.json") || std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node or the npm package ws is not installed (scripts/setup installs them)";

  TTestServer t;  // TLS with the test certificate
  t.Server.Options.CleanDisconnect = true;  // answer the client's close with ours
  t.Server.WebSocketOptions.Protocols = "chat";
  std::atomic<int> connects{0}, disconnects{0}, errors{0};
  t.Server.OnConnect = [&](TqrvComponent_Base*, TqrvWSConnectionServer& c) {
    EXPECT_EQ(c.Transport(), trpRFC6455);
    EXPECT_TRUE(c.SSL());
    ++connects;
  };
  t.Server.OnDisconnect = [&](TqrvComponent_Base*, TqrvWSConnectionServer&) { ++disconnects; };
  t.Server.OnError = [&](TqrvComponent_Base*, TqrvWSConnectionServer&, const std::string& e) {
    ADD_FAILURE() << e;
    ++errors;
  };
  t.Server.OnMessage = [](TqrvComponent_Base*, TqrvWSConnectionServer& c, const std::string& text) {
    if (text == "ping me")
      c.SendPing({'s', 'r', 'v'});
    else
      c.SendText(text);
  };
  t.Server.OnBinary = [](TqrvComponent_Base*, TqrvWSConnectionServer& c, const TBytes& data) { c.SendBinary(data); };
  t.Activate();

  std::string output;
  const std::string script = (source / "tests/server/websocket_ws_client.js").string();
  const int status = RunCommand("node '" + script + "' " + std::to_string(t.Port), output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");
  EXPECT_TRUE(WaitFor([&] { return disconnects.load() == 1; }));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(errors.load(), 0);
}
