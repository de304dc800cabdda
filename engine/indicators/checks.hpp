// Shared pieces of the indicator functions (internal to this folder): argument checks and the
// true range.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace torvik::indicators::detail {

// Throws InvalidValueError naming the function and the argument when `value` is below 1.
void check_period(int value, const char* function, const char* argument);
// Throws InvalidValueError when the price columns of one bar table differ in length.
void check_same_length(std::span<const double> high, std::span<const double> low,
                       std::span<const double> close, const char* function);

// True range of row i: the largest of high - low, |high - previous close| and |low - previous
// close|, leaving missing terms out; row 0 has no previous close, so it is high - low.
inline double true_range(std::span<const double> high, std::span<const double> low,
                         std::span<const double> close, std::size_t i) {
  double r = high[i] - low[i];
  if (i == 0) return r;
  const double to_high = std::fabs(high[i] - close[i - 1]);
  const double to_low = std::fabs(low[i] - close[i - 1]);
  if (to_high > r || std::isnan(r)) r = to_high;
  if (to_low > r || std::isnan(r)) r = to_low;
  return r;
}

}  // namespace torvik::indicators::detail
