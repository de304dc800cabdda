import { test } from 'node:test';
import assert from 'node:assert/strict';
import { int, kMissing, num, pct, text } from '../../src/logic/format.js';

test('missing and non-finite numbers show as the dash in every formatter', () => {
  const missing: unknown[] = [null, undefined, NaN, Infinity, -Infinity, '1.5', {}, []];
  for (const v of missing) {
    for (const [name, f] of [['num', num], ['int', int], ['pct', pct]] as const) {
      assert.equal(f(v), kMissing, `${name}(${String(v)})`);
    }
  }
  assert.equal(text(null), kMissing);
  assert.equal(text(undefined), kMissing);
  assert.equal(text(NaN), kMissing);
});

test('finite numbers keep their sign and digits', () => {
  const cases: [string, string][] = [
    [num(1.23456), '1.23'],
    [num(-0.5, 3), '-0.500'],
    [num(0), '0.00'],
    [int(12345.6), '12,346'],
    [pct(0.256), '25.6 %'],
    [text(20000), '20000'],
    [text(2.5), '2.50'],
    [text('<b>x</b>'), '<b>x</b>'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});
