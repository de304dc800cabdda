import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kRiskFields, riskFieldError } from '../../src/logic/export_fields.js';

const field = (key: string) => kRiskFields.find((f) => f.key === key)!;

test('risk settings: each bound is taken, the value past it is named', () => {
  const cases: [string, string, boolean][] = [
    ['risk_percent', '0.1', true], ['risk_percent', '2', true], ['risk_percent', '0.09', false], ['risk_percent', '2.01', false],
    ['stop_loss_points', '1', true], ['stop_loss_points', '1000000', true], ['stop_loss_points', '0', false], ['stop_loss_points', '1000001', false], ['stop_loss_points', '2.5', false],
    ['reward_risk', '0.5', true], ['reward_risk', '10', true], ['reward_risk', '0.49', false], ['reward_risk', '10.5', false],
    ['max_spread_points', '1', true], ['max_spread_points', '1000000', true], ['max_spread_points', '0', false], ['max_spread_points', '1e7', false],
    ['risk_percent', '', false], ['risk_percent', 'abc', false],
  ];
  for (const [key, raw, ok] of cases) {
    const err = riskFieldError(field(key), raw);
    assert.equal(err === null, ok, `${key}=${raw}: ${err}`);
    if (!ok && raw !== '') assert.ok(err?.includes(raw), `the message names ${raw}: ${err}`);
  }
  for (const f of kRiskFields) assert.equal(riskFieldError(f, String(f.initial)), null, `${f.key} starts valid`);
});
