// Series the result charts draw, derived from the run result.

// Drawdown from the running peak of an equity curve given as cumulative return fractions
// (0 = start): each point is (1 + e) / (1 + peak) - 1, so 0 at a new high and negative below it.
// Points that are not finite stay null and do not move the peak.
export function drawdown(equity: readonly unknown[]): (number | null)[] {
  let peak: number | null = null;
  return equity.map((v) => {
    if (typeof v !== 'number' || !Number.isFinite(v)) return null;
    peak = peak === null ? v : Math.max(peak, v);
    return (1 + v) / (1 + peak) - 1;
  });
}

// A percentile table {"5": x, "50": y, ...} as points sorted by the percentile.
export function percentilePoints(table: unknown): { x: number[]; y: (number | null)[] } {
  if (typeof table !== 'object' || table === null) return { x: [], y: [] };
  const points = Object.entries(table as Record<string, unknown>)
    .map(([k, v]) => [Number(k), typeof v === 'number' && Number.isFinite(v) ? v : null] as const)
    .filter(([k]) => Number.isFinite(k))
    .sort((a, b) => a[0] - b[0]);
  return { x: points.map((p) => p[0]), y: points.map((p) => p[1]) };
}

// Times for the down-sampled closes of a run's price overview: spread evenly from the start of
// its first date to the end of its last, strictly increasing (the chart refuses repeats); one
// day apart from the epoch when the dates are missing or out of order.
export function splitTimes(count: number, from: string | undefined, to: string | undefined): number[] {
  const start = from ? Date.parse(`${from}T00:00:00Z`) / 1000 : NaN;
  const end = to ? Date.parse(`${to}T23:59:00Z`) / 1000 : NaN;
  const ok = Number.isFinite(start) && Number.isFinite(end) && end > start;
  const out: number[] = [];
  for (let i = 0; i < count; i++) {
    const t = ok ? Math.floor(start + ((end - start) * i) / Math.max(1, count - 1)) : 86400 * (i + 1);
    out.push(Math.max(t, (out[i - 1] ?? t - 1) + 1));
  }
  return out;
}
