#include "engine/simulation/modular_simulator.hpp"

#include "engine/indicators/indicators.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/time.hpp"
#include "engine/simulation/held_measures.hpp"
#include "engine/simulation/modular_steps.hpp"
#include "engine/simulation/swap_weekend.hpp"

#include <algorithm>
#include <cmath>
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

  std::span<const Timestamp> times_;
  std::int64_t day_ = 0;
  int weekday_ = -1;
  std::size_t next_change_ = 0;
};

void write_modular_metrics(metrics::SimResult& result, std::size_t exposure) {
  // A step outside every trade holds no position and sees no fill, so its return is exactly 0.0:
  // the measures walk the steps of the trades only (held_measures.hpp).
  const std::vector<double>& returns = result.returns;
  const std::span<const Timestamp> times = result.sizing_times;
  const HeldSteps held{result.trade_intervals};
  metrics::CoreMetrics core;
  double stability = 0.0;
  if (held_measurable(returns, times, held)) {
    core = held_core_metrics(returns, times, result.trades, exposure, held, result.daily);
    stability = held_stability_r2(returns, held);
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

}  // namespace

void simulate_modular_gp_into(metrics::SimResult& result, const BarView& df,
                              std::span<const double> entry_signal, const Json& spec,
                              const DatasetInfo& info, const SearchConfig& cfg, double point,
                              double initial_signal, const BarView* execution_data) {
  // ---- set-up ----------------------------------------------------------------------------------
  const ModularGenomeSettings s = read_modular_genome_settings(spec);
  check_columns(df, "strategy bar");
  const std::size_t bar_count = df.size();
  if (entry_signal.size() != bar_count) {
    throw InvalidValueError("entry signal has " + std::to_string(entry_signal.size()) +
                            " values for " + std::to_string(bar_count) + " strategy bars");
  }
  const series::Series exit_atr = indicators::atr(df.high, df.low, df.close, s.exit_atr_period);
  const series::Series entry_atr =
      s.is_stop_order ? indicators::atr(df.high, df.low, df.close, s.entry_atr_period) : series::Series{};

  StepPlan plan;
  BarView steps;
  if (execution_data != nullptr) {
    plan = align_minute_steps(df, *execution_data, minutes_per_bar(info.timeframe));
    check_columns(*execution_data, "execution bar");
    steps = execution_data->slice(plan.first_row, plan.first_row + plan.count);
  } else {
    plan = strategy_bar_steps(bar_count);
    steps = df;
  }
  const std::size_t n = plan.count;

  // What a decision inside strategy bar b may know: the ATR, high and low of the completed bar
  // b - 1. Bar 0 has no completed bar before it: brackets fall back to the point, and no stop
  // order is placed in it.
  std::vector<double> known_atr(bar_count, point);
  std::vector<double> buy_level;
  std::vector<double> sell_level;
  for (std::size_t b = 1; b < bar_count; ++b) {
    if (usable_atr(exit_atr[b - 1])) known_atr[b] = exit_atr[b - 1];
  }
  if (s.is_stop_order) {
    buy_level.assign(bar_count, 0.0);
    sell_level.assign(bar_count, 0.0);
    for (std::size_t b = 1; b < bar_count; ++b) {
      const double order_atr = usable_atr(entry_atr[b - 1]) ? entry_atr[b - 1] : point;
      buy_level[b] = df.high[b - 1] + s.stop_atr_mult * order_atr;
      sell_level[b] = df.low[b - 1] - s.stop_atr_mult * order_atr;
    }
  }

  const double* open = steps.open.data();
  const double* high = steps.high.data();
  const double* low = steps.low.data();
  const double* close = steps.close.data();
  const double* spread = steps.spread.empty() ? nullptr : steps.spread.data();
  const std::span<const Timestamp> times = steps.datetime;

  // The result's storage is reused: nothing of an earlier result survives, but its capacity does.
  result.returns.assign(n, 0.0);
  result.trades.clear();
  result.trade_intervals.clear();
  result.sizing_times.clear();
  result.sizing_prices.clear();
  result.metrics = Json::object();
  result.extras = Json::object();
  std::vector<double>& returns = result.returns;
  if (!result.trade_sl_distances) result.trade_sl_distances.emplace();
  std::vector<double>& sl_distances = *result.trade_sl_distances;
  sl_distances.clear();

  const bool swap_on = !cfg.swap_free && cfg.swap_points != 0.0;
  const bool track_days = swap_on || cfg.weekend_off;
  const bool trailing_on = s.trail_mult > 0.0;
  const bool break_even_on = s.be_trigger_r > 0.0;
  const bool max_bars_on = s.max_bars > 0;
  const double spread_factor = point * 0.5 * cfg.spread_multiplier;
  DayClock clock(times);

  auto step_spread = [&](std::size_t k) {
    if (spread == nullptr) return 0.0;
    const double v = spread[k];
    return std::isnan(v) ? 0.0 : v;
  };
  auto transaction_cost = [&](std::size_t k, double price) {
    return metrics::fill_cost(step_spread(k), point, cfg, floored(price));
  };

  // ---- trade state -----------------------------------------------------------------------------
  double active = 0.0;
  double entry_price = 0.0;
  std::size_t trade_start = 0;
  double entry_cost = 0.0;
  double swap = 0.0;
  double stop = 0.0;
  double target = 0.0;
  std::int64_t bars = 0;
  std::int64_t last_bar = -1;
  bool be_done = false;
  double blocked = 0.0;
  double previous = 0.0;
  double sl_distance = 0.0;
  bool pending = false;
  double pending_direction = 0.0;
  double pending_level = 0.0;
  std::int64_t pending_until = 0;
  std::size_t exposure = 0;

  // `r` is the return of step k being built; costs and moves enter it in the order they happen.
  auto open_trade = [&](std::size_t k, std::size_t bar, double direction, double price, double& r) {
    active = direction;
    entry_price = price;
    trade_start = k;
    entry_cost = transaction_cost(k, price);
    swap = 0.0;
    r -= entry_cost;
    const double atr = known_atr[bar];
    stop = price - direction * s.sl_mult * atr;
    target = price + direction * s.tp_mult * atr;
    sl_distance = s.sl_mult * atr;
    bars = 0;
    last_bar = -1;
    be_done = false;
    if (track_days) clock.reset_at(k);
  };
  auto close_trade = [&](std::size_t k, double price, double& r) {
    const double a = active;
    const double exit_cost = transaction_cost(k, price);
    r += a * (price - open[k]) / floored(open[k]);
    r -= exit_cost;
    result.trades.push_back(a * (price - entry_price) / floored(entry_price) - entry_cost - exit_cost + swap);
    result.trade_intervals.push_back({static_cast<std::int64_t>(trade_start), static_cast<std::int64_t>(k)});
    sl_distances.push_back(sl_distance);
    swap = 0.0;
    blocked = a;
    active = 0.0;
  };
  // Entry from a request while flat: a market fill at the open, or a stop order beyond the
  // previous bar's range (none in the first bar, which has no previous bar).
  auto enter = [&](std::size_t k, std::size_t bar, double requested, double& r) {
    if (!s.is_stop_order) {
      open_trade(k, bar, requested, open[k], r);
    } else if (bar > 0) {
      pending = true;
      pending_direction = requested;
      pending_level = requested > 0.0 ? buy_level[bar] : sell_level[bar];
      pending_until = static_cast<std::int64_t>(bar) + 1;
    }
  };

  // ---- steps -----------------------------------------------------------------------------------
  for (std::size_t bar = 0; bar < bar_count; ++bar) {
    const std::size_t bar_end = plan.bar_begin[bar + 1];
    const double bar_signal = entry_signal[bar];
    const double atr_now = known_atr[bar];
    std::size_t k = plan.bar_begin[bar];
    while (k < bar_end) {
      double r = 0.0;
      const double o = open[k];

      // 1. Carry from the previous step's open, and the rollover on a new date.
      if (active != 0.0 && k > 0) {
        r += active * (o - open[k - 1]) / floored(open[k - 1]);
        if (track_days && k == clock.next_change()) {
          const int previous_weekday = clock.weekday();
          clock.reset_at(k);
          if (swap_on) {
            const int nights = rollover_nights(previous_weekday, cfg.swap_triple_weekday);
            if (nights != 0) {
              const double fee = active * cfg.swap_points * point * nights / floored(o);
              r += fee;
              swap += fee;
            }
          }
        }
      }

      // 2. Requested signal and the re-entry block.
      double requested = bar_signal;
      if (k == 0 && initial_signal != 0.0) requested = initial_signal;
      if (requested != previous) blocked = 0.0;
      previous = requested;
      if (active == 0.0 && requested == blocked) requested = 0.0;

      // 3. Pending stop order.
      bool filled_now = false;
      if (active == 0.0 && pending) {
        if (static_cast<std::int64_t>(bar) > pending_until) {
          pending = false;
        } else if (pending_direction > 0.0 ? high[k] >= pending_level : low[k] <= pending_level) {
          const double fill = pending_direction > 0.0 ? std::max(o, pending_level) : std::min(o, pending_level);
          pending = false;
          open_trade(k, bar, pending_direction, fill, r);
          filled_now = true;
        }
      }

      // 4. Entry, or reversal at the open; a fill of this step came after the open, so a
      // reversal waits for the next step.
      if (active == 0.0) {
        if (!pending && requested != 0.0) enter(k, bar, requested, r);
      } else if (requested != 0.0 && requested != active && !filled_now) {
        close_trade(k, o, r);
        enter(k, bar, requested, r);
      }

      // 5. Exit side.
      if (active != 0.0) {
        ++exposure;
        if (static_cast<std::int64_t>(bar) != last_bar) {
          ++bars;
          last_bar = static_cast<std::int64_t>(bar);
        }
        const double h = high[k];
        const double l = low[k];
        bool stop_hit;
        bool target_hit;
        bool gap_stop;
        if (active > 0.0) {
          stop_hit = l <= stop;
          target_hit = h >= target;
          gap_stop = o <= stop;
        } else {
          stop_hit = h >= stop;
          target_hit = l <= target;
          gap_stop = o >= stop;
        }
        // The open of a fill step came before the fill: it cannot be an exit price.
        if (filled_now) gap_stop = false;
        if (stop_hit || target_hit) {
          const double price = (target_hit && !stop_hit) ? target : (gap_stop ? o : stop);
          close_trade(k, price, r);
        } else if (max_bars_on && bars >= s.max_bars) {
          close_trade(k, close[k], r);
        } else {
          if (break_even_on && !be_done) {
            const double risk_unit = s.sl_mult * atr_now;
            const double favourable = active > 0.0 ? h - entry_price : entry_price - l;
            if (risk_unit > 0.0 && favourable >= s.be_trigger_r * risk_unit) {
              const double buffer = step_spread(k) * spread_factor;
              const double new_stop = entry_price + active * buffer;
              if ((new_stop - stop) * active > 0.0) stop = new_stop;
              be_done = true;
            }
          }
          if (trailing_on) {
            const double distance = s.trail_mult * atr_now;
            const double favourable = active > 0.0 ? h : l;
            const double new_stop = favourable - active * distance;
            if ((new_stop - stop) * active > 0.0) stop = new_stop;
          }
          if (cfg.weekend_off && k + 1 < n && clock.weekday() == 4 && clock.next_change() == k + 1) {
            close_trade(k, close[k], r);
          }
        }
      }
      returns[k] = r;
      ++k;

      // Skips that cannot change anything: flat, with a request that stays what it was.
      if (active == 0.0 && k < bar_end && previous == bar_signal) {
        if (!pending) {
          // Nothing to act on: no request, a blocked one, or a stop order in the first bar.
          if (bar_signal == 0.0 || bar_signal == blocked || (s.is_stop_order && bar == 0)) k = bar_end;
        } else if (static_cast<std::int64_t>(bar) <= pending_until) {
          // Only the trigger can happen: go to the first step that reaches the level.
          if (pending_direction > 0.0) {
            while (k < bar_end && !(high[k] >= pending_level)) ++k;
          } else {
            while (k < bar_end && !(low[k] <= pending_level)) ++k;
          }
        }
      }
    }
  }

  // Close at the end of the data.
  if (active != 0.0 && n > 0) close_trade(n - 1, close[n - 1], returns[n - 1]);

  // ---- result ----------------------------------------------------------------------------------
  result.sizing_times.assign(times.begin(), times.end());
  result.sizing_prices.assign(steps.open.begin(), steps.open.end());
  write_modular_metrics(result, exposure);
  result.metrics["exit_logic"] = exit_logic(s, cfg);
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
