// About: the service's version and the licences of the packages this interface ships.
import { useEffect, useState } from 'preact/hooks';
import { api, messageOf } from '../api';
import { text } from '../logic/format';
import { Message } from './common';

export function AboutScreen() {
  const [health, setHealth] = useState<Record<string, unknown> | null>(null);
  const [licences, setLicences] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api<Record<string, unknown>>('GET', '/api/health').then(setHealth, (e) => setError(messageOf(e)));
    fetch('/static/licenses.txt').then((r) => (r.ok ? r.text() : Promise.reject(new Error(`Licence texts unavailable (${r.status})`)))).then(setLicences, (e) => setError(messageOf(e)));
  }, []);
  return (
    <div>
      <h2>About</h2>
      <Message error={error} />
      {health && <p>{text(health['product'])} {text(health['version'])}, {text(health['deployment_mode'])} mode</p>}
      <p>Price charts use lightweight-charts™ by TradingView, Inc. (https://www.tradingview.com/), licensed under the Apache License 2.0. Equity charts use uPlot (MIT).</p>
      <h3>Licences of the shipped packages</h3>
      {licences !== null && <pre tabIndex={0} aria-label="Licence texts">{licences}</pre>}
    </div>
  );
}
