// A completed run's bank in the browser: the rank pager, the candidate's own result, one removed
// from the bank after the question; and the correlation matrix of three completed runs.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { guardedPage, launch, missingTools, removeRoot, screenshot, startServe, tempRoot, writePriceFile } from './harness.mjs';

const skip = missingTools();

async function completedRun(url, dataset, isFraction) {
  const r = await fetch(`${url}/api/runs`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ dataset, signal_timeframe: 'M15', genetic_islands: 1, mc_iterations: 100, is_fraction: isFraction }),
  });
  const id = (await r.json()).run_id;
  for (let i = 0; i < 240; i++) {
    const run = await (await fetch(`${url}/api/runs/${id}`)).json();
    if (!['queued', 'running', 'paused'].includes(run.status)) {
      assert.equal(run.status, 'completed', JSON.stringify(run.error ?? run.status));
      return { id, run };
    }
    await new Promise((res) => setTimeout(res, 500));
  }
  throw new Error(`run ${id} did not end`);
}

// A route the service still answers with 501 is built elsewhere; its cases wait for it.
async function notBuilt(url, method, path, body) {
  const r = await fetch(`${url}${path}`, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
  return r.status === 501;
}

describe('candidates and correlation', { skip }, () => {
  let root, serve, browser, page, check, runs = [];
  before(async () => {
    root = tempRoot('candidates');
    serve = await startServe(root);
    const file = writePriceFile(root, 'XAUUSD_M1.csv', 20000);
    const up = await fetch(`${serve.url}/api/datasets/import?filename=XAUUSD_M1.csv`, { method: 'POST', body: readFileSync(file) });
    const dataset = (await up.json()).stored_as;
    runs.push(await completedRun(serve.url, dataset, 0.7));
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
  });
  afterEach(async (t) => {
    await screenshot(page, `candidates-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
    assert.deepEqual(await check(), []);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });

  test('candidates paged, one removed after the question', async (t) => {
    const { id, run } = runs[0];
    if (await notBuilt(serve.url, 'GET', `/api/runs/${id}/candidates/1`)) return t.skip('the candidate routes answer 501 in this service');
    const size = run.candidate_leaderboard_oos.length;
    assert.ok(size >= 2, `the bank has ${size} candidates`);
    await page.goto(`${serve.url}/app#/runs/${id}`);
    await page.getByRole('link', { name: 'Browse the candidates' }).click();
    await page.locator('[data-rank]', { hasText: `Rank 1 of ${Math.min(size, 100)}` }).waitFor();
    await page.getByRole('table', { name: 'Metrics' }).waitFor();
    await page.getByRole('button', { name: 'Next rank' }).click();
    await page.locator('[data-rank]', { hasText: 'Rank 2 of' }).waitFor();
    await page.getByRole('table', { name: 'Metrics' }).waitFor();
    await page.getByRole('button', { name: 'Remove rank 2 from the bank' }).click();
    await page.getByRole('dialog', { name: 'Remove candidate' }).getByRole('button', { name: 'Cancel' }).click();
    assert.equal((await (await fetch(`${serve.url}/api/runs/${id}`)).json()).candidate_leaderboard_oos.length, size);
    await page.getByRole('button', { name: 'Remove rank 2 from the bank' }).click();
    await page.getByRole('dialog', { name: 'Remove candidate' }).getByRole('button', { name: 'Remove' }).click();
    await page.getByText(`Rank 2 was removed; ${size - 1} candidates remain.`).waitFor();
    assert.equal((await (await fetch(`${serve.url}/api/runs/${id}`)).json()).candidate_leaderboard_oos.length, size - 1);
    await page.getByRole('button', { name: 'Keep in the library' }).click();
    await page.getByText(/^Kept in the library as /).waitFor();
  });

  test('the candidate screen against played replies of the candidate routes: pager, removal, keeping', async () => {
    // The routes' replies as their owners give them, played by the driver over a real completed
    // run: a detail is the run's result with the candidate's rank laid over it, a removal answers
    // the rank removed and the rows left.
    const { id, run } = runs[0];
    let bank = run.candidate_leaderboard_oos.slice(0, 3);
    const context = page.context();
    const runRoute = (u) => u.pathname === `/api/runs/${id}`;
    const candidateRoute = (u) => u.pathname.startsWith(`/api/runs/${id}/candidates/`);
    await context.route(runRoute, (r) => r.fulfill({ json: { ...run, candidate_leaderboard_oos: bank } }));
    await context.route(candidateRoute, (r) => {
      const rank = Number(r.request().url().split('/').at(-1));
      if (rank < 1 || rank > bank.length) return r.fulfill({ status: 404, json: { detail: "Candidate rank is not in this run's top 100" } });
      if (r.request().method() === 'DELETE') {
        const [removed] = bank.splice(rank - 1, 1);
        bank = bank.map((c, i) => ({ ...c, rank: i + 1 }));
        return r.fulfill({ json: { deleted: true, removed_rank: rank, remaining: bank.length, removed_strategy: removed.strategy ?? null } });
      }
      return r.fulfill({ json: { ...run, candidate_leaderboard_oos: bank, candidate_rank: rank, candidate_selection_warning: rank > 1 ? 'Rank <b>2</b> is not the selected one' : '' } });
    });
    try {
      await page.goto(`${serve.url}/app#/runs/${id}/candidates/1`);
      await page.reload();
      await page.locator('[data-rank]', { hasText: 'Rank 1 of 3' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Previous rank' }).isDisabled(), true);
      await page.getByRole('button', { name: 'Next rank' }).click();
      await page.locator('[data-rank]', { hasText: 'Rank 2 of 3' }).waitFor();
      await page.getByText('Rank <b>2</b> is not the selected one').waitFor();
      await page.getByRole('button', { name: 'Next rank' }).click();
      await page.locator('[data-rank]', { hasText: 'Rank 3 of 3' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Next rank' }).isDisabled(), true);
      await page.getByRole('button', { name: 'Remove rank 3 from the bank' }).click();
      // Escape reaches the dialog only once it is open.
      await page.getByRole('dialog', { name: 'Remove candidate' }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Remove candidate' }).waitFor({ state: 'detached' });
      assert.equal(bank.length, 3);
      await page.getByRole('button', { name: 'Remove rank 3 from the bank' }).click();
      await page.getByRole('dialog', { name: 'Remove candidate' }).getByRole('button', { name: 'Remove' }).click();
      await page.getByText('Rank 3 was removed; 2 candidates remain.').waitFor();
      await page.locator('[data-rank]', { hasText: 'Rank 2 of 2' }).waitFor();
      await page.getByRole('table', { name: 'Metrics' }).waitFor();
      await page.fill('#archive-name', 'kept from the bank');
      await page.getByRole('button', { name: 'Keep in the library' }).click();
      await page.getByText('Kept in the library as kept from the bank.').waitFor();
      const kept = (await (await fetch(`${serve.url}/api/strategies`)).json()).items.find((i) => i.name === 'kept from the bank');
      assert.deepEqual(kept.strategy.strategy, run.selected_strategy);
      assert.equal(kept.strategy.run_id, id);
    } finally {
      await context.unroute(runRoute);
      await context.unroute(candidateRoute);
    }
  });

  test('trade markers on the price chart only where the detail carries trade times', async () => {
    // The engine's detail carries per-trade returns at most, never times: the first case is the
    // real detail as the service answers it. The others lay trade lists over it.
    const { id } = runs[0];
    const real = await (await fetch(`${serve.url}/api/runs/${id}/candidates/1`)).json();
    const timed = [
      { entry_time: '2024-01-03 10:00:00', exit_time: '2024-01-03 14:30:00', side: 'long', entry_price: 2031.5, exit_price: 2036.25 },
      { entry_time: '2024-01-04T09:15:00Z', exit_time: '2024-01-04T11:00:00Z', side: 'short', entry_price: 2040, exit_price: 2034.75 },
    ];
    const cases = [
      ['the service\'s own detail', {}, null],
      ['per-trade returns without times', { trades: [0.012, -0.004, 0.002] }, null],
      ['trades missing their exit times', { oos_trades: timed.map((t) => ({ ...t, exit_time: null })) }, null],
      ['trades with times', { oos_trades: timed, trades: [0.002, 0.0026] }, timed],
    ];
    const context = page.context();
    const candidateRoute = (u) => u.pathname === `/api/runs/${id}/candidates/1`;
    let extra = {};
    await context.route(candidateRoute, (r) => r.fulfill({ json: { ...real, ...extra } }));
    try {
      for (const [name, fields, drawn] of cases) {
        extra = fields;
        await page.goto(`${serve.url}/app#/runs/${id}/candidates/1`);
        await page.reload();
        await page.getByRole('table', { name: 'Metrics' }).waitFor();
        const section = page.locator('section[aria-label="Trades"]');
        if (!drawn) {
          assert.equal(await section.count(), 0, name);
          continue;
        }
        // The chart is drawn once scrolled near; each trade has an entry and an exit marker.
        await section.scrollIntoViewIfNeeded();
        await section.locator(`[aria-label="Trades chart"][data-markers="${2 * drawn.length}"]`).waitFor();
        assert.equal(await section.locator('canvas').first().isVisible(), true, name);
        await section.getByRole('button', { name: 'Show Trades table' }).click();
        const rows = await section.getByRole('table', { name: 'Trades table' }).locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
        assert.deepEqual(rows, [
          ['1', 'out of sample', 'long', '2024-01-03 10:00:00', '2031.50', '2024-01-03 14:30:00', '2036.25'],
          ['2', 'out of sample', 'short', '2024-01-04 09:15:00', '2040.00', '2024-01-04 11:00:00', '2034.75'],
        ], name);
        await screenshot(page, 'candidates-trade-markers');
      }
    } finally {
      await context.unroute(candidateRoute);
    }
  });

  test('the correlation matrix against played replies of the correlation route', async () => {
    const ids = ['a'.repeat(32), 'b'.repeat(32), 'c'.repeat(32)];
    const context = page.context();
    const listRoute = (u) => u.pathname === '/api/runs';
    const corrRoute = (u) => u.pathname === '/api/correlation';
    const asked = [];
    await context.route(listRoute, (r) => r.fulfill({ json: { items: [...ids.map((id) => ({ id, status: 'completed', dataset: 'd.csv' })), { id: 'd'.repeat(32), status: 'failed' }] } }));
    await context.route(corrRoute, (r) => {
      const { run_a, run_b } = r.request().postDataJSON();
      asked.push([run_a, run_b]);
      if (run_b === ids[2] && run_a === ids[1]) {
        return r.fulfill({ json: { available: false, reason: 'At least 30 aligned OOS daily observations are required', n: 12, aligned_dates: [] } });
      }
      const correlation = run_b === ids[1] ? 0.8 : -0.55;
      return r.fulfill({ json: { available: true, method: 'Pearson correlation of aligned OOS daily simple returns', n: 40, correlation, start: '2024-01-01', end: '2024-03-01', run_a, run_b, aligned_returns: [] } });
    });
    try {
      await page.goto(`${serve.url}/app#/correlation`);
      await page.reload();
      // The list arrives after the page: counted once the last completed run is on it.
      await page.getByLabel(new RegExp(ids[2])).waitFor();
      assert.equal(await page.getByRole('checkbox').count(), 3, 'only completed runs are offered');
      await page.getByLabel(new RegExp(ids[0])).check();
      assert.equal(await page.getByRole('button', { name: 'Correlate 1 runs' }).isDisabled(), true);
      for (const id of ids.slice(1)) await page.getByLabel(new RegExp(id)).check();
      await page.getByRole('button', { name: 'Correlate 3 runs' }).click();
      const matrix = page.getByRole('table', { name: 'Correlation matrix' });
      await matrix.waitFor();
      assert.equal(asked.length, 3);
      const cell = (a, b) => matrix.locator(`td[data-pair="${[a, b].sort().join('|')}"]`).first();
      const cases = [[ids[0], ids[1], '0.80', 'corr-p2'], [ids[0], ids[2], '-0.55', 'corr-n2'], [ids[1], ids[2], '–', 'corr-none']];
      for (const [a, b, shown, cls] of cases) {
        assert.equal(await cell(a, b).innerText(), shown);
        assert.equal(await cell(a, b).getAttribute('class'), cls);
      }
      await page.getByText(/At least 30 aligned OOS daily observations are required \(12 common days\)/).waitFor();
    } finally {
      await context.unroute(listRoute);
      await context.unroute(corrRoute);
    }
  });

  test('correlation of three completed runs', async (t) => {
    if (await notBuilt(serve.url, 'POST', '/api/correlation', { run_a: runs[0].id, run_b: runs[0].id })) return t.skip('the correlation route answers 501 in this service');
    const dataset = runs[0].run.dataset?.name;
    runs.push(await completedRun(serve.url, dataset, 0.65), await completedRun(serve.url, dataset, 0.6));
    // The test before left this screen on the played run list: load it again from the service.
    await page.goto(`${serve.url}/app#/correlation`);
    await page.reload();
    for (const r of runs) await page.getByLabel(new RegExp(r.id)).check();
    await page.getByRole('button', { name: 'Correlate 3 runs' }).click();
    const matrix = page.getByRole('table', { name: 'Correlation matrix' });
    await matrix.waitFor();
    assert.equal(await matrix.locator('td[data-pair]').count(), 6);
    const classes = await matrix.locator('td[data-pair]').evaluateAll((tds) => tds.map((td) => td.className));
    assert.ok(classes.every((c) => /^corr-(n[123]|0|p[123]|none)$/.test(c)), classes.join());
  });
});
