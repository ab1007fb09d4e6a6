// One WebSocket connection over a recording transport: answers to pings and
// closes, closing once, the disconnect settings, pong matching and sending.
#include <gtest/gtest.h>

#include <thread>

#include "qrvWebSocket_Protocol.h"

using namespace qrv;

namespace {

// Masking key for every frame Client() builds; the server-side reader rejects unmasked frames, so
// tests that mean to succeed must mask.
const std::uint8_t kMask[4] = {1, 2, 3, 4};

// A masked client frame of opcode aOp carrying aPayload; aFin false makes it a non-final fragment.
TBytes Client(TOpcode aOp, std::string_view aPayload, bool aFin = true) {
  return BuildFrame(aOp, aPayload.data(), aPayload.size(), aFin, kMask);
}

// Stands in for the socket: it keeps each frame written and counts socket closes, so a test can
// check exactly what the WebSocket sent and how often it closed.
class TRecordingTransport : public IqrvWSTransport {
 public:
  // Stores the frame under Lock and returns a future that is already complete and holds FailWith.
  // Empty means the write succeeded; setting it makes every later write fail with that text.
  std::future<std::string> WriteFrame(TBytes aFrame) override {
    std::lock_guard lock(Lock);
    Frames.push_back(std::move(aFrame));
    std::promise<std::string> done;
    done.set_value(FailWith);
    return done.get_future();
  }
  bool CanWait() const override { return true; }
  // Closes counts calls so the tests can prove the socket is closed only once, and Graceful keeps
  // the flag of the last call.
  void CloseSocket(bool aGraceful) override {
    std::lock_guard lock(Lock);
    ++Closes;
    Graceful = aGraceful;
  }
  // Guards every field below, because WriteFrame is called from several threads at once in
  // ConcurrentSendersWriteWholeFrames.
  std::mutex Lock;
  std::vector<TBytes> Frames;
  std::string FailWith;
  int Closes = 0;
  bool Graceful = false;
};

// Transport is declared before WebSocket, so it is constructed first and already exists when it is
// handed to the WebSocket's constructor.
struct TConnection {
  std::shared_ptr<TRecordingTransport> Transport = std::make_shared<TRecordingTransport>();
  TqrvWSWebSocket WebSocket;
  explicit TConnection(TqrvWSConnectionSettings aSettings = {}, TwsSpecification aSpec = spRFC6455)
      : WebSocket(aSpec, aSettings, Transport) {}
  // Passes raw bytes in as if they had been read from the socket and returns the parse result:
  // delivered events, Closed and Error.
  TqrvWSWebSocket::TReceived Receive(const TBytes& aData) { return WebSocket.Receive(aData.data(), aData.size()); }
};

}  // namespace

// The pong is written at once and is not an application event. 0x8A is the FIN bit 0x80 plus pong
// opcode 0xA, and 0x03 is an unmasked length of 3.
TEST(WebSocketProtocol, PingIsAnsweredWithTheSamePayload) {
  TConnection c;
  const auto r = c.Receive(Client(opPing, "abc"));
  EXPECT_FALSE(r.Closed);
  EXPECT_TRUE(r.Events.empty());
  ASSERT_EQ(c.Transport->Frames.size(), 1u);
  EXPECT_EQ(c.Transport->Frames[0], (TBytes{0x8A, 0x03, 'a', 'b', 'c'}));
}

