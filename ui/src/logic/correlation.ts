// Comparing completed runs two by two: the pairs to ask for and the colour class of a
// coefficient (seven steps from strongly negative to strongly positive, drawn by the stylesheet).
import { finite } from './format.js';

export function pairsOf<T>(items: readonly T[]): [T, T][] {
  const out: [T, T][] = [];
  for (let i = 0; i < items.length; i++) for (let j = i + 1; j < items.length; j++) out.push([items[i] as T, items[j] as T]);
  return out;
}

export function correlationClass(value: unknown): string {
  const v = finite(value);
  if (v === null) return 'corr-none';
  const c = Math.max(-1, Math.min(1, v));
  const step = Math.round(c * 3);
  return step < 0 ? `corr-n${-step}` : step > 0 ? `corr-p${step}` : 'corr-0';
}

export function pairKey(a: string, b: string): string {
  return a < b ? `${a}|${b}` : `${b}|${a}`;
}
