#include "engine/simulation/held_measures.hpp"

#include "engine/series/time.hpp"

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

}  // namespace

bool held_measurable(std::span<const double> returns, std::span<const Timestamp> times, const HeldSteps& held) {
  if (returns.empty() || returns.size() != times.size()) return false;
  const Timestamp first = times.front();
  const Timestamp last = times.back();
  if (first == series::kNaT || last == series::kNaT || last < first) return false;
  bool ok = true;
  Timestamp previous = first;
  held.for_each([&](std::size_t i) {
    const Timestamp t = times[i];
    ok = ok && std::isfinite(returns[i]) && t >= previous && t <= last;
    previous = t;
  });
  return ok;
}

metrics::CoreMetrics held_core_metrics(std::span<const double> returns, std::span<const Timestamp> times,
                                       std::span<const double> trades, std::size_t active_units,
                                       const HeldSteps& held, metrics::DailyReturns& daily_out,
                                       double peak_floor) {
  const std::size_t n = returns.size();
  // Daily: days without a held step hold 0.0, the others the product over their held steps.
  const std::int64_t first_day = series::day_number(times.front());
  daily_out.first_day = first_day;
  daily_out.values.assign(static_cast<std::size_t>(series::day_number(times.back()) - first_day + 1), 0.0);
  std::int64_t day = 0;
  Timestamp day_end = std::numeric_limits<Timestamp>::min();
  double product = 1.0;
  bool open = false;

  // Equity, peak and drawdown the way the whole-array pass moves them: a zero return below the
  // peak changes nothing, so the flat first step only sets the peak to 1.
  const bool flat_first = held.spans.empty() || held.spans.front().entry > 0;
  double equity = 1.0;
  double peak = flat_first ? 1.0 : -std::numeric_limits<double>::infinity();
  double worst = 0.0;

  held.for_each([&](std::size_t i) {
    const double r = returns[i];
    const Timestamp t = times[i];
    if (!open || t >= day_end) {
      if (open) daily_out.values[static_cast<std::size_t>(day - first_day)] = product - 1.0;
      day = series::day_number(t);
      day_end = (day + 1) * series::kNanosPerDay;
      product = 1.0;
      open = true;
    }
    if (r != 0.0) product *= 1.0 + r;

    if (r == 0.0 && equity <= peak) return;
    equity *= 1.0 + r;
    if (!(equity <= peak)) peak = equity;
    if (equity == peak && equity > 0.0 && equity < std::numeric_limits<double>::infinity() && peak >= peak_floor) {
      return;
    }
    const double dd = equity / (peak < peak_floor ? peak_floor : peak) - 1.0;
    if (!(dd >= worst)) worst = dd;
  });
  if (open) daily_out.values[static_cast<std::size_t>(day - first_day)] = product - 1.0;

  metrics::CoreMetrics m;
  m.net_return_pct = 100.0 * (equity - 1.0);
  m.max_drawdown_pct = 100.0 * worst;
  m.sharpe_daily_annualized = metrics::sharpe_daily_annualized(daily_out.values);
  m.profit_factor = metrics::profit_factor(trades);
  m.trades = static_cast<std::int64_t>(trades.size());
  m.win_rate_pct = metrics::win_rate_pct(trades);
  m.active_bars_pct = metrics::active_bars_pct(active_units, n);
  return m;
}

double held_stability_r2(std::span<const double> returns, const HeldSteps& held) {
  // The same runs as gp_equity_stability_r2 cuts, so the same bits.
  return metrics::equity_runs_r2([&](auto&& visit) { for_each_equity_run(returns, held, visit); });
}

}  // namespace torvik::simulation
