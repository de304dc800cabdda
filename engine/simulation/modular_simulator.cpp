#include "engine/simulation/modular_simulator.hpp"

#include "engine/indicators/indicators.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/time.hpp"
#include "engine/simulation/cost_settings.hpp"
#include "engine/simulation/held_measures.hpp"
#include "engine/simulation/modular_steps.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "engine/simulation/swap_weekend.hpp"
#include "engine/simulation/trade_book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace torvik::simulation {
namespace {

using json::Json;
using series::Timestamp;

using metrics::floored;

inline bool usable_atr(double atr) { return std::isfinite(atr) && atr > 0.0; }

constexpr std::int64_t kMissingDay = std::numeric_limits<std::int64_t>::min();

void check_columns(const BarView& bars, std::string_view what) {
  const std::size_t n = bars.datetime.size();
  if (bars.open.size() != n || bars.high.size() != n || bars.low.size() != n || bars.close.size() != n) {
    throw InvalidValueError(std::string(what) + " columns differ in length");
  }
  if (!bars.spread.empty() && bars.spread.size() != n) {
    throw InvalidValueError(std::string(what) + " spread column differs in length");
  }
}

// The calendar date and weekday of the step in force, and where the date next changes. Only
// consulted while a position is open, so it is moved forward from each entry by galloping over
// the (ascending) step times instead of reading every step's time.
class DayClock {
 public:
  explicit DayClock(std::span<const Timestamp> times) : times_(times) {}

  void reset_at(std::size_t k) {
    const Timestamp t = times_[k];
    if (t == series::kNaT) {
      day_ = kMissingDay;
      weekday_ = -1;
    } else {
      day_ = series::day_number(t);
      weekday_ = series::weekday(t);
    }
    next_change_ = find_change_after(k, t);
  }

  std::int64_t day() const { return day_; }
  int weekday() const { return weekday_; }
  // First step after the current one that lies on another date (the step count when none).
  std::size_t next_change() const { return next_change_; }

 private:
  std::size_t find_change_after(std::size_t k, Timestamp t) const {
    Timestamp boundary;
    if (t == series::kNaT) {
      boundary = series::kNaT + 1;
    } else {
      const std::int64_t day = series::day_number(t);
      if (day >= std::numeric_limits<Timestamp>::max() / series::kNanosPerDay - 1) return times_.size();
      boundary = (day + 1) * series::kNanosPerDay;
      // Steps usually keep the spacing of the first two: the step that spacing reaches the next
      // date at is checked first, which spares the search its scattered reads of the times.
      if (const std::size_t guess = regular_change(k, t, boundary)) return guess;
    }
    const std::size_t n = times_.size();
    std::size_t lo = k;  // times_[lo] < boundary
    std::size_t step = 1;
    std::size_t hi = k + 1;
    while (hi < n && times_[hi] < boundary) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    if (hi > n) hi = n;
    return static_cast<std::size_t>(
        std::lower_bound(times_.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                         times_.begin() + static_cast<std::ptrdiff_t>(hi), boundary) -
        times_.begin());
  }

  // The first step at or after `boundary` when the steps from k on are as far apart as steps k
  // and k + 1 and that step exists; 0 otherwise. t is step k's time, before the boundary.
  std::size_t regular_change(std::size_t k, Timestamp t, Timestamp boundary) const {
    const std::size_t n = times_.size();
    if (k + 1 >= n || !(times_[k + 1] > t)) return 0;
    const std::uint64_t spacing = static_cast<std::uint64_t>(times_[k + 1]) - static_cast<std::uint64_t>(t);
    const std::uint64_t gap = static_cast<std::uint64_t>(boundary) - static_cast<std::uint64_t>(t);
    const std::uint64_t ahead = (gap - 1) / spacing + 1;
    if (ahead >= n - k) return 0;
    const std::size_t guess = k + static_cast<std::size_t>(ahead);
    return times_[guess] >= boundary && times_[guess - 1] < boundary ? guess : 0;
  }

