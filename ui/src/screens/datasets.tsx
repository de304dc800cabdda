// Datasets: the list, upload with progress, the sample dataset, download and delete.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf, uploadFile } from '../api';
import { bytes, text } from '../logic/format';
import { Confirm, Message } from './common';

interface DatasetItem {
  name: string;
  symbol?: string;
  timeframe?: string;
  kind?: string;
  bytes?: number;
  can_delete?: boolean;
}

interface SampleStatus {
  name: string;
  installed: boolean;
  available: boolean;
  state: string;
  received: number;
  total: number;
  error: string;
}

const kSamplePollMs = 500;

function SamplePanel(props: { onInstalled: () => void }) {
  const [s, setS] = useState<SampleStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => api<SampleStatus>('GET', '/api/sample-dataset/status').then(setS, (e) => setError(messageOf(e)));
  useEffect(() => { void load(); }, []);
  useEffect(() => {
    if (s?.state !== 'downloading') return undefined;
    const t = setTimeout(() => {
      api<SampleStatus>('GET', '/api/sample-dataset/status').then((n) => {
        setS(n);
        if (n.installed) props.onInstalled();
      }, (e) => setError(messageOf(e)));
    }, kSamplePollMs);
    return () => clearTimeout(t);
  }, [s]);
  const start = async () => {
    setError(null);
    try {
      await api('POST', '/api/sample-dataset/download');
      const n = await api<SampleStatus>('GET', '/api/sample-dataset/status');
      setS(n);
      if (n.installed) props.onInstalled();
    } catch (e) {
      setError(messageOf(e));
    }
  };
  if (!s) return <section aria-label="Sample dataset"><Message error={error} /></section>;
  const status = s.installed ? 'Installed' : s.state === 'downloading' ? 'Downloading' : s.state === 'error' ? 'Download failed' : s.available ? 'Available for download' : 'Not configured on this service';
  return (
    <section aria-label="Sample dataset">
      <h2>Sample dataset</h2>
      <p>
        <span data-sample-state>{status}</span>: {s.name}
      </p>
      {s.state === 'downloading' && <progress aria-label="Sample download" max={s.total || 1} value={s.received} />}
      {s.error && <p class="message error" role="alert">{s.error}</p>}
      {!s.installed && s.available && s.state !== 'downloading' && (
        <button type="button" onClick={() => void start()}>{s.state === 'error' ? 'Try the download again' : 'Download the sample dataset'}</button>
      )}
      <Message error={error} />
    </section>
  );
}

export function DatasetsScreen() {
  const [items, setItems] = useState<DatasetItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [file, setFile] = useState<File | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const load = () => api<{ items: DatasetItem[] }>('GET', '/api/datasets').then((r) => setItems(r.items), (e) => setError(messageOf(e)));
  useEffect(() => { void load(); }, []);

  const upload = async () => {
    if (!file) return;
    setError(null);
    setInfo(null);
    setProgress(0);
    try {
      const r = (await uploadFile(file, setProgress)) as { stored_as?: string; validated_rows?: number };
      setInfo(`Imported ${text(r.stored_as)} with ${text(r.validated_rows)} rows`);
      void load();
    } catch (e) {
      setError(messageOf(e));
      setProgress(null);
    }
  };
  const remove = async (name: string) => {
    setDeleting(null);
    try {
      await api('DELETE', `/api/datasets/${encodeURIComponent(name)}`);
      setInfo(`Deleted ${name}`);
      void load();
    } catch (e) {
      setError(messageOf(e));
    }
  };

  return (
    <div>
      <h2>Datasets</h2>
      <Message error={error} info={info} />
      <section aria-label="Upload">
        <div class="row">
          <label for="upload-file">CSV file</label>
          <input id="upload-file" type="file" accept=".csv,text/csv" onChange={(e) => setFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null)} />
          <button type="button" class="primary" disabled={!file} onClick={() => void upload()}>Upload</button>
        </div>
        {progress !== null && (
          <p>
            <progress aria-label="Upload progress" max={100} value={Math.round(progress * 100)} /> <span data-upload-percent>{Math.round(progress * 100)} %</span>
          </p>
        )}
      </section>
      {items && (
        <table aria-label="Datasets">
          <thead>
            <tr><th>Name</th><th>Symbol</th><th>Timeframe</th><th>Kind</th><th>Size</th><th>Actions</th></tr>
          </thead>
          <tbody>
            {items.length === 0 && <tr><td colSpan={6}>No datasets yet: upload a CSV file.</td></tr>}
            {items.map((d) => (
              <tr key={d.name}>
                <td>{d.name}</td>
                <td>{text(d.symbol)}</td>
                <td>{text(d.timeframe)}</td>
                <td>{text(d.kind)}</td>
                <td>{bytes(d.bytes)}</td>
                <td class="row">
                  <a href={`#/datasets/${encodeURIComponent(d.name)}`}>Preview {d.name}</a>
                  <a href={`/api/datasets/${encodeURIComponent(d.name)}/download`} download={d.name}>Download {d.name}</a>
                  {d.can_delete && <button type="button" onClick={() => setDeleting(d.name)}>Delete {d.name}</button>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <SamplePanel onInstalled={() => void load()} />
      {deleting && (
        <Confirm title="Delete dataset" confirmLabel="Delete" onConfirm={() => void remove(deleting)} onCancel={() => setDeleting(null)}>
          <p>Delete {deleting}? Its file is removed.</p>
        </Confirm>
      )}
    </div>
  );
}
