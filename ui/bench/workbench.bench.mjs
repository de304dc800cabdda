// Speed of the workbench screens beyond the main road, in Debian's chromium against the real
// `serve` (no test asserts a time):
//   - the assistant: the first chat line on screen after the model server wrote it, and the
//     longest gap between two frames while a 10,000-line reply streams in,
//   - a prepared candidate shown from its reply,
//   - the correlation matrix of ten runs.
// The model server is a small fake on loopback; the candidate and correlation replies are
// synthetic answers handed to the page by the driver.
//   TORVIK_QUARN=build/app/torvik-quarn node bench/workbench.bench.mjs
import { createServer } from 'node:http';
import { guardedPage, launch, removeRoot, startServe, tempRoot } from '../tests/e2e/harness.mjs';

const kReplyLines = 10000;
const kRuns = 10;
const line = (content, done = false) => `${JSON.stringify({ model: 'bench', message: { role: 'assistant', content }, done })}\n`;

let firstWritten = 0;
const models = createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    if (req.url === '/api/chat') {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      firstWritten = Date.now();
      res.write(line('first '));
      setTimeout(() => {
        for (let i = 0; i < kReplyLines; i++) res.write(line(`line ${i} with **some** \`code\`\n`));
        res.end(line('', true));
      }, 300);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(req.url === '/api/version' ? { version: 'bench' } : { models: [{ name: 'bench', model: 'bench' }] }));
  });
});
const host = await new Promise((resolve) => {
  models.once('error', () => models.listen(11434, '::1', () => resolve('http://[::1]:11434')));
  models.listen(11434, '127.0.0.1', () => resolve('http://127.0.0.1:11434'));
});

console.log(`model server fake at ${host}`);
const root = tempRoot('bench-workbench');
const serve = await startServe(root, { OLLAMA_HOST: host });
const browser = await launch(root);
try {
  const { page, context } = await guardedPage(browser, serve.url, { policy: null });
  await page.goto(`${serve.url}/app#/assistant`);
  await page.locator('[data-ai-connected]', { hasText: 'yes' }).waitFor();
  await page.evaluate(() => {
    window.__maxGap = 0;
    let last = performance.now();
    const tick = (t) => { window.__maxGap = Math.max(window.__maxGap, t - last); last = t; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  await page.fill('#chat-input', 'go');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.waitForFunction(() => document.querySelector('li[data-role="assistant"]')?.textContent?.includes('first'), null, { polling: 'raf' });
  console.log(`first chat line on screen ${Date.now() - firstWritten} ms after the model server wrote it`);
  await page.evaluate(() => { window.__maxGap = 0; });
  const t0 = Date.now();
  await page.locator('li[data-role="assistant"]:not([data-streaming])').waitFor({ timeout: 120_000 });
  const gap = await page.evaluate(() => window.__maxGap);
  console.log(`${kReplyLines}-line reply streamed and formatted in ${Date.now() - t0} ms; longest frame gap ${Math.round(gap)} ms`);

  const id = 'c'.repeat(32);
  const metrics = { net_return_pct: 10, max_drawdown_pct: -3, profit_factor: 1.3, trades: 200 };
  const curve = Array.from({ length: 1260 }, (_, i) => Math.sin(i / 30) * 0.05 + i * 1e-4);
  const detail = { run_id: id, status: 'completed', candidate_rank: 1, is_metrics: metrics, oos_metrics: metrics, selected_strategy: { family: 'Modular GP Strategy' },
    candidate_leaderboard_oos: Array.from({ length: 100 }, (_, r) => ({ rank: r + 1, oos_metrics: metrics, is_equity: curve, oos_equity: curve.slice(0, 300), validation_gates: [] })),
    monte_carlo: {}, wfo: { folds: [] }, robustness: { checks: [] } };
  await context.route((u) => u.pathname === `/api/runs/${id}`, (r) => r.fulfill({ json: detail }));
  await context.route((u) => u.pathname.startsWith(`/api/runs/${id}/candidates/`), (r) => r.fulfill({ json: detail }));
  const t1 = Date.now();
  await page.evaluate((h) => { window.location.hash = h; }, `#/runs/${id}/candidates/1`);
  await page.waitForFunction(() => document.querySelector('table[aria-label="Metrics"]') && document.querySelector('section[aria-label="Drawdown"] canvas'), null, { polling: 'raf' });
  console.log(`prepared candidate shown in ${Date.now() - t1} ms`);

  const ids = Array.from({ length: kRuns }, (_, i) => `${i}`.padStart(32, 'a'));
  await context.route((u) => u.pathname === '/api/runs', (r) => r.fulfill({ json: { items: ids.map((x) => ({ id: x, status: 'completed', dataset: 'd.csv' })) } }));
  await context.route((u) => u.pathname === '/api/correlation', (r) => {
    const b = r.request().postDataJSON();
    r.fulfill({ json: { available: true, method: 'Pearson', n: 250, correlation: Math.sin(b.run_a.length + Number(b.run_b[31])), start: '2024-01-01', end: '2024-12-31', run_a: b.run_a, run_b: b.run_b, aligned_returns: [] } });
  });
  await page.evaluate(() => { window.location.hash = '#/correlation'; });
  for (const x of ids) await page.getByLabel(new RegExp(x)).check();
  const t2 = Date.now();
  await page.getByRole('button', { name: `Correlate ${kRuns} runs` }).click();
  await page.waitForFunction((n) => document.querySelectorAll('table[aria-label="Correlation matrix"] td[data-pair]').length === n, kRuns * (kRuns - 1), { polling: 'raf' });
  console.log(`correlation of ${kRuns} runs (${(kRuns * (kRuns - 1)) / 2} pairs) shown in ${Date.now() - t2} ms`);
} finally {
  await browser.close();
  await serve.stop();
  models.close();
  removeRoot(root);
}
