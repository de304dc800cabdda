#include "engine/simulation/held_measures.hpp"

#include "engine/series/time.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvik::simulation {
namespace {

using series::Timestamp;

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
    if (i > run_start) run(equity, run_start, i - run_start);
    run_start = i;
    equity *= 1.0 + r;
  });
  if (returns.size() > run_start) run(equity, run_start, returns.size() - run_start);
}

// The walk of core_metrics over the held steps: the daily products and the equity, peak and
// drawdown the way the whole-array pass moves them. `step` takes the held steps in order and
// checks that the shortcut stays exact; after a failed check it takes no more steps.
class HeldCoreWalk {
 public:
  HeldCoreWalk(std::span<const double> returns, std::span<const Timestamp> times, const HeldSteps& held,
               metrics::DailyReturns& daily_out, double peak_floor)
      : returns_(returns), times_(times), daily_(daily_out), peak_floor_(peak_floor) {
    if (returns.empty() || returns.size() != times.size()) return;
    first_ = times.front();
    last_ = times.back();
    if (first_ == series::kNaT || last_ == series::kNaT || last_ < first_) return;
    ok_ = true;
    previous_ = first_;
    // Days without a held step hold 0.0, the others the product over their held steps.
    first_day_ = series::day_number(first_);
    daily_.first_day = first_day_;
    daily_.values.assign(static_cast<std::size_t>(series::day_number(last_) - first_day_ + 1), 0.0);
    // A zero return below the peak changes nothing, so the flat first step only sets the peak to 1.
    const bool flat_first = held.spans.empty() || held.spans.front().entry > 0;
    peak_ = flat_first ? 1.0 : -std::numeric_limits<double>::infinity();
  }

  bool ok() const { return ok_; }
  double equity() const { return equity_; }

  // Step i's return, or NaN after a failed check.
  double step(std::size_t i) {
    if (!ok_) return std::numeric_limits<double>::quiet_NaN();
    const double r = returns_[i];
    const Timestamp t = times_[i];
    if (!(std::isfinite(r) && t >= previous_ && t <= last_)) {
      ok_ = false;
      return std::numeric_limits<double>::quiet_NaN();
    }
    previous_ = t;
    if (!open_ || t >= day_end_) {
      if (open_) daily_.values[static_cast<std::size_t>(day_ - first_day_)] = product_ - 1.0;
      day_ = series::day_number(t);
      day_end_ = series::day_start(day_ + 1);
      product_ = 1.0;
      open_ = true;
    }
    if (r != 0.0) product_ *= 1.0 + r;
    return r;
  }

  // The equity move of a step that step() took; kept apart so a caller can read the equity
  // before the move.
  void move_equity(double r) {
    if (r == 0.0 && equity_ <= peak_) return;
    equity_ *= 1.0 + r;
    if (!(equity_ <= peak_)) peak_ = equity_;
    if (equity_ == peak_ && equity_ > 0.0 && equity_ < std::numeric_limits<double>::infinity() &&
        peak_ >= peak_floor_) {
      return;
    }
    const double divisor = peak_ < peak_floor_ ? peak_floor_ : peak_;
    if (divisor > 0.0 && divisor < std::numeric_limits<double>::infinity() && std::isfinite(equity_)) {
      // Below one positive divisor the rounded equity / divisor - 1 rises with the equity, so
      // the stretch's lowest equity gives its deepest drawdown: one division per stretch.
      if (!has_low_ || divisor != low_divisor_) {
        flush_low();
        has_low_ = true;
        low_divisor_ = divisor;
        low_ = equity_;
      } else if (equity_ < low_) {
        low_ = equity_;
      }
      return;
    }
    flush_low();
    lower_worst(equity_ / divisor - 1.0);
  }