  std::span<const Timestamp> times_;
  std::int64_t day_ = 0;
  int weekday_ = -1;
  std::size_t next_change_ = 0;
};

// `count` returns of +0.0. When the earlier returns are 0.0 outside their trades and as many, only
// the trades' units are cleared: a genome's trades hold a fraction of the minutes.
void clear_returns(metrics::SimResult& result, std::size_t count) {
  std::vector<double>& returns = result.returns;
  if (result.zero_outside_trades && returns.size() == count) {
    const auto n = static_cast<std::int64_t>(count);
    for (const metrics::TradeInterval& span : result.trade_intervals) {
      const std::int64_t first = std::max<std::int64_t>(span.entry, 0);
      const std::int64_t last = std::min(span.exit, n - 1);
      if (first <= last) std::fill(returns.begin() + first, returns.begin() + last + 1, 0.0);
    }
  } else {
    returns.assign(count, 0.0);
  }
  result.zero_outside_trades = false;
}

// `df` must be the last rows of `history`: the same columns, ending at the same row.
void check_tail(const BarView& history, const BarView& df) {
  const std::size_t n = df.size();
  const std::size_t m = history.size();
  const bool tail = n <= m && history.open.size() == m && history.high.size() == m && history.low.size() == m &&
                    history.close.size() == m && df.open.size() == n && df.high.size() == n &&
                    df.low.size() == n && df.close.size() == n &&
                    history.open.data() + (m - n) == df.open.data() && history.high.data() + (m - n) == df.high.data() &&
                    history.low.data() + (m - n) == df.low.data() && history.close.data() + (m - n) == df.close.data();
  if (!tail) {
    throw InvalidValueError("the " + std::to_string(n) + " strategy bars are not the last rows of the " +
                            std::to_string(m) + " history rows");
  }
}

void write_modular_metrics(metrics::SimResult& result, std::size_t exposure, bool sized_next) {
  // A step outside every trade holds no position and sees no fill, so its return is exactly 0.0:
  // the measures walk the steps of the trades only (held_measures.hpp).
  const std::vector<double>& returns = result.returns;
  const std::span<const Timestamp> times = result.unit_times();
  const HeldSteps held{result.trade_intervals};
  metrics::CoreMetrics core;
  double stability = 0.0;
  if (sized_next && !result.trades.empty()) {
    // The account sizing writes all but the exposure; the stability stays the one-unit curve's.
    core.active_bars_pct = metrics::active_bars_pct(exposure, returns.size());
    const std::optional<double> one_unit = held_stability_r2(returns, held);
    stability = one_unit ? *one_unit : metrics::gp_equity_stability_r2(returns);
  } else if (const auto measures = held_core_and_stability(returns, times, result.trades, exposure, held, result.daily)) {
    core = measures->core;
    stability = measures->stability_r2;
  } else {
    core = metrics::core_metrics(returns, times, result.trades, exposure, result.daily);
    stability = metrics::gp_equity_stability_r2(returns);
  }
  metrics::write_core_metrics(result.metrics, core, metrics::NoTradeWinRate::Real);
  result.metrics["stability_r2"] = stability;
  result.metrics["sqn"] = metrics::gp_sqn(result.trades);
}

Json exit_logic(const ModularGenomeSettings& s, const SearchConfig& cfg) {
  Json out = Json::object();
  out["mode"] = "modular_gp";
  out["sl_tp_block"] = s.sl_tp_block;
  out["management_block"] = s.management_block;
  out["order_block"] = s.order_block;
  out["same_bar_collision"] = "stop_first";
  out["swap_points"] = cfg.swap_points;
  out["swap_free"] = cfg.swap_free;
  out["weekend_off"] = cfg.weekend_off;
  return out;
}

// What every step reads and none changes: the steps' prices, the levels known in each strategy
// bar, the settings and the switches derived from them.
// The walk keeps its own copy: values of its own are cheaper to read in the step loop than
// values behind references.
struct StepInputs {
  const SearchConfig& cfg;  // for the fill costs
  double point = 0.0;
  const double* open = nullptr;
  const double* high = nullptr;
  const double* low = nullptr;
  const double* close = nullptr;
  const double* spread = nullptr;  // nullptr: no spread column
  std::size_t step_count = 0;
  std::span<const double> known_atr;   // per strategy bar: the ATR of the completed bar before
  std::span<const double> buy_level;   // per strategy bar: stop-order levels (stop orders only)
  std::span<const double> sell_level;
  // Per strategy bar: the highest high and lowest low of its steps (step_extremes), or empty.
  std::span<const double> bar_high;
  std::span<const double> bar_low;
  bool swap_on = false;
  bool track_days = false;
  bool trailing_on = false;
  bool break_even_on = false;
  bool max_bars_on = false;
  double spread_factor = 0.0;  // point x half the spread multiplier
  bool weekend_off = false;
  double swap_points = 0.0;
  std::int64_t swap_triple_weekday = 4;
  // From the genome's order and exit blocks.
  bool is_stop_order = false;
  std::size_t first_order_bar = 1;  // the first strategy bar with a completed bar before it
  double sl_mult = 0.0;
  double tp_mult = 0.0;
  double trail_mult = 0.0;
  double be_trigger_r = 0.0;
  std::int64_t max_bars = 0;
};

// The exit levels and counters of the position held (its trade record is the TradeBook's).
struct OpenTrade {
  double stop = 0.0;
  double target = 0.0;
  double sl_distance = 0.0;
  std::int64_t bars = 0;      // strategy bars the trade has been open in
  std::int64_t last_bar = -1;
  bool break_even_done = false;
};

// A stop order waiting for its level.
struct PendingOrder {
  bool waiting = false;
  double direction = 0.0;
  double level = 0.0;
  std::int64_t until_bar = 0;  // the last strategy bar it may fill in
};

// The walk over the steps, one member function per phase of a step (in the order of the
// header). `r` is always the return of step k being built; costs and moves enter it in the order
// they happen.
class StepWalk {
 public:
  StepWalk(const StepInputs& in, metrics::SimResult& result, std::span<const Timestamp> times)
      : in_(in), returns_(result.returns), book_(result), sl_distances_(*result.trade_sl_distances), clock_(times) {}

