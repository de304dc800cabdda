#include "engine/simulation/bracket_simulator.hpp"

#include "engine/market/exit_unit.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/bracket_settings.hpp"
#include "engine/simulation/family_measures.hpp"
#include "engine/simulation/swap_weekend.hpp"
#include "engine/simulation/trade_book.hpp"
#include "engine/simulation/trade_value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace torvik::simulation {

namespace {

// Step trailing after a bar whose most favourable price was `favourable`: each whole stop
// distance gained moves the stop and the target one step on, never back.
inline void trail_levels(double favourable, double exposure, double entry_price, const BracketDistances& dist,
                         double& stop, double& target, double& steps_taken) {
  const double steps = std::floor(exposure * (favourable - entry_price) / dist.stop + 1e-9);
  if (!(steps > steps_taken)) return;
  steps_taken = steps;
  const double new_stop = entry_price + exposure * (steps - 1.0) * dist.stop;
  const double new_target = entry_price + exposure * std::max(dist.target, (steps + 1.0) * dist.stop);
  if (exposure * (new_stop - stop) > 0.0) stop = new_stop;
  if (exposure * (new_target - target) > 0.0) target = new_target;
}

// A gain exposure x (favourable - entry) below this bound takes no new trailing step after
// `steps_taken` (a whole number from 0): its quotient by the stop distance stays under
// steps_taken + 0.5, far from the next whole step even after the 1e-9 nudge, so the division
// can wait for a gain that may step. Minus infinity where that is not sure.
inline double no_trailing_step_below(double steps_taken, double stop_distance) {
  const bool sure = stop_distance > 0.0 && stop_distance < 1e300 && steps_taken >= 0.0 && steps_taken < 1e15;
  return sure ? (steps_taken + 0.5) * stop_distance * (1.0 - 1e-12) : -std::numeric_limits<double>::infinity();
}

// out[k] = the return of a held bar marked from open[k] to open[k + 1] for k < count: the carries
// of held bars from one open to the next, each over the trade's value at the bar's start.
void carry_moves(double base, double unit, const double* __restrict open, std::size_t count, double* __restrict out) {
  for (std::size_t k = 0; k < count; ++k) {
    out[k] = 0.0 + (open[k + 1] - open[k]) * unit / metrics::floored(base + open[k] * unit);
  }
}

// The bracket walk over the bars of `df`; desired(i) gives bar i's desired exposure. It is
// called in bar order, at most twice for one bar.
//
// Most bars of a bracket run are flat and ask for nothing new; they take a short test of their
// own instead of the full step.
template <class Desired>
metrics::SimResult bracket_walk(const BarView& df, Desired&& desired, const SearchConfig& cfg, double point,
                                double exit_unit, const BracketDistances& dist) {
  const std::size_t n = df.size();
  const bool has_spread = df.spread.size() == n;
  const bool swap = swap_charged(cfg);
  const bool dated = swap || cfg.weekend_off;
  auto cost = [&](std::size_t i, double price) {
    return metrics::fill_cost(has_spread ? df.spread[i] : 0.0, point, cfg, metrics::floored(price));
  };

  metrics::SimResult r;
  r.returns.reserve(n);
  std::size_t held = 0;  // bars with a position after the open

  TradeBook book(r);
  TradeValue value;
  double stop = 0.0;
  double target = 0.0;
  double trail_steps = 0.0;
  double blocked = 0.0;
  double previous_requested = 0.0;
  bool weekend_hold = false;  // on the weekend bars after a Friday's last bar
  // The running calendar: the dates of bars i - 1, i and i + 1, met in time order.
  DayCursor day_of;
  UnitDay previous_day;
  UnitDay day = dated && n > 0 ? day_of(df.datetime[0]) : UnitDay{};
  UnitDay next_day;

  // Bar i; `ret` is its return, 0.0 on the way in.
  auto step = [&](std::size_t i, double want) {
    double unused = 0.0;
    auto close_trade = [&](double price) {
      const double c = cost(i, price);
      value.close(price, c);
      return book.close(i, price, c, unused);
    };
    const double o = df.open[i];
    if (cfg.weekend_off && i > 0) {
      weekend_hold = (day.weekday == 5 || day.weekday == 6) && (weekend_hold || previous_day.weekday == 4);
    }

    // 1. Carry from the previous open, and the rollover of a change of date.
    if (i > 0 && book.is_open()) {
      value.mark(o);
      if (swap) {
        const int nights = swap_nights(previous_day.day, previous_day.weekday, day.day, cfg.swap_triple_weekday);
        if (nights > 0) {
          const double fee = rollover_fee(book.direction(), cfg.swap_points, point, nights, o);
          book.accrue_swap(fee, unused);
          value.fee(fee);
        }
      }
    }

    // 2. Request. A weekend bar held flat is invisible to the re-entry block, so data with and
    // without weekend bars block alike.
    double requested = 0.0;
    if (!weekend_hold) {
      requested = want;
      if (requested != previous_requested) blocked = 0.0;
      previous_requested = requested;
      if (!book.is_open() && requested == blocked) requested = 0.0;
    }

    // 3. Change of position at the open.
    if (requested != book.direction()) {
      if (book.is_open()) close_trade(o);
      if (requested != 0.0) {
        const double c = cost(i, o);
        book.open(i, requested, o, c, unused);
        value.open(requested, o, c);
        stop = o - requested * dist.stop;
        target = o + requested * dist.target;
        trail_steps = 0.0;
      }
    }
    if (!book.is_open()) return;
    ++held;
    const double h = df.high[i];
    const double l = df.low[i];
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
      blocked = close_trade(price);
      return;
    }

    // 7. Step trailing; the new levels apply from the next bar.
    if (cfg.trailing_stop) trail_levels(is_long ? h : l, exposure, entry_price, dist, stop, target, trail_steps);

    // 8. Friday close at the close of the day's last bar; no block, so a still-wanted position
    // is taken again on the next weekday.
    if (cfg.weekend_off && day.weekday == 4 && i + 1 < n && next_day.day != day.day) {
      close_trade(df.close[i]);
    }
  };