  metrics::CoreMetrics finish(std::span<const double> trades, std::size_t active_units) {
    flush_low();
    if (open_) daily_.values[static_cast<std::size_t>(day_ - first_day_)] = product_ - 1.0;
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
  void lower_worst(double dd) {
    if (!(dd >= worst_)) worst_ = dd;
  }
  void flush_low() {
    if (has_low_) lower_worst(low_ / low_divisor_ - 1.0);
    has_low_ = false;
  }

  std::span<const double> returns_;
  std::span<const Timestamp> times_;
  metrics::DailyReturns& daily_;
  double peak_floor_;
  bool ok_ = false;
  Timestamp first_ = 0;
  Timestamp last_ = 0;
  Timestamp previous_ = 0;
  std::int64_t first_day_ = 0;
  std::int64_t day_ = 0;
  Timestamp day_end_ = std::numeric_limits<Timestamp>::min();
  double product_ = 1.0;
  bool open_ = false;
  double equity_ = 1.0;
  double peak_ = 1.0;
  double worst_ = 0.0;
  // The lowest equity since the divisor last changed, not yet in worst_.
  bool has_low_ = false;
  double low_divisor_ = 0.0;
  double low_ = 0.0;
};

}  // namespace

std::optional<metrics::CoreMetrics> held_core_metrics(std::span<const double> returns,
                                                      std::span<const Timestamp> times,
                                                      std::span<const double> trades, std::size_t active_units,
                                                      const HeldSteps& held, metrics::DailyReturns& daily_out,
                                                      double peak_floor) {
  HeldCoreWalk walk(returns, times, held, daily_out, peak_floor);
  if (!walk.ok()) return std::nullopt;
  held.for_each([&](std::size_t i) { walk.move_equity(walk.step(i)); });
  if (!walk.ok()) return std::nullopt;
  return walk.finish(trades, active_units);
}

std::optional<double> held_stability_r2(std::span<const double> returns, const HeldSteps& held) {
  const std::size_t n = returns.size();
  for (const metrics::TradeInterval& span : held.spans) {
    if (span.entry < 0 || span.exit >= static_cast<std::int64_t>(n)) return std::nullopt;
  }
  // The first pass of the R-squared, checking on the way that every held return is finite.
  bool finite = true;
  double equity = 1.0;
  double run_sum = 0.0;
  std::size_t run_units = 0;
  std::size_t run_start = 0;
  held.for_each([&](std::size_t i) {
    const double r = returns[i];
    finite &= std::isfinite(r);
    if (r == 0.0) return;
    if (i > run_start) {
      run_sum += equity * static_cast<double>(i - run_start);
      run_units += i - run_start;
    }
    run_start = i;
    equity *= 1.0 + r;
  });
  if (!finite) return std::nullopt;
  if (n > run_start) {
    run_sum += equity * static_cast<double>(n - run_start);
    run_units += n - run_start;
  }
  return metrics::equity_runs_r2_after_sum(run_sum, run_units,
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
  HeldCoreWalk walk(returns, times, held, daily_out, metrics::kNoPeakFloor);
  if (!walk.ok()) return std::nullopt;
  // The first pass of the R-squared: equity x length of each run, cut at every non-zero return.
  // Its equity is the core walk's: with finite returns both multiply by the same factors, and
  // the core walk's skipped zero returns would multiply by exactly 1.
  double run_sum = 0.0;
  std::size_t run_units = 0;
  std::size_t run_start = 0;
  held.for_each([&](std::size_t i) {
    const double r = walk.step(i);
    if (r != 0.0 && i > run_start) {
      const std::size_t length = i - run_start;
      run_sum += walk.equity() * static_cast<double>(length);
      run_units += length;
    }
    if (r != 0.0) run_start = i;
    walk.move_equity(r);
  });
  if (!walk.ok()) return std::nullopt;
  if (returns.size() > run_start) {
    const std::size_t length = returns.size() - run_start;
    run_sum += walk.equity() * static_cast<double>(length);
    run_units += length;
  }
  HeldMeasures out;
  out.core = walk.finish(trades, active_units);
  out.stability_r2 = metrics::equity_runs_r2_after_sum(
      run_sum, run_units, [&](auto&& visit) { for_each_equity_run(returns, held, visit); });
  return out;
}

}  // namespace torvik::simulation