  void run(const StepPlan& plan, std::span<const double> entry_signal, double initial_signal) {
    std::vector<double>& returns = returns_;
    const std::size_t bar_count = entry_signal.size();
    for (std::size_t bar = 0; bar < bar_count; ++bar) {
      const std::size_t bar_end = plan.bar_begin[bar + 1];
      const double bar_signal = entry_signal[bar];
      const double atr_now = in_.known_atr[bar];
      std::size_t k = plan.bar_begin[bar];
      while (k < bar_end) {
        begin_step();
        carry(k);
        const double requested = requested_signal(k, k == 0 && initial_signal != 0.0 ? initial_signal : bar_signal);
        const bool filled_now = pending_stop_order(k, bar);
        entry_or_reversal(k, bar, requested, filled_now);
        exit_side(k, bar, atr_now, filled_now);
        const double r = step_return();
        // Every step is visited once and starts at +0.0, so a step nothing moved is not written:
        // the flat steps of a waiting order then leave the returns' memory alone.
        if (std::bit_cast<std::uint64_t>(r) != 0) returns[k] = r;
        k = held_stretch(k + 1, bar_end, bar, bar_signal, atr_now);
        k = next_step(k, bar_end, bar, bar_signal);
      }
    }
    // Close at the end of the data.
    const std::size_t n = in_.step_count;
    if (book_.is_open() && n > 0) {
      // The last step's return so far stands as a closed part of it; the close continues the
      // position from its value now.
      closed_return_ = returns[n - 1];
      segment_start_ = value_at_mark();
      step_gain_ = 0.0;
      close_trade(n - 1, in_.close[n - 1]);
      returns[n - 1] = step_return();
    }
  }

  std::size_t exposure() const { return exposure_; }

 private:
  double step_spread(std::size_t k) const {
    if (in_.spread == nullptr) return 0.0;
    const double v = in_.spread[k];
    return std::isnan(v) ? 0.0 : v;
  }
  double transaction_cost(std::size_t k, double price) const {
    return metrics::fill_cost(step_spread(k), in_.point, in_.cfg, floored(price));
  }

