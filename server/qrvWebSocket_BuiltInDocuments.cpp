/*
 * Produces the client scripts and the sample page as string constants. Each function returns its
 * text whole, with the {%ssl%}, {%host%} and {%port%} markers left in place. QRV_VERSION is joined
 * to the script headers by literal concatenation, so it must expand to a string literal. The
 * raw-string delimiters let the JavaScript and HTML keep their quotes unescaped.
 */
#include "qrvWebSocket_BuiltInDocuments.h"

#include "qrvVersion.h"

namespace qrv {

// The script wraps the browser WebSocket. send() queues data until readyState is 1 (open), and
// onopen flushes the queue in order before calling the user's onopen. onclose reconnects after
// reconnectDelay milliseconds (2000 by default) unless close() was called.
std::string BuiltInText_qrvWebSockets_js() {
  // Binary messages arrive as ArrayBuffer because binaryType is set before any message can arrive.
  // close() defaults to code 1000 with an empty reason.
  return "/* qrvWebSockets client " QRV_VERSION " */\n" R"JS((function (global) {
  "use strict";
  var defaultURL = "ws{%ssl%}://{%host%}:{%port%}/";

  // A thin wrapper over the browser's WebSocket: callbacks, a send queue
  // until the socket is open, and optional reconnection.
  function qrvWebSocket(url, protocols) {
    this.url = url || defaultURL;
    this.protocols = protocols;
    this.reconnect = false;
    this.reconnectDelay = 2000;
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    this._queue = [];
    this._socket = null;
    this._closing = false;
  }

  qrvWebSocket.prototype.connect = function () {
    var self = this;
    self._closing = false;
    var ws = self.protocols ? new WebSocket(self.url, self.protocols) : new WebSocket(self.url);
    ws.binaryType = "arraybuffer";
    ws.onopen = function (e) {
      while (self._queue.length) ws.send(self._queue.shift());
      if (self.onopen) self.onopen(e);
    };
    ws.onmessage = function (e) { if (self.onmessage) self.onmessage(e.data, e); };
    ws.onerror = function (e) { if (self.onerror) self.onerror(e); };
    ws.onclose = function (e) {
      self._socket = null;
      if (self.onclose) self.onclose(e);
      if (self.reconnect && !self._closing)
        setTimeout(function () { self.connect(); }, self.reconnectDelay);
    };
    self._socket = ws;
    return self;
  };

  qrvWebSocket.prototype.send = function (data) {
    if (this._socket && this._socket.readyState === 1) this._socket.send(data);
    else this._queue.push(data);
  };

  qrvWebSocket.prototype.close = function (code, reason) {
    this._closing = true;
    if (this._socket) this._socket.close(code || 1000, reason || "");
  };

  qrvWebSocket.prototype.isOpen = function () {
    return !!this._socket && this._socket.readyState === 1;
  };

  qrvWebSocket.defaultURL = defaultURL;
  global.qrvWebSocket = qrvWebSocket;
})(typeof window !== "undefined" ? window : this);)JS";
}

// The script only writes a console warning when the browser lacks WebSocket and does nothing
// otherwise.
std::string BuiltInText_qrvWebSocketsFlash_js() {
  // The raw literal starts mid-sentence, so the script's opening comment runs across the plain and
  // raw parts.
  return "/* qrvWebSockets Flash fall-back " QRV_VERSION ": browsers" R"JS( without WebSocket
   support are no longer served; this stub only reports it. */
(function (global) {
  "use strict";
  if (typeof global.WebSocket === "undefined" && global.console)
    global.console.warn("qrvWebSockets: this browser has no WebSocket support.");
})(typeof window !== "undefined" ? window : this);)JS";
}

// qrvEventSource returns null when EventSource is missing. Otherwise it opens one on the given
// path, or "/" when none is given, and passes each message's data and event to the callback.
std::string BuiltInText_qrvWebSocketsEventSource_js() {
  return "/* qrvWebSockets server-sent-events helper " QRV_VERSION " */\n" R"JS((function (global) {
  "use strict";
  // Opens an EventSource on this server and forwards its messages.
  global.qrvEventSource = function (path, onmessage) {
    if (typeof global.EventSource === "undefined") return null;
    var source = new EventSource("http{%ssl%}://{%host%}:{%port%}" + (path || "/"));
    source.onmessage = function (e) { if (onmessage) onmessage(e.data, e); };
    return source;
  };
})(typeof window !== "undefined" ? window : this);)JS";
}

// The sample page loads qrvWebSockets.js from the same host and port. Connect does nothing while a
// socket is open. Send works before the socket opens because the wrapper queues the text, and Send
// logs "not connected" only when Connect was never pressed.
std::string BuiltInText_qrvWebSockets_html() {
  return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>qrvWebSockets sample</title>
<script src="http{%ssl%}://{%host%}:{%port%}/qrvWebSockets.js"></script>
<style>
body { font-family: sans-serif; margin: 2em; }
#log { border: 1px solid #888; height: 20em; overflow: auto; padding: .5em; white-space: pre-wrap; }
</style>
</head>
<body>
<h1>qrvWebSockets sample</h1>
<p>
  <button id="connect">Connect</button>
  <button id="disconnect">Disconnect</button>
  <input id="text" size="40" value="Hello">
  <button id="send">Send</button>
</p>
<div id="log"></div>
<script>
(function () {
  var socket = null;
  function log(text) {
    var line = document.createElement("div");
    line.textContent = new Date().toLocaleTimeString() + "  " + text;
    document.getElementById("log").appendChild(line);
  }
  document.getElementById("connect").onclick = function () {
    if (socket && socket.isOpen()) return;
    socket = new qrvWebSocket("ws{%ssl%}://{%host%}:{%port%}/");
    socket.onopen = function () { log("connected"); };
    socket.onmessage = function (data) { log("received: " + data); };
    socket.onclose = function (e) { log("closed (" + e.code + ")"); };
    socket.onerror = function () { log("error"); };
    socket.connect();
  };
  document.getElementById("disconnect").onclick = function () { if (socket) socket.close(); };
  document.getElementById("send").onclick = function () {
    if (!socket) { log("not connected"); return; }
    var text = document.getElementById("text").value;
    socket.send(text);
    log("sent: " + text);
  };
})();
</script>
</body>
</html>)HTML";
}

}  // namespace qrv
