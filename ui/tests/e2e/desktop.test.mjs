// The desktop window's page, with a stand-in for the window's script bridge added before the page
// loads and answering as the window does: remember me saved after a sign-in and read back, with
// nothing of it in the page's own storage or address; the desktop facts; each update message; a
// feed pinned by the build shown read-only; outside links only through open_external.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { guardedPage, launch, missingTools, removeRoot, screenshot, startServe, tempRoot } from './harness.mjs';

const skip = missingTools();
const kPassword = 'correct horse battery staple';
const kMethods = ['get_remembered_login', 'save_remembered_login', 'get_desktop_info', 'open_external', 'save_update_settings',
  'check_for_updates', 'download_update', 'install_update', 'save_mt5_link_ea', 'close_app'];

// The window's side: state kept here, in the test, as the window keeps it outside the page.
function standInBridge() {
  const state = { remembered: null, calls: [], settings: { auto_update: false, update_manifest_url: '' }, pinned: false, downloadBusy: false };
  const info = () => ({ desktop: true, version: '0.2.0', channel: 'stable', store_managed: false, auto_update: state.settings.auto_update,
    update_manifest_url: state.settings.update_manifest_url, update_url_pinned_by_build: state.pinned, data_location: '/home/u/.torvik/data' });
  const answer = (method, args) => {
    state.calls.push([method, args]);
    switch (method) {
      case 'get_remembered_login':
        return state.remembered ? { ok: true, remember: true, ...state.remembered } : { ok: true, remember: false };
      case 'save_remembered_login': {
        const [email, password, remember] = args;
        if (!remember) { state.remembered = null; return { ok: true, remember: false }; }
        if (email.trim() === '' || password === '') return { ok: false, message: 'Windows credential encryption is unavailable.' };
        state.remembered = { email: email.trim(), password };
        return { ok: true, remember: true };
      }
      case 'get_desktop_info': return info();
      case 'open_external': {
        const u = new URL(args[0]);
        if (u.protocol !== 'https:' || !['torvik-quarn.com', 'www.torvik-quarn.com', 'quarnfunded.com', 'www.quarnfunded.com'].includes(u.hostname)) {
          return { ok: false, message: 'This secure website is not allowed to open from the desktop app.' };
        }
        return { ok: true };
      }
      case 'save_update_settings':
        state.settings = { auto_update: args[0], update_manifest_url: args[1] };
        return { ok: true, ...state.settings, saved: true };
      case 'check_for_updates':
        return { configured: true, update_available: true, current_version: '0.2.0', latest_version: '0.3.0',
          release_notes: 'Faster runs <script>window.__pwned=1</script>', message: 'Version 0.3.0 is available.' };
      case 'download_update':
        if (state.downloadBusy) return { ok: false, message: 'An update is already being prepared.' };
        return { ok: true, version: '0.3.0', message: 'Version 0.3.0 is ready. Restart TORVIK Quarn to install it.' };
      case 'install_update':
        return { ok: true, version: '0.3.0', message: 'Verified update downloaded. Restarting TORVIK Quarn to install it…' };
      case 'save_mt5_link_ea': return { ok: false, cancelled: true };
      case 'close_app': return null;
      default: throw new Error(`no bridge method ${method}`);
    }
  };
  return { state, answer };
}

