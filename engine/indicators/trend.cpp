// supertrend_direction: the one indicator that needs a forward pass, because each row's bands
// and direction depend on the row before.
#include "engine/indicators/checks.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

namespace torvik::indicators {

Series supertrend_direction(std::span<const double> high, std::span<const double> low,
                            std::span<const double> close, int atr_period, double multiplier) {
  detail::check_period(atr_period, "supertrend_direction", "atr_period");
  detail::check_same_length(high, low, close, "supertrend_direction");
  const std::size_t n = close.size();
  // The ATR of `atr`, computed alongside; the final bands of the previous row are all the pass
  // needs to remember.
  series::ExponentialAverage average_range(1.0 / static_cast<double>(atr_period), atr_period);
  Series direction(n, 0.0);
  double previous_upper = series::kNaN;
  double previous_lower = series::kNaN;
  for (std::size_t i = 0; i < n; ++i) {
    const double range = average_range.next(detail::true_range(high, low, close, i));
    const double midpoint = (high[i] + low[i]) / 2.0;
    double upper = midpoint + multiplier * range;
    double lower = midpoint - multiplier * range;
    // Row 0 is never visited (its direction stays 0.0, its bands the basic ones); a row whose
    // bands are not finite keeps direction 0.0 and leaves its missing bands to the next row.
    if (i > 0 && std::isfinite(upper) && std::isfinite(lower)) {
      // Ties carry the previous band.
      if (std::isfinite(previous_upper) && upper >= previous_upper &&
          close[i - 1] <= previous_upper) {
        upper = previous_upper;
      }
      if (std::isfinite(previous_lower) && lower <= previous_lower &&
          close[i - 1] >= previous_lower) {
        lower = previous_lower;
      }
      // Only a close strictly beyond the opposite band flips the direction.
      if (direction[i - 1] == -1.0) {
        direction[i] = close[i] > upper ? 1.0 : -1.0;
      } else {
        direction[i] = close[i] < lower ? -1.0 : 1.0;
      }
    }
    if (std::isnan(range)) direction[i] = 0.0;
    previous_upper = upper;
    previous_lower = lower;
  }
  return direction;
}

}  // namespace torvik::indicators
