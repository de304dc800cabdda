// Speed of the workbench screens beyond the main road, in Debian's chromium against the real
// `serve` (no test asserts a time):
//   - the assistant: the first chat line on screen after the model server wrote it, and the
//     longest gap between two frames while a 10,000-line reply streams in,
//   - a prepared candidate shown: a synthetic one of 100 candidates with 1,560 equity points
//     each, handed to the page by the driver (split into its reply and the page's own work), and,
//     with TORVIK_SAMPLE_DATA set, one of a real run that the service has prepared,
//   - the correlation matrix of ten runs.
// A candidate counts as shown once its first screen (metrics and leaderboard) is painted; its
// charts are drawn as they are scrolled to, timed apart. The model server is a small fake on
// loopback; the correlation replies are synthetic answers handed to the page by the driver.
//   TORVIK_QUARN=build/app/torvik-quarn TORVIK_SAMPLE_DATA=build/tools/sample_data/torvik-sample-data \
//     node bench/workbench.bench.mjs
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { guardedPage, kSampleData, launch, removeRoot, startServe, tempRoot, writePriceFile } from '../tests/e2e/harness.mjs';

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
const ms = (v) => Math.round(v);

// Opens the first candidate of run `id` from another screen and answers, in the page's own clock:
// the time until its first screen was painted, until its reply had arrived, and how long the
// equity and drawdown charts took once scrolled to.
async function showCandidate(page, id, rows) {
  const path = `/api/runs/${id}/candidates/1`;
  await page.evaluate(() => performance.clearResourceTimings());
  await page.evaluate((h) => { window.__t0 = performance.now(); window.location.hash = h; }, `#/runs/${id}/candidates/1`);
  await page.waitForFunction((n) => document.querySelector('table[aria-label="Metrics"]') && document.querySelectorAll('table[aria-label="Leaderboard"] tbody tr').length === n, rows, { polling: 'raf' });
  return page.evaluate(async (p) => {
    // The frame that paints the screen, and the task after it.
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const total = performance.now() - window.__t0;
    const entry = performance.getEntriesByType('resource').filter((e) => e.name.endsWith(p)).at(-1);
    const reply = entry ? entry.responseEnd - window.__t0 : NaN;
    const t = performance.now();
    document.querySelector('section[aria-label="Equity"]').scrollIntoView();
    while (!document.querySelector('section[aria-label="Equity"] canvas') || !document.querySelector('section[aria-label="Drawdown"] canvas')) {
      await new Promise((r) => requestAnimationFrame(r));
    }
    return { total, reply, charts: performance.now() - t };
  }, path);
}

async function completedRun(url, dataset) {
  const r = await fetch(`${url}/api/runs`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ dataset, signal_timeframe: 'M15', genetic_islands: 1, mc_iterations: 100 }),
  });
  const id = (await r.json()).run_id;
  for (let i = 0; i < 240; i++) {
    const run = await (await fetch(`${url}/api/runs/${id}`)).json();
    if (run.status === 'completed') return { id, ...run };
    if (!['queued', 'running', 'paused'].includes(run.status)) throw new Error(`run ${id} ended ${run.status}: ${run.error ?? ''}`);
    await new Promise((res) => setTimeout(res, 500));
  }
  throw new Error(`run ${id} did not end`);
}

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
  await page.goto(`${serve.url}/app#/runs`);
  await page.getByRole('table', { name: 'Saved runs' }).waitFor();
  const synthetic = await showCandidate(page, id, 100);
  console.log(`synthetic prepared candidate shown in ${ms(synthetic.total)} ms: the reply ${ms(synthetic.reply)} ms (handed over by the driver), the page's own work ${ms(synthetic.total - synthetic.reply)} ms; equity and drawdown drawn ${ms(synthetic.charts)} ms after scrolling to them`);

  if (kSampleData) {
    const file = writePriceFile(root, 'XAUUSD_M1.csv', 20000);
    const up = await fetch(`${serve.url}/api/datasets/import?filename=XAUUSD_M1.csv`, { method: 'POST', body: readFileSync(file) });
    const dataset = (await up.json()).stored_as;
    const run = await completedRun(serve.url, dataset);
    // A first read waits for the rank's preparation; the page then reads it from the cache.
    await fetch(`${serve.url}/api/runs/${run.id}/candidates/1`);
    const bank = Math.min(100, run.candidate_leaderboard_oos.length);
    await page.goto(`${serve.url}/app#/runs`);
    await page.getByRole('table', { name: 'Saved runs' }).waitFor();
    const real = await showCandidate(page, run.id, bank);
    console.log(`prepared candidate of a real run (${bank} candidates) shown in ${ms(real.total)} ms: the reply ${ms(real.reply)} ms, the page's own work ${ms(real.total - real.reply)} ms; equity and drawdown drawn ${ms(real.charts)} ms after scrolling to them`);
  } else {
    console.log('TORVIK_SAMPLE_DATA is not set: no real run is prepared');
  }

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
