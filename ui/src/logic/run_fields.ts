// The run request's fields as one table: the new-run form is drawn from it, checked against it
// before sending, and the service's 422 field errors land on the same names.
export type FieldKind = 'text' | 'real' | 'integer' | 'boolean' | 'choice';

export interface RunField {
  name: string;
  label: string;
  kind: FieldKind;
  group: string;
  def: string | number | boolean | null;
  min?: number;
  max?: number;
  minExclusive?: boolean;
  nullable?: boolean;
  choices?: readonly string[];
  pattern?: RegExp;
  help: string;
}

const tf = ['M1', 'M5', 'M15', 'M30', 'H1', 'H4'] as const;

export const kRunFields: readonly RunField[] = [
  { name: 'dataset', label: 'Dataset', kind: 'text', group: 'Data', def: null, min: 3, max: 200, help: 'The dataset the run researches.' },
  { name: 'signal_timeframe', label: 'Signal timeframe', kind: 'choice', group: 'Data', def: 'M15', choices: tf, help: 'Bar size the strategies trade on.' },
  { name: 'is_fraction', label: 'In-sample fraction', kind: 'real', group: 'Data', def: 0.7, min: 0.5, max: 0.9, help: 'Share of the data used for the search; the rest is out of sample.' },
  { name: 'commission_bps', label: 'Commission (bps)', kind: 'real', group: 'Costs', def: 0, min: 0, max: 1000, help: 'Commission per trade in basis points.' },
  { name: 'slippage_points', label: 'Slippage (points)', kind: 'real', group: 'Costs', def: 0, min: 0, max: 100000, help: 'Slippage per fill in price points.' },
  { name: 'spread_multiplier', label: 'Spread multiplier', kind: 'real', group: 'Costs', def: 1, min: 0, max: 20, help: 'Multiplies the spread of the data.' },
  { name: 'point_size', label: 'Point size', kind: 'real', group: 'Costs', def: null, min: 0, max: 1000, minExclusive: true, nullable: true, help: 'Price point size; empty infers it from the data.' },
  { name: 'mc_iterations', label: 'Monte Carlo iterations', kind: 'integer', group: 'Monte Carlo', def: 1000, min: 100, max: 100000, help: 'Resampled paths per candidate.' },
  { name: 'mc_seed', label: 'Monte Carlo seed', kind: 'integer', group: 'Monte Carlo', def: 73021, min: 0, max: 4294967295, help: 'Seed of the resampling; the same seed repeats a run.' },
  { name: 'mc_extra_slippage_points', label: 'Extra slippage (points)', kind: 'real', group: 'Monte Carlo', def: 0, min: 0, max: 100000, help: 'Slippage added in the Monte Carlo stress.' },
  { name: 'wfo_folds', label: 'Walk-forward folds', kind: 'integer', group: 'Walk-forward', def: 4, min: 2, max: 8, help: 'Folds of the walk-forward check.' },
  { name: 'min_is_trades', label: 'Minimum in-sample trades', kind: 'integer', group: 'Trade counts', def: 30, min: 10, max: 1000, help: 'Candidates with fewer trades are dropped.' },
  { name: 'max_is_trades', label: 'Maximum in-sample trades', kind: 'integer', group: 'Trade counts', def: 0, min: 0, max: 100000, help: '0 means no upper limit.' },
  { name: 'trailing_stop', label: 'Trailing stop', kind: 'boolean', group: 'Exits', def: false, help: 'Trail the stop behind the price.' },
  { name: 'no_grid', label: 'No grid', kind: 'boolean', group: 'Rules', def: true, help: 'Never add to a position at worse prices.' },
  { name: 'no_martingale', label: 'No martingale', kind: 'boolean', group: 'Rules', def: true, help: 'Never raise the size after a loss.' },
  { name: 'genetic_islands', label: 'Islands', kind: 'integer', group: 'Genetic search', def: 10, min: 1, max: 20, help: 'Separate populations searched side by side.' },
  { name: 'genetic_population', label: 'Population', kind: 'integer', group: 'Genetic search', def: 75, min: 75, max: 150, help: 'Candidates per island.' },
  { name: 'genetic_crossover_rate', label: 'Crossover rate', kind: 'real', group: 'Genetic search', def: 0.7, min: 0.1, max: 0.95, help: 'Share of children made by crossover.' },
  { name: 'genetic_generations', label: 'Generations', kind: 'integer', group: 'Genetic search', def: 40, min: 1, max: 60, help: 'Generations per island.' },
  { name: 'exit_mode', label: 'Exit mode', kind: 'choice', group: 'Exits', def: 'signal_reversal', choices: ['signal_reversal', 'fixed_sl_tp'], help: 'Exit on the opposite signal or at fixed levels.' },
  { name: 'stop_loss_pips', label: 'Stop loss (pips)', kind: 'real', group: 'Exits', def: 10, min: 0.1, max: 10000, help: 'Stop distance for fixed exits.' },
  { name: 'exit_unit_size', label: 'Exit unit size', kind: 'real', group: 'Exits', def: null, min: 0, max: 100000, minExclusive: true, nullable: true, help: 'Price size of one pip; empty infers it.' },
  { name: 'reward_risk', label: 'Reward to risk', kind: 'real', group: 'Exits', def: 2, min: 0.1, max: 100, help: 'Target distance as a multiple of the stop.' },
  { name: 'take_profit_points', label: 'Take profit (points)', kind: 'real', group: 'Exits', def: null, min: 0, max: 100000, minExclusive: true, nullable: true, help: 'Fixed target; empty uses reward to risk.' },
  { name: 'swap_points', label: 'Swap (points)', kind: 'real', group: 'Swaps and weekends', def: 0, min: -100000, max: 100000, help: 'Swap per night held.' },
  { name: 'swap_free', label: 'Swap free', kind: 'boolean', group: 'Swaps and weekends', def: false, help: 'No swap is charged.' },
  { name: 'weekend_off', label: 'Flat over weekends', kind: 'boolean', group: 'Swaps and weekends', def: false, help: 'Close positions before the weekend.' },
  { name: 'session_filter', label: 'Sessions', kind: 'text', group: 'Sessions', def: 'all', pattern: /^(all|(london|new_york|asia)(,(london|new_york|asia)){0,2})$/, help: '"all" or a comma list of london, new_york, asia.' },
  { name: 'data_timezone', label: 'Data time zone', kind: 'choice', group: 'Sessions', def: 'UTC', choices: ['UTC', 'Europe/London', 'America/New_York', 'Asia/Tokyo'], help: 'Time zone of the data\'s time stamps.' },
  { name: 'skip_friday', label: 'Skip Fridays', kind: 'boolean', group: 'Sessions', def: false, help: 'No new trades on Fridays.' },
  { name: 'skip_monday_open', label: 'Skip Monday open', kind: 'boolean', group: 'Sessions', def: false, help: 'No new trades in the first hours of the week.' },
  { name: 'friday_flat_hour', label: 'Friday flat hour', kind: 'integer', group: 'Sessions', def: null, min: 0, max: 23, nullable: true, help: 'Hour on Friday to close everything; empty for none.' },
  { name: 'swap_triple_weekday', label: 'Triple swap weekday', kind: 'integer', group: 'Swaps and weekends', def: 4, min: 0, max: 6, help: 'Weekday (0 Monday) charged three nights.' },
  { name: 'sizing_mode', label: 'Sizing', kind: 'choice', group: 'Sizing', def: 'notional', choices: ['risk_percent', 'fixed_lot', 'notional'], help: 'How the position size is found.' },
  { name: 'risk_per_trade_pct', label: 'Risk per trade (%)', kind: 'real', group: 'Sizing', def: 0.5, min: 0, max: 10, minExclusive: true, help: 'Share of the balance risked per trade.' },
  { name: 'fixed_lot_size', label: 'Fixed lot size', kind: 'real', group: 'Sizing', def: 0.1, min: 0, max: 1000, minExclusive: true, help: 'Lots per trade for fixed sizing.' },
  { name: 'account_balance', label: 'Account balance', kind: 'real', group: 'Sizing', def: 10000, min: 0, max: 1000000000, minExclusive: true, help: 'Starting balance.' },
  { name: 'contract_size_oz', label: 'Contract size', kind: 'real', group: 'Sizing', def: 100, min: 0, max: 1000000, minExclusive: true, help: 'Units per lot.' },
];

