// The terminal screen, with the link expert advisor played by direct calls to its routes: a
// pairing code with its expiry and instructions, the link it makes, a history import started in
// the page and completed by the advisor's chunks, and revoking every link (asked first).
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { guardedPage, launch, missingTools, removeRoot, screenshot, startServe, tempRoot } from './harness.mjs';

const skip = missingTools();

describe('terminal link', { skip }, () => {
  let root, serve, browser, page, check;
  before(async () => {
    root = tempRoot('terminal');
    serve = await startServe(root);
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
  });
  afterEach(async (t) => {
    await screenshot(page, `terminal-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
    assert.deepEqual(await check(), []);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });

  const advisor = async (path, body, token) => {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const r = await fetch(`${serve.url}${path}`, { method: 'POST', headers, body: JSON.stringify(body) });
    const json = await r.json();
    assert.equal(r.status, 200, `${path}: ${JSON.stringify(json)}`);
    return json;
  };

  test('pairing to linked, an import to completion, then revoked', async () => {
    await page.goto(`${serve.url}/app#/terminal`);
    await page.locator('[data-no-links]').waitFor();
    await page.getByRole('button', { name: 'New pairing code' }).click();
    const code = await page.locator('[data-pair-code]').innerText();
    assert.match(code, /^\S{16}$/);
    assert.notEqual(await page.locator('[data-pair-expiry]').innerText(), '–');
    await page.getByText(/^Enter this one-time code in TORVIK MT5 Link EA\./).waitFor();

    const link = await advisor('/api/mt5/pair', { pair_code: code, account_login: '5550001', broker: 'Demo <b>Broker</b>', server_name: 'Demo-1', is_demo: true, terminal_version: '4000' });
    await page.getByRole('button', { name: 'Refresh links' }).click();
    const row = page.locator('[data-link-state="linked"]');
    await row.waitFor();
    assert.match(await row.innerText(), /Demo <b>Broker<\/b>/);

    await page.fill('#imp-symbol', 'EURUSD');
    await page.selectOption('#imp-tf', 'H1');
    await page.fill('#imp-start', '2024-01-02T00:00:00Z');
    await page.fill('#imp-end', '2024-01-03T00:00:00Z');
    await page.getByRole('button', { name: 'Start the import' }).click();
    const ticket = await page.locator('[data-ticket]').innerText();
    assert.match(ticket, /^\S{24}$/);
    const bars = (from, n) => Array.from({ length: n }, (_, i) => {
      const h = String(from + i).padStart(2, '0');
      return { time: `2024-01-02T${h}:00:00Z`, open: 1.1, high: 1.2, low: 1.0, close: 1.15, tick_volume: 10 + i, real_volume: 0, spread: 2 };
    });
    const first = await advisor('/api/mt5/import/chunk', { ticket, chunk_index: 0, bars: bars(0, 12) }, link.link_token);
    assert.equal(first.resumed, false);
    const last = await advisor('/api/mt5/import/chunk', { ticket, chunk_index: 1, complete: true, bars: bars(12, 12) }, link.link_token);
    assert.equal(last.rows, 24);
    await page.goto(`${serve.url}/app#/datasets`);
    await page.getByText(last.dataset).first().waitFor();

    await page.goto(`${serve.url}/app#/terminal`);
    await page.getByRole('button', { name: 'Revoke all links' }).click();
    await page.getByRole('dialog', { name: 'Revoke links' }).getByRole('button', { name: 'Revoke' }).click();
    await page.locator('[data-link-state="revoked"]').waitFor();
    assert.equal(await page.locator('[data-link-state="linked"]').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Revoke all links' }).count(), 0);
    const refused = await fetch(`${serve.url}/api/mt5/import/chunk`, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${link.link_token}` },
      body: JSON.stringify({ ticket, chunk_index: 2, bars: bars(0, 1) }) });
    assert.equal(refused.status, 401);
  });

  test('the link expert advisor is a plain download in a browser', async () => {
    await page.goto(`${serve.url}/app#/terminal`);
    const link = page.getByRole('link', { name: 'Download the link expert advisor' });
    assert.equal(await link.getAttribute('href'), '/api/mt5/ea');
  });
});

describe('terminal in the desktop window', { skip }, () => {
  let root, serve, browser, page, check;
  before(async () => {
    root = tempRoot('terminal-desktop');
    serve = await startServe(root, { TORVIK_DESKTOP: '1' });
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
    // The window's bridge, as far as this screen uses it: the link expert advisor's save dialog,
    // cancelled the first time and refused the second.
    await page.context().addInitScript(() => {
      const replies = [{ ok: false, cancelled: true }, { ok: false, message: 'The desktop save dialog is unavailable.' }];
      window.__saves = 0;
      window.torvikDesktop = { save_mt5_link_ea: async () => replies[Math.min(window.__saves++, replies.length - 1)] };
    });
  });
  after(async () => {
    await screenshot(page, 'terminal-desktop');
    assert.deepEqual(await check(), []);
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });

  test('the local probe says the terminal package is missing; the advisor is saved through the window', async () => {
    await page.goto(`${serve.url}/app#/terminal`);
    await page.locator('[data-probe-state]', { hasText: 'package_missing' }).waitFor();
    await page.getByText('The MetaTrader5 package is not installed in this build.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Download history' }).count(), 0);
    assert.equal(await page.getByRole('link', { name: 'Download the link expert advisor' }).count(), 0);
    const save = page.getByRole('button', { name: 'Save the link expert advisor…' });
    await save.click();
    await page.waitForFunction(() => window.__saves === 1);
    assert.equal(await page.locator('section[aria-label="Link expert advisor"] .message').count(), 0, 'a cancelled dialog says nothing');
    await save.click();
    await page.locator('section[aria-label="Link expert advisor"]').getByText('The desktop save dialog is unavailable.').waitFor();
  });
});
