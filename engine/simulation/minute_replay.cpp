#include "engine/simulation/minute_replay.hpp"

#include "engine/records/errors.hpp"
#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/swap_weekend.hpp"

#include <algorithm>
#include <cmath>

namespace torvik::simulation {

std::int64_t timeframe_minutes(std::string_view timeframe) {
  if (timeframe == "M5") return 5;
  if (timeframe == "M15") return 15;
  if (timeframe == "M30") return 30;
  if (timeframe == "H1") return 60;
  if (timeframe == "H4") return 240;
  return 1;
}

MinuteWindow align_minutes(const BarView& df, std::span<const double> bar_positions, const BarView& minutes,
                           std::string_view timeframe) {
  const std::size_t m = minutes.size();
  if (minutes.open.size() != m || minutes.high.size() != m || minutes.low.size() != m ||
      minutes.close.size() != m) {
    throw DataValidationError("M1 replay requires timestamp and OHLC columns");
  }
  if (df.size() == 0 || m < 2) {
    throw DataValidationError("M1 replay needs strategy bars and at least two execution bars");
  }
  const auto t = minutes.datetime;
  const Timestamp window_end_time =
      df.datetime.back() + timeframe_minutes(timeframe) * series::kNanosPerMinute;
  const auto start = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), df.datetime.front()) - t.begin());
  const auto end = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), window_end_time) - t.begin());
  if (end < start + 2) {
    throw DataValidationError("M1 execution history does not overlap the selected strategy timeframe");
  }
  // Sorted minutes and strategy bars: each minute's strategy bar (the latest started at or
  // before it) never moves back, so one merge replaces a bisection per minute, and the kept
  // minutes are one run of the window.
  MinuteWindow w;
  w.begin = start;
  w.positions.reserve(end - start);
  const auto bars = df.datetime;
  std::size_t next = static_cast<std::size_t>(std::upper_bound(bars.begin(), bars.end(), t[start]) - bars.begin());
  for (std::size_t k = start; k < end; ++k) {
    while (next < bars.size() && bars[next] <= t[k]) ++next;
    if (next == 0) {  // before the first strategy bar: not replayed
      w.begin = k + 1;
      continue;
    }
    const std::size_t index = next - 1;
    if (index >= bar_positions.size()) break;
    w.positions.push_back(bar_positions[index]);
  }
  if (w.size() < 2) {
    throw DataValidationError("At least two M1 bars must overlap the selected strategy timeframe");
  }
  return w;
}

namespace {

metrics::SimResult signal_reversal_replay(const BarView& mb, std::vector<double> positions,
                                          const SearchConfig& cfg, double point) {
  const std::size_t n = mb.size();
  const bool has_spread = mb.spread.size() == n;
  const bool swap = swap_charged(cfg);
  const CalendarDays cal = swap || cfg.weekend_off ? calendar_days(mb.datetime) : CalendarDays{};

  // Weekend rule: the weekend minutes after a Friday go flat, and a position held on the last
  // minute of a Friday is valued to its close and closed there.
  if (cfg.weekend_off) flatten_weekend_units(cal, positions);
  const std::span<const double> pos = positions;
  const double commission = cfg.commission_bps / 10000.0;
  // Spread and slippage of one unit, per price.
  auto unit_cost = [&](std::size_t k, double price) {
    const double s = has_spread && !std::isnan(mb.spread[k]) ? mb.spread[k] : 0.0;
    return (s * point * 0.5 * cfg.spread_multiplier + cfg.slippage_points * point) / std::max(price, 1e-12);
  };

  metrics::SimResult r;
  r.returns.resize(n);
  double before = 0.0;  // position carried into minute k
  for (std::size_t k = 0; k < n; ++k) {
    const double p = pos[k];
    const double o = mb.open[k];
    const bool weekend_close = closes_for_weekend(cfg, cal, k);
    const double exit_price = weekend_close ? mb.close[k] : (k + 1 < n ? mb.open[k + 1] : o);
    const double gross = k + 1 < n ? p * (exit_price - o) / std::max(o, 1e-12) : 0.0;
    const double turnover = std::abs(p - before);
    double cost = turnover * (unit_cost(k, o) + commission);
    if (weekend_close) cost += std::abs(p) * (unit_cost(k, mb.close[k]) + commission);
    if (k + 1 == n && p != 0.0) cost += unit_cost(k, o) + commission;  // close at the end of the data
    r.returns[k] = gross - cost;
    before = weekend_close ? 0.0 : p;
  }

  // Trades: runs of one non-zero position, ended by a change of position (at that minute's
  // open), a Friday close (at the close) or the end of the data (at the last open).
  std::size_t k = 0;
  while (k < n) {
    const double side = pos[k];
    if (side == 0.0) {
      ++k;
      continue;
    }
    std::size_t j = k;
    while (!closes_for_weekend(cfg, cal, j) && j + 1 < n && pos[j + 1] == side) ++j;
    std::size_t exit = j;
    double exit_price = mb.open[j];
    if (closes_for_weekend(cfg, cal, j)) {
      exit_price = mb.close[j];
    } else if (j + 1 < n) {
      exit = j + 1;
      exit_price = mb.open[j + 1];
    }
    const double entry_price = mb.open[k];
    r.trades.push_back(side * (exit_price - entry_price) / std::max(entry_price, 1e-12) -
                       unit_cost(k, entry_price) - unit_cost(exit, exit_price) - 2.0 * commission);
    r.trade_intervals.push_back({static_cast<std::int64_t>(k), static_cast<std::int64_t>(exit)});
    k = j + 1;
  }

  if (swap) apply_rollover_costs(r.returns, pos, cal, mb.open, cfg, point, r.trades, r.trade_intervals);

  r.sizing_times.assign(mb.datetime.begin(), mb.datetime.end());
  r.sizing_prices.assign(mb.open.begin(), mb.open.end());
  metrics::attach_core_metrics(r, metrics::count_active(pos));
  return r;
}

}  // namespace

metrics::SimResult simulate_m1_replay(const BarView& df, std::span<const double> bar_positions,
                                      const BarView& execution_data, const DatasetInfo& info,
                                      const SearchConfig& cfg, double point) {
  MinuteWindow w = align_minutes(df, bar_positions, execution_data, info.timeframe.value_or("M1"));
  const std::size_t n = w.size();
  const BarView minutes = execution_data.slice(w.begin, w.begin + n);
  metrics::SimResult r = cfg.exit_mode == "fixed_sl_tp"
                             ? simulate_fixed_brackets(minutes, w.positions, info, cfg, point)
                             : signal_reversal_replay(minutes, std::move(w.positions), cfg, point);
  r.metrics["m1_execution_bars"] = static_cast<std::int64_t>(n);
  return r;
}

}  // namespace torvik::simulation
