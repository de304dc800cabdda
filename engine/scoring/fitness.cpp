/*
 * Reduces a simulation's metrics to one number for ranking genomes. Rejections come first, then a
 * weighted sum led by net return, then damping for few trades, and last the fixed penalties; this
 * order matters because damping must not shrink the penalties.
 */
#include "engine/scoring/fitness.hpp"

#include "engine/metrics/sim_result.hpp"
#include "engine/scoring/metric_values.hpp"
#include "engine/scoring/score.hpp"

#include <cmath>

namespace torvik::scoring {
namespace {

// min and max that keep the first argument unless the second compares beyond it, so a NaN
// second argument leaves the bound in place.
double first_unless_below(double a, double b) { return b < a ? b : a; }
double first_unless_above(double a, double b) { return b > a ? b : a; }

// Absent, null and 0 all read as 0.0.
double real_or_zero(const Json& metrics, const char* key) {
  const Json& v = value_or_null(metrics, key);
  return v.is_null() ? 0.0 : real_of(v, key);
}

}  // namespace

double gp_fitness(const json::Json& metrics, std::optional<std::span<const double>> returns,
                  std::optional<std::span<const double>> trades) {
  const double net = real_or_zero(metrics, "net_return_pct");
  const double dd = std::abs(real_or_zero(metrics, "max_drawdown_pct"));
  // Anything but null counts as a violation, even false or an empty text.
  if (!value_or_null(metrics, "rule_violation").is_null()) return kRejected;
  if (!std::isfinite(net) || !std::isfinite(dd)) return kRejected;

  // Drawdown is floored at 1 to avoid dividing by zero or rewarding tiny values: a net of 12 gives
  // 3 at a drawdown of 4, but 10 at 0.5.
  const double c = first_unless_below(10.0, net / first_unless_above(dd, 1.0));

  const Json& r2 = value_or_null(metrics, "stability_r2");
  const double q = r2.is_null() ? metrics::gp_equity_stability_r2(returns.value_or(std::span<const double>{}))
                                : real_of(r2, "stability_r2");

  const Json& pf = value_or_null(metrics, "profit_factor");
  double p = 0.0;
  if (pf.is_null()) {
    // A null factor beside a positive net return earns the full cap, like an infinite one.
    p = net > 0.0 ? 3.0 : 0.0;
  } else {
    const double v = real_of(pf, "profit_factor");
    p = std::isfinite(v) ? first_unless_below(3.0, v) : 3.0;
  }

  const Json& sqn_value = value_or_null(metrics, "sqn");
  const double s = sqn_value.is_null() ? metrics::gp_sqn(trades.value_or(std::span<const double>{}))
                                       : real_of(sqn_value, "sqn");

  const std::int64_t n = count_of(value_or_null(metrics, "trades"), "trades");

  double f = net + 0.2 * c + 0.35 * first_unless_below(1.0, first_unless_above(0.0, q)) + 0.2 * p +
             0.15 * first_unless_above(-3.0, first_unless_below(3.0, s));
  // Zero or negative counts give a factor of 0, and 30 or more give 1.
  f *= first_unless_below(1.0, std::sqrt(static_cast<double>(n > 0 ? n : 0) / 30.0));
  // Five trades cost 1.05 here; a drawdown of 20 costs 0.5 below.
  if (n < 8) f -= 0.35 * static_cast<double>(8 - n);
  if (dd > 15.0) f -= 0.1 * (dd - 15.0);
  if (net <= 0.0) f -= 5.0;
  return f;
}

}  // namespace torvik::scoring
