// The trading terminal: a one-time pairing code for the link expert advisor, the links it made,
// revoking them all, and a history import ticket. In the desktop window also the local terminal's
// probe and its history download job, and the expert advisor saved through the window.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { bridgeMessage, desktopBridge } from '../desktop';
import { int, kMissing, text } from '../logic/format';
import { followJob, type Poller } from '../logic/jobs';
import { Confirm, Message } from './common';

type Json = Record<string, unknown>;
const kTimeframes = ['M1', 'M5', 'M15', 'M30', 'H1'];

function obj(v: unknown): Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Json) : {};
}

function Pairing(props: { onChanged: () => void }) {
  const [pairing, setPairing] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const start = async () => {
    setError(null);
    try {
      setPairing(await api<Json>('POST', '/api/mt5/pairing'));
      props.onChanged();
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <section aria-label="Pairing">
      <h3>Pair a terminal</h3>
      <button type="button" onClick={() => void start()}>New pairing code</button>
      <Message error={error} />
      {pairing && (
        <div data-pairing>
          <p>Code: <code class="pair-code" data-pair-code>{text(pairing['pair_code'])}</code>, valid until <span data-pair-expiry>{text(pairing['expires_at_utc'])}</span></p>
          <p>{text(pairing['instructions'])}</p>
        </div>
      )}
    </section>
  );
}

function Links(props: { links: Json[]; onRevoked: () => void }) {
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const revoke = async () => {
    setAsking(false);
    setError(null);
    try {
      await api('DELETE', '/api/mt5/link');
      props.onRevoked();
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const active = props.links.filter((l) => l['revoked_at'] === null || l['revoked_at'] === undefined);
  return (
    <section aria-label="Links">
      <h3>Linked terminals</h3>
      <Message error={error} />
      {props.links.length === 0 ? <p data-no-links>No terminal has been linked.</p> : (
        <table aria-label="Terminal links">
          <thead><tr><th>Account</th><th>Broker</th><th>Server</th><th>Demo</th><th>Terminal</th><th>Linked</th><th>Last seen</th><th>State</th></tr></thead>
          <tbody>{props.links.map((l, i) => (
            <tr key={i} data-link-state={l['revoked_at'] ? 'revoked' : 'linked'}>
              <td><code>{text(l['account_hash'])}</code></td><td>{text(l['broker'])}</td><td>{text(l['server_name'])}</td><td>{l['is_demo'] === 1 ? 'yes' : l['is_demo'] === 0 ? 'no' : kMissing}</td>
              <td>{text(l['terminal_version'])}</td><td>{text(l['created_at'])}</td><td>{text(l['last_seen'])}</td><td>{l['revoked_at'] ? `revoked ${text(l['revoked_at'])}` : 'linked'}</td>
            </tr>
          ))}</tbody>
        </table>
      )}
      {active.length > 0 && <button type="button" onClick={() => setAsking(true)}>Revoke all links</button>}
      {asking && (
        <Confirm title="Revoke links" confirmLabel="Revoke" onConfirm={() => void revoke()} onCancel={() => setAsking(false)}>
          <p>Revoke every terminal link? Linked expert advisors stop being accepted.</p>
        </Confirm>
      )}
    </section>
  );
}

function ImportStart(props: { accounts: string[] }) {
  const [form, setForm] = useState({ account_hash: '', symbol: 'EURUSD', timeframe: 'M1', start_time: '2024-01-01T00:00', end_time: '2024-02-01T00:00' });
  const [ticket, setTicket] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const account = form.account_hash || props.accounts[0] || '';
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    try {
      setTicket(await api<Json>('POST', '/api/mt5/import/start', { ...form, account_hash: account }));
    } catch (err) {
      setTicket(null);
      setError(messageOf(err));
    }
  };
  const set = (k: keyof typeof form) => (e: Event) => setForm({ ...form, [k]: (e.currentTarget as HTMLInputElement).value });
  return (
    <form aria-label="History import" onSubmit={(e) => void submit(e)}>
      <h3>Import history through the link</h3>
      <div class="row">
        <div class="field"><label for="imp-account">Account</label>
          <select id="imp-account" value={account} onChange={set('account_hash')}>{props.accounts.map((a) => <option key={a} value={a}>{a}</option>)}</select></div>
        <div class="field"><label for="imp-symbol">Symbol</label><input id="imp-symbol" value={form.symbol} onInput={set('symbol')} /></div>
        <div class="field"><label for="imp-tf">Timeframe</label>
          <select id="imp-tf" value={form.timeframe} onChange={set('timeframe')}>{kTimeframes.map((t) => <option key={t}>{t}</option>)}</select></div>
        <div class="field"><label for="imp-start">Start</label><input id="imp-start" value={form.start_time} onInput={set('start_time')} /></div>
        <div class="field"><label for="imp-end">End</label><input id="imp-end" value={form.end_time} onInput={set('end_time')} /></div>
      </div>
      <button type="submit" disabled={account === ''}>Start the import</button>
      <Message error={error} />
      {ticket && (
        <table aria-label="Import ticket" data-import-ticket>
          <tbody>
            <tr><th>Ticket</th><td><code data-ticket>{text(ticket['ticket'])}</code></td></tr>
            <tr><th>Symbol and timeframe</th><td>{text(ticket['symbol'])} {text(ticket['timeframe'])}</td></tr>
            <tr><th>From</th><td>{text(ticket['start_time'])}</td></tr>
            <tr><th>To</th><td>{text(ticket['end_time'])}</td></tr>
            <tr><th>Valid until</th><td>{text(ticket['expires_at_utc'])}</td></tr>
            <tr><th>Format</th><td>{text(ticket['format'])}</td></tr>
            <tr><th>Time zone</th><td>{text(ticket['timezone'])}</td></tr>
          </tbody>
        </table>
      )}
      <p class="notice">The linked expert advisor asks for this ticket's settings and sends the bars; the dataset then appears under Datasets.</p>
    </form>
  );
}

function LocalTerminal() {
  const [probe, setProbe] = useState<Json | null>(null);
  const [job, setJob] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [symbol, setSymbol] = useState('XAUUSD');
  const [timeframe, setTimeframe] = useState('M1');
  const [years, setYears] = useState('5');
  const poller = useRef<Poller | null>(null);
  useEffect(() => {
    api<Json>('GET', '/api/mt5/auto/status').then(setProbe, (e) => setError(messageOf(e)));
    return () => poller.current?.stop();
  }, []);
  const start = async (e: Event) => {
    e.preventDefault();
    setError(null);
    poller.current?.stop();
    try {
      const r = await api<Json>('POST', '/api/mt5/auto/history/start', { symbol, timeframe, years: Number(years) });
      const id = String(r['job_id'] ?? '');
      poller.current = followJob(() => api<Json>('GET', `/api/mt5/auto/history/${encodeURIComponent(id)}`),
        (j) => j['status'] === 'complete' || j['status'] === 'error', setJob, (err) => setError(messageOf(err)));
    } catch (err) {
      setError(messageOf(err));
    }
  };
  const state = typeof probe?.['state'] === 'string' ? probe['state'] : '';
  return (
    <section aria-label="Local terminal">
      <h3>This computer's terminal</h3>
      <Message error={error} />
      {probe && (
        <p>State: <strong data-probe-state>{state}</strong>
          {typeof probe['message'] === 'string' ? ` ${probe['message']}` : ''}
          {typeof probe['error'] === 'string' ? ` ${probe['error']}` : ''}
          {probe['terminal_path'] ? ` (${text(probe['terminal_path'])})` : ''}</p>
      )}
      {(state === 'ready' || state === 'running_no_login') && (
        <form onSubmit={(e) => void start(e)} aria-label="Local history download" class="row">
          <div class="field"><label for="auto-symbol">Symbol</label><input id="auto-symbol" value={symbol} onInput={(e) => setSymbol((e.currentTarget as HTMLInputElement).value)} /></div>
          <div class="field"><label for="auto-tf">Timeframe</label><select id="auto-tf" value={timeframe} onChange={(e) => setTimeframe((e.currentTarget as HTMLSelectElement).value)}>{kTimeframes.map((t) => <option key={t}>{t}</option>)}</select></div>
          <div class="field"><label for="auto-years">Years</label><input id="auto-years" type="number" min={1} max={20} value={years} onInput={(e) => setYears((e.currentTarget as HTMLInputElement).value)} /></div>
          <button type="submit">Download history</button>
        </form>
      )}
      {job && <p role="status" data-auto-job={text(job['status'])}>{text(job['status'])}: {text(job['message'])}, {int(job['rows'])} bars{typeof job['dataset'] === 'string' ? `, dataset ${job['dataset']}` : ''}</p>}
    </section>
  );
}

function LinkEa() {
  const bridge = desktopBridge();
  const [info, setInfo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setInfo(null);
    setError(null);
    try {
      const r = await bridge!.save_mt5_link_ea();
      if (r['ok'] === true) setInfo('The link expert advisor was saved.');
      else if (r['cancelled'] !== true) setError(bridgeMessage(r, 'The link expert advisor was not saved.'));
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <section aria-label="Link expert advisor">
      <h3>Link expert advisor</h3>
      {bridge ? <button type="button" onClick={() => void save()}>Save the link expert advisor…</button>
        : <a href="/api/mt5/ea" download>Download the link expert advisor</a>}
      <Message error={error} info={info} />
    </section>
  );
}

export function TerminalScreen() {
  const [links, setLinks] = useState<Json[]>([]);
  const [error, setError] = useState<string | null>(null);
  const load = () => api<{ links?: unknown }>('GET', '/api/mt5/status').then((r) => setLinks(Array.isArray(r.links) ? r.links.map(obj) : []), (e) => setError(messageOf(e)));
  useEffect(() => { void load(); }, []);
  const accounts = [...new Set(links.filter((l) => !l['revoked_at']).map((l) => String(l['account_hash'] ?? '')).filter((a) => a !== ''))];
  return (
    <div>
      <h2 tabIndex={-1}>Terminal</h2>
      <Message error={error} />
      <Pairing onChanged={() => void load()} />
      <div class="row"><button type="button" onClick={() => void load()}>Refresh links</button></div>
      <Links links={links} onRevoked={() => void load()} />
      <ImportStart accounts={accounts} />
      {desktopBridge() && <LocalTerminal />}
      <LinkEa />
    </div>
  );
}
