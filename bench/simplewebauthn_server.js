#!/usr/bin/env node
// A comparison server for the benchmarks: the headless server's four WebAuthn
// endpoints (same paths, same request and answer shapes) on
// @simplewebauthn/server, over HTTPS with the same certificate file. Users,
// credentials and pending challenges live in memory; nothing is logged per
// request. Not for production: it trusts whatever "none" attestation it gets.
//
//   node simplewebauthn_server.js --port P --cert qrv.pem [--host 127.0.0.1] [--rp localhost]
//
// Prints "listening <port>" once it accepts connections.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const https = require("https");
const {
  generateRegistrationOptions,
  verifyRegistrationResponse,
  generateAuthenticationOptions,
  verifyAuthenticationResponse,
} = require("@simplewebauthn/server");

const args = { port: 0, host: "127.0.0.1", rp: "localhost", cert: "qrv.pem" };
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const port = Number(args.port);
const origin = `https://${args.rp}:${port}`;

const kTimeoutMs = 60000;
const kMaxBody = 64 * 1024;
const kMaxPending = 100000;

// userName -> { id: base64url, credentials: [credentialID] }
const users = new Map();
// credentialID -> { userName, publicKey: Uint8Array, counter, transports }
const credentials = new Map();
// challenge -> { kind: "registration" | "authentication", userName, userId, expires }
const pending = new Map();

function remember(challenge, record) {
  if (pending.size >= kMaxPending) {
    // Oldest first: a Map iterates in insertion order.
    const now = Date.now();
    for (const [key, value] of pending) {
      if (pending.size < kMaxPending && value.expires > now) break;
      pending.delete(key);
    }
  }
  pending.set(challenge, { ...record, expires: Date.now() + kTimeoutMs });
}

// The pending ceremony a client data's challenge names, taken once.
function take(clientDataJSON, kind) {
  const clientData = JSON.parse(Buffer.from(clientDataJSON, "base64url").toString("utf8"));
  const record = pending.get(clientData.challenge);
  if (!record || record.kind !== kind || record.expires < Date.now()) throw new Error("Unknown or expired challenge");
  pending.delete(clientData.challenge);
  return { challenge: clientData.challenge, record };
}

function userName(body) {
  if (typeof body.username !== "string" || body.username === "" || body.username.length > 256)
    throw new Error("Username required");
  return body.username;
}

async function registrationOptions(body) {
  const name = userName(body);
  let user = users.get(name);
  const userID = user ? Buffer.from(user.id, "base64url") : crypto.randomBytes(16);
  const options = await generateRegistrationOptions({
    rpName: args.rp,
    rpID: args.rp,
    userName: name,
    userDisplayName: name,
    userID,
    attestationType: "direct",
    excludeCredentials: (user ? user.credentials : []).map((id) => ({ id, transports: credentials.get(id).transports })),
    authenticatorSelection: { residentKey: "preferred", userVerification: "preferred" },
    supportedAlgorithmIDs: [-7, -257],
  });
  remember(options.challenge, { kind: "registration", userName: name, userId: options.user.id });
  return options;
}

async function registrationVerify(body) {
  const { challenge, record } = take(body.response.clientDataJSON, "registration");
  const result = await verifyRegistrationResponse({
    response: body,
    expectedChallenge: challenge,
    expectedOrigin: origin,
    expectedRPID: args.rp,
    requireUserVerification: false,
  });
  if (!result.verified) throw new Error("Registration not verified");
  const info = result.registrationInfo;
  let user = users.get(record.userName);
  if (!user) users.set(record.userName, (user = { id: record.userId, credentials: [] }));
  user.credentials.push(info.credentialID);
  credentials.set(info.credentialID, {
    userName: record.userName,
    publicKey: info.credentialPublicKey,
    counter: info.counter,
    transports: body.response.transports || [],
  });
  return { verified: true, userName: record.userName, credentialId: info.credentialID, format: info.fmt };
}

async function authenticationOptions(body) {
  const name = userName(body);
  const user = users.get(name);
  if (!user || user.credentials.length === 0) throw new Error("No credentials for this user");
  const options = await generateAuthenticationOptions({
    rpID: args.rp,
    allowCredentials: user.credentials.map((id) => ({ id, transports: credentials.get(id).transports })),
    userVerification: "preferred",
  });
  remember(options.challenge, { kind: "authentication", userName: name, userId: user.id });
  return options;
}

async function authenticationVerify(body) {
  const { challenge, record } = take(body.response.clientDataJSON, "authentication");
  const credential = credentials.get(body.id);
  if (!credential || credential.userName !== record.userName) throw new Error("Unknown credential");
  const result = await verifyAuthenticationResponse({
    response: body,
    expectedChallenge: challenge,
    expectedOrigin: origin,
    expectedRPID: args.rp,
    authenticator: {
      credentialID: body.id,
      credentialPublicKey: credential.publicKey,
      counter: credential.counter,
      transports: credential.transports,
    },
    requireUserVerification: false,
  });
  if (!result.verified) throw new Error("Authentication not verified");
  credential.counter = result.authenticationInfo.newCounter;
  return {
    verified: true,
    userName: record.userName,
    credentialId: body.id,
    signCount: credential.counter,
    userVerified: result.authenticationInfo.userVerified,
  };
}

const routes = new Map([
  ["/qrvWebAuthn/Registration/Options", registrationOptions],
  ["/qrvWebAuthn/Registration/Verify", registrationVerify],
  ["/qrvWebAuthn/Authentication/Options", authenticationOptions],
  ["/qrvWebAuthn/Authentication/Verify", authenticationVerify],
]);

function answer(res, code, value) {
  const text = JSON.stringify(value);
  res.writeHead(code, {
    "Content-Type": "application/json",
    "Content-Length": Buffer.byteLength(text),
    "Cache-Control": "no-store",
  });
  res.end(text);
}

const pem = fs.readFileSync(args.cert);
const server = https.createServer({ key: pem, cert: pem }, (req, res) => {
  const handler = req.method === "POST" ? routes.get(req.url) : undefined;
  if (!handler) {
    req.resume();
    answer(res, 404, { error: "Not found" });
    return;
  }
  const chunks = [];
  let size = 0;
  req.on("data", (chunk) => {
    size += chunk.length;
    if (size > kMaxBody) {
      answer(res, 413, { error: "Body too large" });
      req.destroy();
      return;
    }
    chunks.push(chunk);
  });
  req.on("end", async () => {
    if (size > kMaxBody) return;
    try {
      answer(res, 200, await handler(JSON.parse(Buffer.concat(chunks).toString("utf8"))));
    } catch (e) {
      answer(res, 400, { error: e.message });
    }
  });
});
server.listen(port, args.host, () => console.log(`listening ${server.address().port}`));
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