TEST(WebSocketProtocol, ClosingWithTheDefaultsAndWithCleanDisconnect) {
  struct TCase {
    bool Clean;
    bool Raise;
    TBytes Input;
    std::string Error;        // raised into the error path
    TBytes Written;           // close frame sent, if any
  };
  // A close payload starts with a two-byte big-endian code. 0x03ED is 1005, which fails as
  // "Invalid close code", while 0x03E8 is 1000.
  const TBytes close1005 = Client(opClose, "\x03\xED");
  const TBytes closeOk = Client(opClose, "\x03\xE8");
  // This frame has no mask argument, so it is unmasked and fails the mask check.
  const TBytes unmasked = BuildFrame(opText, "x", 1);
  // With CleanDisconnect a valid close is echoed with its code 1000 (0x03E8), and any failure is
  // answered with 1002 (0x03EA). Without RaiseDisconnectExceptions the invalid code leaves Error
  // empty.
  const TCase cases[] = {
      // Defaults: no close frame of our own, also not in answer to the client's close.
      {false, true, closeOk, "", {}},
      {false, true, close1005, "Invalid close code", {}},
      {false, false, close1005, "", {}},
      {true, true, closeOk, "", {0x88, 0x02, 0x03, 0xE8}},
      {true, true, close1005, "Invalid close code", {0x88, 0x02, 0x03, 0xEA}},
      {true, false, unmasked, "", {0x88, 0x02, 0x03, 0xEA}},
  };
  // Each case gets a fresh connection and its own settings.
  for (const auto& t : cases) {
    TqrvWSConnectionSettings settings;
    settings.CleanDisconnect = t.Clean;
    settings.RaiseDisconnectExceptions = t.Raise;
    TConnection c(settings);
    const auto r = c.Receive(t.Input);
    EXPECT_TRUE(r.Closed);
    EXPECT_EQ(r.Error, t.Error);
    EXPECT_TRUE(c.WebSocket.Closed());
    EXPECT_EQ(c.Transport->Closes, 1);
    // The socket close counts as graceful exactly when a close frame was written first.
    EXPECT_EQ(c.Transport->Graceful, !t.Written.empty());
    if (t.Written.empty()) {
      EXPECT_TRUE(c.Transport->Frames.empty());
    } else {
      ASSERT_EQ(c.Transport->Frames.size(), 1u);
      EXPECT_EQ(c.Transport->Frames[0], t.Written);
    }
    // Only once: later failures and input change nothing.
    EXPECT_EQ(c.WebSocket.CloseConnection(1002, "again"), "");
    // Once closed, input is still reported as Closed, and the late ping gets no pong.
    EXPECT_TRUE(c.Receive(Client(opPing, "late")).Closed);
    EXPECT_EQ(c.Transport->Closes, 1);
    EXPECT_EQ(c.Transport->Frames.size(), t.Written.empty() ? 0u : 1u);
  }
}

// Both frames arrive in one Receive call. The valid text is still delivered as an event, and then
// the unmasked frame sets Error.
TEST(WebSocketProtocol, MessagesBeforeAnErrorAreStillDelivered) {
  TConnection c;
  TBytes data = Client(opText, "first");
  const TBytes bad = BuildFrame(opText, "x", 1);
  data.insert(data.end(), bad.begin(), bad.end());
  const auto r = c.Receive(data);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Text, "first");
  EXPECT_EQ(r.Error, "Message is not masked");
}

TEST(WebSocketProtocol, PongsMustMatchAnOutstandingPing) {
  TConnection c;
  // With no ping outstanding a pong is ignored.
  EXPECT_FALSE(c.Receive(Client(opPong, "unsolicited")).Closed);
  // Two pings are now outstanding. 0x89 is FIN plus ping opcode 9.
  c.WebSocket.Ping({'p', '1'});
  c.WebSocket.Ping({'p', '2'});
  ASSERT_EQ(c.Transport->Frames.size(), 2u);
  EXPECT_EQ(c.Transport->Frames[0], (TBytes{0x89, 0x02, 'p', '1'}));
  EXPECT_EQ(c.WebSocket.OutstandingPings(), 2u);
  // This pong answers the second ping while the first is still outstanding, so the match is not by
  // order. The matched ping is removed and its payload becomes LastPong.
  EXPECT_FALSE(c.Receive(Client(opPong, "p2")).Closed);
  EXPECT_EQ(c.WebSocket.LastPong(), (TBytes{'p', '2'}));
  EXPECT_EQ(c.WebSocket.OutstandingPings(), 1u);
  // A pong that matches no outstanding ping is a failure that closes the connection.
  const auto r = c.Receive(Client(opPong, "zz"));
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(r.Error, "Received Pong is different from Sent Ping");
  // The connection is closed by now, and 126 bytes is also one over the 125-byte control-frame
  // limit; either way Ping must throw.
  EXPECT_THROW(c.WebSocket.Ping(TBytes(126, 'x')), EqrvError);
}

