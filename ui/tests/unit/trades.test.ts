import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fillPath, timedTrades, tradeMarkers, tradeTime } from '../../src/logic/trades.js';

const utc = (s: string) => Date.parse(s) / 1000;

test('trade times are read as UTC whatever the form, and impossible dates are refused', () => {
  const cases: [unknown, number | null][] = [
    ['2024-03-01T10:15:00Z', utc('2024-03-01T10:15:00Z')],
    ['2024-03-01 10:15:00', utc('2024-03-01T10:15:00Z')],
    ['2024-03-01T10:15', utc('2024-03-01T10:15:00Z')],
    ['2024-03-01', utc('2024-03-01T00:00:00Z')],
    ['2024-03-01T10:15:00.250Z', utc('2024-03-01T10:15:00Z')],
    ['2024-03-01T12:15:00+02:00', utc('2024-03-01T10:15:00Z')],
    ['2024-03-01T05:45:00-0430', utc('2024-03-01T10:15:00Z')],
    [1709288100, 1709288100],
    [1709288100.9, 1709288100],
    ['2024-04-31T00:00:00Z', null],
    ['2024-13-01', null],
    ['2024-03-01T24:00:00', null],
    ['yesterday', null],
    ['', null],
    [NaN, null],
    [null, null],
    [true, null],
  ];
  for (const [v, want] of cases) assert.equal(tradeTime(v), want, String(v));
});

test('only trades with both times and both fill prices are drawn, in time order, with their period and side', () => {
  const detail = {
    trades: [0.012, -0.004], // the engine's own per-trade returns: no times
    oos_trades: [
      { entry_time: '2024-02-01 09:00:00', exit_time: '2024-02-01 11:00:00', side: 'SELL', entry_price: 2010, exit_price: 2001 },
      { entry_time: '2024-02-02 09:00:00', exit_time: null, side: 'buy', entry_price: 2000, exit_price: 2005 },
      { entry_time: '2024-02-03 09:00:00', exit_time: '2024-02-02 09:00:00', side: 'long', entry_price: 2000, exit_price: 2005 },
      { entry_time: '2024-02-04 09:00:00', exit_time: '2024-02-04 10:00:00', direction: 1, entry_price: 2000, exit_price: null },
    ],
    is_trades: [
      { entry_time: '2024-01-05T09:00:00Z', exit_time: '2024-01-05T15:00:00Z', direction: 1, entry_price: 1990, exit_price: 1995.5 },
      'not a trade',
    ],
  };
  assert.deepEqual(timedTrades(detail), [
    { period: 'in sample', side: 'long', entry: utc('2024-01-05T09:00:00Z'), exit: utc('2024-01-05T15:00:00Z'), entryPrice: 1990, exitPrice: 1995.5 },
    { period: 'out of sample', side: 'short', entry: utc('2024-02-01T09:00:00Z'), exit: utc('2024-02-01T11:00:00Z'), entryPrice: 2010, exitPrice: 2001 },
  ]);
  const untimed: Record<string, unknown>[] = [{}, { trades: [0.01, 0.02] }, { trades: 12, oos_metrics: { trades: 12 } }, { oos_trades: [{ entry_price: 1, exit_price: 2 }] }];
  for (const d of untimed) assert.deepEqual(timedTrades(d), [], JSON.stringify(d));
});

test('the fill path has one point per time and the markers follow it in time order', () => {
  const t = (entry: number, exit: number, side: 'long' | 'short' | '', entryPrice: number, exitPrice: number) => ({ period: '', side, entry, exit, entryPrice, exitPrice });
  // The second trade opens at the first one's exit; the third is out of order in the list.
  const trades = [t(100, 200, 'long', 10, 11), t(200, 300, 'short', 11.5, 9), t(50, 60, '', 8, 8.5)];
  assert.deepEqual(fillPath(trades), [
    { time: 50, value: 8 }, { time: 60, value: 8.5 }, { time: 100, value: 10 }, { time: 200, value: 11.5 }, { time: 300, value: 9 },
  ]);
  const marks = tradeMarkers(trades);
  assert.deepEqual(marks.map((m) => [m.time, m.text, m.shape]), [
    [50, 'Entry', 'arrowUp'], [60, 'Exit', 'circle'], [100, 'Buy', 'arrowUp'], [200, 'Exit', 'circle'], [200, 'Sell', 'arrowDown'], [300, 'Exit', 'circle'],
  ]);
  const times = fillPath(trades).map((p) => p.time);
  assert.ok(marks.every((m) => times.includes(m.time)), 'every marker sits on a point of the path');
});
