// Real ceremonies in Chromium against the headless server, through the test
// page: a passkey, a restart that brings the credential back from
// "credentials.db", two authenticators of one user, a U2F security key, a
// login without a user name, an empty user name, injected authenticator
// faults and a replay, an RS256 credential, and the options section's
// choices (a U2F key with "discouraged", a platform authenticator with
// "required", an EdDSA credential) with the result card they lead to. Each case has its own
// server, folder and browser contexts.
//
//   node tests/e2e/ceremonies_test.js <path of qrv-webauthn-server>
'use strict';

const assert = require('assert');
const { X509Certificate, createHash } = require('crypto');
const fs = require('fs');
const path = require('path');
const e2e = require('./e2e_support');
const s = require('./ceremony_support');

const VERIFIED_PREFIX = '{"verified": "ok", ';
const VIRTUAL_AAGUID = '01020304-0506-0708-0102-030405060708';
const ZERO_AAGUID = '00000000-0000-0000-0000-000000000000';

// Runs options, startRegistration and verify inside the page, the way the
// page's own button does, but with a request body of the test's choosing.
async function registerWithBody(aPage, aBody) {
  return aPage.evaluate(async (body) => {
    const post = (url, value) => fetch(url, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value),
    });
    const options = await (await post('/qrvWebAuthn/Registration/Options', body)).json();
    const response = await SimpleWebAuthnBrowser.startRegistration(options);
    const answer = await post('/qrvWebAuthn/Registration/Verify', response);
    return { options, response, status: answer.status, verify: await answer.text() };
  }, aBody);
}

// The verify answers carry "verified" first and the details after it.
function assertVerifiedAnswer(aText) {
  assert.ok(aText.startsWith(VERIFIED_PREFIX), aText);
  assert.strictEqual(JSON.parse(aText).verified, 'ok');
}

function assertAuthenticated(aShown) {
  assert.strictEqual(aShown.error, '', aShown.debug);
  assert.strictEqual(aShown.success, 'User authenticated!');
  assert.strictEqual(aShown.console['Server Response'].verified, 'ok');
}

function assertRegistered(aShown) {
  assert.strictEqual(aShown.error, '', aShown.debug);
  assert.strictEqual(aShown.success, 'Authenticator registered!');
  assert.strictEqual(aShown.console['Server Response'].verified, 'ok');
}

// The result card's rows by field and its flags as shown.
async function resultCard(aPage) {
  return aPage.evaluate(() => {
    const card = document.getElementById('Result');
    const rows = {};
    card.querySelectorAll('dl > div').forEach((row) => { rows[row.dataset.field] = row.querySelector('dd').textContent; });
    const flags = {};
    card.querySelectorAll('[data-field="flags"] [data-flag]').forEach((f) => { flags[f.dataset.flag] = f.textContent; });
    return { hidden: card.hidden, rows, flags };
  });
}

// Registers through the page with the options section's controls set.
async function registerWithOptions(aPage, aUrl, aUsername, aSelects = {}, aAlgorithms = []) {
  await aPage.goto(aUrl);
  await aPage.click('#Options > summary');
  for (const [id, value] of Object.entries(aSelects)) await aPage.selectOption(`#${id}`, value);
  for (const name of aAlgorithms) await aPage.check(`#alg-${name}`);
  await aPage.fill('#username', aUsername);
  return s.press(aPage, '#btnRegBegin');
}

// A verification the engine refused: the page shows its message, and the
// log has the request, the ceremony's error entry and the exception entry
// with the same message, and no response entry.
function assertRefused(aShown, aServer, aFirstEntry, aKind, aMessage) {
  assert.strictEqual(aShown.success, '');
  assert.strictEqual(aShown.error, s.refusal(aMessage));
  const entries = s.logEntries(aServer.log).slice(aFirstEntry);
  assert.deepStrictEqual(entries.map((e) => (e.kind === 'line' ? e.text : e.kind)),
    ['raw', `#webauthn_${aKind}_error: ${aMessage}`, `#exception: ${aMessage}`]);
}

