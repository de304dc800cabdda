// rsi and stochastic: the bounded 0..100 oscillators.
#include "engine/indicators/checks.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

#include <algorithm>

namespace torvik::indicators {

Series rsi(std::span<const double> close, int period) {
  detail::check_period(period, "rsi", "period");
  const std::size_t n = close.size();
  const double alpha = 1.0 / static_cast<double>(period);
  series::ExponentialAverage gain_average(alpha, period);
  series::ExponentialAverage loss_average(alpha, period);
  Series value(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Row 0 has no move: both inputs are missing there, so the smoothing is seeded at row 1.
    double up = series::kNaN;
    double down = series::kNaN;
    if (i > 0) {
      // max/min rather than comparisons with a branch: the sign of a move is a coin toss.
      const double delta = close[i] - close[i - 1];
      up = std::max(delta, 0.0);
      down = -std::min(delta, 0.0);
    }
    const double gain = gain_average.next(up);
    const double loss = loss_average.next(down);
    const double rs = loss == 0.0 ? series::kNaN : gain / loss;
    double v = 100.0 - 100.0 / (1.0 + rs);
    if (loss == 0.0 && gain > 0.0) v = 100.0;
    if (gain == 0.0 && loss > 0.0) v = 0.0;
    if (gain == 0.0 && loss == 0.0) v = 50.0;
    value[i] = v;
  }
  return value;
}

Stochastic stochastic(std::span<const double> high, std::span<const double> low,
                      std::span<const double> close, int k_period, int d_period) {
  detail::check_period(k_period, "stochastic", "k_period");
  detail::check_period(d_period, "stochastic", "d_period");
  detail::check_same_length(high, low, close, "stochastic");
  const std::size_t n = close.size();
  Stochastic out{Series(n), Series(n)};
  // %D's column holds the highest highs until %K is complete.
  Series& high_k = out.d;
  series::rolling_min_into(low, k_period, out.k);
  series::rolling_max_into(high, k_period, high_k);
  for (std::size_t i = 0; i < n; ++i) {
    const double low_k = out.k[i];
    const double span = high_k[i] - low_k;
    out.k[i] = span == 0.0 ? series::kNaN : 100.0 * (close[i] - low_k) / span;
  }
  series::rolling_mean_into(out.k, d_period, out.d);
  return out;
}

}  // namespace torvik::indicators
