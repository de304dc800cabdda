// The live view of a run: stages, islands and the best fitness as they come, pause, resume and
// cancel; a dropped stream resumes from the last event without doubling or losing any; leaving
// the view closes its stream.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { guardedPage, launch, missingTools, removeRoot, screenshot, startServe, tempRoot, writePriceFile } from './harness.mjs';

const skip = missingTools();
// More open streams than one owner may hold at once: every view left must have closed its own.
const kViewVisits = 10;

describe('live run view', { skip }, () => {
  let root, serve, browser, page, check, runId;
  before(async () => {
    root = tempRoot('live');
    serve = await startServe(root);
    const file = writePriceFile(root, 'XAUUSD_M1.csv', 20000);
    const up = await fetch(`${serve.url}/api/datasets/import?filename=XAUUSD_M1.csv`, { method: 'POST', body: readFileSync(file) });
    const dataset = (await up.json()).stored_as;
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
    // The test's handle on the page's event streams, to drop one as a lost connection would.
    await page.context().addInitScript(() => {
      const Original = window.EventSource;
      window.__sources = [];
      window.EventSource = class extends Original {
        constructor(...args) {
          super(...args);
          window.__sources.push(this);
        }
      };
    });
    // Long enough to be paused on the way (the search's generations are the bulk of it), and
    // cancelled at the end rather than waited for.
    const r = await fetch(`${serve.url}/api/runs`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ dataset, signal_timeframe: 'M15', genetic_islands: 2, genetic_population: 150, genetic_generations: 60, mc_iterations: 100, wfo_folds: 2, min_is_trades: 10 }),
    });
    runId = (await r.json()).run_id;
  });
  afterEach(async (t) => {
    if (page) await screenshot(page, `live-end-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });

  const seqs = () => page.locator('ol[aria-label="Run events"] li').evaluateAll((els) => els.map((e) => Number(e.dataset.seq)));
  const received = async () => Number(await page.locator('[data-events-received]').innerText());

  test('stages, islands and the best fitness follow the run; pause holds it', async () => {
    await page.goto(`${serve.url}/app#/runs/${runId}`);
    await page.locator('[data-stream-state]', { hasText: 'live' }).waitFor();
    await page.getByRole('table', { name: 'Islands' }).waitFor();
    assert.notEqual(await page.locator('[data-live-stage]').innerText(), '–');
    assert.match(await page.locator('[data-best-fitness]').innerText(), /^-?\d+\.\d{4}$/);
    await page.getByRole('region', { name: 'Price overview' }).waitFor();
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.locator('[data-live-status]', { hasText: /^paused$/ }).waitFor({ timeout: 60_000 });
    await screenshot(page, 'live-paused');
    assert.deepEqual(await check(), []);
  });

  test('leaving the view closes its stream, so visits never run out of streams', async () => {
    for (let i = 0; i < kViewVisits; i++) {
      await page.goto(`${serve.url}/app#/runs`);
      await page.getByRole('table', { name: 'Saved runs' }).waitFor();
      await page.goto(`${serve.url}/app#/runs/${runId}`);
      await page.locator('[data-stream-state]', { hasText: 'live' }).waitFor();
      await page.locator('[data-live-status]', { hasText: /^paused$/ }).waitFor();
    }
    assert.deepEqual(await check(), []);
  });

  test('a dropped stream resumes from the last event: each event once, none lost', async () => {
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.locator('[data-live-status]', { hasText: /^running$/ }).waitFor();
    // The reconnect is answered from further back than asked, as a replay overlapping what was
    // already shown: the view must show those events once.
    const sinceAsked = [];
    await page.context().route(
      (u) => u.pathname.endsWith('/events') && Number(u.searchParams.get('since')) > 0,
      async (route) => {
        const u = new URL(route.request().url());
        const since = Number(u.searchParams.get('since'));
        sinceAsked.push(since);
        u.searchParams.set('since', String(Math.max(0, since - 20)));
        await route.continue({ url: u.toString() });
      },
    );
    const before = await received();
    await page.evaluate(() => {
      const source = window.__sources.at(-1);
      source.close();
      source.onerror?.(new Event('error'));
    });
    await page.locator('[data-stream-state]', { hasText: 'live' }).waitFor();
    await page.waitForFunction((n) => Number(document.querySelector('[data-events-received]')?.textContent) > n, before + 30);
    const shown = await seqs();
    assert.equal(new Set(shown).size, shown.length, 'an event shown twice');
    for (let i = 1; i < shown.length; i++) assert.equal(shown[i], shown[i - 1] + 1, `a gap after ${shown[i - 1]}`);
    assert.ok(sinceAsked.length >= 1 && sinceAsked[0] >= before, `reconnects asked since ${sinceAsked}, ${before} shown`);
    assert.deepEqual(await check(), []);
    // Held again, so the cancel below meets a run that has not finished on its own.
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.locator('[data-live-status]', { hasText: /^paused$/ }).waitFor({ timeout: 60_000 });
  });

  test('cancel ends a paused run and its stream', async () => {
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('[data-run-status]', { hasText: 'cancelled' }).waitFor({ timeout: 60_000 });
    assert.equal(await page.getByRole('region', { name: 'Live run' }).count(), 0);
    await screenshot(page, 'live-cancelled');
    assert.deepEqual(await check(), []);
  });
});
