// The main road by keyboard alone: Tab to each control (its focus visible), Enter and Space to
// act, typing to choose, Escape to leave a dialog, which holds focus while open.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { guardedPage, launch, missingTools, removeRoot, screenshot, startServe, tempRoot, writePriceFile } from './harness.mjs';

const skip = missingTools();
const kMaxTabs = 250;

describe('keyboard only', { skip }, () => {
  let root, serve, browser, page, check;
  before(async () => {
    root = tempRoot('keys');
    serve = await startServe(root);
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
    // The driver starts catching file choosers when the first listener is added, without waiting
    // for the browser to agree; a key pressed right after could open the browser's own chooser,
    // which headless chromium never shows. Listening from the start has them caught in time.
    page.on('filechooser', () => {});
  });
  afterEach(async (t) => {
    if (page) await screenshot(page, `keys-end-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });

  // Presses Tab until the focused element matches `test` (a predicate run in the page on it),
  // and checks that the focus is drawn.
  const tabTo = async (description, predicate, arg) => {
    for (let i = 0; i < kMaxTabs; i++) {
      await page.keyboard.press('Tab');
      const hit = await page.evaluate(([p, a]) => new Function('el', 'arg', `return (${p})(el, arg)`)(document.activeElement, a), [predicate.toString(), arg]);
      if (hit) {
        const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
        assert.notEqual(outline, 'none', `focus on ${description} is not visible`);
        return;
      }
    }
    assert.fail(`Tab never reached ${description}`);
  };
  const named = (el, text) => (el.textContent ?? '').trim().startsWith(text) || el.getAttribute('aria-label') === text;
  const byId = (el, id) => el.id === id;

  test('upload, preview, a run from the form and its result, by keyboard', async () => {
    const prices = writePriceFile(root, 'XAUUSD_M1.csv', 20000);
    await page.goto(`${serve.url}/app#/datasets`);
    await page.getByRole('table', { name: 'Datasets' }).waitFor();
    await tabTo('the file input', byId, 'upload-file');
    const chooser = page.waitForEvent('filechooser');
    await page.keyboard.press('Space');
    await (await chooser).setFiles(prices);
    await tabTo('Upload', named, 'Upload');
    await page.keyboard.press('Enter');
    await page.getByText(/^Imported /).waitFor();

    await tabTo('the preview link', named, 'Preview');
    await page.keyboard.press('Enter');
    await page.getByRole('table', { name: 'Preview rows' }).waitFor();
    await tabTo('the price table button', named, 'Show Preview prices table');
    await page.keyboard.press('Space');
    await page.getByRole('table', { name: 'Preview prices table' }).waitFor();

    await tabTo('New run', named, 'New run');
    await page.keyboard.press('Enter');
    await page.getByRole('form', { name: 'New research run' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#field-dataset option').length > 1);
    await tabTo('the preset', byId, 'form-preset');
    await page.keyboard.type('Quick');
    assert.equal(await page.inputValue('#field-genetic_islands'), '1');
    await tabTo('the dataset', byId, 'field-dataset');
    await page.keyboard.press('ArrowDown');
    assert.match(await page.inputValue('#field-dataset'), /XAUUSD_M1\.csv$/);
    await tabTo('the population', byId, 'field-genetic_population');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('151');
    await tabTo('Start', named, 'Start the run');
    await page.keyboard.press('Enter');
    await page.locator('#field-genetic_population-error').waitFor();
    await page.keyboard.press('Shift+Tab');
    for (let i = 0; i < kMaxTabs && (await page.evaluate(() => document.activeElement?.id)) !== 'field-genetic_population'; i++) await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('75');
    await tabTo('Start', named, 'Start the run');
    await page.keyboard.press('Enter');
    await page.locator('[data-run-status]', { hasText: 'completed' }).waitFor({ timeout: 60_000 });
    await tabTo('the equity table button', named, 'Show Equity table');
    await page.keyboard.press('Enter');
    await page.getByRole('table', { name: 'Equity table' }).waitFor();
    assert.deepEqual(await check(), []);
  });

  test('a dialog holds focus, Escape closes it and focus returns', async () => {
    await tabTo('Delete this run', named, 'Delete this run');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    for (let i = 0; i < 6; i++) {
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest('dialog')), true, `focus left the dialog after ${i} Tabs`);
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('Escape');
    // The dialog leaves the page, then focus goes back as it unmounts.
    await dialog.waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
    assert.equal(await dialog.count(), 0);
    await page.waitForFunction(() => document.activeElement?.textContent === 'Delete this run', null, { timeout: 5000 }).catch(() => {});
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Delete this run');
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await page.waitForURL(/#\/runs$/);
    assert.deepEqual(await check(), []);
  });
});
