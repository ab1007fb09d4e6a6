// WebSocket connections on the server's own port, spoken byte by byte over
// plain TCP: the handshake on the wire, refusals, the frame layer's answers
// and closes, the settings of the component and sending from the
// application.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include "ServerTestUtil.h"
#include "qrvWebSocket_Frames.h"

using namespace qrv;
using namespace qrvtest;
using tcp = boost::asio::ip::tcp;

namespace {

// Masking key for client frames; the server rejects unmasked input.
const std::uint8_t kMask[4] = {0x11, 0x22, 0x33, 0x44};

// A masked client frame; aFin false marks a non-final fragment.
TBytes Client(TOpcode aOp, std::string_view aPayload, bool aFin = true) {
  return BuildFrame(aOp, aPayload.data(), aPayload.size(), aFin, kMask);
}

// Copies bytes one to one into a string. It is used to send frames through the string overload and
// to compare payloads.
std::string Text(const TBytes& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

// The upgrade request without its closing blank line. Tests either append "\r\n" at once or add
// headers first.
const char* const kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// A blocking TCP client with a receive time-out.
class TRawClient {
 public:
  // Connects to aPort on loopback. The 200 ms SO_RCVTIMEO makes read_some return would_block or
  // try_again instead of blocking for good, so ReadUntil can recheck its condition and its
  // deadline.
  explicit TRawClient(int aPort) : FSocket(FIO) {
    FSocket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(aPort)));
    timeval tv{0, 200 * 1000};
    setsockopt(FSocket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // boost::asio::write returns only after all bytes are sent, or throws.
  void Send(std::string_view aData) { boost::asio::write(FSocket, boost::asio::buffer(aData.data(), aData.size())); }
  void Send(const TBytes& aData) { Send(Text(aData)); }

  // Reads until aDone(Received) or the server closes or 5 s pass.
  bool ReadUntil(const std::function<bool(const std::string&)>& aDone) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // aDone is checked before each read, so bytes already buffered can satisfy it without reading
    // again.
    while (!aDone(Received)) {
      if (Closed || std::chrono::steady_clock::now() > end) return false;
      char data[65536];
      boost::system::error_code ec;
      const std::size_t n = FSocket.read_some(boost::asio::buffer(data), ec);
      // The receive time-out expired with nothing read; loop to recheck the deadline.
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
      // Any other error, including end of stream when the server closes, sets Closed. The next
      // pass then returns false unless aDone holds by then.
      if (ec) {
        Closed = true;
        continue;
      }
      Received.append(data, n);
    }
    return true;
  }
  // The handshake answer up to the empty line (removed from Received).
  std::string Head() {
    // If the blank line never arrives, everything received so far is returned and left in
    // Received.
    ReadUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    const std::size_t end = Received.find("\r\n\r\n");
    if (end == std::string::npos) return Received;
    // end + 4 includes the blank line. Bytes after it, such as first frames or the Hixie-76
    // response key, stay in Received.
    std::string head = Received.substr(0, end + 4);
    Received.erase(0, end + 4);
    return head;
  }
  // The next server frames, read until aCount events came or the server closed.
  std::vector<TqrvWSFrameEvent> Frames(std::size_t aCount) {
    std::vector<TqrvWSFrameEvent> events;
    // Each pass decodes all buffered bytes before deciding whether to read more.
    ReadUntil([&](const std::string&) {
      Feed(events);
      return events.size() >= aCount;
    });
    // The result can hold fewer than aCount events when the server closed or the 5 s ran out.
    Feed(events);
    return events;
  }
  bool WaitClosed() {
    // Waits for the server's side to close. Bytes that arrive meanwhile are appended to Received,
    // so a final close frame can still be decoded afterwards.
    return ReadUntil([this](const std::string&) { return Closed; }) || Closed;
  }
  std::string Received;
  bool Closed = false;

 private:
  // Hands all buffered bytes to the one reader kept for this client, then clears Received, so each
  // byte is fed only once.
  void Feed(std::vector<TqrvWSFrameEvent>& aEvents) {
    FReader.Feed(reinterpret_cast<const std::uint8_t*>(Received.data()), Received.size(), aEvents);
    Received.clear();
  }
  boost::asio::io_context FIO;
  tcp::socket FSocket;
  // Server frames are unmasked, so this reader does not require a mask.
  TqrvWSFrameReader FReader{[] {
    TqrvWSFrameSettings s;
    s.RequireMask = false;
    return s;
  }()};
};

// A plain-TCP server whose text and binary handlers echo, and that records
// its connection-level events.
struct TEchoServer : TTestServer {
  // Lock guards Log and Last: server handler threads write them and the test thread reads them.
  std::mutex Lock;
  std::vector<std::string> Log;
  // The WebSocket of the latest connection, so tests can send from the application side.
  std::shared_ptr<TqrvWSWebSocket> Last;

