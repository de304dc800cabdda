// Saved runs: every run of the user, newest first, with its status and out-of-sample return.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { num, text } from '../logic/format';
import { Message } from './common';

interface RunItem {
  id: string;
  created_at: string;
  dataset: string;
  status: string;
  family?: string | null;
  oos_return?: number | null;
}

export function RunsScreen() {
  const [items, setItems] = useState<RunItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api<{ items: RunItem[] }>('GET', '/api/runs').then((r) => setItems(r.items), (e) => setError(messageOf(e)));
  }, []);
  return (
    <div>
      <h2>Saved runs</h2>
      <Message error={error} />
      {items && (
        <table aria-label="Saved runs">
          <thead><tr><th>Created</th><th>Dataset</th><th>Status</th><th>Strategy</th><th>OOS return (%)</th><th>Open</th></tr></thead>
          <tbody>
            {items.length === 0 && <tr><td colSpan={6}>No runs yet.</td></tr>}
            {items.map((r) => (
              <tr key={r.id}>
                <td>{text(r.created_at)}</td><td>{text(r.dataset)}</td><td>{text(r.status)}</td><td>{text(r.family)}</td><td>{num(r.oos_return)}</td>
                <td><a href={`#/runs/${encodeURIComponent(r.id)}`}>Open run {r.id.slice(0, 8)}</a></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
