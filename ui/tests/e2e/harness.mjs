// The browser test rig: the real `torvik-quarn serve` on port 0 with temporary folders, Debian's
// chromium driven by playwright-core (no browser download), a guard that fails a test on any
// policy violation or request leaving the service's origin, and screenshots kept as artefacts.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createTlsServer } from 'node:tls';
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
        try {
          const response = await route.fetch({ maxRedirects: 0 });
          const headers = { ...response.headers(), 'content-security-policy': policy };
          await route.fulfill({ response, headers });
        } catch (e) {
          problems.push(`page request failed: ${route.request().url()}: ${e.message.split('\n')[0]}`);
          await route.abort().catch(() => {});
        }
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
  // Charts draw once they come near the viewport, and a full-page picture scrolls nothing: pass
  // over the page first so that every chart is drawn, then come back to where it was.
  await page.evaluate(async () => {
    const back = window.scrollY;
    const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    for (let y = 0; y < document.documentElement.scrollHeight; y += window.innerHeight) {
      window.scrollTo(0, y);
      await frame();
    }
    window.scrollTo(0, back);
    await frame();
  });
  await page.screenshot({ path: join(kArtefacts, `${name}.png`), fullPage: true });
}

// A certificate for 127.0.0.1 that the service is told to trust through TORVIK_CA_FILE.
export function selfSignedCertificate(root) {
  const key = join(root, 'fake.key');
  const cert = join(root, 'fake.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
}

// A mail server on loopback speaking SMTP over TLS from the first byte; `messages` collects
// what it was given, `settings` is the service's environment for it.
export async function startMailServer(tls) {
  const messages = [];
  const server = createTlsServer({ key: tls.key, cert: tls.cert }, (socket) => {
    let data = null;
    let buffer = '';
    socket.write('220 fake mail\r\n');
    socket.on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      for (;;) {
        if (data !== null) {
          const end = buffer.indexOf('\r\n.\r\n');
          if (end < 0) return;
          messages.push(data + buffer.slice(0, end));
          buffer = buffer.slice(end + 5);
          data = null;
          socket.write('250 queued\r\n');
          continue;
        }
        const nl = buffer.indexOf('\r\n');
        if (nl < 0) return;
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 2);
        const verb = line.split(' ')[0].toUpperCase();
        if (verb === 'EHLO' || verb === 'HELO') socket.write('250-fake\r\n250 8BITMIME\r\n');
        else if (verb === 'DATA') { data = ''; socket.write('354 go on\r\n'); }
        else if (verb === 'QUIT') { socket.end('221 bye\r\n'); return; }
        else socket.write('250 ok\r\n');
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    messages,
    settings: { SMTP_HOST: '127.0.0.1', SMTP_PORT: String(server.address().port), SMTP_SECURITY: 'ssl', SMTP_FROM: 'no-reply@example.test', TORVIK_CA_FILE: tls.certFile },
    // The six-digit code of the latest message to `to`.
    codeFor: (to) => {
      const m = [...messages].reverse().find((x) => x.includes(`To: ${to}`));
      return m?.match(/\b(\d{6})\b/)?.[1] ?? null;
    },
    stop: () => new Promise((r) => server.close(r)),
  };
}

export function writePriceFile(root, name, rows) {
  const file = join(root, name);
  execFileSync(kSampleData, [file, '--rows', String(rows)], { stdio: 'ignore' });
  return file;
}

export function removeRoot(root) {
  rmSync(root, { recursive: true, force: true });
}
