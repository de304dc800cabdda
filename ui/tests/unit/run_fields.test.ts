import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorsByField, problemOf } from '../../src/logic/errors.js';
import { applyPreset, buildRequest, checkField, defaultValues, kFormPresets, kRunFields } from '../../src/logic/run_fields.js';

const field = (name: string) => {
  const f = kRunFields.find((x) => x.name === name);
  assert.ok(f, name);
  return f;
};

test('values at a bound pass and values past it are refused', () => {
  const cases: [string, string, unknown][] = [
    ['genetic_islands', '1', 1],
    ['genetic_islands', '20', 20],
    ['genetic_islands', '21', 'Must be at most 20'],
    ['genetic_islands', '0', 'Must be at least 1'],
    ['genetic_islands', '2.5', '"2.5" is not a whole number'],
    ['is_fraction', '0.5', 0.5],
    ['is_fraction', '0.91', 'Must be at most 0.9'],
    ['point_size', '', null],
    ['point_size', '0', 'Must be greater than 0'],
    ['point_size', '0.01', 0.01],
    ['swap_points', '-100000', -100000],
    ['mc_seed', '4294967295', 4294967295],
    ['friday_flat_hour', '', null],
    ['friday_flat_hour', '24', 'Must be at most 23'],
    ['mc_iterations', '', 'A value is required'],
    ['mc_iterations', 'abc', '"abc" is not a number'],
    ['session_filter', 'london,asia', 'london,asia'],
    ['session_filter', 'tokyo', '"tokyo" is not an accepted value'],
    ['signal_timeframe', 'D1', '"D1" is not one of M1, M5, M15, M30, H1, H4'],
    ['dataset', 'ab', 'At least 3 characters'],
  ];
  for (const [name, raw, want] of cases) {
    const c = checkField(field(name), raw);
    assert.deepEqual(c.ok ? c.value : c.error, want, `${name} = "${raw}"`);
  }
});

test('the default form builds every member but the dataset, which it asks for', () => {
  const { body, errors } = buildRequest(defaultValues());
  assert.deepEqual([...errors.keys()], ['dataset']);
  assert.equal(Object.keys(body).length, kRunFields.length - 1);
  assert.deepEqual(
    { islands: body['genetic_islands'], population: body['genetic_population'], point: body['point_size'], grid: body['no_grid'] },
    { islands: 10, population: 75, point: null, grid: true },
  );
});

test('unchecked sending passes a number past its bound on to the service, not text', () => {
  const values = { ...defaultValues(), dataset: 'XAU.csv', genetic_islands: '21', mc_iterations: 'x' };
  const { body, errors } = buildRequest(values, true);
  assert.equal(body['genetic_islands'], 21);
  assert.equal(errors.get('mc_iterations'), '"x" is not a number');
});

test('a preset changes only its own fields and the service refusal lands on the field', () => {
  const quick = kFormPresets.find((p) => p.id === 'quick');
  assert.ok(quick);
  const before = { ...defaultValues(), dataset: 'XAU.csv', commission_bps: '3' };
  const after = applyPreset(before, quick.settings);
  assert.equal(after['genetic_islands'], '1');
  assert.equal(after['commission_bps'], '3');
  assert.equal(after['dataset'], 'XAU.csv');
  for (const p of kFormPresets) assert.equal(buildRequest(applyPreset(before, p.settings)).errors.size, 0, p.id);

  const refusal = problemOf(422, { detail: [
    { type: 'less_than_equal', loc: ['body', 'genetic_islands'], msg: 'Input should be less than or equal to 20' },
    { type: 'x', loc: ['body', 'genetic_islands'], msg: 'second' },
    { type: 'x', loc: ['body', 'candidate_space', 'preset'], msg: 'bad preset' },
  ] });
  assert.equal(refusal.message, 'genetic_islands: Input should be less than or equal to 20');
  assert.deepEqual([...errorsByField(refusal.fields)], [
    ['genetic_islands', 'Input should be less than or equal to 20'],
    ['candidate_space', 'bad preset'],
  ]);
});

test('a refusal shows its detail as text, whatever it holds', () => {
  const cases: [number, unknown, string][] = [
    [404, { detail: 'Run not found' }, 'Run not found'],
    [422, { detail: '<img src=x onerror=alert(1)> column' }, '<img src=x onerror=alert(1)> column'],
    [500, null, 'Request failed with status 500'],
    [502, '<html>bad gateway</html>', 'Request failed with status 502'],
    [422, { detail: [] }, 'Request refused (422)'],
  ];
  for (const [status, body, want] of cases) assert.equal(problemOf(status, body).message, want);
});
