// Shared helpers of the browser tests: a free loopback port, a throw-away
// working folder with a generated "qrv.pem", the headless server started
// there, and Debian's Chromium driven by playwright-core.
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const CHROMIUM = process.env.QRV_CHROMIUM || '/usr/bin/chromium';
// Exit code that CTest reports as "skipped".
const SKIP = 77;

function loadPlaywright() {
  try {
    return require(path.join(SOURCE_DIR, 'node_modules', 'playwright-core'));
  } catch (e) {
    return null;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function b64url(aText) {
  return Buffer.from(aText).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// A metadata BLOB without entries: attestations that consult metadata find
// nothing, and the server never reaches for the network.
function testBlob(aEntries = []) {
  const header = b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }));
  const payload = b64url(JSON.stringify({ legalHeader: 'test', no: 1, nextUpdate: '2099-01-01', entries: aEntries }));
  return `${header}.${payload}.${b64url('test')}`;
}

function makeWorkFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qrv-e2e-'));
  execFileSync(path.join(SOURCE_DIR, 'scripts', 'make-cert'), [path.join(dir, 'qrv.pem')], { stdio: 'ignore' });
  fs.writeFileSync(path.join(dir, 'blob.jwt'), testBlob());
  return dir;
}

// Starts the headless program in aDir and resolves once it logged its start
// line. The returned object collects the log and stops the program.
async function startServer(aServerBinary, aDir, aPort) {
  const child = spawn(aServerBinary, ['--host', '127.0.0.1', '--port', String(aPort), '--rp', 'localhost', '--metadata-unsigned'], {
    cwd: aDir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = {
    child,
    port: aPort,
    url: `https://localhost:${aPort}/qrvWebAuthn.html`,
    log: '',
    stderr: '',
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
      child.kill('SIGTERM');
      return exited;
    },
  };
  child.on('error', (error) => { server.stderr += String(error); });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { server.log += d; });
  child.stderr.on('data', (d) => { server.stderr += d; });
  const started = `#Server Started: 127.0.0.1:${aPort}`;
  await waitFor(() => server.log.includes(started) || child.exitCode !== null, 20000);
  if (!server.log.includes(started)) {
    throw new Error(`the server did not start: ${server.stderr}${server.log}`);
  }
  return server;
}

async function waitFor(aCondition, aTimeoutMs) {
  const deadline = Date.now() + aTimeoutMs;
  while (Date.now() < deadline) {
    if (aCondition()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return aCondition();
}

async function launchChromium(aPlaywright) {
  return aPlaywright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A page with a virtual platform authenticator (CTAP2, user verified).
async function pageWithAuthenticator(aBrowser, aOptions = {}) {
  const context = await aBrowser.newContext({ ignoreHTTPSErrors: true, colorScheme: aOptions.colorScheme });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable', { enableUI: false });
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true,
    },
  });
  return { context, page, cdp, authenticatorId };
}

module.exports = {
  SOURCE_DIR, CHROMIUM, SKIP, loadPlaywright, testBlob, freePort, makeWorkFolder, startServer, waitFor, launchChromium,
  pageWithAuthenticator,
};
