// The assistant in the browser against a model server fake on 127.0.0.1:11434 (the address the
// service uses by default, held under the model server port's lock) and a model hub fake over
// HTTPS trusted through TORVIK_CA_FILE: a streamed chat shown as it comes, with the model's
// markup as text; stop mid-stream closes the stream to the model server, then five chats in a
// row; unload; a model file download and its import to completion.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { guardedPage, launch, missingTools, removeRoot, screenshot, selfSignedCertificate, startServe, tempRoot } from './harness.mjs';

const skip = missingTools();
const kModel = 'tiny:latest';
const kGguf = Buffer.from('GGUF' + 'x'.repeat(4092));
const kGgufSha = createHash('sha256').update(kGguf).digest('hex');

// Past the length that is formatted, with blank lines and markup that must stay as they are.
const kLongLines = Array.from({ length: 2600 }, (_, i) => (i % 250 === 99 ? '' : `line ${i} **not bold** <i>${i}</i>`));
const chatLine = (content, done = false) => `${JSON.stringify({ model: kModel, message: { role: 'assistant', content }, done })}\n`;

// The model server: a chat answers with the pieces the test queued for it; a chat whose message
// says "hold" writes one piece and keeps the stream open until the client goes away.
async function startModelServer() {
  const state = { models: [{ name: kModel, model: kModel }], loaded: [kModel], chats: 0, closedStreams: 0, blobs: new Set() };
  const server = createServer((req, res) => {
    let body = [];
    req.on('data', (c) => body.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(body);
      const json = () => { try { return JSON.parse(raw.toString('utf8')); } catch { return {}; } };
      const send = (status, obj) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(obj)); };
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/api/version') return send(200, { version: '0.0.1-fake' });
      if (url.pathname === '/api/tags') return send(200, { models: state.models });
      if (url.pathname === '/api/ps') return send(200, { models: state.loaded.map((n) => ({ name: n, model: n })) });
      if (url.pathname === '/api/generate') { state.loaded = state.loaded.filter((n) => n !== json().model); return send(200, { done: true }); }
      if (url.pathname.startsWith('/api/blobs/sha256:')) { state.blobs.add(url.pathname.slice(18)); res.writeHead(201); return res.end(); }
      if (url.pathname === '/api/create') { const b = json(); state.models.push({ name: b.model, model: b.model }); return send(200, { status: 'success' }); }
      if (url.pathname === '/api/chat') {
        state.chats++;
        const last = json().messages?.at(-1)?.content ?? '';
        res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
        if (last === 'long') {
          // A long reply written at once: the page receives far more than a frame shows.
          res.end(kLongLines.map((l) => chatLine(`${l}\n`)).join('') + chatLine('the end', true));
          return;
        }
        if (last === 'hold') {
          res.write(chatLine('first piece'));
          res.on('close', () => state.closedStreams++);
          return;
        }
        res.write(chatLine('**Bold** answer with '));
        res.write(chatLine('<img src=x onerror="window.__pwned=1"> and `code`'));
        res.end(chatLine(` to ${last}`, true));
        return;
      }
      send(404, { error: 'not found' });
    });
  });
  const listen = (host) => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(11434, host, () => { server.off('error', reject); resolve(); });
  });
  // 127.0.0.1 as the service's default; when another program on this machine holds that port
  // (outside this test run's lock), the other loopback address the service accepts.
  let host = '127.0.0.1';
  try {
    await listen(host);
  } catch (e) {
    if (e.code !== 'EADDRINUSE') throw e;
    host = '::1';
    await listen(host);
  }
  const endpoint = host === '::1' ? 'http://[::1]:11434' : 'http://127.0.0.1:11434';
  return { state, endpoint, stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

async function startHub(tls) {
  const server = createHttpsServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname === '/api/models/owner/tiny') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ private: false, gated: false, siblings: [{ rfilename: 'tiny-q4.gguf', size: kGguf.length, lfs: { oid: kGgufSha, size: kGguf.length } }] }));
    }
    if (url.pathname === '/owner/tiny/resolve/main/tiny-q4.gguf') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': kGguf.length });
      return res.end(kGguf);
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `https://127.0.0.1:${server.address().port}`, stop: () => new Promise((r) => server.close(r)) };
}

