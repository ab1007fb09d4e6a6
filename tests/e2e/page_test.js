// The test page and the browser script, loaded from the real headless
// server in Debian's Chromium: the page renders, finds the browser library,
// refuses an empty user name without a request, and runs a registration and
// an authentication with a virtual authenticator; the options section sends
// a member only for a changed control; the result cards show what the
// verify answers say, as text. With a screenshot folder (argument or
// QRV_E2E_SCREENSHOTS) the page is saved there in both colour schemes.
//
//   node tests/e2e/page_test.js <path of qrv-webauthn-server> [screenshot folder]
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const e2e = require('./e2e_support');

// The result card as text: its title, each row by field, the flags, and the
// credentials table when there is one.
async function resultCard(aPage) {
  await aPage.waitForSelector('#Result:not([hidden])');
  return aPage.evaluate(() => {
    const card = document.getElementById('Result');
    const rows = {};
    card.querySelectorAll('dl > div').forEach((row) => { rows[row.dataset.field] = row.querySelector('dd').textContent; });
    const flags = {};
    card.querySelectorAll('[data-field="flags"] [data-flag]').forEach((f) => { flags[f.dataset.flag] = f.textContent; });
    const table = card.querySelector('#Credentials');
    return {
      title: card.querySelector('h2').textContent,
      rows,
      flags,
      table: table && {
        head: Array.from(table.querySelectorAll('th')).map((th) => th.textContent),
        rows: Array.from(table.querySelectorAll('tbody tr')).map((tr) => ({
          id: tr.dataset.credentialId,
          current: tr.classList.contains('current'),
          cells: Array.from(tr.cells).map((td) => td.textContent),
        })),
      },
    };
  });
}

