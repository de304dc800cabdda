// bollinger: a moving average with bands at a multiple of the population standard deviation.
#include "engine/indicators/checks.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

namespace torvik::indicators {

Bollinger bollinger(std::span<const double> close, int period, double deviations) {
  detail::check_period(period, "bollinger", "period");
  const std::size_t n = close.size();
  Bollinger out{Series(n), Series(n), Series(n)};
  // The mean and the deviation of each window in one pass.
  series::RollingSumWindow sums(close, period, "rolling_mean");
  series::RollingStdWindow deviation(close, period, "rolling_std");
  for (std::size_t i = 0; i < n; ++i) {
    const double mid = sums.next_mean();
    const double width = deviations * deviation.next();
    out.mid[i] = mid;
    out.upper[i] = mid + width;
    out.lower[i] = mid - width;
  }
  return out;
}

}  // namespace torvik::indicators
