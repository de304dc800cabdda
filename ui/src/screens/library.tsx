// The strategy library: every kept strategy, deleting one (asked first), the expert-advisor export
// with its four risk settings, the Pine Script export, and the stored files as plain links.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { kRiskFields, riskFieldError, type RiskField } from '../logic/export_fields';
import { text } from '../logic/format';
import { ownLink } from '../logic/links';
import { Confirm, Message } from './common';

type Json = Record<string, unknown>;
export interface StrategyItem {
  id: string;
  name: string;
  strategy: Json;
  created_at?: string;
  updated_at?: string;
}

function obj(v: unknown): Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Json) : {};
}

export function kindOf(item: StrategyItem): 'research' | 'mql5' | 'pine' {
  const t = item.strategy['type'];
  return t === 'external_mql5' ? 'mql5' : t === 'external_pinescript' ? 'pine' : 'research';
}

export async function loadStrategies(): Promise<StrategyItem[]> {
  const r = await api<{ items?: unknown }>('GET', '/api/strategies');
  const items = Array.isArray(r.items) ? r.items : [];
  return items.map(obj).map((i) => ({ id: String(i['id'] ?? ''), name: String(i['name'] ?? ''), strategy: obj(i['strategy']),
    created_at: typeof i['created_at'] === 'string' ? i['created_at'] : undefined, updated_at: typeof i['updated_at'] === 'string' ? i['updated_at'] : undefined }));
}

function FileLink(props: { href: unknown; label: string }) {
  const link = ownLink(props.href);
  return link ? <a href={link} download data-download={props.label}>{props.label}</a> : null;
}

function ExportReply(props: { reply: Json }) {
  const r = props.reply;
  return (
    <div class="export-reply" data-export-reply>
      <p role="status">
        {r['idempotent'] === true ? 'This export already existed: the stored files are offered again.' : 'Export written.'}
        {typeof r['note'] === 'string' ? ` ${r['note']}` : ''}
      </p>
      <table aria-label="Export">
        <tbody>
          <tr><th>Export</th><td data-export-id>{text(r['export_id'])}</td></tr>
          <tr><th>Source digest (SHA-256)</th><td><code data-artifact-sha>{text(r['artifact_sha256'])}</code></td></tr>
          {r['manifest_sha256'] !== undefined && <tr><th>Manifest digest (SHA-256)</th><td><code data-manifest-sha>{text(r['manifest_sha256'])}</code></td></tr>}
          <tr><th>Compiled</th><td>{text(r['compiled'])}</td></tr>
        </tbody>
      </table>
      <div class="row">
        <FileLink href={r['download']} label="Download the source" />
        <FileLink href={r['manifest_download']} label="Download the manifest" />
      </div>
    </div>
  );
}

function EaExport(props: { id: string }) {
  const [values, setValues] = useState<Record<string, string>>(() => Object.fromEntries(kRiskFields.map((f) => [f.key, String(f.initial)])));
  const [serverErrors, setServerErrors] = useState<Map<string, string>>(new Map());
  const [reply, setReply] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const errorOf = (f: RiskField) => riskFieldError(f, values[f.key] ?? '') ?? serverErrors.get(f.key) ?? null;
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    if (kRiskFields.some((f) => riskFieldError(f, values[f.key] ?? ''))) return;
    setBusy(true);
    try {
      const body: Json = { strategy_id: props.id };
      for (const f of kRiskFields) body[f.key] = Number(values[f.key]);
      setReply(await api<Json>('POST', '/api/exports', body));
      setServerErrors(new Map());
    } catch (err) {
      setReply(null);
      setError(messageOf(err));
      const fields = (err as { problem?: { fields?: { field: string; message: string }[] } }).problem?.fields ?? [];
      setServerErrors(new Map(fields.map((f) => [f.field.split('.')[0] ?? f.field, f.message])));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={(e) => void submit(e)} aria-label="Expert advisor export" noValidate>
      <fieldset>
        <legend>Expert advisor export</legend>
        {kRiskFields.map((f) => {
          const err = errorOf(f);
          const id = `ea-${props.id}-${f.key}`;
          return (
            <div class="field" key={f.key}>
              <label for={id}>{f.label}</label>
              <input id={id} name={f.key} type="number" min={f.min} max={f.max} step={f.step} value={values[f.key]} aria-invalid={err ? 'true' : 'false'}
                aria-describedby={`${id}-help`} onInput={(e) => setValues({ ...values, [f.key]: (e.currentTarget as HTMLInputElement).value })} />
              <span class="help" id={`${id}-help`}>{f.min} to {f.max}</span>
              {err && <span class="error" data-field-error={f.key}>{err}</span>}
            </div>
          );
        })}
      </fieldset>
      <button type="submit" class="primary" disabled={busy}>Export the expert advisor</button>
      <Message error={error} />
      {reply && <ExportReply reply={reply} />}
    </form>
  );
}

