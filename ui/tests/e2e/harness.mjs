// The browser test rig: the real `torvik-quarn serve` on port 0 with temporary folders, Debian's
// chromium driven by playwright-core (no browser download), a guard that fails a test on any
// policy violation or request leaving the service's origin, and screenshots kept as artefacts.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const kQuarn = process.env.TORVIK_QUARN ?? '';
export const kSampleData = process.env.TORVIK_SAMPLE_DATA ?? '';
const kArtefacts = process.env.TORVIK_E2E_ARTEFACTS ?? join(tmpdir(), 'torvik-e2e-artefacts');

// Stricter than the service's own production policy: no 'unsafe-inline' and no data: images, and
// markup may not be written from strings at all.
export const kStrictPolicy =
  "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self'; connect-src 'self'; frame-ancestors 'none'; require-trusted-types-for 'script'";

export function missingTools() {
  if (!kQuarn) return 'TORVIK_QUARN (the torvik-quarn program) is not set';
  if (!chromiumPath()) return 'no chromium on PATH';
  return false;
}

function chromiumPath() {
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

export function tempRoot(name) {
  const root = mkdtempSync(join(tmpdir(), `tq-e2e-${name}-`));
  for (const d of ['home', 'config', 'cache', 'data', 'results', 'exports']) mkdirSync(join(root, d), { recursive: true });
  return root;
}

export function privateEnv(root) {
  return {
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    npm_config_cache: join(root, 'cache', 'npm'),
  };
}

// Starts `serve` and answers { url, stop }.
export async function startServe(root, extraEnv = {}) {
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    ...privateEnv(root),
    SESSION_SECRET: 'browser test secret that is long enough 0123456789',
    TORVIK_DB_PATH: join(root, 'store.sqlite3'),
    TORVIK_DATA_DIR: join(root, 'data'),
    TORVIK_RESULT_DIR: join(root, 'results'),
    TORVIK_EXPORT_DIR: join(root, 'exports'),
    ...extraEnv,
  };
  const child = spawn(kQuarn, ['serve', '--port', '0', '--print-port'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (l) => resolve(Number(l.trim())));
    child.once('exit', (code) => reject(new Error(`serve exited with ${code}: ${log}`)));
  });
  if (!Number.isInteger(port) || port <= 0) throw new Error(`serve printed no port: ${log}`);
  return {
    url: `http://127.0.0.1:${port}`,
    log: () => log,
    stop: async () => {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

export async function launch(root) {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    env: { ...process.env, ...privateEnv(root) },
    args: ['--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page whose every request must stay on `origin`, whose policy violations are collected, and
// whose page documents carry `policy` (the strict one unless told otherwise).
export async function guardedPage(browser, origin, { policy = kStrictPolicy } = {}) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.origin !== origin) problems.push(`request left the origin: ${r.url()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (policy) {
    await context.route(
      (u) => ['/', '/app', '/account'].includes(u.pathname) && u.origin === origin,
      async (route) => {
        const response = await route.fetch();
        const headers = { ...response.headers(), 'content-security-policy': policy };
        await route.fulfill({ response, headers });
      },
    );
  }
  const check = async () => {
    const v = await page.evaluate(() => window.__violations ?? []).catch(() => []);
    return [...problems, ...v.map((x) => `policy violation: ${x}`)];
  };
  return { context, page, check };
}

export async function screenshot(page, name) {
  mkdirSync(kArtefacts, { recursive: true });
  await page.screenshot({ path: join(kArtefacts, `${name}.png`), fullPage: true });
}

export function writePriceFile(root, name, rows) {
  const file = join(root, name);
  execFileSync(kSampleData, [file, '--rows', String(rows)], { stdio: 'ignore' });
  return file;
}

export function removeRoot(root) {
  rmSync(root, { recursive: true, force: true });
}
