// The live view's record of one run's events: each sequence number once, in order, at most
// kKeptEvents on screen, and the last sequence seen for resuming a dropped stream with `since`.
export const kKeptEvents = 2000;

export interface RunEvent {
  seq: number;
  type: string;
  [key: string]: unknown;
}

export class EventLog {
  private events: RunEvent[] = [];
  private last = 0;
  private total = 0;

  constructor(private readonly keep: number = kKeptEvents) {}

  // Adds an event; answers false for one already seen (a replay after a reconnect).
  add(event: RunEvent): boolean {
    if (!Number.isInteger(event.seq) || event.seq <= this.last) return false;
    this.last = event.seq;
    this.total += 1;
    this.events.push(event);
    if (this.events.length > this.keep) this.events.splice(0, this.events.length - this.keep);
    return true;
  }

  get lastSeq(): number {
    return this.last;
  }

  get received(): number {
    return this.total;
  }

  get kept(): readonly RunEvent[] {
    return this.events;
  }
}

// Parses one frame's data line into an event; anything that is not an object with a numeric
// `seq` is refused with null.
export function parseEvent(data: string, fallbackType: string): RunEvent | null {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (typeof record['seq'] !== 'number') return null;
  const type = typeof record['type'] === 'string' ? record['type'] : fallbackType;
  return { ...record, seq: record['seq'], type };
}

// What the live view shows of the run so far: its stage, per-island best and overall best fitness,
// and its status.
export interface LiveSummary {
  stage: string;
  islands: Map<number, number | null>;
  best: number | null;
  status: string;
  generation: number | null;
}

function fitnessOf(e: RunEvent): number | null {
  for (const key of ['best_fitness', 'fitness', 'score']) {
    const v = e[key];
    if (typeof v === 'number' && Number.isFinite(v)) return v;
  }
  return null;
}

export function summarise(events: readonly RunEvent[]): LiveSummary {
  const s: LiveSummary = { stage: '', islands: new Map(), best: null, status: '', generation: null };
  for (const e of events) {
    if (typeof e['stage'] === 'string' && e['stage'] !== '') s.stage = e['stage'];
    if (e.type === 'status' && typeof e['status'] === 'string') {
      s.status = e['status'];
    } else if (e.type === 'run_end' && typeof e['status'] === 'string') {
      s.status = e['status'];
    }
    if (e.type === 'generation_start' && typeof e['generation'] === 'number') s.generation = e['generation'];
    const island = e['island'];
    const f = fitnessOf(e);
    if (typeof island === 'number' && f !== null) {
      const prev = s.islands.get(island);
      if (prev === undefined || prev === null || f > prev) s.islands.set(island, f);
    }
    if (f !== null && (s.best === null || f > s.best)) s.best = f;
  }
  return s;
}