  TEchoServer() : TTestServer(false) {
    Server.OnConnect = [this](TqrvComponent_Base*, TqrvWSConnectionServer& c) {
      // Add takes Lock itself, so it runs before the lock_guard below; std::mutex is not
      // recursive, and calling Add while holding Lock would deadlock.
      Add(std::string("connect ") + (c.Transport() == trpHixie76 ? "hixie76" : "rfc6455"));
      std::lock_guard lock(Lock);
      Last = c.WebSocket();
    };
    Server.OnDisconnect = [this](TqrvComponent_Base*, TqrvWSConnectionServer&) { Add("disconnect"); };
    Server.OnError = [this](TqrvComponent_Base*, TqrvWSConnectionServer&, const std::string& e) { Add("error " + e); };
    Server.OnMessage = [this](TqrvComponent_Base*, TqrvWSConnectionServer& c, const std::string& text) {
      Add("text " + text);
      // The echo is sent by the application handler, not by the frame layer.
      c.SendText(text);
    };
    Server.OnBinary = [this](TqrvComponent_Base*, TqrvWSConnectionServer& c, const TBytes& data) {
      Add("binary " + std::to_string(data.size()));
      c.SendBinary(data);
    };
    Server.OnFragmented = [this](TqrvComponent_Base*, TqrvWSConnectionServer&, TOpcode op, const TBytes& data,
                                 bool final) {
      // Logs the opcode and the piece's payload, and appends "final" to the last piece.
      Add(std::string("fragment ") + OpCodeName(op) + " " + Text(data) + (final ? " final" : ""));
    };
  }
  // Stop first: the handlers use the members below, which go before the server.
  ~TEchoServer() { Server.SetActive(false); }
  void Add(std::string aLine) {
    std::lock_guard lock(Lock);
    Log.push_back(std::move(aLine));
  }
  // Returns a copy so callers can scan it without holding Lock.
  std::vector<std::string> Events() {
    std::lock_guard lock(Lock);
    return Log;
  }
  // Polls through WaitFor until the line appears anywhere in the log.
  bool WaitEvent(const std::string& aLine) {
    return WaitFor([&] {
      const auto events = Events();
      return std::find(events.begin(), events.end(), aLine) != events.end();
    });
  }
};

}  // namespace

TEST(WebSocketServer, HandshakeEchoPingAndClientClose) {
  TEchoServer t;
  // Headers added here appear in the 101 answer after the Server header.
  t.Server.OnHandshake = [](TqrvWSConnectionServer&, std::vector<std::string>& headers) {
    headers.push_back("X-Handshake: seen");
  };
  t.Activate();
  TRawClient c(t.Port);
  c.Send(std::string(kUpgrade) + "\r\n");
  const std::string head = c.Head();
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: qrvWebSockets 2025.4.0\r\n"
            "X-Handshake: seen\r\n\r\n");
  ASSERT_TRUE(t.WaitEvent("connect rfc6455"));

  c.Send(Client(opText, "hello"));
  c.Send(Client(opPing, "abc"));
  auto frames = c.Frames(2);
  ASSERT_EQ(frames.size(), 2u);
  // The pong is written at once; the echo comes from the application.
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.Kind < b.Kind; });
  EXPECT_EQ(frames[0].Kind, wfeText);
  EXPECT_EQ(frames[0].Text, "hello");
  EXPECT_EQ(frames[1].Kind, wfePong);
  EXPECT_EQ(Text(frames[1].Data), "abc");

  // With the defaults the client's close is answered with a close frame.
  c.Send(Client(opClose, "\x03\xE8"));
  // The server's close frame arrives before its socket closes. WaitClosed keeps it in Received,
  // and Frames(1) then decodes it.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Frames(1).size(), 1u);
  ASSERT_TRUE(t.WaitEvent("disconnect"));
  // Pings, pongs and closes are not logged, so the log holds exactly these three lines.
  EXPECT_EQ(t.Events(), (std::vector<std::string>{"connect rfc6455", "text hello", "disconnect"}));
}