  // A step's return is the change of the equity that holds the step's trades, as a fraction of
  // the equity at its start. A trade's value is counted per unit of its entry notional: 1 at the
  // fill, less the entry cost, plus the price moves since the fill, the rollover fees and, at its
  // close, less the exit cost; so the returns of a trade's steps compound to its trade return.
  // A step may hold two segments, the exit of one trade and the entry of the next (a reversal):
  // the equity the first leaves is what the second starts from.
  void begin_step() {
    closed_return_ = 0.0;
    step_gain_ = 0.0;
    segment_start_ = book_.is_open() ? value_at_mark() : 0.0;
  }
  // The open trade's value at its mark: its price moves from the fill to the mark on top of what
  // the costs and fees left (so it is no running sum, and a run of held steps can read it at
  // each step's open without waiting for the step before).
  double value_at_mark() const { return value_base_ + mark_ * signed_unit_; }
  double step_return() const {
    if (!book_.is_open()) return closed_return_;
    const double open_part = step_gain_ / floored(segment_start_);
    return closed_return_ + open_part + closed_return_ * open_part;
  }

  // 1. Carry of the open position from its last mark (the previous step's open, or the fill),
  // and the rollover on a new date.
  void carry(std::size_t k) {
    if (!book_.is_open() || k == 0) return;
    const double o = in_.open[k];
    step_gain_ += (o - mark_) * signed_unit_;
    mark_ = o;
    if (!in_.track_days || k != clock_.next_change()) return;
    const int previous_weekday = clock_.weekday();
    clock_.reset_at(k);
    if (!in_.swap_on) return;
    const int nights = rollover_nights(previous_weekday, in_.swap_triple_weekday);
    if (nights != 0) {
      double unused = 0.0;
      const double fee = rollover_fee(book_.direction(), in_.swap_points, in_.point, nights, o);
      book_.accrue_swap(fee, unused);
      value_base_ += fee;
      step_gain_ += fee;
    }
  }

  // 2. The requested signal; a change of request lifts the re-entry block, and while flat the
  // side of the last exit stays blocked until the request changes.
  double requested_signal(std::size_t /*k*/, double requested) {
    if (requested != previous_request_) blocked_ = 0.0;
    previous_request_ = requested;
    return !book_.is_open() && requested == blocked_ ? 0.0 : requested;
  }

  // 3. A pending stop order expires, or triggers and fills (at the open when the step opens
  // beyond its level). True when it filled in this step.
  bool pending_stop_order(std::size_t k, std::size_t bar) {
    if (book_.is_open() || !pending_.waiting) return false;
    if (static_cast<std::int64_t>(bar) > pending_.until_bar) {
      pending_.waiting = false;
      return false;
    }
    const bool long_order = pending_.direction > 0.0;
    if (!bar_may_reach(bar, long_order)) return false;
    const double o = in_.open[k];
    if (!(long_order ? in_.high[k] >= pending_.level : in_.low[k] <= pending_.level)) return false;
    const double fill = long_order ? std::max(o, pending_.level) : std::min(o, pending_.level);
    pending_.waiting = false;
    open_trade(k, bar, pending_.direction, fill);
    return true;
  }

  // 4. Entry while flat, or reversal at the open; a fill of this step came after the open, so a
  // reversal waits for the next step.
  void entry_or_reversal(std::size_t k, std::size_t bar, double requested, bool filled_now) {
    if (!book_.is_open()) {
      if (!pending_.waiting && requested != 0.0) enter(k, bar, requested);
    } else if (requested != 0.0 && requested != book_.direction() && !filled_now) {
      close_trade(k, in_.open[k]);
      enter(k, bar, requested);
    }
  }

