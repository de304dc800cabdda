// Charts with a table view beside each: uPlot for equity, drawdown and bands, lightweight-charts
// for prices. Every chart can be read as a table by keyboard. A chart is drawn once its box comes
// near the viewport, so a long screen costs only the charts that are looked at.
import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { CandlestickSeries, createChart, createSeriesMarkers, LineSeries } from 'lightweight-charts';
import { kMissing, num } from './logic/format';
import { splitTimes } from './logic/series';
import { fillPath, tradeMarkers, type TimedTrade } from './logic/trades';

// How far outside the viewport a chart's box is drawn ahead of scrolling.
const kAheadPx = 300;

// True from the first time the element comes within kAheadPx of the viewport.
function useNearView(ref: RefObject<HTMLElement | null>): boolean {
  const [near, setNear] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (near || !el) return undefined;
    if (typeof IntersectionObserver === 'undefined') {
      setNear(true);
      return undefined;
    }
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        seen.disconnect();
        setNear(true);
      }
    }, { rootMargin: `${kAheadPx}px 0px` });
    seen.observe(el);
    return () => seen.disconnect();
  }, [near]);
  return near;
}

function timeText(t: number): string {
  return new Date(t * 1000).toISOString().replace('T', ' ').slice(0, 19);
}

export interface LineSeries {
  label: string;
  values: (number | null)[];
}

function TableToggle(props: { title: string; shown: boolean; onToggle: () => void }) {
  return (
    <button type="button" aria-expanded={props.shown} onClick={props.onToggle}>
      {props.shown ? `Hide ${props.title} table` : `Show ${props.title} table`}
    </button>
  );
}

