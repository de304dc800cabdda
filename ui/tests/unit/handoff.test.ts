import { test } from 'node:test';
import assert from 'node:assert/strict';
import { handoffTicket } from '../../src/logic/handoff.js';

test('the ticket is read from the fragment first, then from the query of an older link', () => {
  const cases: [string, string, string | null][] = [
    ['#desktop_handoff=abc-_1', '', 'abc-_1'],
    ['', '?desktop_handoff=old', 'old'],
    ['#desktop_handoff=new', '?desktop_handoff=old', 'new'],
    ['#other=1&desktop_handoff=t', '', 't'],
    ['#desktop_handoff=', '', null],
    ['#/app', '?x=1', null],
    ['', '', null],
  ];
  for (const [hash, search, want] of cases) assert.equal(handoffTicket(hash, search), want, `${hash} ${search}`);
});
