// The local assistant: the model server's status and models, a chat whose reply is read line by
// line from the stream and shown as it comes (Stop, or leaving the screen, aborts it and frees the
// service's chat slot), unloading a model, the model files, and the hub download and import jobs.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, apiStream, messageOf } from '../api';
import { bytes, text } from '../logic/format';
import { followJob, type Poller } from '../logic/jobs';
import { chatPiece, NdjsonLines } from '../logic/ndjson';
import { lineBlocks } from '../logic/rich_text';
import { Message } from './common';
import { RichText } from './rich_text';

type Json = Record<string, unknown>;
// Longest time the reading of a reply holds the page before it lets a frame be drawn.
const kSliceMs = 12;
// Replies longer than this stay plain text: their formatting would cost more than it gives.
const kFormattedLines = 2000;
// Lines per block of a plain reply: as it grows, only its last block is laid out again.
const kBlockLines = 100;
// Most lines a frame adds to the reply on screen.
const kLinesPerFrame = 500;
interface ChatMessage { role: 'user' | 'assistant'; content: string; streaming?: boolean }

function obj(v: unknown): Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Json) : {};
}
function lineCount(t: string): number {
  let n = 1;
  for (let i = t.indexOf('\n'); i >= 0; i = t.indexOf('\n', i + 1)) n++;
  return n;
}
function PlainReply(props: { text: string }) {
  return <div class="reply plain">{lineBlocks(props.text, kBlockLines).map((b, i) => <div key={i}>{b}</div>)}</div>;
}
function modelNames(status: Json | null): string[] {
  const models = Array.isArray(status?.['models']) ? (status['models'] as unknown[]).map(obj) : [];
  return [...new Set(models.map((m) => String(m['name'] || m['model'] || '')).filter((n) => n !== ''))];
}

