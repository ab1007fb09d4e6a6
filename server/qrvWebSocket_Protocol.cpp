/*
 * Implements one server-side WebSocket connection on top of an abstract transport. Each send
 * builds a whole frame and hands it to the transport under FWriteLock. Receive feeds incoming
 * bytes to either the RFC 6455 reader or the Hixie-76 reader, writes the answers the protocol
 * requires (pong, close) itself, and returns the application events in a TReceived. The atomic
 * FClosed makes closing happen once and is shared by Close, CloseConnection, SendOrThrow and
 * Receive. Pings sent with Ping are recorded in FPings under FPingLock so Receive can match their
 * pongs; KeepAlive pings are not recorded.
 */
#include "qrvWebSocket_Protocol.h"

#include <algorithm>

namespace qrv {

namespace {

// Incoming frames come from a client, so the reader is told to require masking, and no extension
// is marked as negotiated.
TqrvWSFrameSettings ReaderSettings(const TqrvWSConnectionSettings& aSettings) {
  TqrvWSFrameSettings settings;
  settings.FragmentedMessages = aSettings.FragmentedMessages;
  settings.ValidateUTF8 = aSettings.ValidateUTF8;
  settings.RequireMask = true;
  settings.ExtensionNegotiated = false;
  settings.MaxMessageSize = aSettings.MaxMessageSize;
  return settings;
}

}  // namespace

// Both readers get the same settings, but Receive only feeds the one that matches FSpecification.
TqrvWSWebSocket::TqrvWSWebSocket(TwsSpecification aSpecification, const TqrvWSConnectionSettings& aSettings,
                                 std::shared_ptr<IqrvWSTransport> aTransport)
    : FSpecification(aSpecification),
      FSettings(aSettings),
      FTransport(std::move(aTransport)),
      FReader(ReaderSettings(aSettings)),
      FHixieReader(ReaderSettings(aSettings)) {}

// Returns "" or the failure text. When aWait is false, or the transport cannot wait, it returns ""
// at once even if the write fails later. In that case an empty result proves nothing.
std::string TqrvWSWebSocket::Write(TBytes aFrame, bool aWait) {
  std::future<std::string> done;
  {
    // The lock orders whole frames; waiting happens outside it, so that the
    // reader can still queue its pong meanwhile.
    std::lock_guard lock(FWriteLock);
    done = FTransport->WriteFrame(std::move(aFrame));
  }
  if (!aWait || !FTransport->CanWait()) return {};
  return done.get();
}

void TqrvWSWebSocket::SendOrThrow(TBytes aFrame) {
  if (FClosed.load()) throw EqrvError(Format("Error writing message %s.", "Connection closed"));
  const std::string error = Write(std::move(aFrame), true);
  if (!error.empty()) {
    // The exchange lets only the first failing caller close the socket. The close is not graceful
    // because no close frame went out.
    if (!FClosed.exchange(true)) FTransport->CloseSocket(false);
    throw EqrvError(Format("Error writing message %s.", error.c_str()));
  }
}

void TqrvWSWebSocket::SendText(std::string_view aText) {
  if (FSpecification == spHixie76) {
    // 0xFF ends a Hixie-76 text frame; it never occurs in UTF-8.
    if (aText.find('\xFF') != std::string_view::npos)
      throw EqrvError(Format("Error writing message %s.", "Invalid UTF8 message"));
    SendOrThrow(BuildHixie76TextFrame(aText));
    return;
  }
  SendOrThrow(BuildFrame(opText, aText.data(), aText.size()));
}

void TqrvWSWebSocket::SendBinary(const void* aData, std::size_t aSize) {
  if (FSpecification == spHixie76) throw EqrvError("Binary messages are not available on Hixie-76 connections");
  SendOrThrow(BuildFrame(opBinary, aData, aSize));
}

void TqrvWSWebSocket::Ping(const TBytes& aPayload) {
  if (FSpecification == spHixie76) throw EqrvError("Ping is not available on Hixie-76 connections");
  if (aPayload.size() > 125)
    throw EqrvError("Control frames are only allowed to have payload up to and including 125 octets");
  {
    // Before the write: the pong may arrive before the write returns.
    std::lock_guard lock(FPingLock);
    FPings.push_back(aPayload);
  }
  SendOrThrow(BuildFrame(opPing, aPayload.data(), aPayload.size()));
}

void TqrvWSWebSocket::KeepAlive() {
  if (FSpecification == spHixie76 || FClosed.load()) return;
  Write(BuildFrame(opPing, nullptr, 0), false);
}

void TqrvWSWebSocket::Close(int aCode, std::string_view aReason) {
  // exchange returns the previous value, so a second Close, or a Close after CloseConnection or a
  // failed send, returns without writing.
  if (FClosed.exchange(true)) return;
  const TBytes frame = FSpecification == spHixie76 ? BuildHixie76CloseFrame() : BuildCloseFrame(aCode, aReason);
  // The socket is closed gracefully only when the close frame was reported written.
  const bool sent = Write(frame, true).empty();
  FTransport->CloseSocket(sent);
}

TBytes TqrvWSWebSocket::LastPong() const {
  std::lock_guard lock(FPingLock);
  return FLastPong;
}

std::size_t TqrvWSWebSocket::OutstandingPings() const {
  std::lock_guard lock(FPingLock);
  return FPings.size();
}

// Write without waiting always returns "", so with CleanDisconnect the socket is closed as
// graceful. Without it, no frame is sent and the close is not graceful.
std::string TqrvWSWebSocket::CloseConnection(int aCode, const std::string& aMessage) {
  if (FClosed.exchange(true)) return {};
  bool sent = false;
  if (FSettings.CleanDisconnect) {
    const TBytes frame = FSpecification == spHixie76 ? BuildHixie76CloseFrame() : BuildCloseFrame(aCode);
    sent = Write(frame, false).empty();
  }
  FTransport->CloseSocket(sent);
  // For example, a pong mismatch with RaiseDisconnectExceptions on returns its message, while the
  // peer's close passes {} and yields "".
  return !aMessage.empty() && FSettings.RaiseDisconnectExceptions ? aMessage : std::string();
}

TqrvWSWebSocket::TReceived TqrvWSWebSocket::Receive(const std::uint8_t* aData, std::size_t aSize) {
  TReceived result;
  std::vector<TqrvWSFrameEvent> events;
  if (FSpecification == spHixie76)
    FHixieReader.Feed(aData, aSize, events);
  else
    FReader.Feed(aData, aSize, events);
  // Feeding comes first even on a closed connection, so the reader's state keeps up and the peer's
  // close answer can still be noticed.
  if (FClosed.load()) {
    // After our own close frame only the peer's answer matters.
    for (const auto& event : events)
      if (event.Kind == wfeClose) FPeerClosed = true;
    result.Closed = true;
    return result;
  }
  for (auto& event : events) {
    switch (event.Kind) {
      case wfeText:
      case wfeBinary:
      case wfeFragment:
        result.Events.push_back(std::move(event));
        break;
      case wfePing:
        // The pong echoes the ping's payload. It is queued without waiting because Receive runs on
        // the reader, which may not be able to wait for its own writes.
        Write(BuildFrame(opPong, event.Data.data(), event.Data.size()), false);
        break;
      case wfePong: {
        std::lock_guard lock(FPingLock);
        if (FPings.empty()) break;  // unsolicited pongs are allowed
        // Payloads are compared whole. With pings {A, B} outstanding, a pong B removes B, leaves
        // A, and sets LastPong to B.
        const auto match = std::find(FPings.begin(), FPings.end(), event.Data);
        if (match != FPings.end()) {
          FPings.erase(match);
          FLastPong = std::move(event.Data);
          break;
        }
        // A pong that matches none of the outstanding pings ends the connection with a protocol
        // error, and later events in this batch are dropped.
        result.Error = CloseConnection(wsCloseProtocolError, "Received Pong is different from Sent Ping");
        result.Closed = true;
        return result;
      }
      case wfeClose:
        FPeerClosed = true;
        if (FSpecification == spHixie76) {
          // The draft's closing handshake: answer 0xFF 0x00 with the same.
          if (!FClosed.exchange(true)) {
            const bool sent = Write(BuildHixie76CloseFrame(), false).empty();
            FTransport->CloseSocket(sent);
          }
        } else {
          // The peer's code is echoed back, with a close frame only when CleanDisconnect is set.
          // The empty message means no error is raised for an ordinary close.
          result.Error = CloseConnection(event.Code, {});
        }
        result.Closed = true;
        return result;
      case wfeError:
        // Reader errors carry their own close code and message, such as a message that exceeds
        // MaxMessageSize.
        result.Error = CloseConnection(event.Code, event.Message);
        result.Closed = true;
        return result;
    }
  }
  return result;
}

}  // namespace qrv
