import { test } from 'node:test';
import assert from 'node:assert/strict';
import { externalUrl, ownLink } from '../../src/logic/links.js';

test('only https addresses leave the service', () => {
  const cases: [unknown, string | null][] = [
    ['https://torvik-quarn.com/news', 'https://torvik-quarn.com/news'],
    ['  HTTPS://Example.com  ', 'https://example.com/'],
    ['http://torvik-quarn.com/', null],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['data:text/html,<script>x</script>', null],
    ['//evil.example/', null],
    ['/relative', null],
    ['https://user:pw@example.com/', null],
    ['', null],
    [42, null],
    [null, null],
  ];
  for (const [v, want] of cases) assert.equal(externalUrl(v), want, String(v));
});

test('file links from a reply stay on the service', () => {
  const cases: [unknown, string | null][] = [
    ['/api/exports/abc/download', '/api/exports/abc/download'],
    ['https://elsewhere.example/api/exports/abc/download', null],
    ['//elsewhere.example/api/', null],
    ['javascript:alert(1)', null],
    ['/api/\\\\evil', null],
    ['/api/exports/a b', null],
    ['/static/x.js', null],
    [undefined, null],
  ];
  for (const [v, want] of cases) assert.equal(ownLink(v), want, String(v));
});