  // 5. Exit side: stop-loss / take-profit (the stop first), the bar-count exit, then the
  // break-even and trailing stop moves and the Friday close.
  void exit_side(std::size_t k, std::size_t bar, double atr_now, bool filled_now) {
    const double active = book_.direction();
    if (active == 0.0) return;
    const double entry_price = book_.entry_price();
    ++exposure_;
    if (static_cast<std::int64_t>(bar) != trade_.last_bar) {
      ++trade_.bars;
      trade_.last_bar = static_cast<std::int64_t>(bar);
    }
    const double o = in_.open[k];
    const double h = in_.high[k];
    const double l = in_.low[k];
    const bool stop_hit = active > 0.0 ? l <= trade_.stop : h >= trade_.stop;
    const bool target_hit = active > 0.0 ? h >= trade_.target : l <= trade_.target;
    // The open of a fill step came before the fill: it cannot be an exit price.
    const bool gap_stop = !filled_now && (active > 0.0 ? o <= trade_.stop : o >= trade_.stop);
    if (stop_hit || target_hit) {
      const double price = (target_hit && !stop_hit) ? trade_.target : (gap_stop ? o : trade_.stop);
      close_trade(k, price);
      return;
    }
    if (in_.max_bars_on && trade_.bars >= in_.max_bars) {
      close_trade(k, in_.close[k]);
      return;
    }
    if (in_.break_even_on && !trade_.break_even_done) {
      const double risk_unit = in_.sl_mult * atr_now;
      const double favourable = active > 0.0 ? h - entry_price : entry_price - l;
      if (risk_unit > 0.0 && favourable >= in_.be_trigger_r * risk_unit) {
        const double buffer = step_spread(k) * in_.spread_factor;
        const double new_stop = entry_price + active * buffer;
        if ((new_stop - trade_.stop) * active > 0.0) trade_.stop = new_stop;
        trade_.break_even_done = true;
      }
    }
    if (in_.trailing_on) {
      const double new_stop = (active > 0.0 ? h : l) - active * in_.trail_mult * atr_now;
      if ((new_stop - trade_.stop) * active > 0.0) trade_.stop = new_stop;
    }
    if (in_.weekend_off && k + 1 < in_.step_count && clock_.weekday() == 4 && clock_.next_change() == k + 1) {
      close_trade(k, in_.close[k]);
    }
  }

  // The minutes of a held position in which only the exit side can act: no date change, no
  // request that reverses, the bar already counted. They take the steps of the full walk in a
  // loop of their own, up to the first step that may exit or do anything else; returns that step.
  std::size_t held_stretch(std::size_t k, std::size_t bar_end, std::size_t bar, double bar_signal, double atr_now) {
    const double active = book_.direction();
    if (k >= bar_end || (active != 1.0 && active != -1.0)) return k;
    if (previous_request_ != bar_signal || (bar_signal != 0.0 && bar_signal != active)) return k;
    if (static_cast<std::int64_t>(bar) != trade_.last_bar || (in_.max_bars_on && trade_.bars >= in_.max_bars)) {
      return k;
    }
    std::size_t end = bar_end;
    if (in_.track_days) {
      // The first step of a date books the rollover, and the last step of a Friday may close.
      std::size_t last = clock_.next_change();
      if (in_.weekend_off && clock_.weekday() == 4) --last;
      end = std::min(end, last);
    }
    if (k >= end) return k;
    const std::size_t stop_at = active > 0.0 ? held_minutes<true>(k, end, atr_now) : held_minutes<false>(k, end, atr_now);
    exposure_ += stop_at - k;
    return stop_at;
  }

