#include "engine/metrics/sim_result.hpp"

#include <cmath>

namespace torvik::metrics {

namespace {

// Calls run(equity, first, length) for each stretch of the finite returns over which the
// compounded equity stays the same: a zero return leaves it unchanged, so flat stretches, the
// most of a strategy's units, cost one call instead of one term per unit. `first` counts finite
// returns only.
template <class Run>
void for_each_equity_run(std::span<const double> returns, Run&& run) {
  double equity = 1.0;
  std::size_t index = 0;
  std::size_t run_start = 0;
  for (double r : returns) {
    if (!std::isfinite(r)) continue;
    if (r != 0.0) {
      if (index > run_start) run(equity, run_start, index - run_start);
      run_start = index;
      equity *= 1.0 + r;
    }
    ++index;
  }
  if (index > run_start) run(equity, run_start, index - run_start);
}

}  // namespace

double gp_equity_stability_r2(std::span<const double> returns) {
  return equity_runs_r2([&](auto&& visit) { for_each_equity_run(returns, visit); });
}

double gp_sqn(std::span<const double> trades) {
  std::size_t n = 0;
  double sum = 0.0;
  for (double t : trades) {
    if (!std::isfinite(t)) continue;
    sum += t;
    ++n;
  }
  if (n < 2) return 0.0;
  const double count = static_cast<double>(n);
  const double mean = sum / count;
  double squares = 0.0;
  for (double t : trades) {
    if (!std::isfinite(t)) continue;
    squares += (t - mean) * (t - mean);
  }
  const double deviation = std::sqrt(squares / (count - 1.0));
  if (deviation <= 1e-12) return 0.0;
  return std::sqrt(count) * mean / deviation;
}

}  // namespace torvik::metrics
