#!/usr/bin/env node
// A small WebAuthn client for load and robustness runs against the headless
// server: a software authenticator (P-256, ES256) that registers with "none"
// attestation and signs assertions, every request on a new TLS connection.
//
//   node ceremony_client.js load   --port P [--concurrency C] [--duration S]
//   node ceremony_client.js replay --port P [--parallel N]
//   node ceremony_client.js check  --port P      (one full ceremony, exit 0 on success)
//   node ceremony_client.js registrations --port P [--concurrency C] [--duration S]
//
// "load" registers once, then runs complete authentication ceremonies
// (options, sign, verify) from C workers for S seconds and prints the rate
// and the p50/p99 latency of a whole ceremony. "replay" verifies one signed
// assertion N times in parallel and prints how many succeeded.
"use strict";

const crypto = require("crypto");
const https = require("https");

function parseArgs(argv) {
  const args = { mode: argv[0], port: 5433, host: "127.0.0.1", concurrency: 16, duration: 10, parallel: 100,
                 user: "bench" };
  for (let i = 1; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, "");
    args[name] = isNaN(Number(argv[i + 1])) ? argv[i + 1] : Number(argv[i + 1]);
  }
  return args;
}

const b64url = (buf) => Buffer.from(buf).toString("base64url");
const sha256 = (data) => crypto.createHash("sha256").update(data).digest();

// ---- Minimal CBOR encoder (definite lengths) ---------------------------------------------

function cborHead(major, value) {
  if (value < 24) return Buffer.from([(major << 5) | value]);
  if (value < 256) return Buffer.from([(major << 5) | 24, value]);
  if (value < 65536) { const b = Buffer.alloc(3); b[0] = (major << 5) | 25; b.writeUInt16BE(value, 1); return b; }
  const b = Buffer.alloc(5); b[0] = (major << 5) | 26; b.writeUInt32BE(value, 1); return b;
}
function cbor(value) {
  if (Buffer.isBuffer(value)) return Buffer.concat([cborHead(2, value.length), value]);
  if (typeof value === "string") { const t = Buffer.from(value, "utf8"); return Buffer.concat([cborHead(3, t.length), t]); }
  if (typeof value === "number") return value >= 0 ? cborHead(0, value) : cborHead(1, -1 - value);
  if (value instanceof Map) {
    const parts = [cborHead(5, value.size)];
    for (const [k, v] of value) parts.push(cbor(k), cbor(v));
    return Buffer.concat(parts);
  }
  throw new Error("cbor: unsupported value");
}

// ---- Software authenticator ---------------------------------------------------------------

class Authenticator {
  constructor(rpId) {
    this.rpId = rpId;
    const { privateKey, publicKey } = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
    this.privateKey = privateKey;
    const jwk = publicKey.export({ format: "jwk" });
    this.x = Buffer.from(jwk.x, "base64url");
    this.y = Buffer.from(jwk.y, "base64url");
    this.credentialId = crypto.randomBytes(16);
  }
  authData(flags, signCount, withCredential) {
    const head = Buffer.alloc(37);
    sha256(this.rpId).copy(head, 0);
    head[32] = flags;
    head.writeUInt32BE(signCount, 33);
    if (!withCredential) return head;
    const idLen = Buffer.alloc(2);
    idLen.writeUInt16BE(this.credentialId.length);
    const coseKey = cbor(new Map([[1, 2], [3, -7], [-1, 1], [-2, this.x], [-3, this.y]]));
    return Buffer.concat([head, Buffer.alloc(16), idLen, this.credentialId, coseKey]);
  }
  registrationResponse(challenge, origin) {
    const clientData = JSON.stringify({ type: "webauthn.create", challenge, origin, crossOrigin: false });
    const attestationObject = cbor(new Map([["fmt", "none"], ["attStmt", new Map()],
                                            ["authData", this.authData(0x45, 0, true)]]));
    const id = b64url(this.credentialId);
    return JSON.stringify({
      id, rawId: id, type: "public-key", clientExtensionResults: {}, authenticatorAttachment: "cross-platform",
      response: { attestationObject: b64url(attestationObject), clientDataJSON: b64url(clientData),
                  transports: ["usb"], publicKeyAlgorithm: -7 },
    });
  }
  // signCount 0, as synced passkeys send: parallel ceremonies of one
  // credential do not trip the counter rule.
  assertionResponse(challenge, origin, userHandle) {
    const clientData = JSON.stringify({ type: "webauthn.get", challenge, origin, crossOrigin: false });
    const authData = this.authData(0x05, 0, false);
    const signature = crypto.sign("sha256", Buffer.concat([authData, sha256(clientData)]), this.privateKey);
    const id = b64url(this.credentialId);
    return JSON.stringify({
      id, rawId: id, type: "public-key", clientExtensionResults: {}, authenticatorAttachment: "cross-platform",
      response: { authenticatorData: b64url(authData), clientDataJSON: b64url(clientData),
                  signature: b64url(signature), userHandle: userHandle || "" },
    });
  }
}

