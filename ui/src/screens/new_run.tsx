// The new-run form, drawn from the run request's field table; the service's 422 field errors
// land on their fields.
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError, messageOf } from '../api';
import { errorsByField } from '../logic/errors';
import { applyPreset, buildRequest, defaultValues, kFormPresets, kRunFields, type FormValues, type RunField } from '../logic/run_fields';
import { Message } from './common';

interface PropPresets {
  presets: { id: string; label: string; rules: Record<string, number> }[];
  disclaimer: string;
}

function FieldInput(props: { f: RunField; value: string | boolean; error?: string; datasets: string[]; onChange: (v: string | boolean) => void }) {
  const { f } = props;
  const id = `field-${f.name}`;
  const describedBy = `${id}-help${props.error ? ` ${id}-error` : ''}`;
  let input;
  if (f.kind === 'boolean') {
    input = <input id={id} type="checkbox" checked={props.value === true} aria-describedby={describedBy} onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)} />;
  } else if (f.kind === 'choice' || f.name === 'dataset') {
    const options = f.name === 'dataset' ? props.datasets : (f.choices ?? []);
    input = (
      <select id={id} name={f.name} value={String(props.value)} aria-invalid={props.error ? 'true' : 'false'} aria-describedby={describedBy} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}>
        {f.name === 'dataset' && <option value="">Choose a dataset</option>}
        {options.map((o) => <option key={o} value={o}>{o}</option>)}
      </select>
    );
  } else {
    input = (
      <input id={id} name={f.name} type="text" inputMode={f.kind === 'text' ? 'text' : 'decimal'} value={String(props.value)} aria-invalid={props.error ? 'true' : 'false'} aria-describedby={describedBy}
        placeholder={f.nullable ? 'empty: automatic' : ''} onInput={(e) => props.onChange((e.currentTarget as HTMLInputElement).value)} />
    );
  }
  const range = f.min !== undefined && f.kind !== 'text' ? ` (${f.minExclusive ? 'above ' : ''}${f.min} to ${f.max})` : '';
  return (
    <div class="field">
      <label for={id}>{f.label}</label>
      {input}
      <span class="help" id={`${id}-help`}>{f.help}{range}</span>
      {props.error && <span class="error" id={`${id}-error`} role="alert">{props.error}</span>}
    </div>
  );
}

export function NewRunScreen(props: { onStarted: (id: string) => void }) {
  const [values, setValues] = useState<FormValues>(defaultValues());
  const [errors, setErrors] = useState<Map<string, string>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const [datasets, setDatasets] = useState<string[]>([]);
  const [prop, setProp] = useState<PropPresets | null>(null);
  const [propError, setPropError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    api<{ items: { name: string }[] }>('GET', '/api/datasets').then((r) => setDatasets(r.items.map((i) => i.name)), (e) => setError(messageOf(e)));
    api<PropPresets>('GET', '/api/prop-presets').then(setProp, (e) => setPropError(messageOf(e)));
  }, []);
  const groups = [...new Set(kRunFields.map((f) => f.group))];
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    const { body, errors: local } = buildRequest(values, true);
    setErrors(local);
    if (local.size > 0) {
      setError('Some values need attention before the run can start');
      return;
    }
    setBusy(true);
    try {
      const r = await api<{ run_id: string }>('POST', '/api/runs', body);
      props.onStarted(r.run_id);
    } catch (err) {
      if (err instanceof ApiError && err.problem.fields.length > 0) setErrors(errorsByField(err.problem.fields));
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={(e) => void submit(e)} noValidate aria-label="New research run">
      <h2>New research run</h2>
      <Message error={error} />
      <div class="row">
        <label for="form-preset">Settings preset</label>
        <select id="form-preset" onChange={(e) => {
          const p = kFormPresets.find((x) => x.id === (e.currentTarget as HTMLSelectElement).value);
          if (p) setValues(applyPreset(values, p.settings));
        }}>
          <option value="">Choose a preset</option>
          {kFormPresets.map((p) => <option key={p.id} value={p.id}>{p.label}</option>)}
        </select>
      </div>
      {groups.map((g) => (
        <fieldset key={g}>
          <legend>{g}</legend>
          {kRunFields.filter((f) => f.group === g).map((f) => (
            <FieldInput key={f.name} f={f} value={values[f.name] ?? ''} error={errors.get(f.name)} datasets={datasets}
              onChange={(v) => setValues({ ...values, [f.name]: v })} />
          ))}
        </fieldset>
      ))}
      <section aria-label="Prop-firm rule presets">
        <h3>Prop-firm rule presets</h3>
        {propError && <p class="message info">{propError}</p>}
        {prop && (
          <>
            <ul>{prop.presets.map((p) => <li key={p.id}>{p.label}: {Object.entries(p.rules).map(([k, v]) => `${k} ${v}`).join(', ')}</li>)}</ul>
            <p class="notice">{prop.disclaimer}</p>
          </>
        )}
      </section>
      <button type="submit" class="primary" disabled={busy}>Start the run</button>
    </form>
  );
}