function PineExport(props: { id: string }) {
  const [reply, setReply] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setError(null);
    try {
      setReply(await api<Json>('POST', '/api/exports/pinescript', { strategy_id: props.id }));
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <div aria-label="Pine Script export">
      <button type="button" onClick={() => void run()}>Export as Pine Script</button>
      <Message error={error} />
      {reply && <ExportReply reply={reply} />}
    </div>
  );
}

export function LibraryScreen() {
  const [items, setItems] = useState<StrategyItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [removing, setRemoving] = useState<StrategyItem | null>(null);
  const load = () => loadStrategies().then(setItems, (e) => setError(messageOf(e)));
  useEffect(() => { void load(); }, []);
  const remove = async (item: StrategyItem) => {
    setRemoving(null);
    try {
      await api('DELETE', `/api/strategies/${encodeURIComponent(item.id)}`);
      if (open === item.id) setOpen(null);
      await load();
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <div>
      <h2 tabIndex={-1}>Strategy library</h2>
      <p><a href="#/sources">Import MQL5 or Pine Script source</a></p>
      <Message error={error} />
      {items && items.length === 0 && <p>No strategies kept yet. Archive one from a run's candidates, or import a source.</p>}
      {items && items.length > 0 && (
        <table aria-label="Strategies">
          <thead><tr><th>Name</th><th>Kind</th><th>Updated</th><th>Actions</th></tr></thead>
          <tbody>
            {items.map((item) => {
              const kind = kindOf(item);
              return (
                <tr key={item.id} data-strategy={item.id}>
                  <td data-strategy-name>{item.name}</td>
                  <td>{kind === 'research' ? 'research' : kind === 'mql5' ? 'imported MQL5' : 'imported Pine Script'}</td>
                  <td>{text(item.updated_at)}</td>
                  <td><div class="row">
                    {kind === 'research' && <button type="button" aria-expanded={open === item.id} onClick={() => setOpen(open === item.id ? null : item.id)}>Export {item.name}</button>}
                    {kind !== 'research' && <a href={`#/sources/${encodeURIComponent(item.id)}`}>Review {item.name}</a>}
                    {kind === 'pine' && <a href={`/api/strategies/${encodeURIComponent(item.id)}/pinescript/download`} download>Download source</a>}
                    <button type="button" onClick={() => setRemoving(item)}>Delete {item.name}</button>
                  </div></td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {open && (
        <section aria-label="Exports">
          <h3>Exports of {items?.find((i) => i.id === open)?.name ?? open}</h3>
          <EaExport key={`ea-${open}`} id={open} />
          <PineExport key={`pine-${open}`} id={open} />
        </section>
      )}
      {removing && (
        <Confirm title="Delete strategy" confirmLabel="Delete" onConfirm={() => void remove(removing)} onCancel={() => setRemoving(null)}>
          <p>Delete the strategy {removing.name} from the library?</p>
        </Confirm>
      )}
    </div>
  );
}
