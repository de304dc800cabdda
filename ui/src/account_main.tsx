// The account page: sign in, register, and confirm the address with the mailed code.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { desktopBridge } from './desktop';
import { keepRemembered, readRemembered } from './remember';
import './styles.css';
import { api, messageOf } from './api';
import { handoffTicket } from './logic/handoff';
import { Message } from './screens/common';

type Mode = 'login' | 'register' | 'verify';

function Field(props: { id: string; label: string; type: 'email' | 'password' | 'text'; value: string; onInput: (v: string) => void; autocomplete: string }) {
  return (
    <div class="field">
      <label for={props.id}>{props.label}</label>
      <input id={props.id} {...({ type: props.type } as { type: 'text' })} value={props.value} autoComplete={props.autocomplete} onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)} />
    </div>
  );
}

function Account() {
  const [mode, setMode] = useState<Mode>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [remember, setRemember] = useState(false);
  useEffect(() => {
    void readRemembered().then((r) => { if (r) { setEmail(r.email); setPassword(r.password); setRemember(true); } });
  }, []);
  // A sign-in link from the desktop: the ticket leaves the address at once, then this browser
  // exchanges it for a session of its own.
  useEffect(() => {
    const ticket = handoffTicket(window.location.hash, window.location.search);
    if (!ticket) return;
    window.history.replaceState(null, '', window.location.pathname);
    setInfo('Signing in…');
    api<{ email?: unknown }>('POST', '/api/auth/desktop-exchange', { ticket }).then(
      (r) => setInfo(typeof r.email === 'string' ? `Signed in as ${r.email}.` : null),
      (err: unknown) => { setInfo(null); setError(messageOf(err)); },
    );
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setInfo(null);
    try {
      if (mode === 'login') {
        await api('POST', '/api/auth/login', { email, password });
        const problem = await keepRemembered(email, password, remember);
        if (problem) { setError(problem); return; }
        window.location.assign('/app');
      } else if (mode === 'register') {
        const r = await api<{ message?: string; detail?: string }>('POST', '/api/auth/register', { email, password });
        setInfo(r.message ?? r.detail ?? 'Check your mail for the verification code.');
        setMode('verify');
      } else {
        await api('POST', '/api/auth/verify', { email, code });
        setInfo('Your address is confirmed: sign in now.');
        setMode('login');
      }
    } catch (err) {
      setError(messageOf(err));
    }
  };
  const titles: Record<Mode, string> = { login: 'Sign in', register: 'Create an account', verify: 'Confirm your address' };
  return (
    <main>
      <h1>TORVIK Quarn</h1>
      <nav aria-label="Account" class="row">
        {(['login', 'register', 'verify'] as Mode[]).map((m) => (
          <button type="button" key={m} aria-pressed={mode === m} onClick={() => { setMode(m); setError(null); }}>{titles[m]}</button>
        ))}
      </nav>
      <form onSubmit={(e) => void submit(e)} aria-label={titles[mode]} noValidate>
        <h2>{titles[mode]}</h2>
        <Message error={error} info={info} />
        <Field id="email" label="E-mail" type="email" value={email} onInput={setEmail} autocomplete="email" />
        {mode !== 'verify' && <Field id="password" label="Password" type="password" value={password} onInput={setPassword} autocomplete={mode === 'login' ? 'current-password' : 'new-password'} />}
        {mode === 'login' && desktopBridge() && (
          <label class="row"><input type="checkbox" checked={remember} onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)} /> Remember me on this computer</label>
        )}
        {mode === 'verify' && <Field id="code" label="Verification code" type="text" value={code} onInput={setCode} autocomplete="one-time-code" />}
        <button type="submit" class="primary">{titles[mode]}</button>
      </form>
      <p><a href="/api/auth/google/start">Sign in with Google</a></p>
    </main>
  );
}

const root = document.getElementById('app');
if (root) render(<Account />, root);
