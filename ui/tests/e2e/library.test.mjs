// The library in the browser: imported MQL5 and Pine Script sources with each review verdict and
// a Pine edit; a research strategy's expert-advisor export with its bounds, a repeat shown as
// idempotent, the Pine Script export, and downloads equal byte for byte to the stored files.
// Sources, names and reviews carrying markup show it literally.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { guardedPage, launch, missingTools, removeRoot, screenshot, startServe, tempRoot, writePriceFile } from './harness.mjs';

const skip = missingTools();
const kMarkup = '<img src=x onerror="window.__pwned=1">';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) { const f = findFile(p, name); if (f) return f; } else if (e.name === name) return p;
  }
  return null;
}

describe('library, sources and exports', { skip }, () => {
  let root, serve, browser, page, check, strategyId;
  before(async () => {
    root = tempRoot('library');
    serve = await startServe(root);
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
  });
  afterEach(async (t) => {
    await screenshot(page, `library-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
    assert.deepEqual(await check(), []);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });

  const importSource = async (language, filename, source) => {
    await page.goto(`${serve.url}/app#/sources`);
    await page.getByLabel(language === 'mql5' ? 'MQL5 expert advisor' : 'Pine Script').check();
    await page.fill('#source-name', filename);
    await page.fill('#source-text', source);
    await page.getByRole('button', { name: 'Review and import' }).click();
    await page.locator('[data-review-status]').waitFor();
    return page.locator('[data-review-status]').innerText();
  };

  test('each review verdict from small sources, markup kept as text', async () => {
    const cases = [
      ['mql5', `${kMarkup}.mq5`, `// ${kMarkup}\nvoid OnTick() { }\n`, 'needs_metaeditor_compile'],
      ['mql5', 'no_handler.mq5', 'int x = 1;\n', 'source_review_failed'],
      ['pine', 'fine.pine', '//@version=5\nstrategy("a <b>bold</b> name")\nplot(close)\n', 'needs_tradingview_compile'],
      ['pine', 'old.pine', 'strategy("x")\n', 'source_review_failed'],
    ];
    for (const [language, filename, source, verdict] of cases) {
      assert.equal(await importSource(language, filename, source), verdict, filename);
      if (verdict === 'source_review_failed') {
        assert.ok((await page.locator('[data-list="Errors"] li').count()) >= 1, `${filename} lists its errors`);
      }
    }
    await page.goto(`${serve.url}/app#/library`);
    await page.getByRole('table', { name: 'Strategies' }).waitFor();
    const names = await page.locator('[data-strategy-name]').allInnerTexts();
    assert.ok(names.some((n) => n.includes(kMarkup)), `the markup name is shown literally: ${names}`);
  });

  test('a Pine edit saves and shows the new review', async () => {
    await page.goto(`${serve.url}/app#/library`);
    await page.getByRole('link', { name: /^Review old/ }).click();
    await page.locator('#pine-editor').waitFor();
    assert.equal(await page.locator('[data-review-status]').innerText(), 'source_review_failed');
    await page.fill('#pine-editor', '//@version=5\nindicator("fixed")\nplot(close)\n');
    await page.getByRole('button', { name: 'Save and review' }).click();
    await page.getByText('Saved; the review below is the new one.').waitFor();
    assert.equal(await page.locator('[data-review-status]').innerText(), 'needs_tradingview_compile');
  });

  test('a research strategy exported: bounds, a repeat, Pine Script, the stored bytes', async () => {
    const file = writePriceFile(root, 'XAUUSD_M1.csv', 20000);
    const up = await fetch(`${serve.url}/api/datasets/import?filename=XAUUSD_M1.csv`, { method: 'POST', body: readFileSync(file) });
    const dataset = (await up.json()).stored_as;
    const started = await fetch(`${serve.url}/api/runs`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ dataset, signal_timeframe: 'M15', genetic_islands: 1, mc_iterations: 100 }),
    });
    const runId = (await started.json()).run_id;
    let run;
    for (let i = 0; i < 240; i++) {
      run = await (await fetch(`${serve.url}/api/runs/${runId}`)).json();
      if (!['queued', 'running', 'paused'].includes(run.status)) break;
      await new Promise((r) => setTimeout(r, 500));
    }
    assert.equal(run.status, 'completed');
    const kept = await fetch(`${serve.url}/api/strategies`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: `kept ${kMarkup}`, payload: { strategy: run.selected_strategy, run_id: runId } }),
    });
    strategyId = (await kept.json()).id;

    await page.goto(`${serve.url}/app#/library`);
    await page.locator(`[data-strategy="${strategyId}"]`).getByRole('button', { name: /^Export / }).click();
    // Each bound is named on its field before anything is sent.
    const past = [['risk_percent', '2.5'], ['stop_loss_points', '0'], ['reward_risk', '0.4'], ['max_spread_points', '1.5']];
    for (const [key, value] of past) await page.fill(`#ea-${strategyId}-${key}`, value);
    await page.getByRole('button', { name: 'Export the expert advisor' }).click();
    for (const [key, value] of past) assert.match(await page.locator(`[data-field-error="${key}"]`).innerText(), new RegExp(value.replace('.', '\\.')), key);
    assert.equal(await page.locator('[data-export-reply]').count(), 0);
    for (const [key, value] of [['risk_percent', '2'], ['stop_loss_points', '1'], ['reward_risk', '10'], ['max_spread_points', '1000000']]) {
      await page.fill(`#ea-${strategyId}-${key}`, value);
    }
    const ea = page.locator('form[aria-label="Expert advisor export"]');
    await ea.getByRole('button', { name: 'Export the expert advisor' }).click();
    await ea.getByText(/^Export written\./).waitFor();
    const artifact = await ea.locator('[data-artifact-sha]').innerText();
    const manifest = await ea.locator('[data-manifest-sha]').innerText();
    await ea.getByRole('button', { name: 'Export the expert advisor' }).click();
    await ea.getByText(/already existed/).waitFor();
    assert.equal(await ea.locator('[data-artifact-sha]').innerText(), artifact);

    const downloaded = async (scope, label) => {
      const d = page.waitForEvent('download');
      await scope.locator(`[data-download="${label}"]`).click();
      return readFileSync(await (await d).path());
    };
    const source = await downloaded(ea, 'Download the source');
    const manifestBytes = await downloaded(ea, 'Download the manifest');
    assert.equal(sha256(source), artifact);
    assert.equal(sha256(manifestBytes), manifest);
    assert.deepEqual(source, readFileSync(findFile(join(root, 'exports'), `${artifact}.mq5`)));
    assert.deepEqual(manifestBytes, readFileSync(findFile(join(root, 'exports'), `${artifact}.manifest.json`)));

    const pine = page.locator('[aria-label="Pine Script export"]');
    await pine.getByRole('button', { name: 'Export as Pine Script' }).click();
    await pine.locator('[data-artifact-sha]').waitFor();
    const pineHash = await pine.locator('[data-artifact-sha]').innerText();
    const pineBytes = await downloaded(pine, 'Download the source');
    assert.equal(sha256(pineBytes), pineHash);
    assert.deepEqual(pineBytes, readFileSync(findFile(join(root, 'exports'), `${pineHash}.pine`)));
  });

  test('deleting asks first; cancel keeps the strategy, confirm removes it', async () => {
    await page.goto(`${serve.url}/app#/library`);
    const row = page.locator(`[data-strategy="${strategyId}"]`);
    await row.getByRole('button', { name: /^Delete / }).click();
    await page.getByRole('dialog', { name: 'Delete strategy' }).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await row.count(), 1);
    await row.getByRole('button', { name: /^Delete / }).click();
    await page.getByRole('dialog', { name: 'Delete strategy' }).getByRole('button', { name: 'Delete' }).click();
    await row.waitFor({ state: 'detached' });
    const listed = await (await fetch(`${serve.url}/api/strategies`)).json();
    assert.equal(listed.items.some((i) => i.id === strategyId), false);
  });
});
