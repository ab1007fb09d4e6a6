/*
 * Copies the server component's options into the settings that a WebSocket upgrade runs with. It
 * also lets a server connection send text, binary, ping and close frames through the WebSocket
 * attached to it, throwing if none is attached yet.
 */
#include "qrvWebSocket_Upgrade.h"

namespace qrv {

TqrvWSUpgradeSettings MakeUpgradeSettings(const TqrvWSServer_Base& aOwner, int aWriteTimeOut) {
  TqrvWSUpgradeSettings settings;
  settings.Handshake.Protocols = aOwner.WebSocketOptions.Protocols;
  settings.Handshake.OriginsAllowed = aOwner.SecurityOptions.OriginsAllowed;
  // Software is read through a call, unlike the other options, which are copied as fields.
  settings.Handshake.Software = aOwner.Options.Software();
  settings.Connection.FragmentedMessages = aOwner.Options.FragmentedMessages;
  settings.Connection.ValidateUTF8 = aOwner.Options.ValidateUTF8;
  settings.Connection.CleanDisconnect = aOwner.Options.CleanDisconnect;
  settings.Connection.RaiseDisconnectExceptions = aOwner.Options.RaiseDisconnectExceptions;
  settings.Connection.MaxMessageSize = aOwner.WebSocketOptions.MaxMessageSize;
  settings.RFC6455 = aOwner.Specifications.RFC6455;
  settings.Hixie76 = aOwner.Specifications.Drafts.Hixie76;
  settings.HandshakeTimeOut = aOwner.WebSocketOptions.HandshakeTimeOut;
  settings.ReadTimeOut = aOwner.WebSocketOptions.ReadTimeOut;
  settings.KeepAliveInterval = aOwner.WebSocketOptions.KeepAliveInterval;
  // The write time-out is passed in separately and is not read from the owner's options.
  settings.WriteTimeOut = aWriteTimeOut;
  return settings;
}

// The connection's WebSocket side (declared with the connection).

std::shared_ptr<TqrvWSWebSocket> TqrvWSConnectionServer::WebSocket() const {
  // The lock lets senders on other threads read the pointer while the upgrade coroutine sets it;
  // the returned shared copy keeps the socket object alive during the send.
  std::lock_guard lock(FLock);
  return FWebSocket;
}

void TqrvWSConnectionServer::SetWebSocket(std::shared_ptr<TqrvWSWebSocket> aWebSocket) {
  std::lock_guard lock(FLock);
  FWebSocket = std::move(aWebSocket);
}

namespace {

// Fails with the same error text whether the connection never upgraded or its WebSocket was
// cleared.
std::shared_ptr<TqrvWSWebSocket> OpenWebSocket(const TqrvWSConnectionServer& aConnection) {
  auto webSocket = aConnection.WebSocket();
  if (!webSocket) throw EqrvError(Format("Error writing message %s.", "Not a WebSocket connection"));
  return webSocket;
}

}  // namespace

// Each send takes its own copy of the pointer, so a later SetWebSocket does not affect a send
// already under way.
void TqrvWSConnectionServer::SendText(std::string_view aText) { OpenWebSocket(*this)->SendText(aText); }

void TqrvWSConnectionServer::SendBinary(const TBytes& aData) { OpenWebSocket(*this)->SendBinary(aData); }

void TqrvWSConnectionServer::SendPing(const TBytes& aPayload) { OpenWebSocket(*this)->Ping(aPayload); }

void TqrvWSConnectionServer::SendClose(int aCode, std::string_view aReason) {
  OpenWebSocket(*this)->Close(aCode, aReason);
}

}  // namespace qrv
