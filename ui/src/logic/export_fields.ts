// The expert-advisor export's four risk settings with the service's bounds; a value outside them
// is named before anything is sent.
export interface RiskField {
  key: 'risk_percent' | 'stop_loss_points' | 'reward_risk' | 'max_spread_points';
  label: string;
  min: number;
  max: number;
  integer: boolean;
  step: string;
  initial: number;
}

export const kRiskFields: RiskField[] = [
  { key: 'risk_percent', label: 'Risk per trade (% of equity)', min: 0.1, max: 2, integer: false, step: '0.1', initial: 0.5 },
  { key: 'stop_loss_points', label: 'Stop loss (points)', min: 1, max: 1000000, integer: true, step: '1', initial: 300 },
  { key: 'reward_risk', label: 'Reward to risk', min: 0.5, max: 10, integer: false, step: '0.1', initial: 2 },
  { key: 'max_spread_points', label: 'Largest spread (points)', min: 1, max: 1000000, integer: true, step: '1', initial: 50 },
];

// The field's error for the typed text, or null when it is a value the service takes.
export function riskFieldError(field: RiskField, raw: string): string | null {
  const t = raw.trim();
  if (t === '') return 'Enter a value';
  const v = Number(t);
  if (!Number.isFinite(v)) return `"${t}" is not a number`;
  if (field.integer && !Number.isInteger(v)) return `${t} is not a whole number`;
  if (v < field.min || v > field.max) return `${t} is outside ${field.min} to ${field.max}`;
  return null;
}