TEST(WebSocketProtocol, SendingAndItsFailures) {
  TConnection c;
  // "h" plus a two-byte UTF-8 sequence is 3 bytes, hence the length 0x03; 0x81 is FIN plus the
  // text opcode.
  c.WebSocket.SendText("h\xC3\xA9");
  // 300 bytes is over 125, so the length is written as the marker 126 plus two bytes: 2 + 2 + 300
  // = 304.
  c.WebSocket.SendBinary(TBytes(300, 7));
  ASSERT_EQ(c.Transport->Frames.size(), 2u);
  EXPECT_EQ(c.Transport->Frames[0], (TBytes{0x81, 0x03, 'h', 0xC3, 0xA9}));
  EXPECT_EQ(c.Transport->Frames[1].size(), 304u);
  EXPECT_EQ(c.Transport->Frames[1][0], 0x82);
  EXPECT_EQ(c.Transport->Frames[1][1], 126);  // unmasked, 16-bit length

  // From here on every write completes with this error text.
  c.Transport->FailWith = "Broken pipe";
  try {
    c.WebSocket.SendText("x");
    FAIL() << "no exception";
  } catch (const EqrvError& e) {
    EXPECT_STREQ(e.what(), "Error writing message Broken pipe.");
  }
  // The failed write closed both the WebSocket and its socket, so further sends throw.
  EXPECT_TRUE(c.WebSocket.Closed());
  EXPECT_EQ(c.Transport->Closes, 1);
  EXPECT_THROW(c.WebSocket.SendBinary(TBytes{1}), EqrvError);

  // The application's close sends the code and the reason.
  TConnection d;
  // Code 4000 is 0x0FA0, and the reason follows it: 2 + 3 gives a payload length of 5.
  d.WebSocket.Close(4000, "bye");
  ASSERT_EQ(d.Transport->Frames.size(), 1u);
  EXPECT_EQ(d.Transport->Frames[0], (TBytes{0x88, 0x05, 0x0F, 0xA0, 'b', 'y', 'e'}));
  EXPECT_TRUE(d.Transport->Graceful);
  // A second Close writes nothing more.
  d.WebSocket.Close();
  EXPECT_EQ(d.Transport->Frames.size(), 1u);
}

// Four threads send 100 texts each. Thread t repeats one letter 100 + t*100 times, giving 100,
// 200, 300 or 400 bytes.
TEST(WebSocketProtocol, ConcurrentSendersWriteWholeFrames) {
  TConnection c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 100; ++i) c.WebSocket.SendText(std::string(100 + t * 100, static_cast<char>('a' + t)));
    });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(c.Transport->Frames.size(), 400u);
  // Frames from the server are unmasked, so the decoding reader must not require a mask.
  TqrvWSFrameSettings client;
  client.RequireMask = false;
  TqrvWSFrameReader reader(client);
  std::vector<TqrvWSFrameEvent> events;
  // If two writes had interleaved, decoding would fail, or the event count or a message's letters
  // would be off.
  for (const auto& frame : c.Transport->Frames) reader.Feed(frame.data(), frame.size(), events);
  ASSERT_EQ(events.size(), 400u);
  for (const auto& e : events) EXPECT_EQ(e.Text, std::string(e.Text.size(), e.Text[0]));
}

// In Hixie-76 a text frame is 0x00, the text, then 0xFF. Binary is refused. 0xFF 0x00 is the
// closing handshake, which is echoed back before the socket closes.
TEST(WebSocketProtocol, Hixie76TextAndClosingHandshake) {
  TConnection c({}, spHixie76);
  c.WebSocket.SendText("hi");
  EXPECT_THROW(c.WebSocket.SendBinary(TBytes{1}), EqrvError);
  const auto r1 = c.Receive({0x00, 'y', 'o', 0xFF});
  ASSERT_EQ(r1.Events.size(), 1u);
  EXPECT_EQ(r1.Events[0].Text, "yo");
  const auto r2 = c.Receive({0xFF, 0x00});
  EXPECT_TRUE(r2.Closed);
  EXPECT_EQ(r2.Error, "");
  ASSERT_EQ(c.Transport->Frames.size(), 2u);
  EXPECT_EQ(c.Transport->Frames[0], (TBytes{0x00, 'h', 'i', 0xFF}));
  EXPECT_EQ(c.Transport->Frames[1], (TBytes{0xFF, 0x00}));  // answered with the same bytes
  EXPECT_EQ(c.Transport->Closes, 1);
}
