import { test } from 'node:test';
import assert from 'node:assert/strict';
import { correlationClass, pairKey, pairsOf } from '../../src/logic/correlation.js';

test('every unordered pair once, none with itself', () => {
  assert.deepEqual(pairsOf(['a', 'b', 'c']), [['a', 'b'], ['a', 'c'], ['b', 'c']]);
  assert.deepEqual(pairsOf(['a']), []);
  assert.equal(pairsOf([...'abcdefghij']).length, 45);
  assert.equal(pairKey('b', 'a'), pairKey('a', 'b'));
});

test('coefficients map onto the seven colour steps; missing ones onto none', () => {
  const cases: [unknown, string][] = [
    [1, 'corr-p3'], [0.9, 'corr-p3'], [0.5, 'corr-p2'], [0.2, 'corr-p1'], [0.1, 'corr-0'], [0, 'corr-0'],
    [-0.1, 'corr-0'], [-0.2, 'corr-n1'], [-0.6, 'corr-n2'], [-1, 'corr-n3'], [-1.5, 'corr-n3'], [2, 'corr-p3'],
    [null, 'corr-none'], [NaN, 'corr-none'], ['0.5', 'corr-none'],
  ];
  for (const [v, want] of cases) assert.equal(correlationClass(v), want, String(v));
});
