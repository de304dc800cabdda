#include "engine/simulation/held_measures.hpp"

#include "engine/series/time.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvik::simulation {
namespace {

using series::Timestamp;

// series::day_number inline: a call inside the walk's loop would make the compiler keep its
// floating-point state in memory (no vector register survives a call).
inline std::int64_t day_of(Timestamp t) {
  const std::int64_t q = t / series::kNanosPerDay;
  return t % series::kNanosPerDay < 0 ? q - 1 : q;
}

// Calls run(equity, first, length) for each stretch over which the compounded equity stays the
// same, cut exactly where gp_equity_stability_r2 cuts them: at every non-zero return. Flat steps
// are zeros, so only the held steps can cut.
template <class Run>
void for_each_equity_run(std::span<const double> returns, const HeldSteps& held, Run&& run) {
  double equity = 1.0;
  std::size_t run_start = 0;
  held.for_each([&](std::size_t i) {
    const double r = returns[i];
    if (r == 0.0) return;
    // Inside a trade most runs are one step long: a call with the length known lets the
    // compiler drop the arithmetic of the length (1.0 x v is v).
    if (i == run_start + 1) {
      run(equity, run_start, std::size_t{1});
    } else if (i > run_start) {
      run(equity, run_start, i - run_start);
    }
    run_start = i;
    equity *= 1.0 + r;
  });
  if (returns.size() > run_start) run(equity, run_start, returns.size() - run_start);
}

// The walk of core_metrics over the held steps: the daily products and the equity, peak and
// drawdown the way the whole-array pass moves them, checking on the way that the shortcut stays
// exact. `Floored`: the running peak is floored at `peak_floor` (account sizing); without it
// the floor is -infinity and its comparisons drop out.
template <bool Floored>
class HeldCoreWalk {
 public:
  HeldCoreWalk(std::span<const double> returns, std::span<const Timestamp> times, const HeldSteps& held,
               metrics::DailyReturns& daily_out, double peak_floor)
      : returns_(returns), times_(times), held_(held), daily_(daily_out), peak_floor_(peak_floor) {
    if (returns.empty() || returns.size() != times.size()) return;
    first_ = times.front();
    last_ = times.back();
    if (first_ == series::kNaT || last_ == series::kNaT || last_ < first_) return;
    ok_ = true;
    // Days without a held step hold 0.0, the others the product over their held steps.
    first_day_ = series::day_number(first_);
    daily_.first_day = first_day_;
    daily_.values.assign(static_cast<std::size_t>(series::day_number(last_) - first_day_ + 1), 0.0);
  }

  // Walks the held steps in order; false when the shortcut is not exact. With `Runs` it also
  // takes the first pass of the R-squared: the sum of equity x length over the runs of equal
  // equity, cut at every non-zero return (run_sum()). The state lives in locals for the walk, so
  // that it stays in registers: only a day's end writes to memory.
  template <bool Runs>
  bool walk();

  // After a walk that returned true.
  double run_sum() const { return run_sum_; }
  metrics::CoreMetrics finish(std::span<const double> trades, std::size_t active_units) const {
    metrics::CoreMetrics m;
    m.net_return_pct = 100.0 * (equity_ - 1.0);
    m.max_drawdown_pct = 100.0 * worst_;
    m.sharpe_daily_annualized = metrics::sharpe_daily_annualized(daily_.values);
    m.profit_factor = metrics::profit_factor(trades);
    m.trades = static_cast<std::int64_t>(trades.size());
    m.win_rate_pct = metrics::win_rate_pct(trades);
    m.active_bars_pct = metrics::active_bars_pct(active_units, returns_.size());
    return m;
  }

