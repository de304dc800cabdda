// Trades with their times, read from a result or candidate detail, and what the price chart draws
// of them: the path of the fill prices and an entry and an exit marker per trade.
//
// A detail may carry trade lists under `trades`, `is_trades` and `oos_trades`. Only records with
// an entry and an exit time and both fill prices are drawn; a list of plain per-trade returns
// (numbers, the engine's own trade list) carries no times, so nothing is drawn from it.

export type Side = 'long' | 'short' | '';

export interface TimedTrade {
  period: string;
  side: Side;
  entry: number; // seconds since the epoch, UTC
  exit: number;
  entryPrice: number;
  exitPrice: number;
}

export interface PricePoint {
  time: number;
  value: number;
}

export interface TradeMarker {
  time: number;
  position: 'aboveBar' | 'belowBar' | 'inBar';
  shape: 'arrowUp' | 'arrowDown' | 'circle';
  color: string;
  text: string;
}

const kLists: [string, string][] = [['trades', ''], ['is_trades', 'in sample'], ['oos_trades', 'out of sample']];
const kBuy = '#1e7b34';
const kSell = '#b3261e';
const kExit = '#555555';

const kTimeText = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?\s*(Z|[+-]\d{2}:?\d{2})?$/;

// A time as seconds since the epoch: a number of seconds, or a date with an optional time of day
// and zone; without a zone the time is UTC (never the browser's local time). Null otherwise.
export function tradeTime(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? Math.floor(v) : null;
  if (typeof v !== 'string') return null;
  const m = kTimeText.exec(v.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s, zone] = m;
  const month = Number(mo);
  const day = Number(d);
  const hour = Number(h ?? 0);
  const minute = Number(mi ?? 0);
  const second = Number(s ?? 0);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return null;
  let t = Date.UTC(Number(y), month - 1, day, hour, minute, second) / 1000;
  if (new Date(t * 1000).getUTCDate() !== day) return null; // 31 April and the like
  if (zone && zone !== 'Z') {
    const sign = zone.startsWith('-') ? -1 : 1;
    const digits = zone.slice(1).replace(':', '');
    t -= sign * (Number(digits.slice(0, 2)) * 3600 + Number(digits.slice(2)) * 60);
  }
  return t;
}

function sideOf(rec: Record<string, unknown>): Side {
  const s = rec['side'] ?? rec['direction'];
  if (typeof s === 'number') return s > 0 ? 'long' : s < 0 ? 'short' : '';
  if (typeof s !== 'string') return '';
  const low = s.trim().toLowerCase();
  if (low === 'long' || low === 'buy') return 'long';
  if (low === 'short' || low === 'sell') return 'short';
  return '';
}

function price(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// The drawable trades of a detail in time order (by entry, then exit).
export function timedTrades(detail: Record<string, unknown>): TimedTrade[] {
  const out: TimedTrade[] = [];
  for (const [key, period] of kLists) {
    const list = detail[key];
    if (!Array.isArray(list)) continue;
    for (const item of list) {
      if (typeof item !== 'object' || item === null || Array.isArray(item)) continue;
      const rec = item as Record<string, unknown>;
      const entry = tradeTime(rec['entry_time']);
      const exit = tradeTime(rec['exit_time']);
      const entryPrice = price(rec['entry_price']);
      const exitPrice = price(rec['exit_price']);
      if (entry === null || exit === null || entryPrice === null || exitPrice === null || exit < entry) continue;
      out.push({ period, side: sideOf(rec), entry, exit, entryPrice, exitPrice });
    }
  }
  return out.sort((a, b) => a.entry - b.entry || a.exit - b.exit);
}

// The fill prices in time order, one point per second (the chart refuses repeated times): where
// an exit and the next entry share a time, the later fill's price stands.
export function fillPath(trades: readonly TimedTrade[]): PricePoint[] {
  const fills: PricePoint[] = [];
  for (const t of trades) fills.push({ time: t.entry, value: t.entryPrice }, { time: t.exit, value: t.exitPrice });
  fills.sort((a, b) => a.time - b.time);
  const out: PricePoint[] = [];
  for (const f of fills) {
    const last = out[out.length - 1];
    if (last && last.time === f.time) last.value = f.value;
    else out.push({ ...f });
  }
  return out;
}

// An entry marker (an arrow up below the path for a buy, down above it for a sell) and an exit
// marker per trade, in time order as the chart wants them.
export function tradeMarkers(trades: readonly TimedTrade[]): TradeMarker[] {
  const out: TradeMarker[] = [];
  for (const t of trades) {
    if (t.side === 'short') out.push({ time: t.entry, position: 'aboveBar', shape: 'arrowDown', color: kSell, text: 'Sell' });
    else out.push({ time: t.entry, position: 'belowBar', shape: 'arrowUp', color: t.side === 'long' ? kBuy : kExit, text: t.side === 'long' ? 'Buy' : 'Entry' });
    out.push({ time: t.exit, position: 'inBar', shape: 'circle', color: kExit, text: 'Exit' });
  }
  return out.sort((a, b) => a.time - b.time);
}
