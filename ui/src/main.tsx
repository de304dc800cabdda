// The application shell: who is signed in, the navigation, and the screen the hash names.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './styles.css';
import { api, messageOf } from './api';
import { parseRoute, routeHash, type Route } from './logic/route';
import { AboutScreen } from './screens/about';
import { Message } from './screens/common';
import { DatasetsScreen } from './screens/datasets';
import { NewRunScreen } from './screens/new_run';
import { PreviewScreen } from './screens/preview';
import { RunScreen } from './screens/run_view';
import { RunsScreen } from './screens/runs';
import { AssistantScreen } from './screens/assistant';
import { CandidatesScreen } from './screens/candidates';
import { CorrelationScreen } from './screens/correlation';
import { DesktopScreen } from './screens/desktop_screen';
import { LibraryScreen } from './screens/library';
import { SourceScreen, SourcesScreen } from './screens/sources';
import { TerminalScreen } from './screens/terminal';
import { desktopBridge } from './desktop';

interface Me {
  email: string;
  role?: string;
}

const kNav: { screen: Route['screen']; label: string }[] = [
  { screen: 'datasets', label: 'Datasets' },
  { screen: 'new-run', label: 'New run' },
  { screen: 'runs', label: 'Saved runs' },
  { screen: 'correlation', label: 'Compare' },
  { screen: 'library', label: 'Library' },
  { screen: 'terminal', label: 'Terminal' },
  { screen: 'assistant', label: 'Assistant' },
  { screen: 'about', label: 'About' },
];
const kDesktopNav = { screen: 'desktop' as const, label: 'This computer' };

function go(r: Route) {
  window.location.hash = routeHash(r);
}

function Shell() {
  const [route, setRoute] = useState<Route>(parseRoute(window.location.hash));
  const [me, setMe] = useState<Me | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [hosted, setHosted] = useState(false);
  useEffect(() => {
    const on = () => setRoute(parseRoute(window.location.hash));
    api<{ deployment_mode?: string }>('GET', '/api/health').then((h) => setHosted(h.deployment_mode === 'hosted'), () => {});
    window.addEventListener('hashchange', on);
    api<Me>('GET', '/api/auth/me').then(setMe, (e) => setError(messageOf(e)));
    return () => window.removeEventListener('hashchange', on);
  }, []);
  const signOut = async () => {
    try {
      await api('POST', '/api/auth/logout');
      // A hosted service keeps its account pages on the front server; its landing page is here.
      window.location.assign(hosted ? '/' : '/account');
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const bridge = desktopBridge();
  const nav = bridge ? [...kNav.slice(0, -1), kDesktopNav, ...kNav.slice(-1)] : kNav;
  const top = route.screen === 'dataset' ? 'datasets' : route.screen === 'run' || route.screen === 'candidates' ? 'runs' : route.screen === 'sources' || route.screen === 'source' ? 'library' : route.screen;
  let screen;
  switch (route.screen) {
    case 'dataset': screen = <PreviewScreen name={route.name} />; break;
    case 'new-run': screen = <NewRunScreen onStarted={(id) => go({ screen: 'run', id })} />; break;
    case 'runs': screen = <RunsScreen />; break;
    case 'run': screen = <RunScreen key={route.id} id={route.id} onDeleted={() => go({ screen: 'runs' })} />; break;
    case 'about': screen = <AboutScreen />; break;
    case 'candidates': { const id = route.id; screen = <CandidatesScreen id={id} rank={route.rank} go={(rank) => go({ screen: 'candidates', id, rank })} />; break; }
    case 'correlation': screen = <CorrelationScreen />; break;
    case 'library': screen = <LibraryScreen />; break;
    case 'sources': screen = <SourcesScreen />; break;
    case 'source': screen = <SourceScreen key={route.id} id={route.id} />; break;
    case 'terminal': screen = <TerminalScreen />; break;
    case 'assistant': screen = <AssistantScreen />; break;
    case 'desktop': screen = bridge ? <DesktopScreen bridge={bridge} /> : <p>This page is part of the desktop window.</p>; break;
    default: screen = <DatasetsScreen />;
  }
  return (
    <>
      <header class="shell">
        <h1>TORVIK Quarn</h1>
        <nav aria-label="Main">
          {nav.map((n) => <a key={n.screen} href={routeHash({ screen: n.screen } as Route)} aria-current={top === n.screen ? 'page' : undefined}>{n.label}</a>)}
        </nav>
        <span data-signed-in>{me ? me.email : ''}</span>
        {me && (me.email !== 'local' || document.cookie.includes('tq_csrf=')) && <button type="button" onClick={() => void signOut()}>Sign out</button>}
        {!me && <a href="/account">Sign in</a>}
      </header>
      <main>
        <Message error={error} />
        {screen}
      </main>
    </>
  );
}

const root = document.getElementById('app');
if (root) render(<Shell />, root);
