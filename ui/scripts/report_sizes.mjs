// Prints the initial script and style sizes of each entry page of the built interface, and fails
// the build when a page inlines a script or style or an asset uses a data: URL.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

const dist = process.argv[2];
if (!dist) throw new Error('usage: report_sizes.mjs DIST');
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
let failed = false;
for (const page of readdirSync(dist).filter((f) => f.endsWith('.html'))) {
  const html = readFileSync(join(dist, page), 'utf8');
  if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html) || /<style[\s>]/i.test(html) || /\sstyle=/i.test(html)) {
    console.error(`${page}: inline script or style`);
    failed = true;
  }
  const refs = [...html.matchAll(/(?:src|href)="\/static\/([^"]+)"/g)].map((m) => m[1]);
  let js = 0;
  let css = 0;
  for (const ref of refs) {
    const size = statSync(join(dist, ref)).size;
    if (ref.endsWith('.js')) js += size;
    if (ref.endsWith('.css')) css += size;
  }
  console.log(`${page}: initial script ${kb(js)}, style ${kb(css)}`);
}
for (const f of readdirSync(join(dist, 'assets'))) {
  if (readFileSync(join(dist, 'assets', f), 'utf8').includes('url(data:')) {
    console.error(`assets/${f}: data: URL`);
    failed = true;
  }
}
if (failed) process.exit(1);
