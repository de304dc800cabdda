#include "engine/simulation/minute_replay.hpp"

#include "engine/errors/errors.hpp"
#include "engine/market/resample.hpp"
#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/held_measures.hpp"
#include "engine/simulation/swap_weekend.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/simulation/trade_book.hpp"

#include <algorithm>
#include <cmath>

namespace torvik::simulation {

std::int64_t timeframe_minutes(std::string_view timeframe) { return market::timeframe_minutes(timeframe).value_or(1); }

MinuteWindow align_minutes(const BarView& df, std::size_t position_count, const BarView& minutes,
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
  const auto bars = df.datetime;
  const Timestamp window_end_time =
      series::add_saturating(bars.back(), timeframe_minutes(timeframe) * series::kNanosPerMinute);
  const auto start = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), bars.front()) - t.begin());
  auto end = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), window_end_time) - t.begin());
  if (end < start + 2) {
    throw DataValidationError("M1 execution history does not overlap the selected strategy timeframe");
  }
  // Every minute of the window has a strategy bar started; the minutes from the start of the
  // first strategy bar without a position on are dropped.
  if (position_count < bars.size()) {
    const Timestamp unpositioned = bars[position_count];
    end = std::max(start, static_cast<std::size_t>(
                              std::lower_bound(t.begin() + static_cast<std::ptrdiff_t>(start),
                                               t.begin() + static_cast<std::ptrdiff_t>(end), unpositioned) -
                              t.begin()));
  }
  if (end < start + 2) {
    throw DataValidationError("At least two M1 bars must overlap the selected strategy timeframe");
  }
  MinuteWindow w;
  w.begin = start;
  w.count = end - start;
  w.first_bar = static_cast<std::size_t>(std::upper_bound(bars.begin(), bars.end(), t[start]) - bars.begin());
  return w;
}

std::vector<double> minute_positions(const BarView& df, std::span<const double> bar_positions,
                                     const BarView& minutes, const MinuteWindow& window) {
  const auto bars = df.datetime;
  std::vector<double> out(window.size());
  std::size_t started = window.first_bar;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const Timestamp t = minutes.datetime[window.begin + k];
    while (started < bars.size() && bars[started] <= t) ++started;
    out[k] = bar_positions[started - 1];
  }
  return out;
}

