// The sample dataset from a small HTTPS server on loopback whose certificate the service trusts
// through TORVIK_CA_FILE: a download that fails its integrity check says so and can be tried
// again; a good one shows its progress and ends installed and listed.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { guardedPage, launch, missingTools, removeRoot, screenshot, selfSignedCertificate, startServe, tempRoot, writePriceFile } from './harness.mjs';

const skip = missingTools();

describe('sample dataset download', { skip }, () => {
  let root, serve, browser, page, check, fake;
  let good, body;
  before(async () => {
    root = tempRoot('sample');
    const tls = selfSignedCertificate(root);
    good = readFileSync(writePriceFile(root, 'sample.csv', 20000));
    body = Buffer.from(good);
    body[body.length - 3] ^= 1;  // the first download is one bit off its checksum
    fake = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/csv', 'Content-Length': body.length });
      res.end(body);
    });
    await new Promise((r) => fake.listen(0, '127.0.0.1', r));
    serve = await startServe(root, {
      TORVIK_CA_FILE: tls.certFile,
      TORVIK_SAMPLE_DATASET_URL: `https://127.0.0.1:${fake.address().port}/XAUUSD_M1.csv`,
      TORVIK_SAMPLE_DATASET_SHA256: createHash('sha256').update(good).digest('hex'),
    });
    browser = await launch(root);
    ({ page, check } = await guardedPage(browser, serve.url));
  });
  afterEach(async (t) => {
    if (page) await screenshot(page, `sample-end-${t.name.split(':')[0].replace(/\W+/g, '-')}`);
  });
  after(async () => {
    await browser?.close();
    await serve?.stop();
    await new Promise((r) => (fake ? fake.close(r) : r()));
    if (root) removeRoot(root);
  });

  test('a download that fails its integrity check shows why and offers another try', async () => {
    await page.goto(`${serve.url}/app#/datasets`);
    assert.equal(await page.locator('[data-sample-state]').innerText(), 'Available for download');
    await page.getByRole('button', { name: 'Download the sample dataset' }).click();
    await page.locator('[data-sample-state]', { hasText: 'Download failed' }).waitFor();
    assert.equal(await page.getByRole('region', { name: 'Sample dataset' }).getByRole('alert').innerText(), 'The downloaded file failed its integrity check.');
    assert.deepEqual(await check(), []);
  });

  test('a good download ends installed and the dataset is listed', async () => {
    body = good;
    await page.getByRole('button', { name: 'Try the download again' }).click();
    await page.locator('[data-sample-state]', { hasText: 'Installed' }).waitFor();
    await page.getByRole('table', { name: 'Datasets' }).getByRole('row').filter({ hasText: 'XAUUSD_M1_' }).waitFor();
    assert.deepEqual(await check(), []);
  });
});
