// The desktop window's own page: its facts, the update settings (a feed pinned by the build is
// shown read-only), the step-by-step update with the window's messages, the vendor's sites and
// the hand-off that opens the account pages in the browser already signed in.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { bridgeMessage, type BridgeReply, type DesktopBridge } from '../desktop';
import { externalUrl } from '../logic/links';
import { text } from '../logic/format';
import { Message } from './common';
import { OutsideLink } from './outside_link';

const kSites: [string, string][] = [
  ['https://torvik-quarn.com/', 'TORVIK Quarn website'],
  ['https://quarnfunded.com/', 'Quarn Funded'],
];

function Updates(props: { bridge: DesktopBridge; info: BridgeReply; onSaved: () => void }) {
  const info = props.info;
  const pinned = info['update_url_pinned_by_build'] === true;
  const managed = info['store_managed'] === true;
  const [auto, setAuto] = useState(info['auto_update'] === true);
  const [feed, setFeed] = useState(typeof info['update_manifest_url'] === 'string' ? info['update_manifest_url'] : '');
  const [check, setCheck] = useState<BridgeReply | null>(null);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const step = async (what: () => Promise<BridgeReply>, fallback: string) => {
    setBusy(true);
    setMessage(null);
    try {
      const r = await what();
      setMessage({ ok: r['ok'] !== false, text: bridgeMessage(r, fallback) });
      return r;
    } catch (e) {
      setMessage({ ok: false, text: messageOf(e) });
      return null;
    } finally {
      setBusy(false);
    }
  };
  const save = async (e: Event) => {
    e.preventDefault();
    const r = await step(() => props.bridge.save_update_settings(auto, pinned ? '' : feed.trim()), 'Update settings saved.');
    if (r && r['ok'] === true) props.onSaved();
  };
  const runCheck = async () => {
    const r = await step(() => props.bridge.check_for_updates(), 'Update check finished.');
    setCheck(r);
  };
  return (
    <section aria-label="Updates">
      <h3>Updates</h3>
      <form onSubmit={(e) => void save(e)} aria-label="Update settings">
        <label class="row"><input type="checkbox" checked={auto} disabled={managed} onChange={(e) => setAuto((e.currentTarget as HTMLInputElement).checked)} /> Check for updates automatically</label>
        <div class="field">
          <label for="update-feed">Update feed address</label>
          <input id="update-feed" value={feed} readOnly={pinned || managed} aria-readonly={pinned || managed ? 'true' : undefined}
            onInput={(e) => setFeed((e.currentTarget as HTMLInputElement).value)} />
          {pinned && <span class="help" data-feed-pinned>This build sets the update feed; it cannot be changed here.</span>}
        </div>
        <button type="submit" disabled={busy || managed}>Save update settings</button>
      </form>
      <div class="row">
        <button type="button" disabled={busy} onClick={() => void runCheck()}>Check for updates</button>
        <button type="button" disabled={busy || check?.['update_available'] !== true} onClick={() => void step(() => props.bridge.download_update(), 'The update was downloaded.')}>Download the update</button>
        <button type="button" disabled={busy || check?.['update_available'] !== true} onClick={() => void step(() => props.bridge.install_update(), 'The update is being installed.')}>Install and restart</button>
      </div>
      {message && <p class={`message ${message.ok ? 'info' : 'error'}`} role={message.ok ? 'status' : 'alert'} data-update-message>{message.text}</p>}
      {check && check['latest_version'] !== undefined && (
        <div data-release>
          <p>Latest version: <strong>{text(check['latest_version'])}</strong></p>
          {typeof check['release_notes'] === 'string' && <pre class="release-notes" tabIndex={0} aria-label="Release notes">{check['release_notes']}</pre>}
        </div>
      )}
    </section>
  );
}

export function DesktopScreen(props: { bridge: DesktopBridge }) {
  const [info, setInfo] = useState<BridgeReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [handoff, setHandoff] = useState<string | null>(null);
  const load = () => props.bridge.get_desktop_info().then(setInfo, (e: unknown) => setError(messageOf(e)));
  useEffect(() => { void load(); }, []);
  const openInBrowser = async () => {
    setError(null);
    setHandoff(null);
    try {
      const r = await api<Record<string, unknown>>('POST', '/api/auth/desktop-handoff');
      const url = externalUrl(r['handoff_url']);
      if (!url) { setError('The service gave no secure address to open.'); return; }
      const opened = await props.bridge.open_external(url);
      setHandoff(opened['ok'] === true ? 'The account pages were opened in your browser.' : bridgeMessage(opened, 'The browser could not be started.'));
    } catch (e) {
      setError(messageOf(e));
    }
  };
  return (
    <div>
      <h2 tabIndex={-1}>This computer</h2>
      <Message error={error} info={handoff} />
      {info && (
        <table aria-label="Desktop">
          <tbody>
            <tr><th>Version</th><td data-desktop-version>{text(info['version'])}</td></tr>
            <tr><th>Channel</th><td>{text(info['channel'])}</td></tr>
            <tr><th>Data folder</th><td><code>{text(info['data_location'])}</code></td></tr>
          </tbody>
        </table>
      )}
      {info && <Updates key={`${String(info['update_url_pinned_by_build'])}-${String(info['store_managed'])}`} bridge={props.bridge} info={info} onSaved={() => void load()} />}
      <section aria-label="Account in the browser">
        <h3>Account</h3>
        <button type="button" onClick={() => void openInBrowser()}>Open my account in the browser</button>
      </section>
      <section aria-label="Websites">
        <h3>Websites</h3>
        <ul>{kSites.map(([href, label]) => <li key={href}><OutsideLink href={href}>{label}</OutsideLink></li>)}</ul>
      </section>
      <button type="button" onClick={() => void props.bridge.close_app()}>Close the app</button>
    </div>
  );
}
