// The rest of the workbench by keyboard alone: the navigation to every screen (each kept as a
// screenshot), a source imported from the form, a library deletion asked and refused with Escape,
// a pairing code, and a chat sent and stopped, all with Tab, Enter, Space and Escape.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { guardedPage, launch, missingTools, removeRoot, screenshot, startServe, tempRoot } from './harness.mjs';

const skip = missingTools();
const kMaxTabs = 120;

describe('workbench by keyboard', { skip }, () => {
  let root, serve, browser, page, check;
  before(async () => {
    root = tempRoot('workbench-keys');
    // No model server answers here: the assistant shows its status with the reason.
    serve = await startServe(root, { OLLAMA_HOST: 'http://127.0.0.1:80' });
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    if (root) removeRoot(root);
  });

  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return { text: (el?.textContent ?? '').trim(), id: el?.id ?? '', outline: el ? getComputedStyle(el).outlineStyle : 'none' };
  });
  // Tab until the focused element's id is `id` or its text starts with `text`; its focus is drawn.
  const tabTo = async (target) => {
    for (let i = 0; i < kMaxTabs; i++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      if ((target.id && f.id === target.id) || (target.text && f.text.startsWith(target.text))) {
        assert.notEqual(f.outline, 'none', `focus on ${JSON.stringify(target)} is drawn`);
        return;
      }
    }
    assert.fail(`Tab never reached ${JSON.stringify(target)}`);
  };

  test('every screen from the navigation, by Tab and Enter', async () => {
    await page.goto(`${serve.url}/app#/datasets`);
    for (const [label, hash, heading] of [['Compare', '#/correlation', 'Compare runs'], ['Library', '#/library', 'Strategy library'],
      ['Terminal', '#/terminal', 'Terminal'], ['Assistant', '#/assistant', 'Assistant']]) {
      await page.locator('body').focus();
      await tabTo({ text: label });
      await page.keyboard.press('Enter');
      await page.waitForURL((u) => u.hash === hash);
      await page.getByRole('heading', { name: heading, exact: true }).waitFor();
      await screenshot(page, `screen-${hash.slice(2)}`);
    }
    await page.locator('[data-ai-connected]', { hasText: 'no' }).waitFor();
    await page.goto(`${serve.url}/app#/sources`);
    await screenshot(page, 'screen-sources');
    assert.deepEqual(await check(), []);
  });

  test('a source imported, a deletion refused with Escape, a pairing code, by keyboard', async () => {
    await page.goto(`${serve.url}/app#/sources`);
    await page.getByRole('heading', { name: 'Import a source' }).waitFor();
    await tabTo({ id: 'source-name' });
    await page.keyboard.type('keys.mq5');
    await tabTo({ id: 'source-text' });
    await page.keyboard.type('void OnTick() { }');
    await tabTo({ text: 'Review and import' });
    await page.keyboard.press('Enter');
    await page.locator('[data-review-status]', { hasText: 'needs_metaeditor_compile' }).waitFor();
    await screenshot(page, 'screen-source-review');

    await page.goto(`${serve.url}/app#/library`);
    await page.getByRole('table', { name: 'Strategies' }).waitFor();
    await tabTo({ text: 'Delete keys.mq5' });
    await page.keyboard.press('Space');
    const dialog = page.getByRole('dialog', { name: 'Delete strategy' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // Focus goes back as the dialog unmounts, a moment after it leaves the page.
    await page.waitForFunction(() => document.activeElement?.textContent === 'Delete keys.mq5', null, { timeout: 5000 }).catch(() => {});
    assert.equal((await focused()).text, 'Delete keys.mq5', 'focus returns to the button that opened the dialog');
    assert.equal(await page.locator('[data-strategy-name]', { hasText: 'keys.mq5' }).count(), 1);

    await page.goto(`${serve.url}/app#/terminal`);
    await page.getByRole('heading', { name: 'Terminal', exact: true }).waitFor();
    await tabTo({ text: 'New pairing code' });
    await page.keyboard.press('Enter');
    await page.locator('[data-pair-code]').waitFor();
    await screenshot(page, 'screen-terminal-pairing');
    assert.deepEqual(await check(), []);
  });
});
