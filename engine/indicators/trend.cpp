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
  Series direction(n);
  if (n == 0) return direction;
  // Row 0 is never visited: its direction is 0.0, its bands the basic ones.
  const double first_range = average_range.next(detail::true_range(high, low, close, 0));
  const double first_midpoint = (high[0] + low[0]) / 2.0;
  double previous_upper = first_midpoint + multiplier * first_range;
  double previous_lower = first_midpoint - multiplier * first_range;
  double previous_direction = 0.0;
  direction[0] = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double range = average_range.next(detail::true_range(high, low, close, i));
    const double midpoint = (high[i] + low[i]) / 2.0;
    double upper = midpoint + multiplier * range;
    double lower = midpoint - multiplier * range;
    // A row whose bands are not finite keeps direction 0.0 and leaves its missing bands to the
    // next row (a row without an ATR has missing bands).
    double d = 0.0;
    if (std::isfinite(upper) && std::isfinite(lower)) [[likely]] {
      // Ties carry the previous band. The carries and the flips follow the prices, so they are
      // written as selects of one comparison each (min/max and masks), not as branches; a
      // non-finite previous band never carries.
      const double previous_close = close[i - 1];
      const double upper_carried = upper < previous_upper ? upper : previous_upper;
      const double lower_carried = lower > previous_lower ? lower : previous_lower;
      upper = previous_close <= previous_upper ? upper_carried : upper;
      lower = previous_close >= previous_lower ? lower_carried : lower;
      upper = std::isfinite(previous_upper) ? upper : midpoint + multiplier * range;
      lower = std::isfinite(previous_lower) ? lower : midpoint - multiplier * range;
      // Only a close strictly beyond the opposite band flips the direction.
      const double from_down = close[i] > upper ? 1.0 : -1.0;
      const double from_up = close[i] < lower ? -1.0 : 1.0;
      d = previous_direction == -1.0 ? from_down : from_up;
    }
    direction[i] = d;
    previous_direction = d;
    previous_upper = upper;
    previous_lower = lower;
  }
  return direction;
}

}  // namespace torvik::indicators
