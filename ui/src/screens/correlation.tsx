// Comparing two or more completed runs: the correlation of their out-of-sample daily returns for
// every pair, as a matrix coloured by the stylesheet's scale.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { correlationClass, pairKey, pairsOf } from '../logic/correlation';
import { int, num, text } from '../logic/format';
import { Message } from './common';

type Json = Record<string, unknown>;
function obj(v: unknown): Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Json) : {};
}

export function CorrelationScreen() {
  const [runs, setRuns] = useState<Json[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [cells, setCells] = useState<Map<string, Json>>(new Map());
  const [shown, setShown] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    api<{ items?: unknown }>('GET', '/api/runs').then((r) => {
      setRuns((Array.isArray(r.items) ? r.items : []).map(obj).filter((x) => x['status'] === 'completed'));
    }, (e) => setError(messageOf(e)));
  }, []);
  const toggle = (id: string) => setChosen(chosen.includes(id) ? chosen.filter((c) => c !== id) : [...chosen, id]);
  const compare = async () => {
    setError(null);
    setBusy(true);
    const ids = [...chosen];
    try {
      const replies = await Promise.all(pairsOf(ids).map(([a, b]) => api<Json>('POST', '/api/correlation', { run_a: a, run_b: b }).then((r) => [pairKey(a, b), r] as const)));
      setCells(new Map(replies));
      setShown(ids);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div>
      <h2 tabIndex={-1}>Compare runs</h2>
      <Message error={error} />
      <fieldset>
        <legend>Completed runs</legend>
        {runs.length === 0 && <p>No completed runs.</p>}
        {runs.map((r) => {
          const id = String(r['id'] ?? '');
          return <label key={id}><input type="checkbox" checked={chosen.includes(id)} onChange={() => toggle(id)} /> {id} {text(r['name'] ?? r['dataset'])}</label>;
        })}
      </fieldset>
      <button type="button" class="primary" disabled={chosen.length < 2 || busy} onClick={() => void compare()}>Correlate {chosen.length} runs</button>
      {shown.length >= 2 && (
        <>
          <table aria-label="Correlation matrix" class="corr-matrix">
            <thead><tr><th>Run</th>{shown.map((id) => <th key={id} scope="col">{id.slice(0, 8)}</th>)}</tr></thead>
            <tbody>{shown.map((a) => (
              <tr key={a}><th scope="row">{a.slice(0, 8)}</th>{shown.map((b) => {
                if (a === b) return <td key={b} class="corr-p3">1.00</td>;
                const c = cells.get(pairKey(a, b)) ?? {};
                const ok = c['available'] === true;
                return <td key={b} class={ok ? correlationClass(c['correlation']) : 'corr-none'} title={ok ? `${int(c['n'])} common days, ${text(c['start'])} to ${text(c['end'])}` : text(c['reason'])}
                  data-pair={pairKey(a, b)}>{ok ? num(c['correlation']) : '–'}</td>;
              })}</tr>
            ))}</tbody>
          </table>
          <ul class="notice">{[...cells.entries()].filter(([, c]) => c['available'] !== true).map(([k, c]) => <li key={k}>{k.replace('|', ' and ')}: {text(c['reason'])} ({int(c['n'])} common days)</li>)}</ul>
        </>
      )}
    </div>
  );
}
