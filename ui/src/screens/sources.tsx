// Imported MQL5 and Pine Script sources: a file or pasted text is sent for the service's static
// review, and the verdict (status, errors, warnings, what it found) is shown as text. An imported
// Pine Script source can be edited here; saving shows its new review.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { int, kMissing, text } from '../logic/format';
import { Message } from './common';
import { loadStrategies } from './library';

type Json = Record<string, unknown>;
type Language = 'mql5' | 'pine';

function obj(v: unknown): Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Json) : {};
}
function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.map((x) => (typeof x === 'string' ? x : JSON.stringify(x))) : [];
}

function List(props: { label: string; items: string[]; cls?: string }) {
  return (
    <div class={props.cls} data-list={props.label}>
      <h4>{props.label}</h4>
      {props.items.length === 0 ? <p>{kMissing}</p> : <ul>{props.items.map((t, i) => <li key={i}>{t}</li>)}</ul>}
    </div>
  );
}

export function Verdict(props: { analysis: Json }) {
  const a = props.analysis;
  const failed = a['review_status'] === 'source_review_failed';
  const inputs = Array.isArray(a['inputs_detected']) ? a['inputs_detected'].map(obj) : [];
  return (
    <section aria-label="Review" data-verdict>
      <h3>Review of <span data-source-name>{text(a['source_name'])}</span></h3>
      <p>Status: <strong class={failed ? 'fail' : 'pass'} data-review-status>{text(a['review_status'])}</strong> ({text(a['validation_scope'])}), {int(a['source_bytes'])} bytes
        {a['pine_version'] !== undefined ? `, Pine version ${text(a['pine_version'])}` : ''}</p>
      <List label="Errors" items={texts(a['errors'])} cls="fail" />
      <List label="Warnings" items={texts(a['warnings'])} />
      {a['sensitive_capabilities'] !== undefined && <List label="Sensitive capabilities" items={texts(a['sensitive_capabilities'])} />}
      {a['event_handlers'] !== undefined && <List label="Event handlers" items={texts(a['event_handlers'])} />}
      {a['indicators_detected'] !== undefined && <List label="Indicators" items={texts(a['indicators_detected'])} />}
      {a['trade_calls_detected'] !== undefined && <List label="Trade calls" items={texts(a['trade_calls_detected'])} />}
      {a['external_includes'] !== undefined && <List label="Includes" items={texts(a['external_includes'])} />}
      {a['script_types'] !== undefined && <List label="Script types" items={texts(a['script_types'])} />}
      {a['calls_detected'] !== undefined && <List label="Calls" items={texts(a['calls_detected'])} />}
      {a['repaint_risks'] !== undefined && <List label="Repaint risks" items={texts(a['repaint_risks'])} />}
      {a['inputs_detected'] !== undefined && (
        <table aria-label="Inputs">
          <thead><tr><th>Type</th><th>Name</th><th>Default</th></tr></thead>
          <tbody>{inputs.map((i, n) => <tr key={n}><td>{text(i['type'])}</td><td>{text(i['name'])}</td><td>{text(i['default'])}</td></tr>)}</tbody>
        </table>
      )}
    </section>
  );
}

export function SourcesScreen() {
  const [language, setLanguage] = useState<Language>('mql5');
  const [filename, setFilename] = useState('');
  const [source, setSource] = useState('');
  const [result, setResult] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const pick = async (e: Event) => {
    const file = (e.currentTarget as HTMLInputElement).files?.[0];
    if (!file) return;
    setFilename(file.name);
    setSource(await file.text());
    if (/\.(pine|txt)$/i.test(file.name)) setLanguage('pine');
    else if (/\.mq[45h]$/i.test(file.name)) setLanguage('mql5');
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setResult(null);
    setBusy(true);
    try {
      const path = language === 'mql5' ? '/api/strategies/import-mql5' : '/api/strategies/import-pinescript';
      const name = filename.trim() || (language === 'mql5' ? 'pasted.mq5' : 'pasted.pine');
      setResult(await api<Json>('POST', path, { filename: name, source }));
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div>
      <h2 tabIndex={-1}>Import a source</h2>
      <form onSubmit={(e) => void submit(e)} aria-label="Import a source">
        <fieldset>
          <legend>Language</legend>
          <label><input type="radio" name="language" value="mql5" checked={language === 'mql5'} onChange={() => setLanguage('mql5')} /> MQL5 expert advisor</label>
          <label><input type="radio" name="language" value="pine" checked={language === 'pine'} onChange={() => setLanguage('pine')} /> Pine Script</label>
        </fieldset>
        <div class="field"><label for="source-file">Source file</label><input id="source-file" type="file" accept=".mq5,.mq4,.mqh,.pine,.txt" onChange={(e) => void pick(e)} /></div>
        <div class="field"><label for="source-name">File name</label><input id="source-name" value={filename} onInput={(e) => setFilename((e.currentTarget as HTMLInputElement).value)} /></div>
        <div class="field"><label for="source-text">Source text</label><textarea id="source-text" rows={12} value={source} onInput={(e) => setSource((e.currentTarget as HTMLTextAreaElement).value)} /></div>
        <button type="submit" class="primary" disabled={busy || source === ''}>Review and import</button>
      </form>
      <Message error={error} />
      {result && (
        <>
          <p role="status">Imported as <strong data-imported-name>{text(result['name'])}</strong>. <a href="#/library">Open the library</a></p>
          <Verdict analysis={obj(result['analysis'])} />
        </>
      )}
    </div>
  );
}

// One imported source: its review, and for Pine Script an editor whose save shows the new review.
export function SourceScreen(props: { id: string }) {
  const [item, setItem] = useState<{ name: string; strategy: Json } | null>(null);
  const [draft, setDraft] = useState('');
  const [analysis, setAnalysis] = useState<Json>({});
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  useEffect(() => {
    loadStrategies().then((items) => {
      const found = items.find((i) => i.id === props.id);
      if (!found) { setError(`No imported source ${props.id} in the library`); return; }
      setItem(found);
      setDraft(typeof found.strategy['source'] === 'string' ? found.strategy['source'] : '');
      setAnalysis(obj(found.strategy['analysis']));
    }, (e) => setError(messageOf(e)));
  }, [props.id]);
  const pine = item?.strategy['type'] === 'external_pinescript';
  const save = async () => {
    setError(null);
    setInfo(null);
    try {
      const r = await api<Json>('PUT', `/api/strategies/${encodeURIComponent(props.id)}/pinescript`, { source: draft });
      setAnalysis(obj(r['analysis']));
      setInfo('Saved; the review below is the new one.');
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <div>
      <h2 tabIndex={-1}>Source {item ? item.name : props.id}</h2>
      <p><a href="#/library">Back to the library</a></p>
      <Message error={error} info={info} />
      {item && pine && (
        <div class="field">
          <label for="pine-editor">Pine Script source</label>
          <textarea id="pine-editor" rows={16} value={draft} onInput={(e) => setDraft((e.currentTarget as HTMLTextAreaElement).value)} />
          <div class="row"><button type="button" class="primary" onClick={() => void save()} disabled={draft === ''}>Save and review</button></div>
        </div>
      )}
      {item && !pine && <pre class="source" tabIndex={0} aria-label="Source">{draft}</pre>}
      {item && <Verdict analysis={analysis} />}
    </div>
  );
}
