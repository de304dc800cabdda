import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseRoute, routeHash, type Route } from '../../src/logic/route.js';

test('every screen round-trips through its hash, odd ids included', () => {
  const routes: Route[] = [
    { screen: 'datasets' }, { screen: 'dataset', name: 'a b/c.csv' }, { screen: 'runs' }, { screen: 'run', id: 'r1' },
    { screen: 'candidates', id: 'run 1', rank: 7 }, { screen: 'correlation' }, { screen: 'library' }, { screen: 'sources' },
    { screen: 'source', id: 'x/y' }, { screen: 'terminal' }, { screen: 'assistant' }, { screen: 'desktop' }, { screen: 'about' },
  ];
  for (const r of routes) assert.deepEqual(parseRoute(routeHash(r)), r, routeHash(r));
});

test('a candidate rank that is not a whole number from 1 up opens the first rank', () => {
  for (const rank of ['0', '-2', '1.5', 'x', '']) {
    assert.deepEqual(parseRoute(`#/runs/r1/candidates/${rank}`), { screen: 'candidates', id: 'r1', rank: 1 }, rank);
  }
});
