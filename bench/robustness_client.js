#!/usr/bin/env node
// Fault and abuse traffic against the headless server, each mode bounded in
// count and time. Prints one JSON line per mode; exit code 1 when a check
// fails.
//
//   node robustness_client.js idle        --port P [--count 2000] [--pid SERVER_PID]
//   node robustness_client.js disconnects --port P [--count 200]
//   node robustness_client.js malformed   --port P [--count 10000] [--seconds 600] [--parallel 64]
//   node robustness_client.js attacks     --port P --pid SERVER_PID
"use strict";

const net = require("net");
const tls = require("tls");
const { execFileSync } = require("child_process");
const path = require("path");

const args = { mode: process.argv[2], port: 5433, host: "127.0.0.1", count: 0, seconds: 60 };
for (let i = 3; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
args.port = Number(args.port);
args.count = Number(args.count);
args.seconds = Number(args.seconds);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One full ceremony through the ceremony client; resolves with its time in ms.
function ceremony() {
  const t0 = Date.now();
  execFileSync("node", [path.join(__dirname, "ceremony_client.js"), "check", "--port", String(args.port),
                        "--user", "robust" + process.pid], { stdio: "pipe", timeout: 30000 });
  return Date.now() - t0;
}

// Sends raw bytes on a plain TCP connection (optionally TLS) and collects
// what comes back until the peer closes or the time runs out.
function exchange({ secure, chunks, closeAfterWrite = false, timeoutMs = 10000 }) {
  return new Promise((resolve) => {
    const out = [];
    let settled = false;
    const finish = (how) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ how, data: Buffer.concat(out).toString("latin1") });
    };
    const socket = secure
      ? tls.connect({ host: args.host, port: args.port, rejectUnauthorized: false, servername: "localhost" })
      : net.connect({ host: args.host, port: args.port });
    const timer = setTimeout(() => finish("timeout"), timeoutMs);
    socket.on(secure ? "secureConnect" : "connect", () => {
      for (const c of chunks) socket.write(c);
      if (closeAfterWrite) finish("closed-by-us");
    });
    socket.on("data", (d) => out.push(d));
    socket.on("end", () => finish("closed"));
    socket.on("close", () => finish("closed"));
    socket.on("error", () => finish("reset"));
  });
}

const statusOf = (text) => {
  const m = /^HTTP\/1\.[01] (\d{3})/.exec(text);
  return m ? Number(m[1]) : 0;
};

