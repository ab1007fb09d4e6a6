// An independent WebSocket client (the npm package "ws") against the echo
// server of websocket_interop_test.cpp:
//   node websocket_ws_client.js <port>
// Sends text and binary messages of several sizes over TLS and expects each
// back unchanged, pings the server, asks it to ping us, then closes with 1000
// and expects the server's close answer. Prints "ok" and exits 0 on success.
'use strict';
const crypto = require('crypto');
const WebSocket = require('ws');

const port = Number(process.argv[2]);
const sizes = [0, 125, 126, 65535, 65536, 1024 * 1024];
const fail = (message) => {
  console.log('FAIL ' + message);
  process.exit(1);
};
setTimeout(() => fail('time-out'), 60000).unref();

const ws = new WebSocket(`wss://127.0.0.1:${port}/echo`, ['chat'], { rejectUnauthorized: false });
const queue = [];
let waiting = null;
ws.on('message', (data, isBinary) => {
  queue.push({ data, isBinary });
  if (waiting) waiting();
});
const next = () =>
  new Promise((resolve) => {
    const take = () => {
      waiting = null;
      resolve(queue.shift());
    };
    if (queue.length) take();
    else waiting = take;
  });
ws.on('error', (e) => fail('error ' + e.message));

ws.on('open', async () => {
  if (ws.protocol !== 'chat') fail('protocol ' + ws.protocol);
  for (const size of sizes) {
    const text = 'x'.repeat(size);
    ws.send(text);
    const answer = await next();
    if (answer.isBinary || answer.data.toString() !== text) fail(`text of ${size} bytes`);
  }
  const utf8 = 'Grüße, € and 😀';
  ws.send(utf8);
  const utf8Answer = await next();
  if (utf8Answer.data.toString('utf8') !== utf8) fail('UTF-8 text');
  for (const size of sizes) {
    const bytes = crypto.randomBytes(size);
    ws.send(bytes);
    const answer = await next();
    if (!answer.isBinary || !Buffer.from(answer.data).equals(bytes)) fail(`binary of ${size} bytes`);
  }
  // Our ping is answered with the same payload.
  const pong = new Promise((resolve) => ws.once('pong', resolve));
  ws.ping(Buffer.from('abc'));
  if ((await pong).toString() !== 'abc') fail('pong payload');
  // The server's ping (ws answers it by itself).
  const ping = new Promise((resolve) => ws.once('ping', resolve));
  ws.send('ping me');
  if ((await ping).toString() !== 'srv') fail('server ping payload');
  // A clean close: our close frame is answered with 1000.
  ws.on('close', (code) => {
    if (code !== 1000) fail('close code ' + code);
    console.log('ok');
    process.exit(0);
  });
  ws.close(1000, 'done');
});