// ---- HTTPS, one new connection per request -----------------------------------------------------

function post(args, path, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: args.host, port: args.port, path, method: "POST", agent: false, rejectUnauthorized: false,
      servername: "localhost", headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
      timeout: 10000,
    }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
      res.on("error", reject);
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end(body);
  });
}

const origin = (args) => `https://localhost:${args.port}`;

async function register(args, auth) {
  const options = await post(args, "/qrvWebAuthn/Registration/Options",
                             JSON.stringify({ username: args.user, algorithms: [] }));
  if (options.status !== 200) throw new Error(`registration options: ${options.status} ${options.body}`);
  const o = JSON.parse(options.body);
  const verify = await post(args, "/qrvWebAuthn/Registration/Verify", auth.registrationResponse(o.challenge, origin(args)));
  if (verify.status !== 200) throw new Error(`registration verify: ${verify.status} ${verify.body}`);
  return o.user.id;
}

async function authenticationOptions(args) {
  const options = await post(args, "/qrvWebAuthn/Authentication/Options", JSON.stringify({ username: args.user }));
  if (options.status !== 200) throw new Error(`authentication options: ${options.status} ${options.body}`);
  return JSON.parse(options.body).challenge;
}

async function authenticate(args, auth, userHandle) {
  const challenge = await authenticationOptions(args);
  const verify = await post(args, "/qrvWebAuthn/Authentication/Verify",
                            auth.assertionResponse(challenge, origin(args), userHandle));
  if (verify.status !== 200) throw new Error(`authentication verify: ${verify.status} ${verify.body}`);
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function load(args) {
  const auth = new Authenticator("localhost");
  const userHandle = await register(args, auth);
  const latencies = [];
  let errors = 0, firstError = "";
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(args.duration * 1e9));
  async function worker() {
    while (process.hrtime.bigint() < end) {
      const t0 = process.hrtime.bigint();
      try {
        await authenticate(args, auth, userHandle);
        latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
      } catch (e) {
        errors++;
        if (!firstError) firstError = e.message;
      }
    }
  }
  await Promise.all(Array.from({ length: args.concurrency }, worker));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  latencies.sort((a, b) => a - b);
  const result = {
    concurrency: args.concurrency, seconds: +seconds.toFixed(2), ceremonies: latencies.length, errors,
    per_second: +(latencies.length / seconds).toFixed(1),
    p50_ms: +percentile(latencies, 50).toFixed(1), p99_ms: +percentile(latencies, 99).toFixed(1),
  };
  if (firstError) result.first_error = firstError;
  console.log(JSON.stringify(result));
}

// Registrations only (each writes the credential file on the server), from C
// workers for S seconds.
async function registrations(args) {
  let done = 0, errors = 0;
  const end = Date.now() + args.duration * 1000;
  async function worker() {
    while (Date.now() < end) {
      try { await register(args, new Authenticator("localhost")); done++; } catch (e) { errors++; }
    }
  }
  await Promise.all(Array.from({ length: args.concurrency }, worker));
  console.log(JSON.stringify({ registrations: done, errors }));
}

// One assertion, verified N times at once: exactly one may pass.
async function replay(args) {
  const auth = new Authenticator("localhost");
  const userHandle = await register(args, auth);
  const challenge = await authenticationOptions(args);
  const body = auth.assertionResponse(challenge, origin(args), userHandle);
  const answers = await Promise.all(Array.from({ length: args.parallel }, () =>
    post(args, "/qrvWebAuthn/Authentication/Verify", body).catch((e) => ({ status: 0, body: e.message }))));
  const ok = answers.filter((a) => a.status === 200).length;
  const refused = answers.filter((a) => a.status === 400).length;
  console.log(JSON.stringify({ parallel: args.parallel, succeeded: ok, refused, other: args.parallel - ok - refused }));
  process.exitCode = ok === 1 && refused === args.parallel - 1 ? 0 : 1;
}

async function check(args) {
  const auth = new Authenticator("localhost");
  const userHandle = await register(args, auth);
  await authenticate(args, auth, userHandle);
  console.log("ceremony ok");
}

const args = parseArgs(process.argv.slice(2));
const modes = { load, replay, check, registrations };
if (!modes[args.mode]) {
  console.error("usage: ceremony_client.js load|replay|check|registrations --port P [--concurrency C] [--duration S] [--parallel N]");
  process.exit(2);
}
modes[args.mode](args).catch((e) => { console.error(e.message); process.exit(1); });
