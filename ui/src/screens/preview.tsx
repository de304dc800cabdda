// One dataset's preview: its report, the first rows as a table and as candles.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { CandleChart, type Candle } from '../charts';
import { finite, text } from '../logic/format';
import { Message } from './common';

interface Preview {
  info: Record<string, unknown>;
  rows: Record<string, unknown>[];
}

function candlesOf(rows: Record<string, unknown>[]): Candle[] {
  const out: Candle[] = [];
  for (const r of rows) {
    const when = typeof r['datetime'] === 'string' ? Date.parse(`${r['datetime']}Z`) : NaN;
    const [o, h, l, c] = [finite(r['open']), finite(r['high']), finite(r['low']), finite(r['close'])];
    if (!Number.isFinite(when) || o === null || h === null || l === null || c === null) continue;
    const time = Math.floor(when / 1000);
    if (out.length > 0 && (out[out.length - 1]?.time ?? 0) >= time) continue;
    out.push({ time, open: o, high: h, low: l, close: c });
  }
  return out;
}

const kInfoKeys = ['name', 'kind', 'rows', 'start', 'end', 'timeframe', 'symbols', 'inferred_point_size', 'timezone', 'gaps_over_3x_median', 'sha256'];

export function PreviewScreen(props: { name: string }) {
  const [p, setP] = useState<Preview | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api<Preview>('GET', `/api/datasets/${encodeURIComponent(props.name)}/preview`).then(setP, (e) => setError(messageOf(e)));
  }, [props.name]);
  const columns = p && p.rows[0] ? Object.keys(p.rows[0]) : [];
  return (
    <div>
      <h2>Preview of {props.name}</h2>
      <p><a href="#/datasets">Back to datasets</a></p>
      <Message error={error} />
      {p && (
        <>
          <table aria-label="Dataset report">
            <tbody>
              {kInfoKeys.filter((k) => k in p.info).map((k) => (
                <tr key={k}><th>{k}</th><td>{Array.isArray(p.info[k]) ? (p.info[k] as unknown[]).join(', ') : text(p.info[k])}</td></tr>
              ))}
            </tbody>
          </table>
          <table aria-label="Preview rows">
            <thead><tr>{columns.map((c) => <th key={c}>{c}</th>)}</tr></thead>
            <tbody>
              {p.rows.map((r, i) => (
                <tr key={i}>{columns.map((c) => <td key={c}>{text(r[c])}</td>)}</tr>
              ))}
            </tbody>
          </table>
          <CandleChart title="Preview prices" candles={candlesOf(p.rows)} />
        </>
      )}
    </div>
  );
}