TEST(WebSocketServer, RefusedUpgradesAreDropped) {
  struct TCase {
    std::string Request;
    std::string Error;
  };
  // The cases are HTTP/1.0, Connection without Upgrade, no Sec-WebSocket-Key, and an unoffered
  // subprotocol. The last case's origin matches the allowed pattern, so only the protocol fails.
  const TCase cases[] = {
      {"GET /chat HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n",
       "Error Decoding Header: GET"},
      {"GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: x\r\n\r\n",
       "Error Decoding Header: Upgrade"},
      {"GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "Error Decoding Header: WebSocket-Key"},
      {std::string(kUpgrade) + "Origin: https://localhost:1\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n",
       "Error Protocol: mqtt not supported."},
  };
  TEchoServer t;
  t.Server.WebSocketOptions.Protocols = "chat";
  t.Server.SecurityOptions.OriginsAllowed = "https://localhost:*";
  t.Activate();
  for (const auto& c : cases) {
    bool closed = false;
    // Each refusal must send no bytes at all and close the connection, while OnError still reports
    // why.
    EXPECT_EQ(RawExchange(t.Port, c.Request, 5000, &closed), "") << c.Error;
    EXPECT_TRUE(closed);
    EXPECT_TRUE(t.WaitEvent("error " + c.Error));
  }
  // A foreign origin learns why: 403 before the connection is dropped.
  bool closed = false;
  // An origin outside the pattern is the one refusal that gets a reply: a 403.
  const std::string foreign = RawExchange(t.Port, std::string(kUpgrade) + "Origin: https://evil.test\r\n\r\n", 5000, &closed);
  EXPECT_EQ(foreign.rfind("HTTP/1.1 403 ", 0), 0u) << foreign;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(t.WaitEvent("error Origin https://evil.test not allowed"));
  // No refused request may reach OnConnect.
  for (const auto& line : t.Events()) EXPECT_NE(line.rfind("connect", 0), 0u) << line;
}

TEST(WebSocketServer, ProtocolErrorsCloseWithTheirCode) {
  struct TCase {
    TBytes Frame;
    int Code;
    std::string Error;
  };
  // "\xC3(" opens a two-byte UTF-8 sequence, but '(' is not a continuation byte, so it fails with
  // 1007. The 1001-byte binary message exceeds MaxMessageSize 1000 and gets 1009.
  const TCase cases[] = {
      {BuildFrame(opText, "x", 1), 1002, "Message is not masked"},
      {Client(opClose, "\x03\xED"), 1002, "Invalid close code"},
      {Client(opPing, std::string(200, 'p')), 1002,
       "Control frames are only allowed to have payload up to and including 125 octets"},
      {Client(opBinary, std::string(1001, 'b')), 1009, "Message too big"},
      {Client(opText, "\xC3("), 1007, "Invalid UTF8 message"},
  };
  TEchoServer t;
  t.Server.Options.CleanDisconnect = true;
  t.Server.Options.ValidateUTF8 = true;
  t.Server.WebSocketOptions.MaxMessageSize = 1000;
  t.Activate();
  // Each case opens its own connection, since every error ends it.
  for (const auto& test : cases) {
    {
      TRawClient c(t.Port);
      c.Send(std::string(kUpgrade) + "\r\n");
      ASSERT_EQ(c.Head().rfind("HTTP/1.1 101 ", 0), 0u);
      c.Send(test.Frame);
      const auto frames = c.Frames(1);
      ASSERT_EQ(frames.size(), 1u) << test.Error;
      EXPECT_EQ(frames[0].Kind, wfeClose);
      EXPECT_EQ(frames[0].ReceivedCode, test.Code) << test.Error;
      EXPECT_TRUE(c.WaitClosed());  // the server ended its side
    }
    EXPECT_TRUE(t.WaitEvent("error " + test.Error));
  }
  // The largest allowed message still passes, also in fragments.
  TRawClient c(t.Port);
  c.Send(std::string(kUpgrade) + "\r\n");
  c.Head();
  // 600 + 400 = 1000 bytes, exactly MaxMessageSize: the limit counts the assembled message and
  // allows it.
  c.Send(Client(opBinary, std::string(600, 'a'), false));
  c.Send(Client(opContinuation, std::string(400, 'a')));
  const auto frames = c.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  // The echo comes back as one reassembled message of 1000 bytes.
  EXPECT_EQ(frames[0].Data.size(), 1000u);
}

TEST(WebSocketServer, FragmentsReachTheApplicationByMode) {
  TEchoServer t;
  // In frgOnlyFragmented mode each piece of a fragmented message goes to OnFragmented and produces
  // no text event. An unfragmented message still arrives as text.
  t.Server.Options.FragmentedMessages = frgOnlyFragmented;
  t.Activate();
  TRawClient c(t.Port);
  c.Send(std::string(kUpgrade) + "\r\n");
  c.Head();
  c.Send(Client(opText, "Hel", false));
  c.Send(Client(opContinuation, "lo"));
  c.Send(Client(opText, "whole"));
  // The expected log is in arrival order, so once the last message is logged the fragments must be
  // logged too.
  ASSERT_TRUE(t.WaitEvent("text whole"));
  const auto events = t.Events();
  EXPECT_EQ(events, (std::vector<std::string>{"connect rfc6455", "fragment opText Hel", "fragment opText lo final",
                                              "text whole"}));
}

TEST(WebSocketServer, ApplicationSendsPingsAndCloses) {
  TEchoServer t;
  t.Activate();
  TRawClient c(t.Port);
  c.Send(std::string(kUpgrade) + "\r\n");
  c.Head();
  ASSERT_TRUE(t.WaitEvent("connect rfc6455"));
  std::shared_ptr<TqrvWSWebSocket> ws;
  {
    // Last is written on a server thread, so it is read under the lock.
    std::lock_guard lock(t.Lock);
    ws = t.Last;
  }
  ASSERT_TRUE(ws);
  ws->SendText("from the application");
  // 70000 bytes is over 65535, so this frame needs the 64-bit length form.
  ws->SendBinary(TBytes(70000, 9));
  ws->Ping({'s', 'r', 'v'});
  auto frames = c.Frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Text, "from the application");
  EXPECT_EQ(frames[1].Data, TBytes(70000, 9));
  EXPECT_EQ(frames[2].Kind, wfePing);
  // The pong echoes the ping's payload. The server handles it on its own thread, hence WaitFor.
  c.Send(Client(opPong, "srv"));
  ASSERT_TRUE(WaitFor([&] { return ws->OutstandingPings() == 0; }));
  EXPECT_EQ(ws->LastPong(), (TBytes{'s', 'r', 'v'}));

  ws->Close(4000, "bye");
  frames = c.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Kind, wfeClose);
  EXPECT_EQ(frames[0].ReceivedCode, 4000);
  EXPECT_EQ(frames[0].Message, "bye");
  // The client answers with code 4000 (0x0FA0), which completes the closing handshake, so the
  // server closes.
  c.Send(Client(opClose, "\x0F\xA0"));
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(t.WaitEvent("disconnect"));
  // After the disconnect a send throws, and the message starts with "Error writing message ".
  try {
    ws->SendText("too late");
    FAIL() << "no exception";
  } catch (const EqrvError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error writing message ", 0), 0u) << e.what();
  }
}