  // Steps k .. end - 1 of a held position of direction +1 (Long) or -1, each carried from the
  // step before and its stop moved as exit_side moves it, until a step touches the stop or the
  // target: that one is left to the full step. Returns the first step not taken.
  template <bool Long>
  std::size_t held_minutes(std::size_t k, std::size_t end, double atr_now) {
    constexpr double active = Long ? 1.0 : -1.0;
    const double* const open = in_.open;
    const double* const high = in_.high;
    const double* const low = in_.low;
    double* const returns = returns_.data();
    const double entry_price = book_.entry_price();
    const double target = trade_.target;
    double stop = trade_.stop;
    bool break_even_pending = in_.break_even_on && !trade_.break_even_done;
    const double risk_unit = in_.sl_mult * atr_now;
    const bool break_even_reachable = risk_unit > 0.0;
    const double break_even_move = in_.be_trigger_r * risk_unit;
    const bool trailing = in_.trailing_on;
    const double trail_offset = active * in_.trail_mult * atr_now;
    double previous_open = mark_;
    const double signed_unit = signed_unit_;
    const double value_base = value_base_;
    for (; k < end; ++k) {
      const double o = open[k];
      const double h = high[k];
      const double l = low[k];
      const bool stop_hit = Long ? l <= stop : h >= stop;
      const bool target_hit = Long ? h >= target : l <= target;
      if (stop_hit || target_hit) break;
      const double move = (o - previous_open) * signed_unit;
      returns[k] = 0.0 + move / floored(value_base + previous_open * signed_unit);
      previous_open = o;
      if (break_even_pending && break_even_reachable) {
        const double favourable = Long ? h - entry_price : entry_price - l;
        if (favourable >= break_even_move) {
          const double new_stop = entry_price + active * (step_spread(k) * in_.spread_factor);
          if ((new_stop - stop) * active > 0.0) stop = new_stop;
          break_even_pending = false;
          trade_.break_even_done = true;
        }
      }
      if (trailing) {
        // (new_stop - stop) x active > 0, i.e. the new stop lies on the position's side.
        const double new_stop = (Long ? h : l) - trail_offset;
        if constexpr (Long) {
          stop = new_stop > stop ? new_stop : stop;
        } else {
          stop = new_stop < stop ? new_stop : stop;
        }
      }
    }
    trade_.stop = stop;
    mark_ = previous_open;
    return k;
  }

  // The next step that can change anything: steps flat with an unchanged request that nothing
  // can act on are passed over, and a waiting stop order goes to the first step reaching its level.
  std::size_t next_step(std::size_t k, std::size_t bar_end, std::size_t bar, double bar_signal) const {
    if (book_.is_open() || k >= bar_end || previous_request_ != bar_signal) return k;
    if (!pending_.waiting) {
      // Nothing to act on: no request, a blocked one, or a stop order in the first bar.
      if (bar_signal == 0.0 || bar_signal == blocked_ || (in_.is_stop_order && bar < in_.first_order_bar)) return bar_end;
    } else if (static_cast<std::int64_t>(bar) <= pending_.until_bar) {
      if (!bar_may_reach(bar, pending_.direction > 0.0)) return bar_end;
      if (pending_.direction > 0.0) {
        while (k < bar_end && !(in_.high[k] >= pending_.level)) ++k;
      } else {
        while (k < bar_end && !(in_.low[k] <= pending_.level)) ++k;
      }
    }
    return k;
  }

  // False when no step of strategy bar `bar` reaches the waiting order's level, as its extremes
  // show; true when it may (or there are no extremes).
  bool bar_may_reach(std::size_t bar, bool long_order) const {
    if (in_.bar_high.empty()) return true;
    return long_order ? in_.bar_high[bar] >= pending_.level : in_.bar_low[bar] <= pending_.level;
  }

  // Entry from a request while flat: a market fill at the open, or a stop order beyond the
  // previous bar's range (none in the first bar, which has no previous bar).
  void enter(std::size_t k, std::size_t bar, double requested) {
    if (!in_.is_stop_order) {
      open_trade(k, bar, requested, in_.open[k]);
    } else if (bar >= in_.first_order_bar) {
      pending_.waiting = true;
      pending_.direction = requested;
      pending_.level = requested > 0.0 ? in_.buy_level[bar] : in_.sell_level[bar];
      pending_.until_bar = static_cast<std::int64_t>(bar) + 1;
    }
  }

  // A fill opens a new segment of the step: the trade's value starts at 1 and pays the entry
  // cost; its price moves are counted from the fill, whatever the step opened at.
  void open_trade(std::size_t k, std::size_t bar, double direction, double price) {
    const double atr = in_.known_atr[bar];
    const double cost = transaction_cost(k, price);
    double unused = 0.0;
    book_.open(k, direction, price, cost, unused);
    mark_ = price;
    signed_unit_ = direction * (1.0 / floored(price));
    value_base_ = (1.0 - cost) - price * signed_unit_;
    segment_start_ = 1.0;
    step_gain_ = -cost;
    trade_.stop = price - direction * in_.sl_mult * atr;
    trade_.target = price + direction * in_.tp_mult * atr;
    trade_.sl_distance = in_.sl_mult * atr;
    trade_.bars = 0;
    trade_.last_bar = -1;
    trade_.break_even_done = false;
    if (in_.track_days) clock_.reset_at(k);
  }