export type FormValues = Record<string, string | boolean>;

export function defaultValues(): FormValues {
  const out: FormValues = {};
  for (const f of kRunFields) out[f.name] = f.kind === 'boolean' ? f.def === true : f.def === null ? '' : String(f.def);
  return out;
}

export type Checked = { ok: true; value: unknown } | { ok: false; error: string };

function bound(f: RunField, v: number): string | null {
  if (f.min !== undefined && (f.minExclusive ? v <= f.min : v < f.min)) {
    return f.minExclusive ? `Must be greater than ${f.min}` : `Must be at least ${f.min}`;
  }
  if (f.max !== undefined && v > f.max) return `Must be at most ${f.max}`;
  return null;
}

export function checkField(f: RunField, raw: string | boolean): Checked {
  if (f.kind === 'boolean') return { ok: true, value: raw === true };
  const t = String(raw).trim();
  if (t === '') {
    if (f.nullable) return { ok: true, value: null };
    return { ok: false, error: 'A value is required' };
  }
  if (f.kind === 'real' || f.kind === 'integer') {
    const v = Number(t);
    if (!Number.isFinite(v)) return { ok: false, error: `"${t}" is not a number` };
    if (f.kind === 'integer' && !Number.isInteger(v)) return { ok: false, error: `"${t}" is not a whole number` };
    const e = bound(f, v);
    return e ? { ok: false, error: e } : { ok: true, value: v };
  }
  if (f.kind === 'choice') {
    return f.choices?.includes(t) ? { ok: true, value: t } : { ok: false, error: `"${t}" is not one of ${f.choices?.join(', ')}` };
  }
  if (f.min !== undefined && t.length < f.min) return { ok: false, error: `At least ${f.min} characters` };
  if (f.max !== undefined && t.length > f.max) return { ok: false, error: `At most ${f.max} characters` };
  if (f.pattern && !f.pattern.test(t)) return { ok: false, error: `"${t}" is not an accepted value` };
  return { ok: true, value: t };
}