 private:
  std::span<const double> returns_;
  std::span<const Timestamp> times_;
  const HeldSteps& held_;
  metrics::DailyReturns& daily_;
  double peak_floor_;
  bool ok_ = false;
  Timestamp first_ = 0;
  Timestamp last_ = 0;
  std::int64_t first_day_ = 0;
  double equity_ = 1.0;
  double worst_ = 0.0;
  double run_sum_ = 0.0;
};

template <bool Floored>
template <bool Runs>
bool HeldCoreWalk<Floored>::walk() {
  if (!ok_) return false;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double* const returns = returns_.data();
  const Timestamp* const times = times_.data();
  double* const days = daily_.values.data();
  const Timestamp last = last_;
  const double floor = peak_floor_;

  Timestamp previous = first_;
  // The first held step opens its day: no time lies before the clock's first instant.
  Timestamp day_end = std::numeric_limits<Timestamp>::min();
  std::int64_t day_slot = -1;  // slot of the open day in the daily series
  double product = 1.0;
  double equity = 1.0;
  // A zero return below the peak changes nothing, so a flat first step only sets the peak to 1.
  const bool flat_first = held_.spans.empty() || held_.spans.front().entry > 0;
  double peak = flat_first ? 1.0 : -kInf;
  double worst = 0.0;
  // The lowest equity since the divisor last changed, not yet in `worst`.
  bool has_low = false;
  double low_divisor = 0.0;
  double low = 0.0;
  // The R-squared's runs: equity x length summed, and where the run in progress began. Their
  // equity is the one above: with finite returns both multiply by the same factors, and the
  // zero returns skipped above would multiply by exactly 1.
  double run_sum = 0.0;
  std::size_t run_start = 0;

  // A finite positive peak (at or above the floor), below which the equity is measured against
  // the peak itself: the usual case, taken first.
  auto usual = [&] { return peak > 0.0 && peak < kInf && (!Floored || peak >= floor); };
  bool usual_peak = usual();
  auto lower_worst = [&](double dd) {
    if (!(dd >= worst)) worst = dd;
  };
  auto flush_low = [&] {
    if (has_low) lower_worst(low / low_divisor - 1.0);
    has_low = false;
  };
  // Below one positive divisor the rounded equity / divisor - 1 rises with the equity, so the
  // stretch's lowest equity gives its deepest drawdown: one division per stretch.
  auto track_low = [&](double divisor) {
    if (!has_low || divisor != low_divisor) {
      flush_low();
      has_low = true;
      low_divisor = divisor;
      low = equity;
    } else if (equity < low) {
      low = equity;
    }
  };
  // The whole-array pass's drawdown step, for an unusual peak or equity.
  auto unusual_move = [&] {
    if (!(equity <= peak)) peak = equity;
    usual_peak = usual();
    const bool floor_holds = !Floored || peak >= floor;
    if (equity == peak && equity > 0.0 && equity < kInf && floor_holds) return;
    const double divisor = Floored && peak < floor ? floor : peak;
    if (divisor > 0.0 && divisor < kInf && std::isfinite(equity)) {
      track_low(divisor);
      return;
    }
    flush_low();
    lower_worst(equity / divisor - 1.0);
  };

  std::int64_t next = 0;
  for (const metrics::TradeInterval& span : held_.spans) {
    for (std::int64_t i = std::max(span.entry, next); i <= span.exit; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const double r = returns[k];
      const Timestamp t = times[k];
      if (t < previous) return false;
      previous = t;
      if (t >= day_end) {
        // A day is opened only for a time at or before the last, so its slot lies in the series.
        if (t > last) return false;
        if (day_slot >= 0) days[day_slot] = product - 1.0;
        const std::int64_t day = day_of(t);
        day_slot = day - first_day_;
        day_end = series::day_start(day + 1);
        product = 1.0;
      }
      if (Runs && r != 0.0) {
        if (k == run_start + 1) {
          run_sum += equity;  // equity x 1.0
        } else if (k > run_start) {
          run_sum += equity * static_cast<double>(static_cast<std::int64_t>(k - run_start));
        }
        run_start = k;
      }
      const double growth = 1.0 + r;
      // A zero return multiplies by exactly 1.
      product *= growth;
      if (r == 0.0 && equity <= peak) continue;
      equity *= growth;
      // An equity that is not finite stays so, and the walk is refused at its end.
      if (usual_peak) {
        if (equity >= peak) {
          if (equity > peak) peak = equity;
        } else {
          track_low(peak);
        }
        continue;
      }
      unusual_move();
    }
    next = std::max(next, span.exit + 1);
  }
  if (day_slot >= 0) days[day_slot] = product - 1.0;
  flush_low();
  equity_ = equity;
  worst_ = worst;
  // The last run, from the last non-zero return to the end.
  if (Runs) run_sum_ = run_sum + equity * static_cast<double>(static_cast<std::int64_t>(returns_.size() - run_start));
  // With ascending times the last one bounds them all. A return that is not finite leaves the
  // equity not finite for good (an infinity times anything is infinite or NaN, NaN stays NaN,
  // and a zero return never moves an equity below its peak), so a finite equity proves every
  // return finite. An equity that overflowed from finite returns takes the whole-array pass,
  // which gives the same.
  return previous <= last && std::isfinite(equity);
}

template <bool Floored>
std::optional<metrics::CoreMetrics> walk_core_metrics(std::span<const double> returns, std::span<const Timestamp> times,
                                                      std::span<const double> trades, std::size_t active_units,
                                                      const HeldSteps& held, metrics::DailyReturns& daily_out,
                                                      double peak_floor) {
  HeldCoreWalk<Floored> walk(returns, times, held, daily_out, peak_floor);
  if (!walk.template walk<false>()) return std::nullopt;
  return walk.finish(trades, active_units);
}

}  // namespace

