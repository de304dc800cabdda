// Interface speed, in Debian's chromium against the real `serve` (no test asserts a time):
//   - the shell's first screen from a cold cache,
//   - the result screen of a run with 100 candidates and five years of daily returns (its
//     charts drawn as they are scrolled to, timed apart),
//   - the live view taking 200 events a second for ten seconds' worth of events.
// The run result and the event stream are synthetic answers handed to the page by the driver, so
// their size is fixed whatever the engine does.
//   TORVIK_QUARN=build/app/torvik-quarn node bench/render.bench.mjs
import { launch, startServe, tempRoot, removeRoot, guardedPage } from '../tests/e2e/harness.mjs';

const kCandidates = 100;
const kDays = 5 * 252;
const kEvents = 2000;

function syntheticResult(id) {
  const curve = (seed) => Array.from({ length: kDays }, (_, i) => Math.sin(i / 40 + seed) * 0.05 + i * 1e-4);
  const metrics = { net_return_pct: 12.5, max_drawdown_pct: -4.2, sharpe_daily_annualized: 1.3, profit_factor: 1.4, trades: 250, win_rate_pct: 48.2 };
  const gates = Array.from({ length: 8 }, (_, g) => ({ id: `g${g}`, label: `Gate ${g}`, value: g, threshold: 1, passed: g % 3 !== 0 }));
  return {
    run_id: id, status: 'completed', is_metrics: metrics, oos_metrics: metrics, selected_strategy: { family: 'Modular GP Strategy' },
    candidate_leaderboard_oos: Array.from({ length: kCandidates }, (_, r) => ({
      rank: r + 1, genome_id: `G${r}`, strategy: { family: 'Modular GP Strategy' }, oos_metrics: metrics,
      is_equity: curve(r), oos_equity: curve(r + 0.5).slice(0, 300), validation_gates: gates, passed_all_validation_gates: r % 2 === 0,
    })),
    is_daily_returns: Array.from({ length: kDays }, (_, i) => ({ date: `d${i}`, return: 0.001 })),
    monte_carlo: { iterations: 1000, net_return_pct_percentiles: { 5: 1, 25: 2, 50: 3, 75: 4, 95: 5 }, max_drawdown_pct_percentiles: { 5: -5, 25: -4, 50: -3, 75: -2, 95: -1 } },
    wfo: { folds: Array.from({ length: 8 }, (_, f) => ({ fold: f + 1, test_start: 'a', test_end: 'b', test_metrics: metrics })) },
    robustness: { passed: true, checks: gates },
  };
}

function syntheticStream() {
  let text = 'retry: 2000\n\n';
  for (let s = 1; s <= kEvents; s++) {
    const e = { type: 'candidate', stage: 'is_search', island: s % 10, fitness: Math.sin(s), generation: Math.floor(s / 100), seq: s, ts: s / 200 };
    text += `id: ${s}\nevent: candidate\ndata: ${JSON.stringify(e)}\n\n`;
  }
  return text;
}

const root = tempRoot('bench');
const serve = await startServe(root);
const browser = await launch(root);
try {
  const id = 'f'.repeat(32);
  const { page, context } = await guardedPage(browser, serve.url, { policy: null });
  await context.route((u) => u.pathname === `/api/runs/${id}`, (r) => r.fulfill({ json: syntheticResult(id) }));
  const cold = Date.now();
  await page.goto(`${serve.url}/app#/datasets`);
  await page.getByRole('table', { name: 'Datasets' }).waitFor();
  console.log(`shell usable from a cold cache: ${Date.now() - cold} ms`);

  await page.goto(`${serve.url}/app#/runs`);
  await page.getByRole('table', { name: 'Saved runs' }).waitFor();
  // Times in the page's own clock: the screen counts as rendered once painted with its tables;
  // the charts are drawn as they are scrolled to, timed apart.
  await page.evaluate(() => performance.clearResourceTimings());
  await page.evaluate((h) => { window.__t0 = performance.now(); window.location.hash = h; }, `#/runs/${id}`);
  await page.waitForFunction(() => document.querySelector('table[aria-label="Robustness checks"]'), null, { polling: 'raf' });
  const t = await page.evaluate(async (path) => {
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const total = performance.now() - window.__t0;
    const entry = performance.getEntriesByType('resource').filter((e) => e.name.endsWith(path)).at(-1);
    const start = performance.now();
    document.querySelector('section[aria-label="Equity"]').scrollIntoView();
    while (!document.querySelector('section[aria-label="Drawdown"] canvas')) await new Promise((r) => requestAnimationFrame(r));
    return { total, reply: entry ? entry.responseEnd - window.__t0 : NaN, charts: performance.now() - start };
  }, `/api/runs/${id}`);
  console.log(`result of ${kCandidates} candidates, ${kDays} daily points: ${Math.round(t.total)} ms, of which the reply ${Math.round(t.reply)} ms (handed over by the driver) and the page's own work ${Math.round(t.total - t.reply)} ms; equity and drawdown drawn ${Math.round(t.charts)} ms after scrolling to them`);

  const liveId = 'e'.repeat(32);
  await context.route((u) => u.pathname === `/api/runs/${liveId}`, (r) => r.fulfill({ json: { run_id: liveId, status: 'running', progress: {} } }));
  await context.route((u) => u.pathname === `/api/runs/${liveId}/events`, (r) => r.fulfill({ status: 200, contentType: 'text/event-stream', body: syntheticStream() }));
  const t1 = Date.now();
  await page.evaluate((h) => { window.location.hash = h; }, `#/runs/${liveId}`);
  await page.waitForFunction((n) => Number(document.querySelector('[data-events-received]')?.textContent) >= n, kEvents);
  const ms = Date.now() - t1;
  console.log(`live view: ${kEvents} events shown in ${ms} ms (${Math.round((kEvents * 1000) / ms)} events/s; 200 needed)`);
} finally {
  await browser.close();
  await serve.stop();
  removeRoot(root);
}