async function main() {
  const serverBinary = process.argv[2] && path.resolve(process.argv[2]);
  const playwright = e2e.loadPlaywright();
  if (!playwright || !fs.existsSync(e2e.CHROMIUM)) {
    console.log('skipped: playwright-core (scripts/setup) or Chromium is missing');
    return e2e.SKIP;
  }
  assert.ok(serverBinary && fs.existsSync(serverBinary), `no server program at ${serverBinary}`);

  const browser = await e2e.launchChromium(playwright);
  const results = [];
  // Each case gets fixtures that it creates on demand and that are torn down
  // after it, also when it fails; a server that does not stop cleanly fails
  // the case.
  const run = async (name, body) => {
    const started = Date.now();
    const cleanups = [];
    const servers = [];
    const fixture = {
      server: async () => {
        const box = await s.startCaseServer(serverBinary);
        servers.push(box);
        cleanups.push(() => box.dispose());
        return box;
      },
      open: async (kind) => {
        const c = await s.openCase(browser, kind);
        cleanups.push(() => c.context.close());
        return c;
      },
    };
    let failure = null;
    try {
      await body(fixture);
    } catch (error) {
      failure = error;
    }
    for (const cleanup of cleanups.reverse()) {
      try {
        await cleanup();
      } catch (error) {
        failure = failure || error;
      }
    }
    results.push([name, failure]);
    if (!failure) {
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
      return;
    }
    console.log(`FAIL ${name}\n${failure && failure.stack ? failure.stack : failure}`);
    for (const box of servers) console.log(`--- server log (${box.dir}):\n${box.server.log.slice(-3000)}${box.server.stderr}`);
  };

  try {
    await run('passkey: register and authenticate through the page', async (f) => {
      const box = await f.server();
      const c = await f.open('ctap2');
      const reg = await s.registerOnPage(c.page, box.url, 'alice');
      assertRegistered(reg);
      const options = reg.console['Registration Options'];
      const response = reg.console['Registration Response'];
      assert.match(options.challenge, /^[0-9a-f]{64}$/);
      assert.match(options.user.id, /^[0-9a-f]{32}$/);
      const created = s.clientData(response.response.clientDataJSON);
      assert.strictEqual(created.type, 'webauthn.create');
      assert.strictEqual(created.challenge, options.challenge, 'the challenge comes back unchanged');
      assert.strictEqual(created.origin, `https://localhost:${box.port}`);
      const att = s.attestation(response.response.attestationObject);
      assert.strictEqual(att.fmt, 'packed');
      assert.strictEqual(att.attStmt.get('x5c').length, 1);
      assert.strictEqual(att.attStmt.get('alg'), -7);
      assert.strictEqual(att.authData.aaguid, VIRTUAL_AAGUID);
      assert.ok(att.authData.up && att.authData.uv && att.authData.at);

      // The credential file: the record's JSON and one CR LF.
      const { text, record } = s.readCredentialFile(box.file('credential.txt'));
      assert.match(text, /^\{"CredentialType":"public-key","CredentialId":[^\r\n]*\}\r\n$/);
      assert.strictEqual(record.CredentialId, response.id);
      assert.strictEqual(record.UserId, options.user.id);
      assert.strictEqual(record.UserName, 'alice');
      assert.strictEqual(record.PublicKeyAlgorithm, -7);
      assert.strictEqual(record.UVInitialized, true);
      assert.strictEqual(record.AttestationObject, response.response.attestationObject);
      assert.strictEqual(record.AttestationClientDataJSON, response.response.clientDataJSON);

      const auth = await s.authenticateOnPage(c.page, box.url, 'alice');
      assertAuthenticated(auth);
      const request = auth.console['Authentication Options'];
      assert.deepStrictEqual(request.allowCredentials.map((a) => [a.id, a.type]), [[response.id, 'public-key']]);
      assert.strictEqual(request.rpId, 'localhost');
      assert.strictEqual(request.userVerification, 'preferred');
      const assertion = auth.console['Authentication Response'];
      const got = s.clientData(assertion.response.clientDataJSON);
      assert.strictEqual(got.type, 'webauthn.get');
      assert.strictEqual(got.challenge, request.challenge, 'the challenge comes back unchanged');
      assert.strictEqual(assertion.response.userHandle, options.user.id);

      // The log: each JSON call has its raw entry, then the ceremony entry,
      // then the request and the answer; the bodies are those the page sent.
      const entries = await s.waitForLog(box.server, 11);
      assert.deepStrictEqual(s.logShape(box.server.log), ['#Server Started', 'raw', 'response', 'raw',
        '#webauthn_registration_successful', 'response', 'raw', 'response', 'raw',
        '#webauthn_authentication_successful', 'response']);
      const raws = entries.filter((e) => e.kind === 'raw');
      const answers = entries.filter((e) => e.kind === 'response');
      assert.deepStrictEqual(raws.map((e) => e.body), c.posts.map((p) => p.body));
      assert.deepStrictEqual(answers.map((e) => e.request), c.posts.map((p) => p.body));
      assert.strictEqual(raws[0].body, JSON.stringify({ username: 'alice', algorithms: [] }));
      assert.deepStrictEqual(JSON.parse(answers[0].response), options);
      assertVerifiedAnswer(answers[1].response);
      assert.deepStrictEqual(JSON.parse(answers[1].response), reg.console['Server Response']);
      assert.deepStrictEqual(JSON.parse(answers[2].response), request);
      assertVerifiedAnswer(answers[3].response);
      assert.deepStrictEqual(JSON.parse(answers[3].response), auth.console['Server Response']);
      assert.deepStrictEqual(c.consoleErrors, []);
    });

    await run('restart: the credential comes back from credentials.db, for its user only', async (f) => {
      const box = await f.server();
      const c = await f.open('ctap2');
      const reg = await s.registerOnPage(c.page, box.url, 'alice');
      assertRegistered(reg);
      const credentialId = reg.console['Registration Response'].id;
      assert.ok(fs.existsSync(box.file('credentials.db')));
      await box.restart();
      const auth = await s.authenticateOnPage(c.page, box.url, 'alice');
      assertAuthenticated(auth);
      assert.deepStrictEqual(auth.console['Authentication Options'].allowCredentials.map((a) => a.id), [credentialId]);
      // Nobody else is offered alice's credential.
      await s.waitForLog(box.server, 6);
      const other = await s.postJSON(box.port, '/qrvWebAuthn/Authentication/Options', { username: 'somebody-else' });
      assert.strictEqual(other.status, 400);
      await s.waitForLog(box.server, 8);
      assert.deepStrictEqual(s.logShape(box.server.log), ['#Server Started', 'raw', 'response', 'raw',
        '#webauthn_authentication_successful', 'response', 'raw', '#exception']);
      assert.strictEqual(s.logEntries(box.server.log)[7].text, '#exception: Unauthorized HTTP Request.');
    });

    await run('two authenticators of one user: both offered, each logs in, none registers twice', async (f) => {
      const box = await f.server();
      const first = await f.open('ctap2');
      const second = await f.open('ctap2');
      const ids = [];
      for (const c of [first, second]) {
        const reg = await s.registerOnPage(c.page, box.url, 'grace');
        assertRegistered(reg);
        ids.push(reg.console['Registration Response'].id);
      }
      // New registration options exclude both authenticators.
      const options = await s.postJSON(box.port, '/qrvWebAuthn/Registration/Options', { username: 'grace', algorithms: [] });
      assert.strictEqual(options.status, 200);
      assert.deepStrictEqual(JSON.parse(options.text).excludeCredentials.map((e) => e.id), ids);
      for (const [i, c] of [first, second].entries()) {
        const auth = await s.authenticateOnPage(c.page, box.url, 'grace');
        assertAuthenticated(auth);
        assert.deepStrictEqual(auth.console['Authentication Options'].allowCredentials.map((a) => a.id), ids);
        assert.strictEqual(auth.console['Authentication Response'].id, ids[i]);
      }
      // The browser refuses to register an authenticator the user already has.
      const again = await s.registerOnPage(first.page, box.url, 'grace');
      assert.strictEqual(again.success, '');
      assert.strictEqual(again.error, 'Error: Authenticator was probably already registered by user');
      assert.strictEqual((await first.credentials()).length, 1);
    });

    await run('U2F security key: registers through the page with user verification "discouraged"', async (f) => {
      const box = await f.server();
      const c = await f.open('u2f');
      // With the options untouched the page asks for "preferred", which the
      // engine requires at registration; a U2F key cannot verify its user.
      const uvMessage = 'Invalid AuthData.Flags.UserVerified [false] Value. Expected Value true.';
      const onPage = await s.registerOnPage(c.page, box.url, 'erin');
      await s.waitForLog(box.server, 6);
      assertRefused(onPage, box.server, 3, 'registration', uvMessage);
      assert.ok(!fs.existsSync(box.file('credential.txt')));
      assert.strictEqual((await resultCard(c.page)).hidden, true);

      const reg = await registerWithOptions(c.page, box.url, 'erin', { regUserVerification: 'discouraged' });
      assertRegistered(reg);
      assert.strictEqual(c.posts[c.posts.length - 2].body,
        JSON.stringify({ username: 'erin', algorithms: [], user_verification: 'discouraged' }));
      assert.strictEqual(reg.console['Registration Options'].authenticatorSelection.userVerification, 'discouraged');
      const response = reg.console['Registration Response'];
      const att = s.attestation(response.response.attestationObject);
      assert.strictEqual(att.fmt, 'fido-u2f');
      assert.strictEqual(att.attStmt.get('x5c').length, 1);
      assert.strictEqual(att.authData.aaguid, ZERO_AAGUID);
      assert.strictEqual(att.authData.signCount, 0);
      assert.ok(att.authData.up && !att.authData.uv);
      const { record } = s.readCredentialFile(box.file('credential.txt'));
      assert.strictEqual(record.CredentialId, response.id);
      assert.strictEqual(record.UVInitialized, false);
      assert.strictEqual(record.SignCount, 0);
      assert.strictEqual(record.Transports, 'usb');
      // The card shows what the server verified.
      const card = await resultCard(c.page);
      assert.strictEqual(card.hidden, false);
      assert.strictEqual(card.rows.format, 'fido-u2f');
      assert.strictEqual(card.rows.credentialId, response.id);
      assert.strictEqual(card.rows.aaguid, ZERO_AAGUID);
      assert.strictEqual(card.rows.algorithm, 'ES256 (-7)');
      assert.strictEqual(card.rows.transports, 'usb');
      assert.deepStrictEqual(card.flags, { up: 'UP yes', uv: 'UV no', be: 'BE no', bs: 'BS no' });

      const counters = [];
      for (let i = 0; i < 2; ++i) {
        const auth = await s.authenticateOnPage(c.page, box.url, 'erin');
        assertAuthenticated(auth);
        const data = s.parseAuthData(s.fromB64url(auth.console['Authentication Response'].response.authenticatorData));
        assert.ok(data.up && !data.uv);
        counters.push(data.signCount);
        const login = await resultCard(c.page);
        assert.strictEqual(login.rows.userVerified, 'no');
        assert.strictEqual(login.rows.signCount, String(data.signCount));
        assert.deepStrictEqual(login.flags, { up: 'UP yes', uv: 'UV no', be: 'BE no', bs: 'BS no' });
      }
      assert.ok(counters[0] > 0 && counters[1] > counters[0], `counters ${counters}`);

      // A U2F key has no AAGUID: the metadata lists it by the key identifier
      // of its attestation certificate, and so does the credential list.
      const spki = new X509Certificate(att.attStmt.get('x5c')[0]).publicKey.export({ type: 'spki', format: 'der' });
      const keyIdentifier = createHash('sha1').update(spki.subarray(spki.length - 65)).digest('hex');
      fs.writeFileSync(box.file('blob.jwt'), e2e.testBlob([{
        attestationCertificateKeyIdentifiers: [keyIdentifier],
        metadataStatement: { description: 'Virtual U2F key', attestationTypes: ['basic_surrogate'] },
        statusReports: [],
      }]));
      const named = await s.authenticateOnPage(c.page, box.url, 'erin');
      assertAuthenticated(named);
      assert.deepStrictEqual(named.console['Server Response'].credentials.map((e) => [e.authenticatorName, e.format]),
        [['Virtual U2F key', 'fido-u2f']]);
    });

    await run('platform authenticator: registers through the page with user verification "required"', async (f) => {
      const box = await f.server();
      const c = await f.open('ctap2');
      const reg = await registerWithOptions(c.page, box.url, 'uma', { regUserVerification: 'required' });
      assertRegistered(reg);
      assert.strictEqual(c.posts[0].body, JSON.stringify({ username: 'uma', algorithms: [], user_verification: 'required' }));
      assert.strictEqual(reg.console['Registration Options'].authenticatorSelection.userVerification, 'required');
      const response = reg.console['Registration Response'];
      const att = s.attestation(response.response.attestationObject);
      assert.ok(att.authData.up && att.authData.uv);
      const card = await resultCard(c.page);
      assert.strictEqual(card.rows.format, 'packed');
      assert.strictEqual(card.rows.userName, 'uma');
      assert.strictEqual(card.rows.aaguid, VIRTUAL_AAGUID);
      assert.strictEqual(card.rows.signCount, String(att.authData.signCount));
      assert.deepStrictEqual(card.flags, { up: 'UP yes', uv: 'UV yes', be: 'BE no', bs: 'BS no' });

      // The login's answer lists the user's credential; the card shows it.
      await c.page.goto(box.url);
      await c.page.click('#Options > summary');
      await c.page.selectOption('#authUserVerification', 'required');
      await c.page.fill('#username', 'uma');
      const auth = await s.press(c.page, '#btnAuthBegin');
      assertAuthenticated(auth);
      assert.strictEqual(c.posts[2].body, JSON.stringify({ username: 'uma', user_verification: 'required' }));
      const answer = auth.console['Server Response'];
      assert.strictEqual(answer.userVerified, true);
      assert.strictEqual(answer.credentials.length, 1);
      assert.deepStrictEqual(Object.keys(answer.credentials[0]),
        ['credentialId', 'authenticatorName', 'aaguid', 'format', 'createdAt', 'lastUsedAt', 'signCount']);
      assert.strictEqual(answer.credentials[0].credentialId, response.id);
      assert.strictEqual(answer.credentials[0].format, 'packed');
      assert.strictEqual(answer.credentials[0].signCount, answer.signCount);
      assert.ok(Date.parse(answer.credentials[0].lastUsedAt) >= Date.parse(answer.credentials[0].createdAt));
      const login = await resultCard(c.page);
      assert.strictEqual(login.rows.userVerified, 'yes');
      assert.strictEqual(await c.page.locator('#Credentials tbody tr').count(), 1);
    });

    await run('metadata entry: the card and the credential list name the authenticator', async (f) => {
      const box = await f.server();
      // An entry for the virtual authenticator that names it and asks for no
      // chain (its attestation certificate is its own).
      fs.writeFileSync(box.file('blob.jwt'), e2e.testBlob([{
        aaguid: VIRTUAL_AAGUID,
        metadataStatement: {
          description: 'Virtual <b>Authenticator</b>', attestationTypes: ['basic_surrogate'],
          authenticatorGetInfo: { aaguid: VIRTUAL_AAGUID.replace(/-/g, '') },
        },
        statusReports: [],
      }]));
      const c = await f.open('ctap2');
      const reg = await s.registerOnPage(c.page, box.url, 'nina');
      assertRegistered(reg);
      const answer = reg.console['Server Response'];
      assert.strictEqual(answer.authenticatorName, 'Virtual <b>Authenticator</b>');
      assert.strictEqual(answer.metadataVerified, true);
      assert.strictEqual(answer.trustPathVerified, false);
      assert.strictEqual(answer.aaguid, VIRTUAL_AAGUID);
      const card = await resultCard(c.page);
      assert.strictEqual(card.rows.authenticatorName, 'Virtual <b>Authenticator</b>');
      assert.strictEqual(await c.page.locator('#Result b').count(), 0);

      const auth = await s.authenticateOnPage(c.page, box.url, 'nina');
      assertAuthenticated(auth);
      assert.strictEqual(auth.console['Server Response'].credentials[0].authenticatorName, 'Virtual <b>Authenticator</b>');
      assert.strictEqual(await c.page.textContent('#Credentials tbody td'), 'Virtual <b>Authenticator</b>');
    });

    await run('EdDSA credential: registers and logs in through the page', async (f) => {
      const box = await f.server();
      const c = await f.open('ctap2');
      const reg = await registerWithOptions(c.page, box.url, 'eve', {}, ['eddsa']);
      assert.strictEqual(c.posts[0].body, JSON.stringify({ username: 'eve', algorithms: ['eddsa'] }));
      const offered = reg.console['Registration Options'];
      assert.deepStrictEqual(offered.pubKeyCredParams, [{ type: 'public-key', alg: '-8' }],
        'asked for "eddsa" alone, the options offer EdDSA alone (the allowed algorithms must include it)');
      assertRegistered(reg);
      const response = reg.console['Registration Response'];
      assert.strictEqual(response.response.publicKeyAlgorithm, -8);
      const att = s.attestation(response.response.attestationObject);
      assert.strictEqual(att.authData.coseKey.get(1), 1, 'an OKP key');
      assert.strictEqual(att.authData.coseKey.get(-1), 6, 'on Ed25519');
      const card = await resultCard(c.page);
      assert.strictEqual(card.rows.algorithm, 'EdDSA (-8)');
      assert.strictEqual(s.readCredentialFile(box.file('credential.txt')).record.PublicKeyAlgorithm, -8);

      const auth = await s.authenticateOnPage(c.page, box.url, 'eve');
      assertAuthenticated(auth);
      assert.strictEqual(auth.console['Authentication Response'].id, response.id);
    });

    await run('login without a user name: the browser picks the passkey', async (f) => {
      const box = await f.server();
      const c = await f.open('ctap2');
      const reg = await s.registerOnPage(c.page, box.url, 'carol');
      assertRegistered(reg);
      const userId = reg.console['Registration Options'].user.id;
      const [stored] = await c.credentials();
      assert.strictEqual(stored.isResidentCredential, true);

      const discoverable = await s.authenticateOnPage(c.page, box.url, '');
      assertAuthenticated(discoverable);
      assert.deepStrictEqual(discoverable.console['Authentication Options'].allowCredentials, []);
      assert.strictEqual(discoverable.console['Authentication Response'].response.userHandle, userId);
      assert.strictEqual(discoverable.console['Authentication Response'].id, reg.console['Registration Response'].id);
    });

    await run('empty user name: message and nothing sent', async (f) => {
      const box = await f.server();
      const c = await f.open('ctap2');
      await c.page.goto(box.url);
      await c.page.evaluate(() => {
        window.fetchCalls = 0;
        const original = window.fetch;
        window.fetch = (...args) => { window.fetchCalls += 1; return original(...args); };
      });
      const shown = await s.press(c.page, '#btnRegBegin');
      assert.strictEqual(shown.error, 'Please enter a username to register');
      assert.strictEqual(shown.success, '');
      assert.strictEqual(shown.debug, '');
      assert.strictEqual(await c.page.evaluate(() => window.fetchCalls), 0);
      assert.strictEqual(await c.page.isVisible('#username'), true);
      // A request of our own after the click: once the server has logged
      // it, anything the page had sent would be in the log before it.
      const sentinel = await s.postJSON(box.port, '/qrvWebAuthn/Registration/Options', { username: 'sentinel', algorithms: [] });
      assert.strictEqual(sentinel.status, 200);
      const entries = await s.waitForLog(box.server, 3);
      assert.deepStrictEqual(s.logShape(box.server.log), ['#Server Started', 'raw', 'response']);
      assert.strictEqual(entries[1].body, JSON.stringify({ username: 'sentinel', algorithms: [] }));
      assert.deepStrictEqual(c.posts, []);
    });

    await run('bogus signature, cleared UP flag, a counter gone back and a replayed assertion are refused', async (f) => {
      const box = await f.server();
      const c = await f.open('ctap2');
      assertRegistered(await s.registerOnPage(c.page, box.url, 'frank'));
      await s.waitForLog(box.server, 6);

      const refusedWith = async (aBits, aMessage) => {
        await c.overrideBits(aBits);
        const first = s.logEntries(box.server.log).length;
        const shown = await s.authenticateOnPage(c.page, box.url, 'frank');
        await s.waitForLog(box.server, first + 5);
        assertRefused(shown, box.server, first + 2, 'authentication', aMessage);
        return s.parseAuthData(s.fromB64url(shown.console['Authentication Response'].response.authenticatorData));
      };
      await refusedWith({ isBogusSignature: true }, 'Invalid Signature.');
      const noUP = await refusedWith({ isBadUP: true }, 'Invalid AuthData.Flags.UserPresent [false] Value. Expected Value true.');
      assert.strictEqual(noUP.up, false);
      // The authenticator's counter goes back below the one registered
      // (a cloned key): the next assertion carries the stored value again.
      const [stored] = await c.credentials();
      await c.cdp.send('WebAuthn.setCredentialProperties', {
        authenticatorId: c.authenticatorId, credentialId: stored.credentialId, signCount: 0,
      });
      const { record } = s.readCredentialFile(box.file('credential.txt'));
      assert.strictEqual(record.SignCount, 1);
      await refusedWith({}, 'The value of authData.Signcount: 1 is equal or less than credentialRecord.Signcount: 1.');

      // A good assertion passes once; sent again for a later challenge, the
      // old challenge's ceremony is already used up.
      await c.overrideBits({});
      assertAuthenticated(await s.authenticateOnPage(c.page, box.url, 'frank'));
      const verifies = c.posts.filter((p) => p.path === '/qrvWebAuthn/Authentication/Verify');
      const good = verifies[verifies.length - 1].body;
      await c.page.route('**/qrvWebAuthn/Authentication/Verify', (route) => route.continue({ postData: good }));
      const replay = await refusedWith({}, 'Invalid State [authentication_verify] Value. Expected Value authentication_options.');
      assert.ok(replay.up);
      const raws = s.logEntries(box.server.log).filter((e) => e.kind === 'raw');
      assert.strictEqual(raws[raws.length - 1].body, good, 'the server got the earlier assertion');
    });

    await run('RS256 credential: registers and authenticates', async (f) => {
      const box = await f.server();
      const c = await f.open('ctap2');
      await c.page.goto(box.url);
      const reg = await registerWithBody(c.page, { username: 'dave', algorithms: ['rs256'] });
      assert.deepStrictEqual(reg.options.pubKeyCredParams, [{ type: 'public-key', alg: '-257' }]);
      assertVerifiedAnswer(reg.verify);
      assert.strictEqual(JSON.parse(reg.verify).algorithm, 'RS256');
      assert.strictEqual(reg.response.response.publicKeyAlgorithm, -257);
      const att = s.attestation(reg.response.response.attestationObject);
      assert.strictEqual(att.authData.coseKey.get(1), 3, 'an RSA key');
      assert.strictEqual(att.authData.coseKey.get(3), -257);
      const { record } = s.readCredentialFile(box.file('credential.txt'));
      assert.strictEqual(record.PublicKeyAlgorithm, -257);
      assert.strictEqual(record.PublicKey['1'], 3);

      const auth = await s.authenticateOnPage(c.page, box.url, 'dave');
      assertAuthenticated(auth);
      assert.deepStrictEqual(auth.console['Authentication Options'].allowCredentials.map((a) => a.id), [reg.response.id]);
    });
  } finally {
    await browser.close();
  }
  const failed = results.filter(([, error]) => error);
  for (const [name, error] of failed) console.log(`FAIL ${name}: ${error && error.message}`);
  console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
  return failed.length ? 1 : 0;
}

main().then((code) => process.exit(code), (error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exit(1);
});