std::optional<metrics::CoreMetrics> held_core_metrics(std::span<const double> returns,
                                                      std::span<const Timestamp> times,
                                                      std::span<const double> trades, std::size_t active_units,
                                                      const HeldSteps& held, metrics::DailyReturns& daily_out,
                                                      double peak_floor) {
  if (peak_floor == metrics::kNoPeakFloor) {
    return walk_core_metrics<false>(returns, times, trades, active_units, held, daily_out, peak_floor);
  }
  return walk_core_metrics<true>(returns, times, trades, active_units, held, daily_out, peak_floor);
}

std::optional<double> held_stability_r2(std::span<const double> returns, const HeldSteps& held) {
  const std::size_t n = returns.size();
  for (const metrics::TradeInterval& span : held.spans) {
    if (span.entry < 0 || span.exit >= static_cast<std::int64_t>(n)) return std::nullopt;
  }
  // The first pass of the R-squared, checking on the way that every held return is finite. The
  // runs cover every step.
  bool finite = true;
  double equity = 1.0;
  double run_sum = 0.0;
  std::size_t run_start = 0;
  held.for_each([&](std::size_t i) {
    const double r = returns[i];
    finite &= std::isfinite(r);
    if (r == 0.0) return;
    if (i == run_start + 1) {
      run_sum += equity;  // equity x 1.0
    } else if (i > run_start) {
      run_sum += equity * static_cast<double>(static_cast<std::int64_t>(i - run_start));
    }
    run_start = i;
    equity *= 1.0 + r;
  });
  if (!finite) return std::nullopt;
  if (n > run_start) run_sum += equity * static_cast<double>(static_cast<std::int64_t>(n - run_start));
  return metrics::equity_runs_r2_after_sum(run_sum, n,
                                           [&](auto&& visit) { for_each_equity_run(returns, held, visit); });
}

bool zero_outside(std::span<const double> returns, const HeldSteps& held) {
  const auto n = static_cast<std::int64_t>(returns.size());
  bool zero = true;
  std::int64_t next = 0;
  auto check_gap = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t i = from; i < to; ++i) zero &= returns[static_cast<std::size_t>(i)] == 0.0;
  };
  for (const metrics::TradeInterval& span : held.spans) {
    if (span.entry < 0 || span.exit >= n) return false;
    if (span.entry > next) check_gap(next, span.entry);
    next = std::max(next, span.exit + 1);
    if (!zero) return false;
  }
  check_gap(next, n);
  return zero;
}

void attach_core_metrics_over_trades(metrics::SimResult& result, std::size_t active_units,
                                     metrics::NoTradeWinRate no_trade) {
  const HeldSteps held{result.trade_intervals};
  std::optional<metrics::CoreMetrics> core;
  if (zero_outside(result.returns, held)) {
    core = held_core_metrics(result.returns, result.unit_times(), result.trades, active_units, held, result.daily);
  }
  if (!core) {
    metrics::attach_core_metrics(result, active_units, no_trade);
    return;
  }
  if (!result.metrics.is_object()) result.metrics = metrics::Json::object();
  metrics::write_core_metrics(result.metrics, *core, no_trade);
}

std::optional<HeldMeasures> held_core_and_stability(std::span<const double> returns,
                                                    std::span<const Timestamp> times,
                                                    std::span<const double> trades, std::size_t active_units,
                                                    const HeldSteps& held, metrics::DailyReturns& daily_out) {
  HeldCoreWalk<false> walk(returns, times, held, daily_out, metrics::kNoPeakFloor);
  if (!walk.walk<true>()) return std::nullopt;
  // The runs cover every step.
  const double run_sum = walk.run_sum();
  const std::size_t run_units = returns.size();
  HeldMeasures out;
  out.core = walk.finish(trades, active_units);
  out.stability_r2 = metrics::equity_runs_r2_after_sum(
      run_sum, run_units, [&](auto&& visit) { for_each_equity_run(returns, held, visit); });
  return out;
}

}  // namespace torvik::simulation
