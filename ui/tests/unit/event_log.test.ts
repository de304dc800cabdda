import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventLog, kKeptEvents, parseEvent, summarise, type RunEvent } from '../../src/logic/event_log.js';

const ev = (seq: number, type = 'candidate', extra: Record<string, unknown> = {}): RunEvent => ({ seq, type, ...extra });

test('a replay after a dropped stream shows each event once, in order', () => {
  const log = new EventLog();
  for (let s = 1; s <= 5; s++) assert.equal(log.add(ev(s)), true);
  // The reconnect asks `since` 5, but a server (or a stale connection) may still replay older ones.
  const accepted = [3, 4, 5, 6, 7, 8].map((s) => log.add(ev(s)));
  assert.deepEqual(accepted, [false, false, false, true, true, true]);
  assert.deepEqual(log.kept.map((e) => e.seq), [1, 2, 3, 4, 5, 6, 7, 8]);
  assert.equal(log.lastSeq, 8);
  // A gap (events the server's buffer discarded) is accepted, never waited for.
  assert.equal(log.add(ev(20)), true);
  assert.equal(log.lastSeq, 20);
});

test('at most the kept number of events stays on screen, the newest ones', () => {
  const log = new EventLog();
  for (let s = 1; s <= kKeptEvents + 500; s++) log.add(ev(s));
  assert.equal(log.kept.length, kKeptEvents);
  assert.equal(log.kept[0]?.seq, 501);
  assert.equal(log.kept.at(-1)?.seq, kKeptEvents + 500);
  assert.equal(log.received, kKeptEvents + 500);
});

test('frames that are not event records are refused', () => {
  const cases: [string, boolean][] = [
    ['{"seq": 3, "type": "heartbeat", "ts": 1.5}', true],
    ['{"seq": 4}', true],
    ['{}', false],
    ['{"seq": "4"}', false],
    ['[1,2]', false],
    ['null', false],
    ['not json', false],
  ];
  for (const [data, ok] of cases) assert.equal(parseEvent(data, 'message') !== null, ok, data);
  assert.equal(parseEvent('{"seq": 4}', 'status')?.type, 'status');
});

test('the summary follows stages, islands, the best fitness and the status', () => {
  const s = summarise([
    ev(1, 'stage_start', { stage: 'is_search' }),
    ev(2, 'candidate', { island: 0, fitness: 1.5 }),
    ev(3, 'candidate', { island: 1, fitness: 2.5 }),
    ev(4, 'candidate', { island: 0, fitness: 0.5 }),
    ev(5, 'candidate', { island: 1, fitness: null }),
    ev(6, 'status', { status: 'paused' }),
    ev(7, 'stage_complete', { stage: 'validation' }),
  ]);
  assert.equal(s.stage, 'validation');
  assert.deepEqual([...s.islands.entries()], [[0, 1.5], [1, 2.5]]);
  assert.equal(s.best, 2.5);
  assert.equal(s.status, 'paused');
});
