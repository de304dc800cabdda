import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chatPiece, NdjsonLines } from '../../src/logic/ndjson.js';

test('lines split across pieces are handed on whole, once, in order', () => {
  const stream = '{"message":{"content":"Hel"}}\n{"message":{"content":"lo"}}\n\n{"done":true}';
  // Every split point of the same stream gives the same lines.
  for (let cut = 0; cut <= stream.length; cut++) {
    const lines = new NdjsonLines();
    const got = [...lines.push(stream.slice(0, cut)), ...lines.push(stream.slice(cut)), ...lines.end()];
    assert.deepEqual(got.map((g) => (g.ok ? g.value : g.line)), [{ message: { content: 'Hel' } }, { message: { content: 'lo' } }, { done: true }], `cut at ${cut}`);
  }
});

test('a line that is not JSON is reported, and the lines after it still arrive', () => {
  const lines = new NdjsonLines();
  const got = lines.push('not json\n{"a":1}\n');
  assert.deepEqual(got, [{ ok: false, line: 'not json' }, { ok: true, value: { a: 1 } }]);
});

test('a chat line gives its content, its end, or the server error written into the stream', () => {
  const cases: [unknown, { content: string; done: boolean; error: string | null }][] = [
    [{ message: { role: 'assistant', content: '<b>x</b>' }, done: false }, { content: '<b>x</b>', done: false, error: null }],
    [{ message: { content: '' }, done: true }, { content: '', done: true, error: null }],
    [{ error: 'model crashed' }, { content: '', done: false, error: 'model crashed' }],
    [{ message: { content: 5 } }, { content: '', done: false, error: null }],
    [null, { content: '', done: false, error: null }],
    ['text', { content: '', done: false, error: null }],
  ];
  for (const [value, want] of cases) assert.deepEqual(chatPiece(value), want, JSON.stringify(value));
});
