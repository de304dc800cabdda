// ema, sma and the MACD built on them.
#include "engine/indicators/checks.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

namespace torvik::indicators {

Series ema(std::span<const double> series, int period) {
  detail::check_period(period, "ema", "period");
  return series::ewm_mean(series, series::span_alpha(period), period);
}

Series sma(std::span<const double> series, int period) {
  detail::check_period(period, "sma", "period");
  return series::rolling_mean(series, period);
}

Macd macd(std::span<const double> close, int fast, int slow, int signal) {
  detail::check_period(fast, "macd", "fast");
  detail::check_period(slow, "macd", "slow");
  detail::check_period(signal, "macd", "signal");
  const std::size_t n = close.size();
  series::ExponentialAverage fast_average(series::span_alpha(fast), fast);
  series::ExponentialAverage slow_average(series::span_alpha(slow), slow);
  // The line starts with missing values, which the signal smoothing skips: it is seeded with the
  // first defined MACD value.
  series::ExponentialAverage signal_average(series::span_alpha(signal), signal);
  Macd out{Series(n), Series(n), Series(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double line = fast_average.next(close[i]) - slow_average.next(close[i]);
    const double smoothed = signal_average.next(line);
    out.macd_line[i] = line;
    out.signal_line[i] = smoothed;
    out.histogram[i] = line - smoothed;
  }
  return out;
}

}  // namespace torvik::indicators