// The 8-byte key body comes in a second write, so the server must wait for it before answering.
TEST(WebSocketServer, Hixie76HandshakeInTwoWrites) {
  TEchoServer t;
  t.Server.WebSocketOptions.Protocols = "sample";
  t.Activate();
  TRawClient c(t.Port);
  // Header block and the third key in separate writes.
  c.Send("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\nUpgrade: WebSocket\r\n"
         "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n");
  // The pause lets the header block arrive on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send(std::string("^n:ds[4U"));
  const std::string head = c.Head();
  // The answer echoes Origin and builds Location from Host and the path. Over plain TCP the scheme
  // is ws.
  EXPECT_EQ(head,
            "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/demo\r\n"
            "Sec-WebSocket-Protocol: sample\r\nServer: qrvWebSockets 2025.4.0\r\n\r\n");
  // The 16-byte challenge response follows the headers and is compared literally.
  ASSERT_TRUE(c.ReadUntil([](const std::string& r) { return r.size() >= 16; }));
  EXPECT_EQ(c.Received.substr(0, 16), "8jKS'y:G*Co,Wxa-");
}

TEST(WebSocketServer, Hixie76EchoAndClosingHandshake) {
  TEchoServer t;
  t.Activate();
  TRawClient c(t.Port);
  // Here the key body is appended in the same write as the headers.
  c.Send("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
         "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n\r\n^n:ds[4U");
  c.Head();
  ASSERT_TRUE(c.ReadUntil([](const std::string& r) { return r.size() >= 16; }));
  EXPECT_EQ(c.Received, "8jKS'y:G*Co,Wxa-");
  c.Received.clear();
  ASSERT_TRUE(t.WaitEvent("connect hixie76"));
  c.Send(std::string("\x00hi\xFF", 4));
  ASSERT_TRUE(c.ReadUntil([](const std::string& r) { return r.size() >= 4; }));
  // The text frame is echoed with the same framing bytes.
  EXPECT_EQ(c.Received, std::string("\x00hi\xFF", 4));
  c.Received.clear();
  c.Send(std::string("\xFF\x00", 2));
  EXPECT_TRUE(c.WaitClosed());
  // The closing handshake is answered with the same two bytes before the socket closes.
  EXPECT_EQ(c.Received, std::string("\xFF\x00", 2));
  EXPECT_TRUE(t.WaitEvent("disconnect"));
}