function Chat(props: { models: string[] }) {
  const [model, setModel] = useState('');
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [retry, setRetry] = useState<ChatMessage[] | null>(null);
  const [busy, setBusy] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const chosen = model || props.models[0] || '';
  // Leaving the screen ends a chat that is still streaming.
  useEffect(() => () => abort.current?.abort(), []);
  const run = async (history: ChatMessage[]) => {
    setError(null);
    setRetry(null);
    const controller = new AbortController();
    abort.current = controller;
    setBusy(true);
    let reply = '';
    // How much of the reply is on screen: a frame adds at most kLinesPerFrame lines, so a reply
    // that arrives faster than it can be laid out is shown over a few frames instead of at once.
    let shown = 0;
    let frame = 0;
    let caughtUp: (() => void) | null = null;
    const advance = () => {
      for (let n = 0; n < kLinesPerFrame && shown < reply.length; n++) {
        const nl = reply.indexOf('\n', shown);
        shown = nl < 0 ? reply.length : nl + 1;
      }
    };
    const show = (streaming: boolean) => {
      if (streaming) advance();
      else shown = reply.length;
      setMessages([...history, { role: 'assistant', content: reply.slice(0, shown), streaming }]);
    };
    const paint = () => {
      frame = 0;
      show(true);
      if (shown < reply.length) frame = requestAnimationFrame(paint);
      else caughtUp?.();
    };
    show(true);
    try {
      const stream = await apiStream('/api/ai/ollama/chat', { model: chosen, messages: history.map((m) => ({ role: m.role, content: m.content })) }, controller.signal);
      const reader = stream.getReader();
      const decoder = new TextDecoder();
      const lines = new NdjsonLines();
      const take = (items: ReturnType<NdjsonLines['push']>) => {
        for (const item of items) {
          if (!item.ok) continue;
          const piece = chatPiece(item.value);
          reply += piece.content;
          if (piece.error) setError(piece.error);
        }
      };
      let slice = performance.now();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        const first = reply === '';
        take(lines.push(decoder.decode(value, { stream: true })));
        if (first && reply !== '') show(true);
        if (shown < reply.length && !frame) frame = requestAnimationFrame(paint);
        // Chunks already buffered arrive without a pause: give the page a frame now and then.
        if (performance.now() - slice > kSliceMs) {
          await new Promise((r) => setTimeout(r, 0));
          slice = performance.now();
        }
      }
      take(lines.push(decoder.decode()));
      take(lines.end());
      // The whole reply is in: let the screen catch up before it is marked finished (Stop or
      // leaving the screen shows the rest at once).
      if (shown < reply.length && !controller.signal.aborted) {
        await new Promise<void>((resolve) => {
          caughtUp = resolve;
          controller.signal.addEventListener('abort', () => resolve());
          if (!frame) frame = requestAnimationFrame(paint);
        });
      }
    } catch (e) {
      if (controller.signal.aborted) {
        reply += reply === '' ? '(stopped)' : ' (stopped)';
      } else {
        setError(messageOf(e));
        if (e instanceof ApiError && e.status === 429) setRetry(history);
      }
    } finally {
      if (frame) cancelAnimationFrame(frame);
      if (abort.current === controller) abort.current = null;
      setBusy(false);
      if (reply === '' && !controller.signal.aborted) setMessages(history);
      else show(false);
    }
  };
  const send = (e: Event) => {
    e.preventDefault();
    if (draft.trim() === '' || busy) return;
    const history = [...messages.filter((m) => m.content !== ''), { role: 'user' as const, content: draft }];
    setDraft('');
    void run(history);
  };
  return (
    <section aria-label="Chat">
      <h3>Chat</h3>
      <div class="field"><label for="chat-model">Model</label>
        <select id="chat-model" value={chosen} onChange={(e) => setModel((e.currentTarget as HTMLSelectElement).value)}>{props.models.map((m) => <option key={m} value={m}>{m}</option>)}</select></div>
      <ol class="chat" aria-label="Conversation" aria-live="polite">
        {messages.map((m, i) => (
          <li key={i} class={`chat-${m.role}`} data-role={m.role} data-streaming={m.streaming ? 'true' : undefined}>
            <span class="who">{m.role === 'user' ? 'You' : 'Assistant'}</span>
            {m.role === 'assistant' && !m.streaming && lineCount(m.content) <= kFormattedLines ? <div class="reply"><RichText text={m.content} /></div> : <PlainReply text={m.content} />}
          </li>
        ))}
      </ol>
      <Message error={error} />
      {retry && <button type="button" onClick={() => void run(retry)}>Try again</button>}
      <form onSubmit={send} aria-label="Message">
        <div class="field"><label for="chat-input">Message</label><textarea id="chat-input" rows={3} value={draft} onInput={(e) => setDraft((e.currentTarget as HTMLTextAreaElement).value)} /></div>
        <div class="row">
          <button type="submit" class="primary" disabled={busy || chosen === ''}>Send</button>
          <button type="button" disabled={!busy} onClick={() => abort.current?.abort()}>Stop</button>
          <button type="button" disabled={busy} onClick={() => setMessages([])}>New conversation</button>
        </div>
      </form>
    </section>
  );
}

function JobLine(props: { job: Json | null; sentKey: string }) {
  const j = props.job;
  if (!j) return null;
  return <p role="status" data-job-status={text(j['status'])}>{text(j['status'])}: {text(j['message'])} ({bytes(j[props.sentKey])} of {bytes(j['total_bytes'])})</p>;
}

const kFinal = (j: Json) => j['status'] === 'complete' || j['status'] === 'failed';

