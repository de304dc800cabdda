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
  // The value from the two averages; the three overrides apply in this order.
  auto rsi_value = [](double gain, double loss) {
    // The quotient is computed even where it is discarded, so that the loop needs no branch.
    const double quotient = gain / loss;
    const double rs = loss == 0.0 ? series::kNaN : quotient;
    double v = 100.0 - 100.0 / (1.0 + rs);
    // Each override as two selects of one comparison each, which vectorise.
    const double rising = gain > 0.0 ? 100.0 : v;
    v = loss == 0.0 ? rising : v;
    const double falling = loss > 0.0 ? 0.0 : v;
    v = gain == 0.0 ? falling : v;
    const double flat = loss == 0.0 ? 50.0 : v;
    v = gain == 0.0 ? flat : v;
    return v;
  };
  if (n == 0) return value;
  // Row 0 has no move: both inputs are missing there, so the smoothing is seeded at row 1.
  value[0] = rsi_value(gain_average.next(series::kNaN), loss_average.next(series::kNaN));
  detail::for_each_chunk(1, n, [&](std::size_t start, std::size_t count) {
    double gain[detail::kChunk];
    double loss[detail::kChunk];
    for (std::size_t k = 0; k < count; ++k) {
      const double delta = close[start + k] - close[start + k - 1];
      gain[k] = std::max(delta, 0.0);
      loss[k] = -std::min(delta, 0.0);
    }
    // Local copies, so that the averages stay in registers through the loop.
    series::ExponentialAverage gains = gain_average;
    series::ExponentialAverage losses = loss_average;
    for (std::size_t k = 0; k < count; ++k) {
      gain[k] = gains.next(gain[k]);
      loss[k] = losses.next(loss[k]);
    }
    gain_average = gains;
    loss_average = losses;
    for (std::size_t k = 0; k < count; ++k) value[start + k] = rsi_value(gain[k], loss[k]);
  });
  return value;
}

Stochastic stochastic(std::span<const double> high, std::span<const double> low,
                      std::span<const double> close, int k_period, int d_period) {
  detail::check_period(k_period, "stochastic", "k_period");
  detail::check_period(d_period, "stochastic", "d_period");
  detail::check_same_length(high, low, close, "stochastic");
  const std::size_t n = close.size();
  // The window extremes and %K in one pass, then %D as the rolling mean of the %K column.
  Stochastic out{Series(n), Series(n)};
  series::SlidingMin lowest(low, k_period, "rolling_min");
  series::SlidingMax highest(high, k_period, "rolling_max");
  for (std::size_t i = 0; i < n; ++i) {
    const double low_k = lowest.next();
    const double span = highest.next() - low_k;
    out.k[i] = span == 0.0 ? series::kNaN : 100.0 * (close[i] - low_k) / span;
  }
  series::rolling_mean_into(out.k, d_period, out.d);
  return out;
}

Series stochastic_k(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                    int k_period, int d_period) {
  detail::check_period(k_period, "stochastic", "k_period");
  detail::check_period(d_period, "stochastic", "d_period");
  detail::check_same_length(high, low, close, "stochastic");
  const std::size_t n = close.size();
  Series k(n);
  series::SlidingMin lowest(low, k_period, "rolling_min");
  series::SlidingMax highest(high, k_period, "rolling_max");
  for (std::size_t i = 0; i < n; ++i) {
    const double low_k = lowest.next();
    const double span = highest.next() - low_k;
    k[i] = span == 0.0 ? series::kNaN : 100.0 * (close[i] - low_k) / span;
  }
  return k;
}

Series stochastic_d(std::span<const double> k, int d_period) {
  detail::check_period(d_period, "stochastic", "d_period");
  Series d(k.size());
  series::rolling_mean_into(k, d_period, d);
  return d;
}

}  // namespace torvik::indicators
