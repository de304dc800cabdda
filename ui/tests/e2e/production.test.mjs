// Production mode with two users: registration with the mailed code, sign-in and sign-out with
// cookie sessions and the CSRF header on every state-changing call, and each user seeing only
// their own datasets and runs. The hosted deployment serves the application shell from its front
// server (the service itself redirects /app there), so the browser is handed the built shell for
// /app here; everything the shell then asks for is the service's own answer.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { guardedPage, kStrictPolicy, launch, missingTools, removeRoot, screenshot, selfSignedCertificate, startMailServer, startServe, tempRoot, writePriceFile } from './harness.mjs';

const dist = process.env.TORVIK_UI_DIST ?? '';
const skip = missingTools() || (!dist && 'TORVIK_UI_DIST (the built interface) is not set');

describe('production mode, two users', { skip }, () => {
  let root, serve, browser, mail, prices;
  const users = {};
  before(async () => {
    root = tempRoot('prod');
    mail = await startMailServer(selfSignedCertificate(root));
    serve = await startServe(root, {
      APP_ENV: 'production',
      SESSION_SECRET: 'production session secret of more than 32 chars',
      VERIFICATION_SECRET: 'production verification secret, another one',
      ACCOUNT_HASH_SECRET: 'production account hash secret, a third one',
      ...mail.settings,
    });
    prices = writePriceFile(root, 'XAUUSD_M1.csv', 20000);
    browser = await launch(root);
    for (const name of ['ada', 'bob']) {
      const g = await guardedPage(browser, serve.url);
      await g.context.route((u) => u.pathname === '/app' && u.origin === serve.url, (route) =>
        route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', headers: { 'content-security-policy': kStrictPolicy }, body: readFileSync(join(dist, 'index.html')) }));
      users[name] = { ...g, email: `${name}@example.test`, password: `${name} has a long password` };
    }
  });
  afterEach(async (t) => {
    for (const [name, u] of Object.entries(users)) await screenshot(u.page, `prod-${name}-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    await mail?.stop();
    if (root) removeRoot(root);
  });

  // Signed out, the shell says so and offers the sign-in link. The account page lives on the
  // hosted front server, so the account calls are made from the shell's origin.
  const openShell = async (u) => {
    await u.page.goto(`${serve.url}/app`);
    await u.page.getByRole('link', { name: 'Sign in' }).waitFor();
  };

  test('each user registers with the mailed code and signs in', async () => {
    for (const u of Object.values(users)) {
      await openShell(u);
      const r = await u.page.evaluate(async ([email, password]) => {
        const post = (path, body) => fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        const reg = await post('/api/auth/register', { email, password });
        return reg.status;
      }, [u.email, u.password]);
      assert.equal(r, 200);
      let code = null;
      for (let i = 0; i < 100 && !code; i++) {
        code = mail.codeFor(u.email);
        if (!code) await new Promise((res) => setTimeout(res, 100));
      }
      assert.match(code ?? '', /^\d{6}$/, 'no code mailed');
      const statuses = await u.page.evaluate(async ([email, password, code]) => {
        const post = (path, body) => fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        const wrong = (await post('/api/auth/login', { email, password: 'not it' })).status;
        const verify = (await post('/api/auth/verify', { email, code })).status;
        const login = (await post('/api/auth/login', { email, password })).status;
        return [wrong, verify, login];
      }, [u.email, u.password, code]);
      assert.deepEqual(statuses, [401, 200, 200]);
      await u.page.reload();
      await u.page.locator('[data-signed-in]', { hasText: u.email }).waitFor();
    }
  });

  test('uploads, runs and deletes carry the CSRF header; the other user sees none of it', async () => {
    const ada = users.ada;
    await ada.page.goto(`${serve.url}/app#/datasets`);
    await ada.page.setInputFiles('#upload-file', prices);
    await ada.page.getByRole('button', { name: 'Upload', exact: true }).click();
    await ada.page.getByText(/^Imported /).waitFor();
    await ada.page.goto(`${serve.url}/app#/new-run`);
    await ada.page.waitForFunction(() => document.querySelectorAll('#field-dataset option').length > 1);
    await ada.page.selectOption('#form-preset', 'quick');
    await ada.page.selectOption('#field-dataset', { index: 1 });
    await ada.page.getByRole('button', { name: 'Start the run' }).click();
    await ada.page.waitForURL(/#\/runs\/[0-9a-f]{32}$/);
    const runUrl = ada.page.url();
    await ada.page.locator('[data-run-status]', { hasText: 'completed' }).waitFor({ timeout: 60_000 });

    const bob = users.bob;
    await bob.page.goto(`${serve.url}/app#/datasets`);
    await bob.page.getByText('No datasets yet').waitFor();
    await bob.page.goto(`${serve.url}/app#/runs`);
    await bob.page.getByText('No runs yet.').waitFor();
    await bob.page.goto(runUrl);
    await bob.page.getByRole('alert').filter({ hasText: 'Run not found' }).waitFor();

    await ada.page.getByRole('button', { name: 'Delete this run' }).click();
    await ada.page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await ada.page.getByText('No runs yet.').waitFor();
    for (const u of Object.values(users)) assert.deepEqual(await u.check(), []);
  });

  test('signing out ends the session', async () => {
    const ada = users.ada;
    await ada.page.getByRole('button', { name: 'Sign out' }).click();
    await ada.page.waitForURL(`${serve.url}/`);
    await ada.page.goto(`${serve.url}/app#/datasets`);
    await ada.page.getByRole('alert').filter({ hasText: 'Sign in is required' }).first().waitFor();
    for (const u of Object.values(users)) assert.deepEqual(await u.check(), []);
  });
});
