import { test } from 'node:test';
import assert from 'node:assert/strict';
import { blocks, inlinePieces } from '../../src/logic/rich_text.js';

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