  // Ends the open segment of the step at `price`, less the exit cost, and records the trade.
  void close_trade(std::size_t k, double price) {
    const double cost = transaction_cost(k, price);
    step_gain_ += (price - mark_) * signed_unit_ - cost;
    const double segment = step_gain_ / floored(segment_start_);
    closed_return_ = closed_return_ + segment + closed_return_ * segment;
    double unused = 0.0;
    blocked_ = book_.close(k, price, cost, unused);
    sl_distances_.push_back(trade_.sl_distance);
    step_gain_ = 0.0;
    segment_start_ = 0.0;
  }

  const StepInputs in_;
  std::vector<double>& returns_;
  TradeBook book_;
  std::vector<double>& sl_distances_;
  DayClock clock_;
  OpenTrade trade_;
  PendingOrder pending_;
  // The open trade's value per unit of its entry notional is value_base_ + mark_ x signed_unit_:
  // the price it was last marked at, its direction over its entry price, and what the entry cost
  // and the fees left; the current step's gain of the open segment, the value that segment
  // started from, and the return of the segments the step has closed.
  double value_base_ = 0.0;
  double mark_ = 0.0;
  double signed_unit_ = 0.0;
  double step_gain_ = 0.0;
  double segment_start_ = 0.0;
  double closed_return_ = 0.0;
  double blocked_ = 0.0;           // the side of the last exit, blocked while the request stays
  double previous_request_ = 0.0;  // the request of the step before
  std::size_t exposure_ = 0;       // steps with a position
};

}  // namespace