  // Flat bars from i on, after the full step of bar i - 1, that change nothing: on the date of
  // the bar before, and held flat for the weekend or asking for nothing new (no exposure, or the
  // one a bracket exit blocks). The weekend hold, the block and the request stay as they are
  // and each returns 0.0. Returns the first bar that is not such a bar.
  auto flat_run = [&](std::size_t i) {
    if (book.is_open() || (dated && (day.day != previous_day.day || day.day == CalendarDays::kMissingDay))) return i;
    const DayCursor date = day_of;  // holds bar i's date: a local copy stays in registers
    const double requested = previous_requested;
    // Outside a weekend hold only the last request can come again without effect, and only when
    // it is no exposure or the blocked one.
    if (!weekend_hold && !(requested == 0.0 || requested == blocked)) return i;
    std::size_t j = i;
    if (weekend_hold) {
      while (j < n && (!dated || date.same_date(df.datetime[j]))) ++j;
    } else {
      while (j < n && (!dated || date.same_date(df.datetime[j])) && desired(j) == requested) ++j;
    }
    if (j == i) return i;
    r.returns.resize(j);
    previous_day = day;
    if (dated && j < n) day = day_of(df.datetime[j]);
    return j;
  };

  // Held bars from i on, after the full step of bar i - 1, where only the price moves and the
  // trailing can act: on the date of the bar before (no rollover), desiring the held exposure
  // again, touching neither level and, on a Friday with `weekend_off`, followed by a bar of the
  // same date. Each returns the carry from the previous open. Returns the first bar that is not
  // such a bar; it takes the full step, from the state as the bar before left it.
  auto held_run = [&](std::size_t i) {
    if (!book.is_open() || weekend_hold || i >= n) return i;
    if (dated && (day.day != previous_day.day || day.day == CalendarDays::kMissingDay)) return i;
    const DayCursor date = day_of;  // holds bar i's date: a local copy stays in registers
    const bool friday = cfg.weekend_off && day.weekday == 4;
    const double exposure = book.direction();
    if (!(previous_requested == exposure)) return i;
    const bool is_long = exposure > 0.0;
    const double entry_price = book.entry_price();
    const bool trailing = cfg.trailing_stop;
    double bar_stop = stop;
    double bar_target = target;
    double steps_taken = trail_steps;
    double no_new_step = no_trailing_step_below(steps_taken, dist.stop);
    std::size_t j = i;
    for (; j < n; ++j) {
      if (dated && !date.same_date(df.datetime[j])) break;
      if (friday && (j + 1 >= n || !date.same_date(df.datetime[j + 1]))) break;
      if (!(desired(j) == exposure)) break;
      const double h = df.high[j];
      const double l = df.low[j];
      const bool stop_hit = is_long ? l <= bar_stop : h >= bar_stop;
      const bool target_hit = is_long ? h >= bar_target : l <= bar_target;
      if (stop_hit || target_hit) break;
      if (trailing && !(exposure * ((is_long ? h : l) - entry_price) < no_new_step)) {
        trail_levels(is_long ? h : l, exposure, entry_price, dist, bar_stop, bar_target, steps_taken);
        no_new_step = no_trailing_step_below(steps_taken, dist.stop);
      }
    }
    if (j == i) return i;
    // The carries, in a loop of their own the compiler can vectorize.
    r.returns.resize(j);
    carry_moves(value.value_at(0.0), value.unit(), df.open.data() + i - 1, j - i, r.returns.data() + i);
    value.marked_to(df.open[j - 1]);
    stop = bar_stop;
    target = bar_target;
    trail_steps = steps_taken;
    held += j - i;
    previous_day = day;
    if (dated && j < n) day = day_of(df.datetime[j]);
    return j;
  };

