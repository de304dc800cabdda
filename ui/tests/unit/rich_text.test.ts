import { test } from 'node:test';
import assert from 'node:assert/strict';
import { blocks, inlinePieces, lineBlocks } from '../../src/logic/rich_text.js';

test('inline code and bold become pieces; markup stays literal text', () => {
  assert.deepEqual(inlinePieces('use `<script>` and **<img src=x onerror=y>** now'), [
    { kind: 'text', text: 'use ' }, { kind: 'code', text: '<script>' }, { kind: 'text', text: ' and ' },
    { kind: 'bold', text: '<img src=x onerror=y>' }, { kind: 'text', text: ' now' },
  ]);
  assert.deepEqual(inlinePieces('a ** b ` c'), [{ kind: 'text', text: 'a ** b ` c' }]);
});

test('paragraphs, line breaks and fenced code, including a fence still open while streaming', () => {
  assert.deepEqual(blocks('one\ntwo\n\n```\n<b>x</b>\n```\nthree'), [
    { kind: 'paragraph', lines: [[{ kind: 'text', text: 'one' }], [{ kind: 'text', text: 'two' }]] },
    { kind: 'code', text: '<b>x</b>' },
    { kind: 'paragraph', lines: [[{ kind: 'text', text: 'three' }]] },
  ]);
  assert.deepEqual(blocks('intro\n```mql5\nint x;'), [
    { kind: 'paragraph', lines: [[{ kind: 'text', text: 'intro' }]] },
    { kind: 'code', text: 'int x;' },
  ]);
  assert.deepEqual(blocks(''), []);
});

test('a long plain text is cut into blocks of whole lines that read back as the text', () => {
  const cases: [string, number, string[]][] = [
    ['', 2, ['']],
    ['one line', 2, ['one line']],
    ['a\nb\nc\nd\ne', 2, ['a\nb\n', 'c\nd\n', 'e']],
    ['a\nb\n', 2, ['a\nb\n']],
    ['a\n\n\nb', 2, ['a\n\n', '\nb']],
    ['\n\n\n', 1, ['\n', '\n', '\n']],
  ];
  for (const [text, lines, want] of cases) {
    const got = lineBlocks(text, lines);
    assert.deepEqual(got, want, JSON.stringify(text));
    assert.equal(got.join(''), text);
  }
  // A growing text leaves its finished blocks as they were.
  const before = lineBlocks('x\n'.repeat(7) + 'y', 3);
  const after = lineBlocks('x\n'.repeat(7) + 'yz\nmore', 3);
  assert.deepEqual(after.slice(0, before.length - 1), before.slice(0, -1));
});
