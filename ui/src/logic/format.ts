// Number and text formatting for every screen. A metric that is missing, null or not finite
// shows as the dash, never as "NaN", "null" or "Infinity".
export const kMissing = '–';

export function finite(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  return value;
}

export function num(value: unknown, digits = 2): string {
  const v = finite(value);
  return v === null ? kMissing : v.toFixed(digits);
}

export function int(value: unknown): string {
  const v = finite(value);
  return v === null ? kMissing : Math.round(v).toLocaleString('en-US');
}

// A fraction (0.25) as a percentage text ("25.0 %").
export function pct(value: unknown, digits = 1): string {
  const v = finite(value);
  return v === null ? kMissing : `${(v * 100).toFixed(digits)} %`;
}

export function text(value: unknown): string {
  if (value === null || value === undefined) return kMissing;
  if (typeof value === 'number') return Number.isInteger(value) ? String(value) : num(value);
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  if (typeof value === 'string') return value === '' ? kMissing : value;
  return JSON.stringify(value);
}

export function bytes(size: unknown): string {
  const v = finite(size);
  if (v === null) return kMissing;
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KB`;
  return `${(v / (1024 * 1024)).toFixed(1)} MB`;
}