describe('assistant', { skip }, () => {
  let root, serve, browser, page, check, models, hub;
  before(async () => {
    root = tempRoot('assistant');
    models = await startModelServer();
    const tls = selfSignedCertificate(root);
    hub = await startHub(tls);
    serve = await startServe(root, { OLLAMA_HOST: models.endpoint, TORVIK_CA_FILE: tls.certFile, TORVIK_MODEL_HUB_URL: hub.url, TORVIK_MODEL_DIR: `${root}/data/models` });
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
  });
  afterEach(async (t) => {
    await screenshot(page, `assistant-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
    assert.deepEqual(await check(), []);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    await models?.stop();
    await hub?.stop();
    if (root) removeRoot(root);
  });

  const replies = () => page.locator('li[data-role="assistant"]');
  const send = async (text) => {
    await page.fill('#chat-input', text);
    await page.getByRole('button', { name: 'Send' }).click();
  };

  test('status and models; a streamed reply keeps the model\'s markup as text', async () => {
    await page.goto(`${serve.url}/app#/assistant`);
    await page.locator('[data-ai-connected]', { hasText: 'yes' }).waitFor();
    assert.equal(await page.locator('[data-ai-models]').innerText(), kModel);
    await send('hello');
    await replies().last().locator(':scope:not([data-streaming])').waitFor();
    const reply = replies().last().locator('.reply');
    assert.equal(await reply.innerText(), 'Bold answer with <img src=x onerror="window.__pwned=1"> and code to hello');
    assert.equal(await reply.locator('strong').innerText(), 'Bold');
    assert.equal(await reply.locator('code').innerText(), 'code');
    assert.equal(await reply.locator('img').count(), 0);
  });

  test('a long reply that arrives at once is shown whole, line for line, as plain text', async () => {
    await page.goto(`${serve.url}/app#/assistant`);
    await page.locator('[data-ai-connected]', { hasText: 'yes' }).waitFor();
    await send('long');
    await replies().last().locator(':scope:not([data-streaming])').waitFor();
    const reply = replies().last().locator('.reply');
    assert.equal(await reply.evaluate((el) => el.textContent), `${kLongLines.join('\n')}\nthe end`);
    assert.equal(await reply.locator('strong, i').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Send' }).isEnabled(), true);
    // The next chats start afresh rather than send this reply back to the model.
    await page.getByRole('button', { name: 'New conversation' }).click();
    await replies().first().waitFor({ state: 'detached' });
  });

  test('stop mid-stream closes the stream to the model server; then five chats in a row', async () => {
    await page.goto(`${serve.url}/app#/assistant`);
    await page.locator('[data-ai-connected]', { hasText: 'yes' }).waitFor();
    const closedBefore = models.state.closedStreams;
    const repliesBefore = await replies().count();
    await send('hold');
    await replies().last().getByText('first piece').waitFor();
    await page.getByRole('button', { name: 'Stop' }).click();
    await replies().last().getByText('first piece (stopped)').waitFor();
    for (let i = 0; i < 50 && models.state.closedStreams === closedBefore; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(models.state.closedStreams, closedBefore + 1, 'the model server saw its stream end');
    for (let i = 1; i <= 5; i++) {
      await send(`question ${i}`);
      await page.getByRole('button', { name: 'Send' }).and(page.locator(':enabled')).waitFor();
      assert.match(await replies().last().innerText(), new RegExp(`to question ${i}$`));
    }
    assert.equal(await replies().count(), repliesBefore + 6);
  });

  test('a refusal for too many open chats shows its sentence and a retry, and retries only when asked', async () => {
    await page.goto(`${serve.url}/app#/assistant`);
    await page.locator('[data-ai-connected]', { hasText: 'yes' }).waitFor();
    // The service's own refusal when its chat slots are taken, played once by the driver.
    const kBusy = 'Four local AI chats are already open; finish one and try again';
    let refused = 0;
    await page.route(`${serve.url}/api/ai/ollama/chat`, (route) => {
      refused++;
      return route.fulfill({ status: 429, contentType: 'application/json', body: JSON.stringify({ detail: kBusy }) });
    });
    const chatsBefore = models.state.chats;
    await send('busy?');
    await page.getByRole('alert').getByText(kBusy).waitFor();
    await page.unroute(`${serve.url}/api/ai/ollama/chat`);
    assert.equal(refused, 1);
    assert.equal(models.state.chats, chatsBefore);
    await page.getByRole('button', { name: 'Try again' }).click();
    await replies().last().getByText(/to busy\?$/).waitFor();
    assert.equal(models.state.chats, chatsBefore + 1);
    assert.equal(await page.getByRole('button', { name: 'Try again' }).count(), 0);
  });

  test('leaving the screen mid-stream ends the stream too', async () => {
    await page.goto(`${serve.url}/app#/assistant`);
    await page.locator('[data-ai-connected]', { hasText: 'yes' }).waitFor();
    const closedBefore = models.state.closedStreams;
    await send('hold');
    await replies().last().getByText('first piece').waitFor();
    await page.goto(`${serve.url}/app#/library`);
    for (let i = 0; i < 50 && models.state.closedStreams === closedBefore; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(models.state.closedStreams, closedBefore + 1);
  });

  test('unload, then a model file downloaded from the hub and imported', async () => {
    await page.goto(`${serve.url}/app#/assistant`);
    await page.locator('[data-ai-connected]', { hasText: 'yes' }).waitFor();
    await page.getByRole('button', { name: 'Unload' }).click();
    await page.getByText(`${kModel} was unloaded.`).waitFor();
    await page.getByRole('button', { name: 'Unload' }).click();
    await page.getByText(`${kModel} was not loaded.`).waitFor();

    await page.fill('#hub-repo', 'owner/tiny');
    await page.fill('#hub-file', 'tiny-q4.gguf');
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await page.locator('[data-job-status="complete"]').first().waitFor({ timeout: 30_000 });
    await page.locator('[data-gguf-file]', { hasText: 'owner--tiny--tiny-q4.gguf' }).waitFor();

    await page.selectOption('#import-file', 'owner--tiny--tiny-q4.gguf');
    await page.fill('#import-name', 'tiny-imported');
    await page.getByRole('button', { name: 'Import into the model server' }).click();
    await page.locator('[data-job-status="complete"]').nth(1).waitFor({ timeout: 30_000 });
    assert.ok(models.state.blobs.has(kGgufSha));
    await page.locator('[data-ai-models]', { hasText: 'tiny-imported' }).waitFor();
  });
});