function request(method, target, body, extraHeaders = "") {
  return `${method} ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
         `Content-Length: ${Buffer.byteLength(body)}\r\n${extraHeaders}\r\n${body}`;
}

// ---- 2,000 idle connections, then a new client ---------------------------------------------------

async function idle() {
  const count = args.count || 2000;
  const sockets = [];
  let opened = 0, failed = 0;
  await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const s = net.connect({ host: args.host, port: args.port });
    s.on("connect", () => { opened++; resolve(); });
    s.on("error", () => { failed++; resolve(); });
    s.on("close", () => {});
    sockets.push(s);
  })));
  // Half of them start a TLS handshake and stall after one byte.
  sockets.forEach((s, i) => { if (i % 2 === 0 && !s.destroyed) s.write(Buffer.from([0x16])); });
  await sleep(500);
  const held = args.pid ? Math.round(usage().rss / 1024) : undefined;
  let ms = -1, error = "";
  try { ms = ceremony(); } catch (e) { error = String(e.stderr || e.message).trim(); }
  const stillOpen = sockets.filter((s) => !s.destroyed).length;
  sockets.forEach((s) => s.destroy());
  await sleep(args.pid ? 2000 : 0);
  const after = args.pid ? Math.round(usage().rss / 1024) : undefined;
  const ok = ms >= 0;
  console.log(JSON.stringify({ mode: "idle", idle_connections: opened, connect_failed: failed,
                               still_open_at_ceremony: stillOpen, ceremony_ms: ms, rss_mb_held: held,
                               rss_mb_after_close: after, ok, error }));
  if (!ok) process.exitCode = 1;
}

// ---- Disconnects mid-handshake, mid-request and mid-response ----------------------------------

async function disconnects() {
  const count = args.count || 200;
  const body = JSON.stringify({ username: "x", algorithms: [] });
  const full = request("POST", "/qrvWebAuthn/Registration/Options", body);
  const kinds = {
    // A TLS record header announcing more than is ever sent.
    handshake: () => exchange({ secure: false, chunks: [Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00])],
                                closeAfterWrite: true }),
    request: () => exchange({ secure: true, chunks: [full.slice(0, 40)], closeAfterWrite: true }),
    response: () => exchange({ secure: true, chunks: [full], closeAfterWrite: true }),
  };
  const done = {};
  for (const [name, make] of Object.entries(kinds)) {
    for (let i = 0; i < count; i += 20) await Promise.all(Array.from({ length: Math.min(20, count - i) }, make));
    done[name] = count;
  }
  console.log(JSON.stringify({ mode: "disconnects", ...done }));
}

// ---- Malformed input, then a valid ceremony -----------------------------------------------------

async function malformed() {
  const count = args.count || 10000;
  const goodVerify = JSON.stringify({ id: "AAAA", rawId: "AAAA", type: "public-key", response: {
    attestationObject: "o2NmbXRkbm9uZWdhdHRTdG10oGhhdXRoRGF0YViU", clientDataJSON: "eyJ0eXBlIjoid2ViYXV0aG4uY3Jl" } });
  const cases = [
    ["garbage bytes", () => exchange({ secure: false, chunks: [require("crypto").randomBytes(512)] })],
    ["truncated TLS", () => exchange({ secure: false, chunks: [Buffer.from([0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x3c, 0x03, 0x03])] })],
    ["plain HTTP on the TLS port", () => exchange({ secure: false, chunks: [request("GET", "/", "")] })],
    ["oversized header", () => exchange({ secure: true, chunks: [request("POST", "/qrvWebAuthn/Registration/Options", "{}",
                                                                        "X-Big: " + "a".repeat(256 * 1024) + "\r\n")] })],
    ["oversized body", () => exchange({ secure: true, chunks: [request("POST", "/qrvWebAuthn/Registration/Options",
                                                                      JSON.stringify({ username: "a".repeat(8 * 1024 * 1024) }))] })],
    ["huge Content-Length", () => exchange({ secure: true, chunks: [
      "POST /qrvWebAuthn/Registration/Verify HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999\r\n\r\n{"] , timeoutMs: 15000 })],
    ["bad request line", () => exchange({ secure: true, chunks: ["\x00\x01 GARBAGE \xff\r\n\r\n"] })],
    ["invalid JSON options", () => exchange({ secure: true, chunks: [request("POST", "/qrvWebAuthn/Registration/Options", "{\"username\":")] })],
    ["invalid JSON verify", () => exchange({ secure: true, chunks: [request("POST", "/qrvWebAuthn/Registration/Verify", "[[[[{{{\"")] })],
    ["invalid base64url", () => exchange({ secure: true, chunks: [request("POST", "/qrvWebAuthn/Authentication/Verify",
      JSON.stringify({ id: "!!", rawId: "%%%", response: { clientDataJSON: "***", authenticatorData: "@@", signature: "$$" } }))] })],
    ["truncated CBOR", () => exchange({ secure: true, chunks: [request("POST", "/qrvWebAuthn/Registration/Verify", goodVerify)] })],
    ["deep JSON nesting", () => exchange({ secure: true, chunks: [request("POST", "/qrvWebAuthn/Authentication/Options",
                                                                         "[".repeat(100000))] })],
  ];
  // The cases in turn, the large ones once every ten rounds; a pool of
  // connections in flight, so a case the server answers only at a deadline
  // (a truncated handshake) does not hold the others up.
  const schedule = [];
  for (let round = 0; round < 10; round++)
    for (const [name, make] of cases)
      if (!/oversized|huge|deep/.test(name) || round === 0) schedule.push([name, make]);
  const tally = {};
  let sent = 0, hung = 0, serverErrors = 0, next = 0;
  const started = Date.now();
  const worker = async () => {
    while (next < count && Date.now() - started <= args.seconds * 1000) {
      const [name, make] = schedule[next++ % schedule.length];
      const r = await make();
      sent++;
      const status = statusOf(r.data);
      const key = `${name}: ${status ? status : r.how}`;
      tally[key] = (tally[key] || 0) + 1;
      if (r.how === "timeout") hung++;
      if (status >= 500) serverErrors++;
    }
  };
  await Promise.all(Array.from({ length: Number(args.parallel) || 64 }, worker));
  const seconds = Math.round((Date.now() - started) / 100) / 10;
  let ms = -1, error = "";
  try { ms = ceremony(); } catch (e) { error = String(e.stderr || e.message).trim(); }
  const ok = ms >= 0 && hung === 0;
  console.log(JSON.stringify({ mode: "malformed", sent, seconds, hung, server_errors_5xx: serverErrors, answers: tally,
                               ceremony_after_ms: ms, ok, error }));
  if (!ok) process.exitCode = 1;
}

// ---- Hostile clients: each attack bounded, with the server's memory and CPU --------------------

// Resident memory (kB) and CPU time used so far (ms) of the server process.
function usage() {
  const fs = require("fs");
  const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${args.pid}/status`, "utf8"))[1]);
  const stat = fs.readFileSync(`/proc/${args.pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const ticks = Number(fields[11]) + Number(fields[12]);  // utime + stime
  return { rss, cpu: ticks * 10 };  // 100 ticks a second
}

// Runs the requests aCount times, aParallel at once; returns a tally of answers.
async function flood(make, count, parallel) {
  const tally = {};
  let next = 0;
  const worker = async () => {
    while (next < count) {
      next++;
      const r = await make();
      const key = statusOf(r.data) || r.how;
      tally[key] = (tally[key] || 0) + 1;
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  return tally;
}

function upgrade(path = "/") {
  return `GET ${path} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
         `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`;
}

