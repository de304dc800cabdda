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
  double* mid = out.mid.data();
  double* upper = out.upper.data();
  double* lower = out.lower.data();
  series::RollingMeanStdWindow(close, period).each_row([=](std::size_t i, double mean, double std) {
    const double width = deviations * std;
    mid[i] = mean;
    upper[i] = mean + width;
    lower[i] = mean - width;
  });
  return out;
}

BollingerBasis bollinger_basis(std::span<const double> close, int period) {
  detail::check_period(period, "bollinger", "period");
  const std::size_t n = close.size();
  BollingerBasis out{Series(n), Series(n)};
  double* mean_out = out.mean.data();
  double* deviation_out = out.deviation.data();
  series::RollingMeanStdWindow(close, period).each_row([=](std::size_t i, double mean, double std) {
    mean_out[i] = mean;
    deviation_out[i] = std;
  });
  return out;
}

}  // namespace torvik::indicators
