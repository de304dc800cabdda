// Checks of the built interface (TORVIK_UI_DIST; run from ui/): server text can only ever be shown as text,
// nothing is inlined, and the licence texts of what ships are there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dist = process.env['TORVIK_UI_DIST'] ?? '';

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]));
}

// The two places the shipped libraries touch innerHTML: preact's dangerouslySetInnerHTML, which
// our code never passes, and the chart library's attribution logo, which our charts switch off.
const kLibrarySites = [/\.innerHTML=\w+\.__html/g, /\.innerHTML=`<svg/g, /\w+\.innerHTML\)/g, /==\w+\.innerHTML\b/g];

test('the built code sets no innerHTML of its own and our sources use no markup sinks', { skip: dist === '' && 'TORVIK_UI_DIST is not set' }, () => {
  for (const f of files(dist).filter((x) => x.endsWith('.js'))) {
    let code = readFileSync(f, 'utf8');
    for (const site of kLibrarySites) code = code.replace(site, '');
    for (const sink of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write']) {
      assert.equal(code.includes(sink), false, `${f} uses ${sink}`);
    }
  }
  for (const f of files(join(process.cwd(), 'src'))) {
    const code = readFileSync(f, 'utf8');
    for (const sink of ['innerHTML', 'dangerouslySetInnerHTML', 'insertAdjacentHTML', 'outerHTML']) assert.equal(code.includes(sink), false, `${f} uses ${sink}`);
  }
});

test('pages load only hashed files below /static/ and nothing inline', { skip: dist === '' && 'TORVIK_UI_DIST is not set' }, () => {
  const pages = readdirSync(dist).filter((f) => f.endsWith('.html')).sort();
  assert.deepEqual(pages, ['account.html', 'index.html']);
  for (const page of pages) {
    const html = readFileSync(join(dist, page), 'utf8');
    const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1] ?? '');
    assert.ok(refs.length >= 2, page);
    for (const r of refs) assert.match(r, /^\/static\/assets\/[\w.-]+-[\w-]{8}\.(js|css)$/, `${page}: ${r}`);
    assert.doesNotMatch(html, /<style|style=|<script(?![^>]*src=)/, page);
  }
  for (const f of files(dist)) assert.doesNotMatch(readFileSync(f, 'utf8'), /data:[a-z]+\/[\w+.-]+[;,]/i, `${f} holds a data: URL`);
});

test('the licence texts of every shipped package are collected', { skip: dist === '' && 'TORVIK_UI_DIST is not set' }, () => {
  const text = readFileSync(join(dist, 'licenses.txt'), 'utf8');
  for (const pkg of ['lightweight-charts', 'uplot', 'preact', 'fancy-canvas']) assert.match(text, new RegExp(`## ${pkg} - `), pkg);
  assert.match(text, /Apache License/);
});