// A masked client frame header announcing aLength payload bytes (64-bit form).
function frameHeader(opcode, length) {
  const h = Buffer.alloc(14);
  h[0] = 0x80 | opcode;
  h[1] = 0x80 | 127;
  h.writeBigUInt64BE(BigInt(length), 2);
  return h;  // mask bytes are zero
}

// Opens aCount WebSockets and keeps them; resolves with the sockets and the answers.
async function openWebSockets(count, afterUpgrade) {
  const sockets = [];
  const tally = {};
  for (let i = 0; i < count; i += 50) {
    await Promise.all(Array.from({ length: Math.min(50, count - i) }, () => new Promise((resolve) => {
      const s = tls.connect({ host: args.host, port: args.port, rejectUnauthorized: false, servername: "localhost" });
      let head = "";
      const done = (key) => { tally[key] = (tally[key] || 0) + 1; resolve(); };
      s.on("secureConnect", () => s.write(upgrade()));
      s.on("data", (d) => {
        if (head.includes("\r\n\r\n")) return;
        head += d.toString("latin1");
        if (head.includes("\r\n\r\n")) {
          const status = statusOf(head);
          if (status === 101 && afterUpgrade) afterUpgrade(s);
          done(status);
        }
      });
      s.on("error", () => { if (!head.includes("\r\n\r\n")) { head = "\r\n\r\n"; done("reset"); } });
      s.on("close", () => { if (!head.includes("\r\n\r\n")) { head = "\r\n\r\n"; done("closed"); } });
      sockets.push(s);
    })));
  }
  return { sockets, tally };
}

async function attacks() {
  const options = "/qrvWebAuthn/Registration/Options";
  const name = "u".repeat(1000 * 1000);
  const hints = JSON.stringify({ username: "h", hints: Array(60000).fill("security-key") });
  const names = "/" + Array(3700).fill("qrvWebSockets.js").join(",") + " ";
  const list = [
    ["1 MB user names, registration options (300)", async () =>
      flood(() => exchange({ secure: true, chunks: [request("POST", options, JSON.stringify({ username: name }))] }), 300, 8), 300],
    ["1 MB user names, authentication options (300)", async () =>
      flood(() => exchange({ secure: true, chunks: [request("POST", "/qrvWebAuthn/Authentication/Options",
                                                            JSON.stringify({ username: name }))] }), 300, 8), 300],
    ["60,000 hints (20)", async () =>
      flood(() => exchange({ secure: true, chunks: [request("POST", options, hints)] }), 20, 4), 20],
    ["one built-in document named 3,700 times (50)", async () =>
      flood(() => exchange({ secure: true, chunks: [`GET ${names}HTTP/1.1\r\nHost: localhost\r\n\r\n`] }), 50, 8), 50],
    ["partial WebSocket messages, 15 MiB and 900 KiB announced (10 each)", async () => {
      const big = await openWebSockets(10, (s) => s.write(Buffer.concat([frameHeader(2, 15 * 1024 * 1024), Buffer.alloc(64 * 1024)])));
      const part = await openWebSockets(10, (s) => s.write(Buffer.concat([frameHeader(2, 1024 * 1024), Buffer.alloc(900 * 1024)])));
      await sleep(2000);
      const held = [...big.sockets, ...part.sockets].filter((s) => !s.destroyed).length;
      [...big.sockets, ...part.sockets].forEach((s) => s.destroy());
      return { "15 MiB": big.tally, "900 KiB": part.tally, still_open_after_2s: held };
    }, 20],
    ["idle WebSockets past the per-address cap (300)", async () => {
      const ws = await openWebSockets(300);
      await sleep(1000);
      ws.sockets.forEach((s) => s.destroy());
      return ws.tally;
    }, 300],
  ];
  let ok = true;
  for (const [label, run, requests] of list) {
    const before = usage();
    const t0 = Date.now();
    const answers = await run();
    await sleep(1500);  // let the server finish and give memory back
    const after = usage();
    const cpuPerRequest = Math.round(((after.cpu - before.cpu) / requests) * 10) / 10;
    const grown = Math.round((after.rss - before.rss) / 1024);
    const row = { attack: label, answers, seconds: (Date.now() - t0) / 1000, rss_mb_before: Math.round(before.rss / 1024),
                  rss_mb_after: Math.round(after.rss / 1024), cpu_ms: after.cpu - before.cpu, cpu_ms_per_request: cpuPerRequest };
    console.log(JSON.stringify(row));
    if (grown > 64 || cpuPerRequest > 50) ok = false;
  }
  let ms = -1, error = "";
  try { ms = ceremony(); } catch (e) { error = String(e.stderr || e.message).trim(); }
  console.log(JSON.stringify({ mode: "attacks", ceremony_after_ms: ms, rss_mb: Math.round(usage().rss / 1024),
                               ok: ok && ms >= 0, error }));
  if (!(ok && ms >= 0)) process.exitCode = 1;
}

const modes = { idle, disconnects, malformed, attacks };
if (!modes[args.mode]) {
  console.error("usage: robustness_client.js idle|disconnects|malformed|attacks --port P [--count N] [--pid PID]");
  process.exit(2);
}
modes[args.mode]().catch((e) => { console.error(e.stack || e.message); process.exit(1); });
