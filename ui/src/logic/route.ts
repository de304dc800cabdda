// Screens by the address's hash: "#/datasets", "#/runs/ID", "#/new-run".
export type Route =
  | { screen: 'datasets' }
  | { screen: 'dataset'; name: string }
  | { screen: 'new-run' }
  | { screen: 'runs' }
  | { screen: 'run'; id: string }
  | { screen: 'about' }
  | { screen: 'candidates'; id: string; rank: number }
  | { screen: 'correlation' }
  | { screen: 'library' }
  | { screen: 'sources' }
  | { screen: 'source'; id: string }
  | { screen: 'terminal' }
  | { screen: 'assistant' }
  | { screen: 'desktop' };

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, '').split('/').filter((p) => p !== '');
  const [head, arg, sub, rank] = parts;
  if (head === 'runs' && arg && sub === 'candidates') {
    const r = Number(rank ?? '1');
    return { screen: 'candidates', id: decodeURIComponent(arg), rank: Number.isInteger(r) && r >= 1 ? r : 1 };
  }
  if (head === 'sources' && arg) return { screen: 'source', id: decodeURIComponent(arg) };
  for (const s of ['correlation', 'library', 'sources', 'terminal', 'assistant', 'desktop'] as const) if (head === s) return { screen: s };
  if (head === 'datasets' && arg) return { screen: 'dataset', name: decodeURIComponent(arg) };
  if (head === 'new-run') return { screen: 'new-run' };
  if (head === 'runs' && arg) return { screen: 'run', id: decodeURIComponent(arg) };
  if (head === 'runs') return { screen: 'runs' };
  if (head === 'about') return { screen: 'about' };
  return { screen: 'datasets' };
}

export function routeHash(r: Route): string {
  switch (r.screen) {
    case 'dataset':
      return `#/datasets/${encodeURIComponent(r.name)}`;
    case 'run':
      return `#/runs/${encodeURIComponent(r.id)}`;
    case 'candidates':
      return `#/runs/${encodeURIComponent(r.id)}/candidates/${r.rank}`;
    case 'source':
      return `#/sources/${encodeURIComponent(r.id)}`;
    default:
      return `#/${r.screen}`;
  }
}