// The request body, or the errors per field. `skipChecks` sends values unchecked so the
// service's own refusal can be seen (the form offers it for values past a bound).
export function buildRequest(values: FormValues, skipChecks = false): { body: Record<string, unknown>; errors: Map<string, string> } {
  const body: Record<string, unknown> = {};
  const errors = new Map<string, string>();
  for (const f of kRunFields) {
    const raw = values[f.name] ?? (f.kind === 'boolean' ? false : '');
    const c = checkField(f, raw);
    if (c.ok) body[f.name] = c.value;
    else if (skipChecks && (f.kind === 'real' || f.kind === 'integer') && Number.isFinite(Number(raw))) body[f.name] = Number(raw);
    else errors.set(f.name, c.error);
  }
  return { body, errors };
}

// Applies a preset's settings onto the form; keys the table does not know are ignored.
export function applyPreset(values: FormValues, settings: Record<string, unknown>): FormValues {
  const out = { ...values };
  for (const f of kRunFields) {
    if (!(f.name in settings)) continue;
    const v = settings[f.name];
    if (f.kind === 'boolean') out[f.name] = v === true;
    else out[f.name] = v === null || v === undefined ? '' : String(v);
  }
  return out;
}

// Ready-made settings the form offers; each names only the fields it changes.
export const kFormPresets: readonly { id: string; label: string; settings: Record<string, unknown> }[] = [
  { id: 'defaults', label: 'Service defaults', settings: Object.fromEntries(kRunFields.filter((f) => f.name !== 'dataset').map((f) => [f.name, f.def])) },
  { id: 'quick', label: 'Quick look (small search)', settings: { genetic_islands: 1, genetic_population: 75, genetic_generations: 2, mc_iterations: 100, wfo_folds: 2, min_is_trades: 10 } },
  { id: 'thorough', label: 'Thorough (large search)', settings: { genetic_islands: 20, genetic_population: 150, genetic_generations: 60, mc_iterations: 5000, wfo_folds: 6 } },
];
