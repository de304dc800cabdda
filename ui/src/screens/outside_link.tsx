// A link to a site outside the service: only https; in the desktop window it opens through the
// bridge's open_external (which has its own allow-list), in a browser in a new tab with no
// opener and no referrer. Any other address is shown as plain text.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { bridgeMessage, desktopBridge } from '../desktop';
import { externalUrl } from '../logic/links';

export function OutsideLink(props: { href: unknown; children: ComponentChildren }) {
  const [error, setError] = useState<string | null>(null);
  const url = externalUrl(props.href);
  if (!url) return <span class="refused-link">{props.children}</span>;
  const bridge = desktopBridge();
  const onClick = (e: MouseEvent) => {
    if (!bridge) return;
    e.preventDefault();
    setError(null);
    bridge.open_external(url).then(
      (r) => { if (r['ok'] !== true) setError(bridgeMessage(r, 'The website could not be opened.')); },
      (err: unknown) => setError(String(err)),
    );
  };
  return (
    <>
      <a href={url} target="_blank" rel="noopener noreferrer" onClick={onClick}>{props.children}</a>
      {error && <span class="error" role="alert"> {error}</span>}
    </>
  );
}