  for (std::size_t i = 0; i < n;) {
    next_day = dated && i + 1 < n ? day_of(df.datetime[i + 1]) : UnitDay{};
    value.begin_step(book.is_open());
    step(i, desired(i));
    r.returns.push_back(value.step_return(book.is_open()));
    previous_day = day;
    day = next_day;
    i = book.is_open() ? held_run(i + 1) : flat_run(i + 1);
  }

  if (book.is_open() && n > 0) {
    const double c = df.close[n - 1];
    const double exit_cost = cost(n - 1, c);
    value.resume(r.returns[n - 1]);
    value.close(c, exit_cost);
    r.returns[n - 1] = value.step_return(false);
    double unused = 0.0;
    book.close(n - 1, c, exit_cost, unused);
  }

  r.lent_times = df.datetime;  // the bars' own times and opens, not copies
  r.lent_prices = df.open;
  // Only bars with a position open at their start, or opened on them, are touched: every
  // other bar returns exactly 0.0.
  attach_core_metrics_flat_known(r, held, true);
  r.metrics["exit_logic"] = bracket_exit_logic(cfg, exit_unit, "stop_first", cfg.trailing_stop);
  return r;
}

// The exit unit and the bracket distances, after the checks of the settings and the bars.
struct BracketSetup {
  double exit_unit = 0.0;
  BracketDistances dist;
};
BracketSetup bracket_setup(const BarView& df, std::size_t desired, const DatasetInfo& info,
                           const SearchConfig& cfg) {
  check_bracket_settings(cfg);
  BracketSetup setup;
  setup.exit_unit = market::exit_unit_size(info, cfg);
  setup.dist = bracket_distances(cfg, setup.exit_unit);
  const std::size_t n = df.size();
  if (desired != n || df.open.size() != n || df.high.size() != n || df.low.size() != n ||
      df.close.size() != n) {
    throw InvalidValueError("bracket simulation needs OHLC and one desired exposure per bar (" +
                            std::to_string(n) + " bars, " + std::to_string(desired) + " exposures)");
  }
  return setup;
}

}  // namespace

metrics::SimResult simulate_fixed_brackets(const BarView& df, std::span<const double> desired,
                                           const DatasetInfo& info, const SearchConfig& cfg,
                                           double point) {
  const BracketSetup setup = bracket_setup(df, desired.size(), info, cfg);
  return bracket_walk(df, [&](std::size_t i) { return desired[i]; }, cfg, point, setup.exit_unit, setup.dist);
}

metrics::SimResult simulate_fixed_brackets_on_minutes(const BarView& minutes, std::span<const Timestamp> bar_times,
                                                      std::span<const double> bar_positions, std::size_t first_bar,
                                                      const DatasetInfo& info, const SearchConfig& cfg,
                                                      double point) {
  const BracketSetup setup = bracket_setup(minutes, minutes.size(), info, cfg);
  std::size_t started = first_bar;  // strategy bars started by minute i
  return bracket_walk(
      minutes,
      [&](std::size_t i) {
        while (started < bar_times.size() && bar_times[started] <= minutes.datetime[i]) ++started;
        return bar_positions[started - 1];
      },
      cfg, point, setup.exit_unit, setup.dist);
}

}  // namespace torvik::simulation
