// The main road in local mode, in the browser under a policy stricter than production's: the
// account pages, datasets, a research run from the form to its validated result, saved runs.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { guardedPage, launch, missingTools, removeRoot, screenshot, startServe, tempRoot, writePriceFile } from './harness.mjs';

const skip = missingTools();

describe('main road, local mode', { skip }, () => {
  let root, serve, browser, page, check;
  before(async () => {
    root = tempRoot('main');
    serve = await startServe(root, { TORVIK_DEV_VERIFICATION_CODE: '1' });
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
  });
  afterEach(async (t) => {
    if (page) await screenshot(page, `end-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });
  // Every step ends with no policy violation, page error or request off the origin, and no
  // missing number shown as NaN or null.
  const clean = async (name) => {
    await screenshot(page, name);
    assert.deepEqual(await check(), []);
    const body = await page.locator('body').innerText();
    assert.doesNotMatch(body, /\bNaN\b|\bnull\b|\bundefined\b|Infinity/, name);
  };

  test('register, confirm with the mailed code, a wrong password, sign in and out', async () => {
    await page.goto(`${serve.url}/account`);
    await page.getByRole('button', { name: 'Create an account' }).click();
    await page.getByLabel('E-mail').fill('ada@example.test');
    await page.getByLabel('Password').fill('correct horse battery staple');
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/auth/register'));
    await page.locator('form').getByRole('button', { name: 'Create an account' }).click();
    const code = (await (await reply).json()).development_verification_code;
    assert.match(code, /^\d{6}$/);
    await page.getByLabel('Verification code').fill(code);
    await page.locator('form').getByRole('button', { name: 'Confirm your address' }).click();
    await page.getByText('Your address is confirmed').waitFor();
    await page.getByLabel('Password').fill('wrong password');
    await page.locator('form').getByRole('button', { name: 'Sign in' }).click();
    const refusal = await page.getByRole('alert').innerText();
    assert.ok(refusal.length > 0 && !refusal.includes('status'), refusal);
    await clean('account-wrong-password');
    await page.getByLabel('Password').fill('correct horse battery staple');
    await page.locator('form').getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(`${serve.url}/app`);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL(`${serve.url}/account`);
    await clean('account-signed-out');
  });

  test('datasets: upload with progress, refusals shown as text, preview, download, delete', async () => {
    await page.goto(`${serve.url}/app#/datasets`);
    await page.getByRole('table', { name: 'Datasets' }).waitFor();
    // Each refusal's detail, as the service gives it, must be the screen's text, markup and all.
    const refused = [
      ['notes.txt', 'a,b\n1,2\n'],
      ['markup.csv', '<img src=x onerror=alert(1)>,<b>bold</b>\n1,2,3\n'],
      ['empty.csv', ''],
    ];
    for (const [name, content] of refused) {
      const file = join(root, name);
      writeFileSync(file, content);
      const direct = await fetch(`${serve.url}/api/datasets/import?filename=${name}`, { method: 'POST', body: content });
      assert.ok(direct.status >= 400, name);
      const { detail } = await direct.json();
      await page.setInputFiles('#upload-file', file);
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: detail }).waitFor();
      assert.equal(await page.getByRole('alert').innerText(), detail, name);
    }
    assert.equal(await page.locator('main img, main b').count(), 0);

    const prices = writePriceFile(root, 'XAUUSD_M1.csv', 20000);
    await page.setInputFiles('#upload-file', prices);
    await page.getByRole('button', { name: 'Upload', exact: true }).click();
    await page.getByText(/^Imported .*XAUUSD_M1\.csv with 20000 rows$/).waitFor();
    assert.equal(await page.locator('[data-upload-percent]').innerText(), '100 %');
    const row = page.getByRole('table', { name: 'Datasets' }).getByRole('row').filter({ hasText: 'XAUUSD_M1.csv' });
    // The list is read again after the import's message: wait for it before counting.
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    await clean('datasets');

    await row.getByRole('link', { name: /^Preview / }).click();
    await page.getByRole('table', { name: 'Preview rows' }).waitFor();
    assert.ok((await page.getByRole('table', { name: 'Preview rows' }).getByRole('row').count()) > 5);
    await page.locator('section[aria-label="Preview prices"]').scrollIntoViewIfNeeded();
    await page.locator('section[aria-label="Preview prices"] canvas').first().waitFor({ timeout: 5000 }).catch(() => {});
    assert.equal(await page.locator('section[aria-label="Preview prices"] canvas').first().isVisible(), true);
    await page.getByRole('button', { name: 'Show Preview prices table' }).click();
    assert.ok((await page.getByRole('table', { name: 'Preview prices table' }).getByRole('row').count()) > 5);
    await clean('dataset-preview');

    await page.getByRole('link', { name: 'Back to datasets' }).click();
    const download = page.waitForEvent('download');
    await row.getByRole('link', { name: /^Download / }).click();
    assert.match((await download).suggestedFilename(), /XAUUSD_M1\.csv$/);
  });

  test('the sample dataset says when the service has none configured', async () => {
    await page.goto(`${serve.url}/app#/datasets`);
    assert.equal(await page.locator('[data-sample-state]').innerText(), 'Not configured on this service');
  });

  let runId;
  test('a run: a value past its bound is refused on its field, a preset, then the result', async () => {
    await page.goto(`${serve.url}/app#/new-run`);
    const dataset = await (await page.waitForFunction(() =>
      [...document.querySelectorAll('#field-dataset option')].map((o) => o.textContent).find((t) => t.endsWith('XAUUSD_M1.csv')))).jsonValue();
    await page.selectOption('#field-dataset', { label: dataset });
    await page.selectOption('#form-preset', 'quick');
    assert.equal(await page.inputValue('#field-genetic_islands'), '1');
    await page.selectOption('#field-signal_timeframe', 'M15');
    await page.fill('#field-genetic_islands', '21');
    await page.getByRole('button', { name: 'Start the run' }).click();
    await page.locator('#field-genetic_islands-error').waitFor();
    assert.equal(await page.locator('#field-genetic_islands-error').innerText(), 'Input should be less than or equal to 20');
    assert.equal(await page.getAttribute('#field-genetic_islands', 'aria-invalid'), 'true');
    await clean('new-run-refused');

    // Lower bounds of the search and the Monte Carlo keep the run to seconds.
    await page.fill('#field-genetic_islands', '1');
    await page.fill('#field-mc_iterations', '100');
    await page.getByRole('button', { name: 'Start the run' }).click();
    await page.waitForURL(/#\/runs\/[0-9a-f]{32}$/);
    runId = page.url().split('/').at(-1);
    await page.locator('[data-run-status]', { hasText: 'completed' }).waitFor({ timeout: 60_000 });
    const board = page.getByRole('table', { name: 'Leaderboard' });
    assert.ok((await board.getByRole('row').count()) > 1);
    for (const t of ['Metrics', 'Walk-forward folds', 'Validation gates', 'Robustness checks']) {
      assert.ok((await page.getByRole('table', { name: t, exact: true }).getByRole('row').count()) > 1, t);
    }
    // Each chart is drawn as it comes near the viewport.
    for (const chart of ['Equity', 'Drawdown', 'Monte Carlo bands']) {
      const section = page.locator(`section[aria-label="${chart}"]`);
      await section.scrollIntoViewIfNeeded();
      await section.locator('canvas').first().waitFor({ timeout: 5000 }).catch(() => {});
      assert.equal(await section.locator('canvas').first().isVisible(), true, chart);
    }
    await page.getByRole('button', { name: 'Show Monte Carlo bands table' }).click();
    assert.equal(await page.getByRole('table', { name: 'Monte Carlo bands table' }).getByRole('row').count(), 6);
    await clean('run-result');
  });

  test('saved runs: listed, downloaded, deleted', async () => {
    await page.goto(`${serve.url}/app#/runs`);
    const link = page.getByRole('link', { name: `Open run ${runId.slice(0, 8)}` });
    await link.click();
    await page.locator('[data-run-status]', { hasText: 'completed' }).waitFor();
    const download = page.waitForEvent('download');
    await page.getByRole('link', { name: 'Download the run result' }).click();
    assert.ok((await download).suggestedFilename().endsWith('.json'));
    await page.getByRole('button', { name: 'Delete this run' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.waitForURL(/#\/runs$/);
    await page.getByRole('table', { name: 'Saved runs' }).getByText('No runs yet.').waitFor();
    await clean('saved-runs');
  });

  test('about shows the version and the licences of the shipped packages', async () => {
    await page.goto(`${serve.url}/app#/about`);
    const { version } = await (await fetch(`${serve.url}/api/health`)).json();
    await page.getByText(`TORVIK Quarn ${version}, local mode`).waitFor();
    const licences = await page.getByLabel('Licence texts').innerText();
    for (const pkg of ['lightweight-charts', 'uplot', 'preact']) assert.match(licences, new RegExp(`## ${pkg} - `));
    await clean('about');
  });

  test('deleting a dataset asks first; Escape keeps it', async () => {
    await page.goto(`${serve.url}/app#/datasets`);
    const row = page.getByRole('table', { name: 'Datasets' }).getByRole('row').filter({ hasText: 'XAUUSD_M1.csv' });
    await row.getByRole('button', { name: /^Delete / }).click();
    // Escape reaches the dialog only once it is open.
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal(await row.count(), 1);
    await row.getByRole('button', { name: /^Delete / }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('No datasets yet').waitFor();
    await clean('datasets-deleted');
  });
});
