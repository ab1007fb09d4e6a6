// Helpers of the ceremony tests: one server per case in its own folder,
// virtual authenticators of either protocol, pressing the page's buttons and
// reading what the page shows, the server's log as a list of entries, and a
// small CBOR reader for the attestation objects the browser sends.
'use strict';

const fs = require('fs');
const https = require('https');
const path = require('path');
const e2e = require('./e2e_support');

// A server of its own: a fresh folder with "qrv.pem" and a test "blob.jwt",
// a free loopback port. restart() stops it and starts the program again in
// the same folder on the same port; dispose() stops it and removes the folder.
async function startCaseServer(aServerBinary) {
  const dir = e2e.makeWorkFolder();
  const port = await e2e.freePort();
  const box = {
    dir,
    port,
    url: `https://localhost:${port}/qrvWebAuthn.html`,
    server: null,
    file: (aName) => path.join(dir, aName),
    async stop() {
      const server = box.server;
      const code = await server.stop();
      if (code !== 0) throw new Error(`the server ended with exit code ${code}:\n${server.stderr}`);
      const stopped = `#Server Stopped: 127.0.0.1:${port}`;
      if (!server.log.includes(stopped)) throw new Error(`no stop line in the log:\n${server.log.slice(-800)}`);
    },
    async restart() {
      await box.stop();
      box.server = await e2e.startServer(aServerBinary, dir, port);
    },
    async dispose() {
      try {
        if (box.server && box.server.child.exitCode === null) await box.stop();
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
  };
  try {
    box.server = await e2e.startServer(aServerBinary, dir, port);
  } catch (error) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  return box;
}

const AUTHENTICATORS = {
  // A platform authenticator with a verified user (passkey).
  ctap2: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true },
  // A security key that speaks only U2F: no user verification, no resident keys.
  u2f: { protocol: 'u2f', transport: 'usb', hasResidentKey: false, hasUserVerification: false },
};

// A fresh browser context whose page has one virtual authenticator. The
// DevTools WebAuthn domain is enabled before the page can touch
// navigator.credentials, or ceremonies never settle.
async function openCase(aBrowser, aKind = 'ctap2') {
  const context = await aBrowser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable', { enableUI: false });
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', { options: AUTHENTICATORS[aKind] });
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, body: r.postData() });
  });
  return {
    context, page, cdp, authenticatorId, consoleErrors, posts,
    overrideBits: (aBits) => cdp.send('WebAuthn.setResponseOverrideBits', {
      authenticatorId, isBogusSignature: false, isBadUV: false, isBadUP: false, ...aBits,
    }),
    credentials: async () => (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials,
  };
}

// Presses a button of the page and waits until the ceremony it started has
// ended: both buttons usable again and a message shown. Answers the two
// messages and the console's entries by title.
async function press(aPage, aButton) {
  await aPage.click(aButton);
  await aPage.waitForFunction(() => !document.getElementById('btnRegBegin').disabled
    && !document.getElementById('btnAuthBegin').disabled
    && (document.getElementById('Success').textContent !== '' || document.getElementById('Error').textContent !== ''));
  return shown(aPage);
}

async function shown(aPage) {
  const [success, error, debug] = await Promise.all([
    aPage.textContent('#Success'), aPage.textContent('#Error'), aPage.inputValue('#Debug')]);
  return { success, error, console: consoleEntries(debug), debug };
}

// The debug console as { title: parsed JSON }; an entry is "// title", the
// pretty-printed JSON, and a blank line before the next one.
function consoleEntries(aText) {
  const entries = {};
  const parts = aText.split(/^\/\/ (.+)\n/m);
  for (let i = 1; i + 1 < parts.length; i += 2) {
    const body = parts[i + 1].trim();
    try {
      entries[parts[i]] = JSON.parse(body);
    } catch (e) {
      entries[parts[i]] = body;
    }
  }
  return entries;
}

// Fills the user name (after a fresh load, so the name section is shown)
// and runs one ceremony with the page's own button.
async function registerOnPage(aPage, aUrl, aUsername) {
  await aPage.goto(aUrl);
  await aPage.fill('#username', aUsername);
  return press(aPage, '#btnRegBegin');
}

async function authenticateOnPage(aPage, aUrl, aUsername) {
  await aPage.goto(aUrl);
  if (aUsername) await aPage.fill('#username', aUsername);
  return press(aPage, '#btnAuthBegin');
}

// What the page shows for a verification the server refused.
function refusal(aMessage) {
  return `Oh no, something went wrong! Response: ${JSON.stringify({ error: aMessage })}`;
}