export function LineChart(props: { title: string; x: number[]; xLabel: string; series: LineSeries[]; xText?: (v: number) => string }) {
  const box = useRef<HTMLDivElement>(null);
  const near = useNearView(box);
  const [table, setTable] = useState(false);
  useEffect(() => {
    const el = box.current;
    if (!near || !el || props.x.length === 0) return undefined;
    const colors = ['#1f5fbf', '#b3261e', '#1e7b34', '#8a5a00', '#6a3fa0'];
    const plot = new uPlot(
      {
        width: Math.max(320, Math.min(960, el.clientWidth || 720)),
        height: 240,
        scales: { x: { time: false } },
        series: [{ label: props.xLabel }, ...props.series.map((s, i) => ({ label: s.label, stroke: colors[i % colors.length] ?? '#333', spanGaps: false }))],
      },
      [props.x, ...props.series.map((s) => s.values)] as uPlot.AlignedData,
      el,
    );
    return () => plot.destroy();
  }, [near, props.x, props.series]);
  const xText = props.xText ?? ((v: number) => String(v));
  return (
    <section class="chart" aria-label={props.title}>
      <h3>{props.title}</h3>
      <div ref={box} class="chart-box" role="img" aria-label={`${props.title} chart`} />
      <TableToggle title={props.title} shown={table} onToggle={() => setTable(!table)} />
      {table && (
        <table aria-label={`${props.title} table`}>
          <thead>
            <tr>
              <th>{props.xLabel}</th>
              {props.series.map((s) => (
                <th key={s.label}>{s.label}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {props.x.map((x, i) => (
              <tr key={i}>
                <td>{xText(x)}</td>
                {props.series.map((s) => (
                  <td key={s.label}>{num(s.values[i], 4)}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

export interface Candle {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
}

export function CandleChart(props: { title: string; candles: Candle[] }) {
  const box = useRef<HTMLDivElement>(null);
  const near = useNearView(box);
  const [table, setTable] = useState(false);
  useEffect(() => {
    const el = box.current;
    if (!near || !el || props.candles.length === 0) return undefined;
    const chart = createChart(el, { width: Math.max(320, el.clientWidth || 720), height: 260, layout: { attributionLogo: false } });
    const series = chart.addSeries(CandlestickSeries, {});
    series.setData(props.candles.map((c) => ({ ...c, time: c.time as never })));
    chart.timeScale().fitContent();
    return () => chart.remove();
  }, [near, props.candles]);
  return (
    <section class="chart" aria-label={props.title}>
      <h3>{props.title}</h3>
      <div ref={box} class="chart-box" role="img" aria-label={`${props.title} chart`} />
      <p class="notice">Price charts by lightweight-charts, TradingView, Inc. (see About for the licence).</p>
      <TableToggle title={props.title} shown={table} onToggle={() => setTable(!table)} />
      {table && (
        <table aria-label={`${props.title} table`}>
          <thead>
            <tr><th>Time</th><th>Open</th><th>High</th><th>Low</th><th>Close</th></tr>
          </thead>
          <tbody>
            {props.candles.map((c) => (
              <tr key={c.time}>
                <td>{timeText(c.time)}</td>
                <td>{num(c.open)}</td><td>{num(c.high)}</td><td>{num(c.low)}</td><td>{num(c.close)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

// The price overview of a run, in two colours split where the in-sample part ends.
export function PriceOverview(props: { close: number[]; isSplit: number; from?: string; to?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const near = useNearView(box);
  const [table, setTable] = useState(false);
  const times = splitTimes(props.close.length, props.from, props.to);
  const cut = Math.floor(props.close.length * props.isSplit);
  useEffect(() => {
    const el = box.current;
    if (!near || !el || props.close.length === 0) return undefined;
    const chart = createChart(el, { width: Math.max(320, el.clientWidth || 720), height: 220, layout: { attributionLogo: false } });
    const is = chart.addSeries(LineSeries, { color: '#1f5fbf', lineWidth: 2 });
    const oos = chart.addSeries(LineSeries, { color: '#b3261e', lineWidth: 2 });
    const points = props.close.map((v, i) => ({ time: times[i] as never, value: v }));
    is.setData(points.slice(0, Math.max(1, cut)));
    oos.setData(points.slice(Math.max(0, cut - 1)));
    chart.timeScale().fitContent();
    return () => chart.remove();
  }, [near, props.close, props.isSplit]);
  return (
    <section class="chart" aria-label="Price overview">
      <h3>Price overview</h3>
      <p>In sample (blue) to {Math.round(props.isSplit * 100)} %, out of sample (red) after; {props.from ?? ''} to {props.to ?? ''}</p>
      <div ref={box} class="chart-box" role="img" aria-label="Price overview chart" />
      <TableToggle title="Price overview" shown={table} onToggle={() => setTable(!table)} />
      {table && (
        <table aria-label="Price overview table">
          <thead><tr><th>Point</th><th>Close</th><th>Part</th></tr></thead>
          <tbody>{props.close.map((v, i) => <tr key={i}><td>{i + 1}</td><td>{num(v, 4)}</td><td>{i < cut ? 'in sample' : 'out of sample'}</td></tr>)}</tbody>
        </table>
      )}
    </section>
  );
}

// The trades of a result on the path of their fill prices: an arrow at each entry (up for a buy,
// down for a sell) and a circle at each exit. `data-markers` tells how many markers are drawn.
export function TradeChart(props: { trades: TimedTrade[] }) {
  const box = useRef<HTMLDivElement>(null);
  const near = useNearView(box);
  const [table, setTable] = useState(false);
  useEffect(() => {
    const el = box.current;
    if (!near || !el || props.trades.length === 0) return undefined;
    const chart = createChart(el, { width: Math.max(320, el.clientWidth || 720), height: 260, layout: { attributionLogo: false }, timeScale: { timeVisible: true } });
    const series = chart.addSeries(LineSeries, { color: '#1f5fbf', lineWidth: 2 });
    series.setData(fillPath(props.trades).map((p) => ({ time: p.time as never, value: p.value })));
    const markers = createSeriesMarkers(series, tradeMarkers(props.trades).map((m) => ({ ...m, time: m.time as never })));
    el.dataset['markers'] = String(markers.markers().length);
    chart.timeScale().fitContent();
    return () => {
      delete el.dataset['markers'];
      chart.remove();
    };
  }, [near, props.trades]);
  return (
    <section class="chart" aria-label="Trades">
      <h3>Trades</h3>
      <p>Fill prices of {props.trades.length} trades: an arrow at each entry (up for a buy, down for a sell), a circle at each exit.</p>
      <div ref={box} class="chart-box" role="img" aria-label="Trades chart" />
      <TableToggle title="Trades" shown={table} onToggle={() => setTable(!table)} />
      {table && (
        <table aria-label="Trades table">
          <thead><tr><th>Trade</th><th>Period</th><th>Side</th><th>Entry time</th><th>Entry price</th><th>Exit time</th><th>Exit price</th></tr></thead>
          <tbody>
            {props.trades.map((t, i) => (
              <tr key={i}>
                <td>{i + 1}</td><td>{t.period || kMissing}</td><td>{t.side || kMissing}</td>
                <td>{timeText(t.entry)}</td><td>{num(t.entryPrice)}</td><td>{timeText(t.exit)}</td><td>{num(t.exitPrice)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