async function main() {
  const serverBinary = process.argv[2] && path.resolve(process.argv[2]);
  const shots = process.argv[3] || process.env.QRV_E2E_SCREENSHOTS || '';
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const playwright = e2e.loadPlaywright();
  if (!playwright || !fs.existsSync(e2e.CHROMIUM)) {
    console.log('skipped: playwright-core (scripts/setup) or Chromium is missing');
    return e2e.SKIP;
  }
  assert.ok(serverBinary && fs.existsSync(serverBinary), `no server program at ${serverBinary}`);

  const dir = e2e.makeWorkFolder();
  const port = await e2e.freePort();
  const server = await e2e.startServer(serverBinary, dir, port);
  const browser = await e2e.launchChromium(playwright);
  const results = [];
  const run = async (name, body) => {
    const started = Date.now();
    try {
      await body();
      results.push([name, null]);
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      results.push([name, error]);
      console.log(`FAIL ${name}\n${error && error.stack ? error.stack : error}`);
    }
  };

  try {
    await run('page renders and finds the browser library', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser);
      const scripts = [];
      page.on('response', (r) => { if (r.url().endsWith('.js')) scripts.push([r.url(), r.status(), r.headers()['content-type']]); });
      await page.goto(server.url);
      assert.strictEqual(await page.title(), 'WebAuthn Sample');
      assert.strictEqual(await page.textContent('h1'), 'WebAuthn Sample');
      assert.deepStrictEqual(scripts, [[`https://localhost:${port}/qrvWebAuthn.js`, 200,
        'application/javascript; charset=utf-8']]);
      const library = await page.evaluate(() => typeof SimpleWebAuthnBrowser === 'object' && [
        'startRegistration', 'startAuthentication', 'browserSupportsWebAuthn', 'browserSupportsWebAuthnAutofill',
        'platformAuthenticatorIsAvailable'].every((f) => typeof SimpleWebAuthnBrowser[f] === 'function'));
      assert.strictEqual(library, true);
      // Focus starts in the user name; the controls are shown, the browser
      // message is not.
      assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'username');
      assert.strictEqual(await page.isVisible('.controls'), true);
      assert.strictEqual(await page.isVisible('.systemError'), false);
      assert.strictEqual(await page.getAttribute('#username', 'autocomplete'), 'username webauthn');
      assert.strictEqual(await page.textContent('label[for="username"]'), 'Username');
      assert.strictEqual(await page.textContent('#btnRegBegin'), 'Register');
      assert.strictEqual(await page.textContent('#btnAuthBegin'), 'Authenticate');
      assert.strictEqual(await page.textContent('details:not(#Options) > summary'), 'Console');
      assert.strictEqual(await page.evaluate(() => document.querySelector('details:not(#Options)').open), true);
      if (shots) await page.screenshot({ path: path.join(shots, 'page-initial.png') });
      await context.close();
    });

    await run('empty user name: message and no request', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser);
      await page.goto(server.url);
      const posts = [];
      page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });
      const logBefore = server.log.length;
      await page.click('#btnRegBegin');
      await page.waitForSelector('#Error:has-text("Please enter a username to register")');
      assert.strictEqual(await page.textContent('#Error'), 'Please enter a username to register');
      assert.strictEqual(await page.textContent('#Success'), '');
      await page.waitForTimeout(200);
      assert.deepStrictEqual(posts, []);
      assert.strictEqual(server.log.length, logBefore);
      // Enter submits nothing either.
      await page.press('#username', 'Enter');
      await page.waitForTimeout(100);
      assert.deepStrictEqual(posts, []);
      assert.strictEqual(page.url(), server.url);
      await context.close();
    });

    await run('options section: closed, with every choice at its default', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser);
      await page.goto(server.url);
      assert.strictEqual(await page.evaluate(() => document.getElementById('Options').open), false);
      assert.strictEqual(await page.textContent('#Options > summary'), 'Options');
      assert.strictEqual(await page.isVisible('#regUserVerification'), false, 'closed by default');
      const selects = await page.evaluate(() => Object.fromEntries(
        ['regUserVerification', 'regResidentKey', 'regAttachment', 'regAttestation', 'authUserVerification'].map((id) => {
          const select = document.getElementById(id);
          return [id, [select.value, Array.from(select.options).map((o) => o.value)]];
        })));
      assert.deepStrictEqual(selects, {
        regUserVerification: ['preferred', ['preferred', 'required', 'discouraged']],
        regResidentKey: ['preferred', ['preferred', 'required', 'discouraged']],
        regAttachment: ['all', ['all', 'cross-platform', 'platform']],
        regAttestation: ['none', ['none', 'indirect', 'direct', 'enterprise']],
        authUserVerification: ['preferred', ['preferred', 'required', 'discouraged']],
      });
      const algorithms = await page.evaluate(() => ['es256', 'es384', 'es512', 'rs256', 'rs384', 'rs512', 'eddsa']
        .map((name) => { const box = document.getElementById(`alg-${name}`); return [name, box.type, box.checked]; }));
      assert.deepStrictEqual(algorithms.map(([name, type, checked]) => `${name}:${type}:${checked}`),
        ['es256', 'es384', 'es512', 'rs256', 'rs384', 'rs512', 'eddsa'].map((n) => `${n}:checkbox:false`));
      assert.strictEqual(await page.isVisible('#Result'), false);
      await context.close();
    });

    await run('each changed control adds its member to the request, and only that one', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser);
      // The options requests are answered here and never reach the server.
      const bodies = [];
      await page.route('**/qrvWebAuthn/*/Options', (route) => {
        bodies.push(JSON.parse(route.request().postData()));
        route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"stop here"}' });
      });
      const cases = [
        [{ regUserVerification: 'required' }, [], { user_verification: 'required' }],
        [{ regUserVerification: 'discouraged' }, [], { user_verification: 'discouraged' }],
        [{ regResidentKey: 'required' }, [], { discoverable_credential: 'required' }],
        [{ regResidentKey: 'discouraged' }, [], { discoverable_credential: 'discouraged' }],
        [{ regAttachment: 'cross-platform' }, [], { attachment: 'cross-platform' }],
        [{ regAttachment: 'platform' }, [], { attachment: 'platform' }],
        [{ regAttestation: 'indirect' }, [], { attestation: 'indirect' }],
        [{ regAttestation: 'direct' }, [], { attestation: 'direct' }],
        [{ regAttestation: 'enterprise' }, [], { attestation: 'enterprise' }],
        [{}, ['eddsa'], {}],
        [{}, ['rs512', 'es256', 'eddsa', 'es384'], {}],
        [{ regUserVerification: 'discouraged', regResidentKey: 'required', regAttachment: 'platform', regAttestation: 'direct' },
          ['es512', 'rs256', 'rs384'],
          { user_verification: 'discouraged', discoverable_credential: 'required', attachment: 'platform', attestation: 'direct' }],
        // Set and put back: the default again, so nothing is added.
        [{ regUserVerification: 'preferred', regAttachment: 'all' }, [], {}],
      ];
      const order = ['es256', 'es384', 'es512', 'rs256', 'rs384', 'rs512', 'eddsa'];
      for (const [selects, checks, added] of cases) {
        await page.goto(server.url);
        await page.click('#Options > summary');
        for (const [id, value] of Object.entries(selects)) await page.selectOption(`#${id}`, value);
        for (const name of checks) await page.check(`#alg-${name}`);
        await page.fill('#username', 'olga');
        const before = bodies.length;
        await page.click('#btnRegBegin');
        await e2e.waitFor(() => bodies.length > before, 5000);
        await page.waitForFunction(() => !document.getElementById('btnRegBegin').disabled);
        const expected = { username: 'olga', algorithms: order.filter((n) => checks.includes(n)), ...added };
        assert.strictEqual(JSON.stringify(bodies[before]), JSON.stringify(expected), JSON.stringify([selects, checks]));
      }
      // The login's choice replaces the value it always sends.
      for (const value of ['required', 'discouraged', 'preferred']) {
        await page.goto(server.url);
        await page.click('#Options > summary');
        await page.selectOption('#authUserVerification', value);
        await page.fill('#username', 'olga');
        const before = bodies.length;
        await page.click('#btnAuthBegin');
        await e2e.waitFor(() => bodies.length > before, 5000);
        await page.waitForFunction(() => !document.getElementById('btnAuthBegin').disabled);
        assert.strictEqual(JSON.stringify(bodies[before]), JSON.stringify({ username: 'olga', user_verification: value }));
      }
      await context.close();
    });

    // The controls stay untouched here: the page sends exactly the bodies it
    // always sent.
    await run('register then authenticate', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser);
      await page.goto(server.url);
      const bodies = [];
      page.on('request', (r) => { if (r.method() === 'POST') bodies.push([new URL(r.url()).pathname, r.headers()['content-type'], r.postData()]); });
      await page.fill('#username', 'alice');
      await page.click('#btnRegBegin');
      await page.waitForSelector('#Success:has-text("Authenticator registered!")', { timeout: 15000 });
      assert.strictEqual(await page.isVisible('#username'), false, 'the user name section hides');
      assert.strictEqual(await page.textContent('#Error'), '');
      assert.deepStrictEqual(bodies[0], ['/qrvWebAuthn/Registration/Options', 'application/json',
        JSON.stringify({ username: 'alice', algorithms: [] })]);
      assert.strictEqual(bodies[1][0], '/qrvWebAuthn/Registration/Verify');
      const debug = await page.inputValue('#Debug');
      assert.match(debug, /^\/\/ Registration Options\n\{\n {2}"rp": \{/);
      assert.match(debug, /\n\n\/\/ Registration Response\n\{\n/);
      assert.match(debug, /\n\n\/\/ Server Response\n\{\n {2}"verified": "ok",\n/);
      if (shots) await page.screenshot({ path: path.join(shots, 'page-registered.png'), fullPage: true });

      await page.click('#btnAuthBegin');
      await page.waitForSelector('#Success:has-text("User authenticated!")', { timeout: 15000 });
      assert.deepStrictEqual(bodies[2], ['/qrvWebAuthn/Authentication/Options', 'application/json',
        JSON.stringify({ username: 'alice', user_verification: 'preferred' })]);
      assert.strictEqual(bodies[3][0], '/qrvWebAuthn/Authentication/Verify');
      const auth = await page.inputValue('#Debug');
      assert.match(auth, /^\/\/ Authentication Options\n/);
      assert.match(auth, /\/\/ Authentication Response\n/);
      assert.match(auth, /\/\/ Server Response\n\{\n {2}"verified": "ok",\n/);
      assert.ok(fs.existsSync(path.join(dir, 'credential.txt')));
      await e2e.waitFor(() => server.log.includes('#webauthn_authentication_successful'), 5000);
      assert.ok(server.log.includes('#webauthn_registration_successful'));
      assert.ok(server.log.includes('#webauthn_authentication_successful'));
      await context.close();
    });

    await run('a failed verification shows the server answer', async () => {
      const { context, page, cdp, authenticatorId } = await e2e.pageWithAuthenticator(browser);
      await page.goto(server.url);
      await page.fill('#username', 'bob');
      await page.click('#btnRegBegin');
      await page.waitForSelector('#Success:has-text("Authenticator registered!")', { timeout: 15000 });
      await cdp.send('WebAuthn.setResponseOverrideBits', { authenticatorId, isBogusSignature: true });
      await page.click('#btnAuthBegin');
      await page.waitForSelector('#Error:has-text("Oh no, something went wrong! Response: ")', { timeout: 15000 });
      const shown = await page.textContent('#Error pre');
      assert.ok(JSON.parse(shown).error, shown);
      assert.strictEqual(await page.textContent('#Success'), '');
      if (shots) await page.screenshot({ path: path.join(shots, 'page-error.png'), fullPage: true });
      await context.close();
    });

    await run('result cards: what was registered, then who signed in and their credentials', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser);
      await page.goto(server.url);
      await page.fill('#username', 'rita');
      await page.click('#btnRegBegin');
      await page.waitForSelector('#Success:has-text("Authenticator registered!")', { timeout: 15000 });
      const card = await resultCard(page);
      assert.strictEqual(card.title, 'Registered credential');
      const verify = JSON.parse((await page.inputValue('#Debug')).split('// Server Response\n')[1]);
      assert.strictEqual(card.rows.userName, 'rita');
      assert.strictEqual(card.rows.credentialId, verify.credentialId);
      assert.strictEqual(card.rows.format, 'packed');
      assert.strictEqual(card.rows.attestationType, 'none');
      assert.strictEqual(card.rows.trustPathVerified, 'not verified');
      assert.strictEqual(card.rows.authenticatorName, 'not in the metadata');
      assert.strictEqual(card.rows.aaguid, '01020304-0506-0708-0102-030405060708');
      assert.strictEqual(card.rows.algorithm, 'ES256 (-7)');
      assert.deepStrictEqual(card.flags, { up: 'UP yes', uv: 'UV yes', be: 'BE no', bs: 'BS no' });
      // The virtual authenticator counts every operation, its registration too.
      assert.strictEqual(card.rows.signCount, '1');
      assert.strictEqual(card.rows.transports, 'internal');

      await page.click('#btnAuthBegin');
      await page.waitForSelector('#Success:has-text("User authenticated!")', { timeout: 15000 });
      const login = await resultCard(page);
      assert.strictEqual(login.title, 'Signed in');
      assert.strictEqual(login.rows.userName, 'rita');
      assert.strictEqual(login.rows.credentialId, verify.credentialId);
      assert.strictEqual(login.rows.signCount, '2');
      assert.strictEqual(login.rows.userVerified, 'yes');
      assert.deepStrictEqual(login.flags, { up: 'UP yes', uv: 'UV yes', be: 'BE no', bs: 'BS no' });
      assert.deepStrictEqual(login.table.head, ['Authenticator', 'Format', 'Created', 'Last used', 'Sign count']);
      assert.strictEqual(login.table.rows.length, 1);
      const [row] = login.table.rows;
      assert.strictEqual(row.current, true);
      assert.strictEqual(row.id, verify.credentialId);
      assert.strictEqual(row.cells[0], '01020304-0506-0708-0102-030405060708', 'no metadata name: the AAGUID');
      assert.strictEqual(row.cells[1], 'packed');
      assert.notStrictEqual(row.cells[2], 'never');
      assert.notStrictEqual(row.cells[3], 'never');
      assert.strictEqual(row.cells[4], '2');
      // A new ceremony takes the card away.
      await page.click('#btnAuthBegin');
      await page.waitForSelector('#Success:has-text("User authenticated!")', { timeout: 15000 });
      assert.strictEqual((await resultCard(page)).table.rows[0].cells[4], '3');
      await context.close();
    });

    await run('server texts in the card stay text', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser);
      const evil = '<img src=x onerror="window.pwned=1">';
      await page.route('**/qrvWebAuthn/Registration/Verify', async (route) => {
        const answer = await route.fetch();
        const json = await answer.json();
        route.fulfill({ response: answer, json: { ...json, userName: evil, format: evil, transports: [evil] } });
      });
      await page.goto(server.url);
      await page.fill('#username', 'sam');
      await page.click('#btnRegBegin');
      await page.waitForSelector('#Success:has-text("Authenticator registered!")', { timeout: 15000 });
      const card = await resultCard(page);
      assert.strictEqual(card.rows.userName, evil);
      assert.strictEqual(card.rows.format, evil);
      assert.strictEqual(await page.evaluate(() => document.querySelectorAll('#Result img').length), 0);
      assert.strictEqual(await page.evaluate(() => window.pwned), undefined);
      await context.close();
    });

    await run('dark colour scheme', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser, { colorScheme: 'dark' });
      await page.goto(server.url);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notStrictEqual(bg, 'rgb(238, 239, 241)');
      if (shots) await page.screenshot({ path: path.join(shots, 'page-dark-initial.png') });
      await context.close();
    });

    // The README's pictures: the options open and a login's card, in both
    // colour schemes.
    for (const scheme of ['light', 'dark']) {
      await run(`screenshot: ${scheme} colour scheme`, async () => {
        const { context, page } = await e2e.pageWithAuthenticator(browser, { colorScheme: scheme });
        await page.setViewportSize({ width: 1000, height: 900 });
        await page.goto(server.url);
        await page.fill('#username', `shot-${scheme}`);
        await page.click('#btnRegBegin');
        await page.waitForSelector('#Success:has-text("Authenticator registered!")', { timeout: 15000 });
        await page.click('#btnAuthBegin');
        await page.waitForSelector('#Success:has-text("User authenticated!")', { timeout: 15000 });
        await page.click('#Options > summary');
        await page.evaluate(() => { document.querySelector('details:not(#Options)').open = false; });
        const dark = await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches);
        assert.strictEqual(dark, scheme === 'dark');
        if (shots) {
          await page.screenshot({ path: path.join(shots, `page-${scheme}.png`), fullPage: true });
        }
        await context.close();
      });
    }
  } finally {
    await browser.close();
    const code = await server.stop();
    if (code !== 0) results.push(['server exits cleanly on SIGTERM', new Error(`exit code ${code}`)]);
    if (!server.log.includes(`#Server Stopped: 127.0.0.1:${port}`)) {
      results.push(['server logs its stop line', new Error(server.log.slice(-500))]);
    }
    fs.rmSync(dir, { recursive: true, force: true });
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