function ModelFiles(props: { onImported: () => void }) {
  const [files, setFiles] = useState<Json[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [repo, setRepo] = useState('');
  const [file, setFile] = useState('');
  const [importFile, setImportFile] = useState('');
  const [modelName, setModelName] = useState('');
  const [download, setDownload] = useState<Json | null>(null);
  const [imported, setImported] = useState<Json | null>(null);
  const pollers = useRef<Poller[]>([]);
  const load = () => api<{ files?: unknown }>('GET', '/api/ai/gguf/files').then((r) => setFiles(Array.isArray(r.files) ? r.files.map(obj) : []), (e) => setError(messageOf(e)));
  useEffect(() => { void load(); return () => pollers.current.forEach((p) => p.stop()); }, []);
  const follow = async (path: string, body: Json, statusPath: string, onJob: (j: Json) => void, onDone: () => void) => {
    setError(null);
    try {
      const r = await api<Json>('POST', path, body);
      const id = encodeURIComponent(String(r['job_id'] ?? ''));
      pollers.current.push(followJob(() => api<Json>('GET', `${statusPath}/${id}`), kFinal, (j) => { onJob(j); if (kFinal(j)) onDone(); }, (e) => setError(messageOf(e))));
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <section aria-label="Model files">
      <h3>Model files</h3>
      <Message error={error} />
      <table aria-label="GGUF files">
        <thead><tr><th>File</th><th>Size</th></tr></thead>
        <tbody>{files.map((f, i) => <tr key={i}><td data-gguf-file>{text(f['filename'])}</td><td>{bytes(f['size'])}</td></tr>)}</tbody>
      </table>
      <form aria-label="Download a model file" class="row" onSubmit={(e) => { e.preventDefault(); void follow('/api/ai/gguf/download', { repo_id: repo, filename: file }, '/api/ai/gguf/download', setDownload, () => void load()); }}>
        <div class="field"><label for="hub-repo">Hub repository</label><input id="hub-repo" value={repo} placeholder="owner/name" onInput={(e) => setRepo((e.currentTarget as HTMLInputElement).value)} /></div>
        <div class="field"><label for="hub-file">File in the repository</label><input id="hub-file" value={file} onInput={(e) => setFile((e.currentTarget as HTMLInputElement).value)} /></div>
        <button type="submit">Download</button>
      </form>
      <JobLine job={download} sentKey="bytes_downloaded" />
      <form aria-label="Import a model file" class="row" onSubmit={(e) => { e.preventDefault(); void follow('/api/ai/ollama/import-gguf', { filename: importFile || String(files[0]?.['filename'] ?? ''), model_name: modelName }, '/api/ai/ollama/import-gguf', setImported, props.onImported); }}>
        <div class="field"><label for="import-file">Model file</label>
          <select id="import-file" value={importFile || String(files[0]?.['filename'] ?? '')} onChange={(e) => setImportFile((e.currentTarget as HTMLSelectElement).value)}>{files.map((f) => <option key={String(f['filename'])}>{text(f['filename'])}</option>)}</select></div>
        <div class="field"><label for="import-name">Model name</label><input id="import-name" value={modelName} onInput={(e) => setModelName((e.currentTarget as HTMLInputElement).value)} /></div>
        <button type="submit" disabled={files.length === 0}>Import into the model server</button>
      </form>
      <JobLine job={imported} sentKey="bytes_sent" />
    </section>
  );
}

export function AssistantScreen() {
  const [status, setStatus] = useState<Json | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [unloadModel, setUnloadModel] = useState('');
  const load = () => api<Json>('GET', '/api/ai/ollama/status').then(setStatus, (e) => setError(messageOf(e)));
  useEffect(() => { void load(); }, []);
  const models = modelNames(status);
  const unload = async () => {
    setError(null);
    setInfo(null);
    const m = unloadModel || models[0] || '';
    try {
      const r = await api<Json>('POST', '/api/ai/ollama/stop', { model: m });
      setInfo(r['already_idle'] === true ? `${m} was not loaded.` : r['stopped'] === true ? `${m} was unloaded.` : `${m} is still loaded.`);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <div>
      <h2 tabIndex={-1}>Assistant</h2>
      <Message error={error} info={info} />
      {status && (
        <table aria-label="Model server">
          <tbody>
            <tr><th>Installed</th><td>{text(status['installed'])}{status['installation_path'] ? ` (${text(status['installation_path'])})` : ''}</td></tr>
            <tr><th>Connected</th><td data-ai-connected>{text(status['connected'])}</td></tr>
            <tr><th>Address</th><td>{text(status['endpoint'])}</td></tr>
            <tr><th>Version</th><td>{text(status['version'])}</td></tr>
            {typeof status['error'] === 'string' && <tr><th>Problem</th><td>{status['error']}</td></tr>}
            <tr><th>Models</th><td data-ai-models>{models.length === 0 ? text(null) : models.join(', ')}</td></tr>
          </tbody>
        </table>
      )}
      <div class="row">
        <button type="button" onClick={() => void load()}>Refresh</button>
        <label for="unload-model">Model to unload</label>
        <select id="unload-model" value={unloadModel || models[0] || ''} onChange={(e) => setUnloadModel((e.currentTarget as HTMLSelectElement).value)}>{models.map((m) => <option key={m}>{m}</option>)}</select>
        <button type="button" disabled={models.length === 0} onClick={() => void unload()}>Unload</button>
      </div>
      <Chat models={models} />
      <ModelFiles onImported={() => void load()} />
    </div>
  );
}
