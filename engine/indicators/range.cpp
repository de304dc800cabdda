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
  for (std::size_t i = 0; i < close.size(); ++i) {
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
  detail::for_each_chunk(0, n, [&](std::size_t start, std::size_t count) {
    double tr[detail::kChunk];
    double plus[detail::kChunk];
    double minus[detail::kChunk];
    // Row 0 has no moves; its directional movements are 0.0 (a value), so their smoothing is
    // seeded at row 0, one row before the RSI's.
    const std::size_t first = start == 0 ? 1 : 0;
    if (first == 1) {
      tr[0] = detail::true_range(high, low, close, 0);
      plus[0] = minus[0] = 0.0;
    }
    for (std::size_t k = first; k < count; ++k) {
      const std::size_t i = start + k;
      tr[k] = detail::true_range_selected(high, low, close, i);
      const double up = high[i] - high[i - 1];
      const double down = low[i - 1] - low[i];
      const double up_or_zero = up > 0.0 ? up : 0.0;
      const double down_or_zero = down > 0.0 ? down : 0.0;
      plus[k] = up > down ? up_or_zero : 0.0;
      minus[k] = down > up ? down_or_zero : 0.0;
    }
    // Local copies, so that the averages stay in registers through the loops.
    series::ExponentialAverage trs = smooth_tr;
    series::ExponentialAverage pluses = smooth_plus;
    series::ExponentialAverage minuses = smooth_minus;
    for (std::size_t k = 0; k < count; ++k) {
      tr[k] = trs.next(tr[k]);
      plus[k] = pluses.next(plus[k]);
      minus[k] = minuses.next(minus[k]);
    }
    smooth_tr = trs;
    smooth_plus = pluses;
    smooth_minus = minuses;
    // The column of +DM now holds DX.
    double* dx = plus;
    for (std::size_t k = 0; k < count; ++k) {
      const double range = tr[k] == 0.0 ? series::kNaN : tr[k];
      const double plus_di = 100.0 * plus[k] / range;
      const double minus_di = 100.0 * minus[k] / range;
      double sum = plus_di + minus_di;
      sum = sum == 0.0 ? series::kNaN : sum;
      out.plus_di[start + k] = plus_di;
      out.minus_di[start + k] = minus_di;
      dx[k] = 100.0 * std::fabs(plus_di - minus_di) / sum;
    }
    series::ExponentialAverage dxs = smooth_dx;
    for (std::size_t k = 0; k < count; ++k) out.adx[start + k] = dxs.next(dx[k]);
    smooth_dx = dxs;
  });
  return out;
}

}  // namespace torvik::indicators
