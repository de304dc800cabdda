// bollinger: a moving average with bands at a multiple of the population standard deviation.
#include "engine/indicators/checks.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/series/windows.hpp"

namespace torvik::indicators {

Bollinger bollinger(std::span<const double> close, int period, double deviations) {
  detail::check_period(period, "bollinger", "period");
  // The mean and the deviation of each window in one pass.
  series::RollingMeanStdWindow window(close, period);
  auto [mid, upper, lower] = series::columns_in_blocks<3>(
      close.size(), [&window, deviations](std::size_t start, std::size_t end, series::ColumnBlock* block) {
        double* to_mid = block[0];
        double* to_upper = block[1];
        double* to_lower = block[2];
        window.each_row(end, [=](std::size_t i, double mean, double std) {
          const double width = deviations * std;
          to_mid[i - start] = mean;
          to_upper[i - start] = mean + width;
          to_lower[i - start] = mean - width;
        });
      });
  return {std::move(mid), std::move(upper), std::move(lower)};
}

}  // namespace torvik::indicators
