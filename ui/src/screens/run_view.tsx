// One run: the live view while it is active (the event stream, pause, resume, cancel) and its
// validated result once it completed.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { LineChart, PriceOverview, TradeChart } from '../charts';
import { EventLog, parseEvent, summarise, type RunEvent } from '../logic/event_log';
import { int, kMissing, num, text } from '../logic/format';
import { drawdown, percentilePoints } from '../logic/series';
import { timedTrades } from '../logic/trades';
import { Confirm, Message } from './common';

type Json = Record<string, unknown>;
const kActive = ['queued', 'running', 'paused'];
const kEventTypes = ['run_start', 'generation_start', 'candidate', 'bank_update', 'stage_start', 'stage_complete', 'selected', 'validation', 'heartbeat', 'status', 'run_end', 'message'];
const kRepaintMs = 200;
const kReconnectMs = 1000;

function obj(v: unknown): Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Json) : {};
}
function arr(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

function withUnit(value: string, unit: string): string {
  return value === kMissing ? kMissing : `${value}${unit}`;
}

function LiveView(props: { id: string; status: string; onEnded: () => void }) {
  const log = useRef(new EventLog());
  // The start event carries the price overview; it is kept apart from the bounded event list.
  const startEvent = useRef<RunEvent | null>(null);
  const [, setTick] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [streamState, setStreamState] = useState('connecting');
  useEffect(() => {
    let source: EventSource | null = null;
    let closed = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let dirty = false;
    const paint = setInterval(() => {
      if (dirty) { dirty = false; setTick((t) => t + 1); }
    }, kRepaintMs);
    const open = () => {
      source = new EventSource(`/api/runs/${encodeURIComponent(props.id)}/events?since=${log.current.lastSeq}`);
      const onEvent = (ev: MessageEvent<string>) => {
        const e = parseEvent(ev.data, ev.type);
        if (e && log.current.add(e)) {
          dirty = true;
          if (e.type === 'run_start') startEvent.current = e;
        }
      };
      for (const t of kEventTypes) source.addEventListener(t, onEvent as EventListener);
      source.onopen = () => setStreamState('live');
      source.addEventListener('end', () => {
        source?.close();
        closed = true;
        setStreamState('ended');
        dirty = true;
        props.onEnded();
      });
      // The service resumes by `since` only, so a dropped stream is reopened from the last
      // sequence seen rather than left to the browser's own retry.
      // A stream the service refuses (or a run that ended meanwhile) is told apart by the run's
      // own status: an ended run is shown as such instead of reconnecting for ever.
      source.onerror = () => {
        source?.close();
        if (closed) return;
        setStreamState('reconnecting');
        retry = setTimeout(() => {
          api<Json>('GET', `/api/runs/${encodeURIComponent(props.id)}`).then((r) => {
            if (closed) return;
            if (kActive.includes(String(r['status']))) open();
            else { closed = true; setStreamState('ended'); props.onEnded(); }
          }, () => { if (!closed) open(); });
        }, kReconnectMs);
      };
    };
    open();
    return () => {
      closed = true;
      clearInterval(paint);
      clearTimeout(retry);
      source?.close();
    };
  }, [props.id]);
  const s = summarise(log.current.kept);
  const act = async (what: 'pause' | 'resume' | 'cancel') => {
    setError(null);
    try {
      await api('POST', `/api/runs/${encodeURIComponent(props.id)}/${what}`);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const events = log.current.kept;
  const price = obj(startEvent.current?.['price']);
  const closes = arr(price['close']).filter((v): v is number => typeof v === 'number' && Number.isFinite(v));
  const beat = [...events].reverse().find((e) => e.type === 'heartbeat');
  return (
    <section aria-label="Live run">
      <h3>Live</h3>
      <Message error={error} />
      <table aria-label="Live summary">
        <tbody>
          <tr><th>Stream</th><td data-stream-state>{streamState}</td></tr>
          <tr><th>Status</th><td data-live-status>{s.status || props.status}</td></tr>
          <tr><th>Stage</th><td data-live-stage>{s.stage || kMissing}</td></tr>
          <tr><th>Generation</th><td>{int(s.generation)}</td></tr>
          <tr><th>Best fitness</th><td data-best-fitness>{num(s.best, 4)}</td></tr>
          <tr><th>Events received</th><td data-events-received>{log.current.received}</td></tr>
          <tr><th>Service CPU</th><td>{withUnit(num(beat?.['cpu_pct'], 1), ' %')}</td></tr>
          <tr><th>Memory in use</th><td>{withUnit(int(beat?.['memory_pct']), ' %')}</td></tr>
        </tbody>
      </table>
      {s.islands.size > 0 && (
        <table aria-label="Islands">
          <thead><tr><th>Island</th><th>Best fitness</th></tr></thead>
          <tbody>{[...s.islands.entries()].sort((a, b) => a[0] - b[0]).map(([i, f]) => <tr key={i}><td>{i}</td><td>{num(f, 4)}</td></tr>)}</tbody>
        </table>
      )}
      <div class="row">
        <button type="button" onClick={() => void act('pause')}>Pause</button>
        <button type="button" onClick={() => void act('resume')}>Resume</button>
        <button type="button" onClick={() => void act('cancel')}>Cancel</button>
      </div>
      {closes.length > 1 && (
        <PriceOverview close={closes} isSplit={typeof price['is_split'] === 'number' ? price['is_split'] : 0.7}
          from={typeof price['from'] === 'string' ? price['from'] : undefined} to={typeof price['to'] === 'string' ? price['to'] : undefined} />
      )}
      <h4>Events</h4>
      <ol class="events" aria-label="Run events" tabIndex={0}>
        {events.slice(-200).map((e: RunEvent) => <li key={e.seq} data-seq={e.seq}>#{e.seq} {e.type}{typeof e['stage'] === 'string' ? ` ${e['stage']}` : ''}{typeof e['status'] === 'string' ? ` ${e['status']}` : ''}</li>)}
      </ol>
    </section>
  );
}

const kMetricRows: [string, string, number][] = [
  ['net_return_pct', 'Net return (%)', 2], ['max_drawdown_pct', 'Max drawdown (%)', 2], ['sharpe_daily_annualized', 'Sharpe (daily, annualised)', 2],
  ['sortino_daily_annualized', 'Sortino (daily, annualised)', 2], ['profit_factor', 'Profit factor', 2], ['trades', 'Trades', 0], ['win_rate_pct', 'Win rate (%)', 1],
  ['stability_r2', 'Stability R²', 3], ['sqn', 'SQN', 2], ['max_daily_drawdown_pct', 'Max daily drawdown (%)', 2], ['consistency_factor', 'Consistency', 1],
];

export function Result(props: { r: Json }) {
  const r = props.r;
  const is = obj(r['is_metrics']);
  const oos = obj(r['oos_metrics']);
  const board = arr(r['candidate_leaderboard_oos']).map(obj);
  const [pick, setPick] = useState(0);
  const chosen = board[pick] ?? {};
  const mc = obj(r['monte_carlo']);
  // The charts' series are built once per result and pick, so a render for anything else (a
  // message, a typed name) leaves the drawn charts alone.
  const curves = useMemo(() => {
    const equity = [...arr(chosen['is_equity']), ...arr(chosen['oos_equity']).slice(1)];
    const values = equity.map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : null));
    const x = values.map((_, i) => i);
    return { x, equity: [{ label: 'Equity (return)', values }], drawdown: [{ label: 'Drawdown', values: drawdown(values) }] };
  }, [r, pick]);
  const bands = useMemo(() => {
    const ret = percentilePoints(mc['net_return_pct_percentiles']);
    const dd = percentilePoints(mc['max_drawdown_pct_percentiles']);
    return { x: ret.x, series: [{ label: 'Net return (%)', values: ret.y }, { label: 'Max drawdown (%)', values: dd.x.length === ret.x.length ? dd.y : ret.x.map(() => null) }] };
  }, [r]);
  const trades = useMemo(() => timedTrades(r), [r]);
  const wfo = obj(r['wfo']);
  const gates = arr(chosen['validation_gates']).map(obj);
  const robust = obj(r['robustness']);
  const strategy = obj(r['selected_strategy']);
  return (
    <section aria-label="Run result">
      <h3>Result</h3>
      <p>Selected strategy: <strong>{text(strategy['family'])}</strong></p>
      <table aria-label="Metrics">
        <thead><tr><th>Metric</th><th>In sample</th><th>Out of sample</th></tr></thead>
        <tbody>{kMetricRows.map(([k, label, d]) => <tr key={k}><th>{label}</th><td>{num(is[k], d)}</td><td>{num(oos[k], d)}</td></tr>)}</tbody>
      </table>
      <h3>Leaderboard</h3>
      <table aria-label="Leaderboard">
        <thead><tr><th>Rank</th><th>Genome</th><th>Family</th><th>OOS net return (%)</th><th>OOS profit factor</th><th>OOS trades</th><th>All gates</th><th>Chart</th></tr></thead>
        <tbody>
          {board.slice(0, 100).map((c, i) => {
            const m = obj(c['oos_metrics']);
            return (
              <tr key={i}>
                <td>{int(c['rank'])}</td><td>{text(c['genome_id'])}</td><td>{text(obj(c['strategy'])['family'])}</td>
                <td>{num(m['net_return_pct'])}</td><td>{num(m['profit_factor'])}</td><td>{int(m['trades'])}</td>
                <td class={c['passed_all_validation_gates'] ? 'pass' : 'fail'}>{c['passed_all_validation_gates'] ? 'passed' : 'failed'}</td>
                <td><button type="button" aria-pressed={pick === i} onClick={() => setPick(i)}>Show rank {int(c['rank'])}</button></td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <LineChart title="Equity" xLabel="Trade" x={curves.x} series={curves.equity} />
      <LineChart title="Drawdown" xLabel="Trade" x={curves.x} series={curves.drawdown} />
      {trades.length > 0 && <TradeChart trades={trades} />}
      <LineChart title="Monte Carlo bands" xLabel="Percentile" x={bands.x} series={bands.series} />
      <p>Probability of a negative return: {num(mc['probability_negative_return_pct'], 1)} %, {int(mc['iterations'])} iterations</p>
      <h3>Walk-forward folds</h3>
      <table aria-label="Walk-forward folds">
        <thead><tr><th>Fold</th><th>Test from</th><th>Test to</th><th>Net return (%)</th><th>Max drawdown (%)</th><th>Trades</th></tr></thead>
        <tbody>{arr(wfo['folds']).map(obj).map((f, i) => {
          const m = obj(f['test_metrics']);
          return <tr key={i}><td>{int(f['fold'])}</td><td>{text(f['test_start'])}</td><td>{text(f['test_end'])}</td><td>{num(m['net_return_pct'])}</td><td>{num(m['max_drawdown_pct'])}</td><td>{int(m['trades'])}</td></tr>;
        })}</tbody>
      </table>
      <h3>Validation gates of rank {int(chosen['rank'])}</h3>
      <table aria-label="Validation gates">
        <thead><tr><th>Gate</th><th>Value</th><th>Threshold</th><th>Result</th></tr></thead>
        <tbody>{gates.map((g, i) => <tr key={i}><td>{text(g['label'])}</td><td>{num(g['value'])}</td><td>{num(g['threshold'])}</td><td class={g['passed'] ? 'pass' : 'fail'}>{g['passed'] ? 'passed' : 'failed'}</td></tr>)}</tbody>
      </table>
      <h3>Robustness: <span class={robust['passed'] ? 'pass' : 'fail'}>{robust['passed'] ? 'passed' : 'not passed'}</span></h3>
      <table aria-label="Robustness checks">
        <thead><tr><th>Check</th><th>Value</th><th>Threshold</th><th>Result</th></tr></thead>
        <tbody>{arr(robust['checks']).map(obj).map((g, i) => <tr key={i}><td>{text(g['label'])}</td><td>{num(g['value'])}</td><td>{num(g['threshold'])}</td><td class={g['passed'] ? 'pass' : 'fail'}>{g['passed'] ? 'passed' : 'failed'}</td></tr>)}</tbody>
      </table>
      {typeof robust['note'] === 'string' && <p class="notice">{robust['note']}</p>}
    </section>
  );
}

export function RunScreen(props: { id: string; onDeleted: () => void }) {
  const [run, setRun] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const load = () => api<Json>('GET', `/api/runs/${encodeURIComponent(props.id)}`).then(setRun, (e) => setError(messageOf(e)));
  useEffect(() => { void load(); }, [props.id]);
  const status = typeof run?.['status'] === 'string' ? run['status'] : '';
  const remove = async () => {
    setConfirm(false);
    try {
      await api('DELETE', `/api/runs/${encodeURIComponent(props.id)}`);
      props.onDeleted();
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const progress = obj(run?.['progress']);
  return (
    <div>
      <h2>Run {props.id}</h2>
      <p><a href="#/runs">Back to saved runs</a></p>
      <Message error={error} />
      {run && (
        <>
          <p hidden={kActive.includes(status)}>Status: <strong data-run-status>{status}</strong>{progress['message'] ? ` (${text(progress['message'])})` : ''}{typeof run['error'] === 'string' ? `: ${run['error']}` : ''}</p>
          {kActive.includes(status) ? <LiveView id={props.id} status={status} onEnded={() => void load()} /> : status === 'completed' ? <Result r={run} /> : null}
          <div class="row">
            {status === 'completed' && <a href={`/api/runs/${encodeURIComponent(props.id)}/download`} download>Download the run result</a>}
            {status === 'completed' && <a href={`#/runs/${encodeURIComponent(props.id)}/candidates/1`}>Browse the candidates</a>}
            {!kActive.includes(status) && <button type="button" onClick={() => setConfirm(true)}>Delete this run</button>}
          </div>
        </>
      )}
      {confirm && (
        <Confirm title="Delete run" confirmLabel="Delete" onConfirm={() => void remove()} onCancel={() => setConfirm(false)}>
          <p>Delete run {props.id} and its result file?</p>
        </Confirm>
      )}
    </div>
  );
}
