// A completed run's bank, one candidate at a time: a pager over the ranks, the candidate's own
// result (metrics and charts as for the run), removing it from the bank (asked first) and keeping
// it in the strategy library.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { int, text } from '../logic/format';
import { Confirm, Message } from './common';
import { Result } from './run_view';

type Json = Record<string, unknown>;
const kMaxRank = 100;

function obj(v: unknown): Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Json) : {};
}
function bankSize(run: Json): number {
  const oos = run['candidate_leaderboard_oos'];
  const bank = Array.isArray(oos) && oos.length > 0 ? oos : run['candidate_leaderboard_is_only'];
  return Array.isArray(bank) ? bank.length : 0;
}

export function CandidatesScreen(props: { id: string; rank: number; go: (rank: number) => void }) {
  const [size, setSize] = useState<number | null>(null);
  const [detail, setDetail] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [name, setName] = useState('');
  const runPath = `/api/runs/${encodeURIComponent(props.id)}`;
  // A detail carries the run's whole bank, so the pager's size comes with it; only a rank that
  // cannot be read asks the run itself.
  useEffect(() => {
    let current = true;
    setDetail(null);
    setError(null);
    api<Json>('GET', `${runPath}/candidates/${props.rank}`).then((d) => {
      if (!current) return;
      setDetail(d);
      setSize(bankSize(d));
      setName(`${text(obj(d['selected_strategy'])['family'])} ${props.id.slice(0, 8)} rank ${props.rank}`);
    }, (e) => {
      if (!current) return;
      setError(messageOf(e));
      api<Json>('GET', runPath).then((r) => { if (current) setSize(bankSize(r)); }, () => {});
    });
    return () => { current = false; };
  }, [props.id, props.rank]);
  const last = Math.min(size ?? 0, kMaxRank);
  const remove = async () => {
    setAsking(false);
    setError(null);
    try {
      const r = await api<Json>('DELETE', `${runPath}/candidates/${props.rank}`);
      const remaining = typeof r['remaining'] === 'number' ? r['remaining'] : 0;
      setSize(remaining);
      setInfo(`Rank ${int(r['removed_rank'])} was removed; ${int(remaining)} candidates remain.`);
      if (remaining === 0) setDetail(null);
      else props.go(Math.min(props.rank, remaining));
      if (props.rank <= remaining) {
        const d = await api<Json>('GET', `${runPath}/candidates/${props.rank}`);
        setDetail(d);
        setSize(bankSize(d));
      }
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const archive = async () => {
    setError(null);
    setInfo(null);
    if (!detail) return;
    try {
      const payload = { strategy: detail['selected_strategy'] ?? null, run_id: props.id, candidate_rank: props.rank,
        oos_metrics: detail['oos_metrics'] ?? null, is_metrics: detail['is_metrics'] ?? null };
      const r = await api<Json>('POST', '/api/strategies', { name: name.trim(), payload });
      setInfo(`Kept in the library as ${text(r['name'])}.`);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <div>
      <h2 tabIndex={-1}>Candidates of run {props.id}</h2>
      <p><a href={`#/runs/${encodeURIComponent(props.id)}`}>Back to the run</a></p>
      <nav class="row" aria-label="Candidate ranks">
        <button type="button" disabled={props.rank <= 1} onClick={() => props.go(props.rank - 1)}>Previous rank</button>
        <span data-rank>Rank {props.rank} of {size === null ? '…' : int(last)}</span>
        <button type="button" disabled={size === null || props.rank >= last} onClick={() => props.go(props.rank + 1)}>Next rank</button>
      </nav>
      <Message error={error} info={info} />
      {detail && (
        <>
          <div class="row">
            <label for="archive-name">Name in the library</label>
            <input id="archive-name" maxLength={100} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
            <button type="button" onClick={() => void archive()} disabled={name.trim() === ''}>Keep in the library</button>
            <button type="button" onClick={() => setAsking(true)}>Remove rank {props.rank} from the bank</button>
          </div>
          {typeof detail['candidate_selection_warning'] === 'string' && detail['candidate_selection_warning'] !== '' && <p class="notice">{detail['candidate_selection_warning']}</p>}
          <Result r={detail} />
        </>
      )}
      {asking && (
        <Confirm title="Remove candidate" confirmLabel="Remove" onConfirm={() => void remove()} onCancel={() => setAsking(false)}>
          <p>Remove rank {props.rank} from this run's bank? The ranks below move up.</p>
        </Confirm>
      )}
    </div>
  );
}
