#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/held_measures.hpp"

#include "engine/market/exit_unit.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/bracket_settings.hpp"
#include "engine/simulation/swap_weekend.hpp"
#include "engine/simulation/trade_book.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace torvik::simulation {

metrics::SimResult simulate_fixed_brackets(const BarView& df, std::span<const double> desired,
                                           const DatasetInfo& info, const SearchConfig& cfg,
                                           double point) {
  check_bracket_settings(cfg);
  const double exit_unit = market::exit_unit_size(info, cfg);
  const BracketDistances dist = bracket_distances(cfg, exit_unit);

  const std::size_t n = df.size();
  if (desired.size() != n || df.open.size() != n || df.high.size() != n || df.low.size() != n ||
      df.close.size() != n) {
    throw InvalidValueError("bracket simulation needs OHLC and one desired exposure per bar (" +
                            std::to_string(n) + " bars, " + std::to_string(desired.size()) +
                            " exposures)");
  }
  const bool has_spread = df.spread.size() == n;
  const bool swap = swap_charged(cfg);
  const CalendarDays cal = swap || cfg.weekend_off ? calendar_days(df.datetime) : CalendarDays{};
  auto cost = [&](std::size_t i, double price) {
    return metrics::fill_cost(has_spread ? df.spread[i] : 0.0, point, cfg, metrics::floored(price));
  };

  metrics::SimResult r;
  r.returns.assign(n, 0.0);
  std::size_t held = 0;  // bars with a position after the open

  TradeBook book(r);
  double stop = 0.0;
  double target = 0.0;
  double trail_steps = 0.0;
  double blocked = 0.0;
  double previous_requested = 0.0;
  bool weekend_hold = false;  // on the weekend bars after a Friday's last bar

  auto close_trade = [&](std::size_t i, double price) { return book.close(i, price, cost(i, price), r.returns[i]); };

  for (std::size_t i = 0; i < n; ++i) {
    const double o = df.open[i];
    const double h = df.high[i];
    const double l = df.low[i];
    const double c = df.close[i];
    if (cfg.weekend_off && i > 0) weekend_hold = cal.weekend(i) && (weekend_hold || cal.weekday[i - 1] == 4);

    // 1. Carry from the previous open, and the rollover of a change of date.
    if (i > 0 && book.is_open()) {
      const double prev = df.open[i - 1];
      r.returns[i] += book.direction() * (o - prev) / metrics::floored(prev);
      if (swap) {
        const int nights = swap_nights(cal, i, cfg.swap_triple_weekday);
        if (nights > 0) {
          book.accrue_swap(rollover_fee(book.direction(), cfg.swap_points, point, nights, o), r.returns[i]);
        }
      }
    }

    // 2. Request. A weekend bar held flat is invisible to the re-entry block, so data with and
    // without weekend bars block alike.
    double requested = 0.0;
    if (!weekend_hold) {
      requested = desired[i];
      if (requested != previous_requested) blocked = 0.0;
      previous_requested = requested;
      if (!book.is_open() && requested == blocked) requested = 0.0;
    }

    // 3. Change of position at the open.
    if (requested != book.direction()) {
      if (book.is_open()) close_trade(i, o);
      if (requested != 0.0) {
        book.open(i, requested, o, cost(i, o), r.returns[i]);
        stop = o - requested * dist.stop;
        target = o + requested * dist.target;
        trail_steps = 0.0;
      }
    }
    if (!book.is_open()) continue;
    ++held;
    const double exposure = book.direction();
    const double entry_price = book.entry_price();

    // 5-6. Levels touched inside the bar; the stop wins a collision.
    const bool is_long = exposure > 0.0;
    const bool stop_hit = is_long ? l <= stop : h >= stop;
    const bool target_hit = is_long ? h >= target : l <= target;
    const bool gap_stop = is_long ? o <= stop : o >= stop;
    const bool gap_target = is_long ? o >= target : o <= target;
    if (stop_hit || target_hit) {
      double price;
      if (stop_hit && target_hit) {
        price = gap_stop ? o : stop;
      } else if (gap_stop || gap_target) {
        price = o;
      } else {
        price = stop_hit ? stop : target;
      }
      r.returns[i] += exposure * (price - o) / metrics::floored(o);
      blocked = close_trade(i, price);
      continue;
    }

    // 7. Step trailing; the new levels apply from the next bar.
    if (cfg.trailing_stop) {
      const double favourable = is_long ? h : l;
      const double steps = std::floor(exposure * (favourable - entry_price) / dist.stop + 1e-9);
      if (steps > trail_steps) {
        trail_steps = steps;
        const double new_stop = entry_price + exposure * (steps - 1.0) * dist.stop;
        const double new_target = entry_price + exposure * std::max(dist.target, (steps + 1.0) * dist.stop);
        if (exposure * (new_stop - stop) > 0.0) stop = new_stop;
        if (exposure * (new_target - target) > 0.0) target = new_target;
      }
    }

    // 8. Friday close at the close of the day's last bar; no block, so a still-wanted position
    // is taken again on the next weekday.
    if (cfg.weekend_off && cal.friday_last(i)) {
      r.returns[i] += exposure * (c - o) / metrics::floored(o);
      close_trade(i, c);
    }
  }

  if (book.is_open() && n > 0) {
    const double o = df.open[n - 1];
    const double c = df.close[n - 1];
    r.returns[n - 1] += book.direction() * (c - o) / metrics::floored(o);
    close_trade(n - 1, c);
  }

  r.lent_times = df.datetime;  // the bars' own times and opens, not copies
  r.lent_prices = df.open;
  attach_core_metrics_over_trades(r, held);
  r.metrics["exit_logic"] = bracket_exit_logic(cfg, exit_unit, "stop_first", cfg.trailing_stop);
  return r;
}

}  // namespace torvik::simulation