void simulate_modular_gp_into(metrics::SimResult& result, const BarView& df,
                              std::span<const double> entry_signal, const Json& spec,
                              const DatasetInfo& info, const SearchConfig& cfg, double point,
                              double initial_signal, const BarView* execution_data, bool sized_next,
                              SimulationCache* cache, const BarView* history) {
  check_cost_settings(cfg, point);
  const ModularGenomeSettings s = read_modular_genome_settings(spec);
  check_columns(df, "strategy bar");
  const std::size_t bar_count = df.size();
  if (entry_signal.size() != bar_count) {
    throw InvalidValueError("entry signal has " + std::to_string(entry_signal.size()) +
                            " values for " + std::to_string(bar_count) + " strategy bars");
  }
  // The rows the indicators run over: df itself, or the history whose tail it is.
  const BarView& known = history != nullptr ? *history : df;
  const std::size_t before = known.size() >= bar_count ? known.size() - bar_count : 0;
  if (history != nullptr) check_tail(*history, df);
  series::Series own_exit_atr;
  series::Series own_entry_atr;
  const std::span<const double> exit_atr =
      cache != nullptr ? cache->atr(known, s.exit_atr_period)
                       : (own_exit_atr = indicators::atr(known.high, known.low, known.close, s.exit_atr_period));
  const std::span<const double> entry_atr =
      !s.is_stop_order ? std::span<const double>(own_entry_atr)
      : cache != nullptr ? cache->atr(known, s.entry_atr_period)
                         : (own_entry_atr = indicators::atr(known.high, known.low, known.close, s.entry_atr_period));

  StepPlan own_plan;
  const StepPlan* plan_in_use = &own_plan;
  // The extremes of the bars' minutes only where a cache keeps them: for one simulation the
  // waiting orders' scans cost less than making them.
  const StepExtremes* extremes = nullptr;
  BarView steps;
  if (execution_data != nullptr) {
    if (cache != nullptr) {
      plan_in_use = &cache->minute_steps(df, *execution_data, minutes_per_bar(info.timeframe));
      if (s.is_stop_order) extremes = &cache->minute_extremes(df, *execution_data, minutes_per_bar(info.timeframe));
    } else {
      own_plan = align_minute_steps(df, *execution_data, minutes_per_bar(info.timeframe));
    }
    const StepPlan& plan = *plan_in_use;
    check_columns(*execution_data, "execution bar");
    steps = execution_data->slice(plan.first_row, plan.first_row + plan.count);
  } else {
    own_plan = strategy_bar_steps(bar_count);
    steps = df;
  }
  const StepPlan& plan = *plan_in_use;

  // What a decision inside strategy bar b may know: the ATR, high and low of the completed bar
  // b - 1 (row before + b - 1 of the known rows). Without a row before it, bar 0's brackets
  // fall back to the point, and no stop order is placed in it.
  const std::size_t first_known = before > 0 ? 0 : 1;
  std::vector<double> known_atr(bar_count, point);
  std::vector<double> buy_level;
  std::vector<double> sell_level;
  for (std::size_t b = first_known; b < bar_count; ++b) {
    if (usable_atr(exit_atr[before + b - 1])) known_atr[b] = exit_atr[before + b - 1];
  }
  if (s.is_stop_order) {
    buy_level.assign(bar_count, 0.0);
    sell_level.assign(bar_count, 0.0);
    for (std::size_t b = first_known; b < bar_count; ++b) {
      const std::size_t row = before + b - 1;
      const double order_atr = usable_atr(entry_atr[row]) ? entry_atr[row] : point;
      buy_level[b] = known.high[row] + s.stop_atr_mult * order_atr;
      sell_level[b] = known.low[row] - s.stop_atr_mult * order_atr;
    }
  }

  // The result's storage is reused: nothing of an earlier result survives, but its capacity does.
  clear_returns(result, plan.count);
  result.trades.clear();
  result.trade_intervals.clear();
  result.sizing_times.clear();
  result.sizing_prices.clear();
  result.metrics = Json::object();
  result.extras = Json::object();
  if (!result.trade_sl_distances) result.trade_sl_distances.emplace();
  result.trade_sl_distances->clear();

  const bool swap_on = !cfg.swap_free && cfg.swap_points != 0.0;
  const StepInputs in{.cfg = cfg,
                      .point = point,
                      .open = steps.open.data(),
                      .high = steps.high.data(),
                      .low = steps.low.data(),
                      .close = steps.close.data(),
                      .spread = steps.spread.empty() ? nullptr : steps.spread.data(),
                      .step_count = plan.count,
                      .known_atr = known_atr,
                      .buy_level = buy_level,
                      .sell_level = sell_level,
                      .bar_high = extremes != nullptr ? std::span<const double>(extremes->high) : std::span<const double>(),
                      .bar_low = extremes != nullptr ? std::span<const double>(extremes->low) : std::span<const double>(),
                      .swap_on = swap_on,
                      .track_days = swap_on || cfg.weekend_off,
                      .trailing_on = s.trail_mult > 0.0,
                      .break_even_on = s.be_trigger_r > 0.0,
                      .max_bars_on = s.max_bars > 0,
                      .spread_factor = point * 0.5 * cfg.spread_multiplier,
                      .weekend_off = cfg.weekend_off,
                      .swap_points = cfg.swap_points,
                      .swap_triple_weekday = cfg.swap_triple_weekday,
                      .is_stop_order = s.is_stop_order,
                      .first_order_bar = first_known,
                      .sl_mult = s.sl_mult,
                      .tp_mult = s.tp_mult,
                      .trail_mult = s.trail_mult,
                      .be_trigger_r = s.be_trigger_r,
                      .max_bars = s.max_bars};

  StepWalk walk(in, result, steps.datetime);
  walk.run(plan, entry_signal, initial_signal);

  // The steps' times and opens are lent from the bars, not copied.
  result.lent_times = steps.datetime;
  result.lent_prices = steps.open;
  write_modular_metrics(result, walk.exposure(), sized_next);
  result.metrics["exit_logic"] = exit_logic(s, cfg);
  // A step outside every trade holds no position and sees no fill: its return stayed +0.0.
  result.zero_outside_trades = true;
}

metrics::SimResult simulate_modular_gp(const BarView& df, std::span<const double> entry_signal,
                                       const Json& spec, const DatasetInfo& info,
                                       const SearchConfig& cfg, double point, double initial_signal,
                                       const BarView* execution_data) {
  metrics::SimResult result;
  simulate_modular_gp_into(result, df, entry_signal, spec, info, cfg, point, initial_signal, execution_data);
  return result;
}

}  // namespace torvik::simulation
