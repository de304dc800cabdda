import { test } from 'node:test';
import assert from 'node:assert/strict';
import { followJob, kPollMs, type PollEnv } from '../../src/logic/jobs.js';

// A clock under the test's control: timers run only when the test advances them.
function fakeEnv() {
  let hidden = false;
  const timers: { f: () => void; ms: number }[] = [];
  const env: PollEnv = {
    hidden: () => hidden,
    setTimer: (f, ms) => { const t = { f, ms }; timers.push(t); return t; },
    clearTimer: (t) => { const i = timers.indexOf(t as { f: () => void; ms: number }); if (i >= 0) timers.splice(i, 1); },
  };
  return {
    env, timers,
    setHidden: (h: boolean) => { hidden = h; },
    fire: async () => { const t = timers.shift(); assert.ok(t, 'a timer is pending'); t.f(); await new Promise((r) => setImmediate(r)); },
  };
}
const settle = () => new Promise((r) => setImmediate(r));

test('polls once per second until a final state, then never again', async () => {
  const clock = fakeEnv();
  const states = ['queued', 'downloading', 'complete'];
  let reads = 0;
  const seen: string[] = [];
  followJob(async () => states[reads++] ?? 'extra', (s) => s === 'complete', (s) => seen.push(s), () => assert.fail('no error'), clock.env);
  await settle();
  while (clock.timers.length > 0) {
    assert.ok(clock.timers.every((t) => t.ms >= kPollMs));
    await clock.fire();
  }
  assert.deepEqual(seen, states);
  assert.equal(reads, 3);
});

test('a hidden page is not polled, a stopped follower and a failed read end the polling', async () => {
  const clock = fakeEnv();
  let reads = 0;
  clock.setHidden(true);
  const p = followJob(async () => { reads++; return 'running'; }, () => false, () => {}, () => {}, clock.env);
  await settle();
  await clock.fire();
  assert.equal(reads, 0);
  clock.setHidden(false);
  await clock.fire();
  assert.equal(reads, 1);
  p.stop();
  assert.equal(clock.timers.length, 0);

  const errors: unknown[] = [];
  const c2 = fakeEnv();
  followJob(async () => { throw new Error('gone'); }, () => false, () => {}, (e) => errors.push(e), c2.env);
  await settle();
  assert.equal(errors.length, 1);
  assert.equal(c2.timers.length, 0);
});