// The server's console log as entries: { kind: 'raw', body },
// { kind: 'response', request, response } or { kind: 'line', text }.
function logEntries(aLog) {
  // Each entry's first line starts with its ISO 8601 time.
  const lines = aLog.split('\n').map((l) => l.replace(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z /, ''));
  const entries = [];
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i];
    if (line === '***RAW***') {
      entries.push({ kind: 'raw', body: lines[++i] });
    } else if (line === '***REQUEST***') {
      const request = lines[++i];
      if (lines[++i] !== '***RESPONSE***') throw new Error(`no response part after ${request}`);
      entries.push({ kind: 'response', request, response: lines[++i] });
    } else if (line !== '') {
      entries.push({ kind: 'line', text: line });
    }
  }
  return entries;
}

// The entries as short labels, for comparing the order at a glance.
function logShape(aLog) {
  return logEntries(aLog).map((e) => (e.kind === 'line' ? e.text.split(': ')[0] : e.kind));
}

// Waits until the log holds aCount entries (the log reaches standard output
// after the HTTP answer, from the program's own thread).
async function waitForLog(aServer, aCount, aTimeoutMs = 5000) {
  await e2e.waitFor(() => logEntries(aServer.log).length >= aCount, aTimeoutMs);
  return logEntries(aServer.log);
}

// POSTs a JSON body to the server from this process (not through the page).
function postJSON(aPort, aPath, aBody) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(aBody));
    const req = https.request({
      host: '127.0.0.1', port: aPort, path: aPath, method: 'POST', servername: 'localhost', rejectUnauthorized: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': data.length },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

function fromB64url(aText) {
  return Buffer.from(aText.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

// Enough CBOR for attestation objects: integers, byte and text strings,
// arrays, maps, false/true/null. Answers [value, next offset].
function cborItem(aBuf, aPos) {
  const first = aBuf[aPos++];
  const major = first >> 5;
  const info = first & 31;
  let n;
  if (info < 24) n = info;
  else if (info === 24) { n = aBuf[aPos]; aPos += 1; }
  else if (info === 25) { n = aBuf.readUInt16BE(aPos); aPos += 2; }
  else if (info === 26) { n = aBuf.readUInt32BE(aPos); aPos += 4; }
  else if (info === 27) { n = Number(aBuf.readBigUInt64BE(aPos)); aPos += 8; }
  else throw new Error(`unsupported CBOR head ${first}`);
  switch (major) {
    case 0: return [n, aPos];
    case 1: return [-1 - n, aPos];
    case 2: return [aBuf.subarray(aPos, aPos + n), aPos + n];
    case 3: return [aBuf.toString('utf8', aPos, aPos + n), aPos + n];
    case 4: {
      const items = [];
      for (let i = 0; i < n; ++i) { let item; [item, aPos] = cborItem(aBuf, aPos); items.push(item); }
      return [items, aPos];
    }
    case 5: {
      const map = new Map();
      for (let i = 0; i < n; ++i) {
        let key; let value;
        [key, aPos] = cborItem(aBuf, aPos);
        [value, aPos] = cborItem(aBuf, aPos);
        map.set(key, value);
      }
      return [map, aPos];
    }
    case 7: return [{ 20: false, 21: true, 22: null }[info], aPos];
    default: throw new Error(`unsupported CBOR major type ${major}`);
  }
}

function cborDecode(aBuf) {
  const [value, end] = cborItem(aBuf, 0);
  if (end !== aBuf.length) throw new Error(`${aBuf.length - end} bytes after the CBOR item`);
  return value;
}

// The authenticator data's fixed part and, when present, the attested
// credential data's AAGUID and COSE key.
function parseAuthData(aBuf) {
  const flags = aBuf[32];
  const out = {
    rpIdHash: aBuf.subarray(0, 32),
    up: !!(flags & 0x01), uv: !!(flags & 0x04), be: !!(flags & 0x08), bs: !!(flags & 0x10), at: !!(flags & 0x40),
    signCount: aBuf.readUInt32BE(33),
  };
  if (out.at) {
    const hex = aBuf.toString('hex', 37, 53);
    out.aaguid = `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
    const idLength = aBuf.readUInt16BE(53);
    out.credentialId = aBuf.subarray(55, 55 + idLength);
    [out.coseKey] = cborItem(aBuf, 55 + idLength);
  }
  return out;
}

// The attestation object of a registration response (base64url text).
function attestation(aAttestationObject) {
  const object = cborDecode(fromB64url(aAttestationObject));
  return { fmt: object.get('fmt'), attStmt: object.get('attStmt'), authData: parseAuthData(object.get('authData')) };
}

function clientData(aClientDataJSON) {
  return JSON.parse(fromB64url(aClientDataJSON).toString('utf8'));
}

function readCredentialFile(aFile) {
  const text = fs.readFileSync(aFile, 'latin1');
  return { text, record: JSON.parse(text) };
}

module.exports = {
  startCaseServer, openCase, press, shown, consoleEntries, registerOnPage, authenticateOnPage, refusal, logEntries,
  logShape, waitForLog, postJSON, fromB64url, cborDecode, parseAuthData, attestation, clientData, readCredentialFile,
};
