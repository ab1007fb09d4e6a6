// One open WebSocket connection, independent of sockets: the frame reader,
// the answers the protocol demands (pong, closing handshake), closing once,
// the outstanding pings and the public send operations. The transport under
// it (a TLS or TCP stream) implements IqrvWSTransport.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qrvBase.h"
#include "qrvWebSocket_Classes.h"
#include "qrvWebSocket_Frames.h"
#include "qrvWebSocket_Handshake.h"

namespace qrv {

// WebSocket settings of the server component (besides Options and
// Specifications).
struct TqrvWSWebSocket_Options {
  // Sub-protocols the server offers, comma-separated ("" none).
  std::string Protocols;
  // Largest incoming message in bytes, fragments included; a larger one
  // closes the connection with 1009. 0: no limit.
  std::size_t MaxMessageSize = wsDefaultMaxMessageSize;
  // Time (ms) for the rest of the opening handshake once the request's
  // header block is in: the Hixie-76 key bytes and writing the answer.
  int HandshakeTimeOut = 5000;
  // An open connection on which nothing arrives for this long (ms) is
  // closed. 0 (default): the keep-alive below decides instead.
  int ReadTimeOut = 0;
  // With ReadTimeOut 0: a ping goes out after this many ms without incoming
  // data (at most a quarter more), and a peer that sends nothing (not even
  // the pong) for twice as long is closed, so dead and silent peers do not hold a connection for ever.
  // 0: neither (WebSockets then stay open however long they idle).
  int KeepAliveInterval = 30000;
  // Open WebSocket connections at once, and from one remote address; an
  // upgrade past either is answered with 503. 0: no limit.
  std::size_t MaxConnections = 10000;
  std::size_t MaxConnectionsPerAddress = 256;
};

struct TqrvWSConnectionSettings {
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool ValidateUTF8 = false;
  bool CleanDisconnect = false;
  bool RaiseDisconnectExceptions = true;
  std::size_t MaxMessageSize = wsDefaultMaxMessageSize;
};

// The stream under one WebSocket connection.
class IqrvWSTransport {
 public:
  virtual ~IqrvWSTransport() = default;
  // Queues one whole frame; frames are written in call order, each with one
  // write. The future tells "" once it is written, else what failed.
  virtual std::future<std::string> WriteFrame(TBytes aFrame) = 0;
  // False where waiting for a write would block the writer itself (the
  // transport's own reader).
  virtual bool CanWait() const = 0;
  // Closes the connection after the frames queued so far. aGraceful: a
  // close frame was sent, so the peer gets a moment to answer it.
  virtual void CloseSocket(bool aGraceful) = 0;
};

class TqrvWSWebSocket {
 public:
  TqrvWSWebSocket(TwsSpecification aSpecification, const TqrvWSConnectionSettings& aSettings,
                  std::shared_ptr<IqrvWSTransport> aTransport);
  TqrvWSWebSocket(const TqrvWSWebSocket&) = delete;
  TqrvWSWebSocket& operator=(const TqrvWSWebSocket&) = delete;

  TwsSpecification Specification() const { return FSpecification; }
  const TqrvWSConnectionSettings& Settings() const { return FSettings; }

  // Sending, from any thread. Each message is one frame with FIN, written
  // with one write under the connection's write lock. Failures (also a
  // connection that is closed already) throw EqrvError "Error writing
  // message %s."; a failed write marks the connection disconnected.
  void SendText(std::string_view aText);
  void SendBinary(const void* aData, std::size_t aSize);
  void SendBinary(const TBytes& aData) { SendBinary(aData.data(), aData.size()); }
  // A ping (payload up to 125 bytes); its pong is expected back.
  void Ping(const TBytes& aPayload = {});
  // A keep-alive ping with an empty payload, queued without waiting and not
  // remembered (its pong is not checked); nothing on Hixie-76 or once closed.
  void KeepAlive();
  // Sends a close frame with aCode (and reason, cut to 123 bytes) and closes
  // the connection. Does nothing on a closed connection.
  void Close(int aCode = wsCloseNormal, std::string_view aReason = {});
  bool Closed() const { return FClosed.load(); }
  // The peer's close frame arrived (its side of the closing handshake).
  bool PeerClosed() const { return FPeerClosed.load(); }

  // Payload of the last pong that matched a ping.
  TBytes LastPong() const;
  std::size_t OutstandingPings() const;

  // The reader's side (the connection's reader only).
  struct TReceived {
    // Text, binary and fragment events for the application, in order.
    std::vector<TqrvWSFrameEvent> Events;
    // The connection is closed now (the reader stops).
    bool Closed = false;
    // Message to raise into the error path ("" none).
    std::string Error;
  };
  TReceived Receive(const std::uint8_t* aData, std::size_t aSize);

  // Closing after a protocol error (or the peer's close) with code aCode:
  // only once; with CleanDisconnect a close frame with aCode is sent first
  // (failures ignored). Returns the message to raise into the error path
  // ("" when there is none or RaiseDisconnectExceptions is off).
  std::string CloseConnection(int aCode, const std::string& aMessage);

 private:
  std::string Write(TBytes aFrame, bool aWait);
  void SendOrThrow(TBytes aFrame);

  const TwsSpecification FSpecification;
  const TqrvWSConnectionSettings FSettings;
  std::shared_ptr<IqrvWSTransport> FTransport;
  std::mutex FWriteLock;
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FPeerClosed{false};
  mutable std::mutex FPingLock;
  std::vector<TBytes> FPings;
  TBytes FLastPong;
  TqrvWSFrameReader FReader;
  TqrvWSHixie76Reader FHixieReader;
};

}  // namespace qrv