// The upgrade is still answered with 101. The connection then closes without any connect, error or
// disconnect event.
TEST(WebSocketServer, SwitchedOffSpecificationClosesAfterTheHandshake) {
  TEchoServer t;
  t.Server.Specifications.RFC6455 = false;
  t.Activate();
  TRawClient c(t.Port);
  c.Send(std::string(kUpgrade) + "\r\n");
  EXPECT_EQ(c.Head().rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(t.Events().empty());
}

TEST(WebSocketServer, HandshakeAndReadDeadlines) {
  TEchoServer t;
  // The handshake deadline closes the Hixie-76 request whose key body never comes, without any
  // reply. The read deadline closes the open connection that stays silent.
  t.Server.WebSocketOptions.HandshakeTimeOut = 200;
  t.Server.WebSocketOptions.ReadTimeOut = 300;
  t.Activate();
  // A Hixie-76 request whose third key never comes.
  TRawClient hixie(t.Port);
  hixie.Send("GET /demo HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
             "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n\r\n");
  // WaitClosed allows 5 s, far more than either deadline.
  EXPECT_TRUE(hixie.WaitClosed());
  EXPECT_EQ(hixie.Received, "");
  // An open connection on which nothing arrives.
  TRawClient idle(t.Port);
  idle.Send(std::string(kUpgrade) + "\r\n");
  idle.Head();
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(t.WaitEvent("disconnect"));
}

TEST(WebSocketServer, AWebSocketKeptAfterTheServerIsGoneIsSafe) {
  std::shared_ptr<TqrvWSWebSocket> kept;
  {
    TEchoServer t;
    t.Activate();
    TRawClient c(t.Port);
    c.Send(std::string(kUpgrade) + "\r\n");
    c.Head();
    ASSERT_TRUE(t.WaitEvent("connect rfc6455"));
    // The lock is declared last in the block, so it is released first, before the client and
    // server are destroyed. The server's shutdown runs OnDisconnect, which takes Lock through Add.
    std::lock_guard lock(t.Lock);
    kept = t.Last;
  }
  ASSERT_TRUE(kept);
  // Destroying the server closed the WebSocket the test kept, and sending on it now throws
  // EqrvError.
  EXPECT_TRUE(kept->Closed());
  EXPECT_THROW(kept->SendText("x"), EqrvError);
}

TEST(WebSocketServer, ConnectionCapsAnswer503) {
  struct TCase {
    const char* Name;
    std::size_t Max;
    std::size_t PerAddress;
  };
  // Every client here comes from 127.0.0.1: each cap in turn allows two.
  const std::vector<TCase> cases = {{"per address", 0, 2}, {"in all", 2, 0}};
  for (const auto& c : cases) {
    TEchoServer t;
    t.Server.WebSocketOptions.MaxConnections = c.Max;
    t.Server.WebSocketOptions.MaxConnectionsPerAddress = c.PerAddress;
    t.Activate();
    // Connects and sends the upgrade without reading the answer.
    auto open = [&] {
      auto client = std::make_unique<TRawClient>(t.Port);
      client->Send(std::string(kUpgrade) + "\r\n");
      return client;
    };
    auto a = open();
    EXPECT_EQ(a->Head().rfind("HTTP/1.1 101 ", 0), 0u) << c.Name;
    auto b = open();
    EXPECT_EQ(b->Head().rfind("HTTP/1.1 101 ", 0), 0u) << c.Name;
    EXPECT_EQ(t.Server.WebSocketCount(), 2u);
    // A third connection is over either cap of two: it gets a 503 and is closed.
    auto refused = open();
    EXPECT_EQ(refused->Head().rfind("HTTP/1.1 503 ", 0), 0u) << c.Name;
    EXPECT_TRUE(refused->WaitClosed()) << c.Name;
    // A closed WebSocket makes room again.
    a.reset();
    ASSERT_TRUE(WaitFor([&] { return t.Server.WebSocketCount() == 1; })) << c.Name;
    auto again = open();
    EXPECT_EQ(again->Head().rfind("HTTP/1.1 101 ", 0), 0u) << c.Name;
  }
}

TEST(WebSocketServer, KeepAlivePingsAndDropsSilentPeers) {
  TEchoServer t;
  // The server pings every 500 ms.
  t.Server.WebSocketOptions.KeepAliveInterval = 500;
  t.Activate();
  // A peer that answers the pings stays.
  TRawClient live(t.Port);
  live.Send(std::string(kUpgrade) + "\r\n");
  ASSERT_EQ(live.Head().rfind("HTTP/1.1 101 ", 0), 0u);
  // Four pings, each answered with an empty pong, keep this peer connected.
  for (int i = 0; i < 4; ++i) {
    const auto frames = live.Frames(1);
    ASSERT_EQ(frames.size(), 1u) << i;
    EXPECT_EQ(frames[0].Kind, wfePing);
    live.Send(Client(opPong, ""));
  }
  EXPECT_FALSE(live.Closed);
  // A peer that answers nothing is closed after two intervals.
  TRawClient silent(t.Port);
  silent.Send(std::string(kUpgrade) + "\r\n");
  ASSERT_EQ(silent.Head().rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_TRUE(silent.WaitClosed());
  // The first one no longer answers either: both go, and their places with them.
  EXPECT_TRUE(WaitFor([&] { return t.Server.WebSocketCount() == 0; }));
}

// With the default settings every failure, and the peer's own close, is answered with a close
// frame carrying its code.
TEST(WebSocketServer, ProtocolErrorsAreAnsweredWithACloseFrame) {
  struct TCase {
    const char* Name;
    TBytes Frame;
    int Code;
  };
  // A binary frame announcing 2 MiB (masked, 64-bit length), of which nothing follows.
  const TBytes tooBig = {0x82, 0xFF, 0, 0, 0, 0, 0, 0x20, 0, 0, 0x11, 0x22, 0x33, 0x44};
  // In the last case the header announcing 2 MiB is enough for a 1009, though no payload bytes
  // follow.
  const std::vector<TCase> cases = {
      {"the peer's close", Client(opClose, "\x03\xE8"), 1000},
      {"text that is not UTF-8", Client(opText, "a\xFF\xFE"), 1007},
      {"unmasked frame", TBytes{0x81, 0x01, 'a'}, 1002},
      {"message over 1 MiB", tooBig, 1009},
  };
  for (const auto& c : cases) {
    TEchoServer t;
    t.Activate();
    TRawClient client(t.Port);
    client.Send(std::string(kUpgrade) + "\r\n");
    ASSERT_EQ(client.Head().rfind("HTTP/1.1 101 ", 0), 0u) << c.Name;
    client.Send(c.Frame);
    const auto frames = client.Frames(1);
    ASSERT_EQ(frames.size(), 1u) << c.Name;
    EXPECT_EQ(frames[0].Kind, wfeClose) << c.Name;
    EXPECT_EQ(frames[0].ReceivedCode, c.Code) << c.Name;
    EXPECT_TRUE(client.WaitClosed()) << c.Name;
  }
}
