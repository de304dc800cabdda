import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drawdown, percentilePoints, splitTimes } from '../../src/logic/series.js';

const close = (a: (number | null)[], b: (number | null)[]) =>
  a.length === b.length && a.every((v, i) => (v === null ? b[i] === null : Math.abs(v - (b[i] ?? NaN)) < 1e-12));

test('drawdown is measured from the running peak and gaps keep the peak', () => {
  const got = drawdown([0, 0.1, 0.045, null, 0.21, NaN, 0.1]);
  assert.ok(close(got, [0, 0, 1.045 / 1.1 - 1, null, 0, null, 1.1 / 1.21 - 1]), JSON.stringify(got));
  assert.deepEqual(drawdown([]), []);
});

test('percentile tables become points sorted by percentile, missing values null', () => {
  assert.deepEqual(percentilePoints({ '95': 2, '5': -1, '50': null, x: 3 }), { x: [5, 50, 95], y: [-1, null, 2] });
  assert.deepEqual(percentilePoints(null), { x: [], y: [] });
});

test('price overview times run from the first date to the last, strictly increasing', () => {
  const cases: [number, string | undefined, string | undefined][] = [
    [240, '2024-01-02', '2024-01-22'],
    [500, '2024-01-02', '2024-01-02'],
    [5, undefined, '2024-01-22'],
    [3, '2024-01-22', '2024-01-02'],
    [1, '2024-01-02', '2024-01-22'],
  ];
  for (const [n, from, to] of cases) {
    const t = splitTimes(n, from, to);
    assert.equal(t.length, n);
    for (let i = 1; i < n; i++) assert.ok((t[i] ?? 0) > (t[i - 1] ?? 0), `${from}..${to} at ${i}`);
  }
  const t = splitTimes(240, '2024-01-02', '2024-01-22');
  assert.equal(t[0], Date.parse('2024-01-02T00:00:00Z') / 1000);
  assert.equal(t.at(-1), Date.parse('2024-01-22T23:59:00Z') / 1000);
  assert.deepEqual(splitTimes(3, undefined, undefined), [86400, 172800, 259200]);
});