describe('desktop window page', { skip }, () => {
  let root, serve, browser, page, check, bridge;
  before(async () => {
    root = tempRoot('desktop');
    // The hand-off link points at the public account pages, which the page opens only over https.
    serve = await startServe(root, { PUBLIC_BASE_URL: 'https://torvik-quarn.com' });
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
    bridge = standInBridge();
    await page.context().exposeFunction('__torvikBridgeCall', (method, args) => bridge.answer(method, args));
    await page.context().addInitScript((methods) => {
      const api = {};
      for (const m of methods) api[m] = (...args) => window.__torvikBridgeCall(m, args);
      window.torvikDesktop = api;
    }, kMethods);
  });
  afterEach(async (t) => {
    await screenshot(page, `desktop-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
    assert.deepEqual(await check(), []);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });

  const pageKeeping = () => page.evaluate(async () => ({
    local: Object.keys(localStorage).length,
    session: Object.keys(sessionStorage).length,
    databases: (await indexedDB.databases()).length,
    address: location.href,
  }));

  test('remember me: nothing kept after a refused sign-in, saved through the bridge after a good one, read back', async () => {
    // The sign-in reply is played here (a refusal, then a success): what is under test is what the
    // page does with the password around it.
    let accept = false;
    await page.route(`${serve.url}/api/auth/login`, (route) => route.fulfill(accept
      ? { status: 200, contentType: 'application/json', body: '{"authenticated":true,"email":"ada@example.test"}' }
      : { status: 401, contentType: 'application/json', body: '{"detail":"Invalid email or password"}' }));
    await page.goto(`${serve.url}/account`);
    await page.fill('#email', '  ada@example.test ');
    await page.fill('#password', kPassword);
    await page.getByLabel('Remember me on this computer').check();
    await page.getByRole('button', { name: 'Sign in' }).last().click();
    await page.getByText('Invalid email or password').waitFor();
    assert.equal(bridge.state.calls.filter(([m]) => m === 'save_remembered_login').length, 0);

    accept = true;
    await Promise.all([page.waitForURL(/\/app/), page.getByRole('button', { name: 'Sign in' }).last().click()]);
    assert.deepEqual(bridge.state.remembered, { email: 'ada@example.test', password: kPassword });
    const kept = await pageKeeping();
    assert.deepEqual({ ...kept, address: kept.address.includes(encodeURIComponent(kPassword)) || kept.address.includes(kPassword) }, { local: 0, session: 0, databases: 0, address: false });

    await page.goto(`${serve.url}/account`);
    await page.waitForFunction(() => document.querySelector('#password')?.value !== '');
    assert.equal(await page.inputValue('#email'), 'ada@example.test');
    assert.equal(await page.inputValue('#password'), kPassword);
    assert.equal(await page.getByLabel('Remember me on this computer').isChecked(), true);

    // Unticking forgets them at the next sign-in.
    await page.getByLabel('Remember me on this computer').uncheck();
    await Promise.all([page.waitForURL(/\/app/), page.getByRole('button', { name: 'Sign in' }).last().click()]);
    assert.equal(bridge.state.remembered, null);
    await page.unroute(`${serve.url}/api/auth/login`);
  });

  test('desktop facts, each update message, release notes as text', async () => {
    await page.goto(`${serve.url}/app#/desktop`);
    await page.locator('[data-desktop-version]', { hasText: '0.2.0' }).waitFor();
    const message = page.locator('[data-update-message]');
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await message.getByText('Version 0.3.0 is available.').waitFor();
    assert.match(await page.getByLabel('Release notes').innerText(), /<script>window\.__pwned=1<\/script>/);
    const steps = [
      ['Download the update', false, 'Version 0.3.0 is ready. Restart TORVIK Quarn to install it.'],
      ['Download the update', true, 'An update is already being prepared.'],
      ['Install and restart', false, 'Verified update downloaded. Restarting TORVIK Quarn to install it…'],
    ];
    for (const [button, busy, text] of steps) {
      bridge.state.downloadBusy = busy;
      await page.getByRole('button', { name: button }).click();
      await message.getByText(text, { exact: true }).waitFor();
      assert.equal(await message.getAttribute('role'), busy ? 'alert' : 'status', text);
    }
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);

    await page.fill('#update-feed', 'https://updates.torvik-quarn.com/feed.json');
    await page.getByLabel('Check for updates automatically').check();
    await page.getByRole('button', { name: 'Save update settings' }).click();
    await message.getByText('Update settings saved.').waitFor();
    assert.deepEqual(bridge.state.settings, { auto_update: true, update_manifest_url: 'https://updates.torvik-quarn.com/feed.json' });
  });

  test('a feed pinned by the build is read-only and is not sent as the user\'s', async () => {
    bridge.state.pinned = true;
    await page.goto(`${serve.url}/app#/desktop`);
    await page.reload();
    await page.locator('[data-feed-pinned]').waitFor();
    assert.equal(await page.locator('#update-feed').getAttribute('readonly'), '');
    await page.getByRole('button', { name: 'Save update settings' }).click();
    await page.locator('[data-update-message]').waitFor();
    assert.equal(bridge.state.settings.update_manifest_url, '');
    bridge.state.pinned = false;
  });

  test('outside links open through the bridge, never in the page', async () => {
    await page.goto(`${serve.url}/app#/desktop`);
    const before = bridge.state.calls.length;
    const opened = [];
    page.context().on('page', (p) => opened.push(p.url()));
    await page.getByRole('link', { name: 'TORVIK Quarn website' }).click();
    await page.waitForFunction(() => true);
    const calls = bridge.state.calls.slice(before).filter(([m]) => m === 'open_external');
    assert.deepEqual(calls, [['open_external', ['https://torvik-quarn.com/']]]);
    assert.deepEqual(opened, []);
    const rel = await page.getByRole('link', { name: 'TORVIK Quarn website' }).getAttribute('rel');
    assert.equal(rel, 'noopener noreferrer');
    assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
  });

  test('the hand-off opens the account pages in the browser', async (t) => {
    const probe = await fetch(`${serve.url}/api/auth/desktop-handoff`, { method: 'POST' });
    if (probe.status === 501) {
      t.skip('the hand-off route is not built in this service yet');
      return;
    }
    await page.goto(`${serve.url}/app#/desktop`);
    const before = bridge.state.calls.length;
    await page.getByRole('button', { name: 'Open my account in the browser' }).click();
    await page.getByText('The account pages were opened in your browser.').waitFor();
    const calls = bridge.state.calls.slice(before).filter(([m]) => m === 'open_external');
    assert.equal(calls.length, 1);
    assert.match(calls[0][1][0], /^https:\/\/.*desktop_handoff=/);
  });

  test('the account page opened from the hand-off link signs in once and drops the ticket from the address', async () => {
    const made = await fetch(`${serve.url}/api/auth/desktop-handoff`, { method: 'POST' }).then((r) => r.json());
    const link = new URL(made.handoff_url);
    assert.match(link.hash, /^#desktop_handoff=./);
    const visit = async () => {
      await page.goto(`${serve.url}${link.pathname}${link.hash}`);
      await page.locator('.message').first().waitFor();
    };
    await visit();
    await page.getByText('Signed in as local.').waitFor();
    assert.equal(await page.evaluate(() => window.location.hash + window.location.search), '');
    await visit();
    await page.getByText(/already used/).waitFor();
  });
});
