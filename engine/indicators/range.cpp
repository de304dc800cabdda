// atr and the directional movement system (+DI, -DI, ADX) built on it.
#include "engine/indicators/checks.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

namespace torvik::indicators {

namespace {

series::ExponentialAverage wilder(int period) {
  return series::ExponentialAverage(1.0 / static_cast<double>(period), period);
}

}  // namespace

Series atr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
           int period) {
  detail::check_period(period, "atr", "period");
  detail::check_same_length(high, low, close, "atr");
  // Seeded with row 0's high - low, not with a mean of the first ranges.
  series::ExponentialAverage average = wilder(period);
  Series out(close.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = average.next(detail::true_range(high, low, close, i));
  }
  return out;
}

DmiAdx dmi_adx(std::span<const double> high, std::span<const double> low,
               std::span<const double> close, int period) {
  detail::check_period(period, "dmi_adx", "period");
  detail::check_same_length(high, low, close, "dmi_adx");
  const std::size_t n = close.size();
  series::ExponentialAverage smooth_tr = wilder(period);
  series::ExponentialAverage smooth_plus = wilder(period);
  series::ExponentialAverage smooth_minus = wilder(period);
  // Seeded with the first defined DX; the missing DX values of the warm-up are skipped.
  series::ExponentialAverage smooth_dx = wilder(period);
  DmiAdx out{Series(n), Series(n), Series(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // Row 0 has no moves; its directional movements are 0.0 (a value), so their smoothing is
    // seeded at row 0, one row before the RSI's.
    double plus_dm = 0.0;
    double minus_dm = 0.0;
    if (i > 0) {
      const double up = high[i] - high[i - 1];
      const double down = low[i - 1] - low[i];
      if (up > down && up > 0.0) plus_dm = up;
      if (down > up && down > 0.0) minus_dm = down;
    }
    double tr = smooth_tr.next(detail::true_range(high, low, close, i));
    if (tr == 0.0) tr = series::kNaN;
    const double plus_di = 100.0 * smooth_plus.next(plus_dm) / tr;
    const double minus_di = 100.0 * smooth_minus.next(minus_dm) / tr;
    double sum = plus_di + minus_di;
    if (sum == 0.0) sum = series::kNaN;
    out.plus_di[i] = plus_di;
    out.minus_di[i] = minus_di;
    out.adx[i] = smooth_dx.next(100.0 * std::fabs(plus_di - minus_di) / sum);
  }
  return out;
}

}  // namespace torvik::indicators
