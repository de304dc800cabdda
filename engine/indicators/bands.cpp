// bollinger: a moving average with bands at a multiple of the population standard deviation.
#include "engine/indicators/checks.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

namespace torvik::indicators {

Bollinger bollinger(std::span<const double> close, int period, double deviations) {
  detail::check_period(period, "bollinger", "period");
  const std::size_t n = close.size();
  Bollinger out{Series(n), Series(n), Series(n)};
  series::rolling_mean_into(close, period, out.mid);
  // The upper band's column holds the deviations until the bands are built.
  series::rolling_std_into(close, period, out.upper);
  for (std::size_t i = 0; i < n; ++i) {
    const double width = deviations * out.upper[i];
    out.upper[i] = out.mid[i] + width;
    out.lower[i] = out.mid[i] - width;
  }
  return out;
}

}  // namespace torvik::indicators