namespace {

// The signal-reversal replay in one pass over the minutes: each minute's position (its strategy
// bar's, flat on the weekend minutes after a Friday), its return, its rollover and the trade it
// opens or closes. `mb` holds the minutes of the window.
metrics::SimResult signal_reversal_replay(const BarView& df, std::span<const double> bar_positions,
                                          const BarView& mb, std::size_t first_bar,
                                          const SearchConfig& cfg, double point) {
  const std::size_t n = mb.size();
  const auto bars = df.datetime;
  const bool has_spread = mb.spread.size() == n;
  const bool swap = swap_charged(cfg);
  const bool dated = swap || cfg.weekend_off;
  const double commission = cfg.commission_bps / 10000.0;
  // Spread and slippage of one unit, per price.
  auto unit_cost = [&](std::size_t k, double price) {
    const double s = has_spread && !std::isnan(mb.spread[k]) ? mb.spread[k] : 0.0;
    return (s * point * 0.5 * cfg.spread_multiplier + cfg.slippage_points * point) / metrics::floored(price);
  };

  metrics::SimResult r;
  r.returns.reserve(n);
  std::vector<BookedRollover> rollovers;
  DayCursor day_of;
  UnitDay previous_day;                                  // minute k - 1
  UnitDay day = dated ? day_of(mb.datetime[0]) : UnitDay{};  // minute k
  std::size_t started = first_bar;  // strategy bars started by minute k
  std::size_t active = 0;
  double before = 0.0;          // position carried into minute k (0 after a Friday close)
  bool weekend_flat = false;    // minute k is a weekend minute after a Friday
  bool trade_open = false;
  double side = 0.0;
  std::size_t entry = 0;

  auto close_trade = [&](std::size_t exit, double exit_price) {
    const double entry_price = mb.open[entry];
    r.trades.push_back(side * (exit_price - entry_price) / metrics::floored(entry_price) -
                       unit_cost(entry, entry_price) - unit_cost(exit, exit_price) - 2.0 * commission);
    r.trade_intervals.push_back({static_cast<std::int64_t>(entry), static_cast<std::int64_t>(exit)});
    trade_open = false;
  };

  for (std::size_t k = 0; k < n; ++k) {
    const bool last = k + 1 == n;
    const UnitDay next_day = dated && !last ? day_of(mb.datetime[k + 1]) : UnitDay{};
    const bool new_date = k > 0 && day.day != previous_day.day;
    // Weekend rule: the weekend minutes after a Friday's last minute are flat, and a position held
    // on that last minute is valued to its close and closed there.
    if (cfg.weekend_off && k > 0) {
      weekend_flat = (day.weekday == 5 || day.weekday == 6) && (weekend_flat || (previous_day.weekday == 4 && new_date));
    }
    const bool weekend_close = cfg.weekend_off && day.weekday == 4 && !last && next_day.day != day.day;

    while (started < bars.size() && bars[started] <= mb.datetime[k]) ++started;
    const double p = weekend_flat ? 0.0 : bar_positions[started - 1];
    active += p != 0.0 ? 1 : 0;

    const double o = mb.open[k];
    const double exit_price = weekend_close ? mb.close[k] : (last ? o : mb.open[k + 1]);
    const double gross = last ? 0.0 : p * (exit_price - o) / metrics::floored(o);
    const double turnover = std::abs(p - before);
    double cost = turnover * (unit_cost(k, o) + commission);
    if (weekend_close) cost += std::abs(p) * (unit_cost(k, mb.close[k]) + commission);
    if (last && p != 0.0) cost += unit_cost(k, o) + commission;  // close at the end of the data
    double net = gross - cost;
    // Rollover onto a new date, for the position carried out of the minute before it.
    if (swap && new_date && before != 0.0) {
      const int nights = rollover_nights(previous_day.weekday, cfg.swap_triple_weekday);
      if (nights != 0) {
        const double fee = rollover_fee(before, cfg.swap_points, point, nights, o);
        net += fee;
        rollovers.push_back({k, fee});
      }
    }
    r.returns.push_back(net);

    // Trades: runs of one non-zero position, ended by a change of position (at this minute's
    // open), a Friday close (at the close) or the end of the data (at the last open).
    if (trade_open && p != side) close_trade(k, o);
    if (!trade_open && p != 0.0) {
      trade_open = true;
      side = p;
      entry = k;
    }
    if (trade_open && weekend_close) close_trade(k, mb.close[k]);

    before = weekend_close ? 0.0 : p;
    previous_day = day;
    day = next_day;
  }
  if (trade_open) close_trade(n - 1, mb.open[n - 1]);
  add_rollovers_to_trades(rollovers, r.trades, r.trade_intervals);

  r.lent_times = mb.datetime;  // the minutes' own times and opens, not copies
  r.lent_prices = mb.open;
  attach_core_metrics_over_trades(r, active);
  return r;
}

}  // namespace

metrics::SimResult simulate_m1_replay(const BarView& df, std::span<const double> bar_positions,
                                      const BarView& execution_data, const DatasetInfo& info,
                                      const SearchConfig& cfg, double point) {
  const MinuteWindow w = align_minutes(df, bar_positions.size(), execution_data, info.timeframe.value_or("M1"));
  const std::size_t n = w.size();
  const BarView minutes = execution_data.slice(w.begin, w.begin + n);
  metrics::SimResult r =
      cfg.exit_mode == "fixed_sl_tp"
          ? simulate_fixed_brackets(minutes, minute_positions(df, bar_positions, execution_data, w), info, cfg, point)
          : signal_reversal_replay(df, bar_positions, minutes, w.first_bar, cfg, point);
  r.metrics["m1_execution_bars"] = static_cast<std::int64_t>(n);
  return r;
}

}  // namespace torvik::simulation
