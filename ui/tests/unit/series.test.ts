import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drawdown, percentilePoints } from '../../src/logic/series.js';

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
