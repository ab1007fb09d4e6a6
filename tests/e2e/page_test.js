// The test page and the browser script, loaded from the real headless
// server in Debian's Chromium: the page renders, finds the browser library,
// refuses an empty user name without a request, and runs a registration and
// an authentication with a virtual authenticator.
//
//   node tests/e2e/page_test.js <path of qrv-webauthn-server> [screenshot folder]
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const e2e = require('./e2e_support');

async function main() {
  const serverBinary = process.argv[2] && path.resolve(process.argv[2]);
  const shots = process.argv[3] || process.env.QRV_E2E_SCREENSHOTS || '';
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
      assert.strictEqual(await page.textContent('summary'), 'Console');
      assert.strictEqual(await page.evaluate(() => document.querySelector('details').open), true);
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
      assert.match(debug, /\n\n\/\/ Server Response\n\{\n {2}"verified": "ok"\n\}\n$/);
      if (shots) await page.screenshot({ path: path.join(shots, 'page-registered.png'), fullPage: true });

      await page.click('#btnAuthBegin');
      await page.waitForSelector('#Success:has-text("User authenticated!")', { timeout: 15000 });
      assert.deepStrictEqual(bodies[2], ['/qrvWebAuthn/Authentication/Options', 'application/json',
        JSON.stringify({ username: 'alice', user_verification: 'preferred' })]);
      assert.strictEqual(bodies[3][0], '/qrvWebAuthn/Authentication/Verify');
      const auth = await page.inputValue('#Debug');
      assert.match(auth, /^\/\/ Authentication Options\n/);
      assert.match(auth, /\/\/ Authentication Response\n/);
      assert.match(auth, /\/\/ Server Response\n\{\n {2}"verified": "ok"\n\}\n$/);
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

    await run('dark colour scheme', async () => {
      const { context, page } = await e2e.pageWithAuthenticator(browser, { colorScheme: 'dark' });
      await page.goto(server.url);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notStrictEqual(bg, 'rgb(238, 239, 241)');
      if (shots) await page.screenshot({ path: path.join(shots, 'page-dark.png') });
      await context.close();
    });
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
