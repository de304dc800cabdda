// Screens by the address's hash: "#/datasets", "#/runs/ID", "#/new-run".
export type Route =
  | { screen: 'datasets' }
  | { screen: 'dataset'; name: string }
  | { screen: 'new-run' }
  | { screen: 'runs' }
  | { screen: 'run'; id: string }
  | { screen: 'about' };

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, '').split('/').filter((p) => p !== '');
  const [head, arg] = parts;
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
    default:
      return `#/${r.screen}`;
  }
}
