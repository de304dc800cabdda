// Window operations on series: rolling statistics over the last n rows, the unadjusted exponential
// average, and the small element-wise helpers the indicators are built from.
//
// Rolling statistics are missing (NaN) unless all n values of the window are present, so an input
// without NaN gives its first value at row n - 1. They are exact on windows of equal values: such a
// window has exactly that value as its mean, min and max, n times it as its sum and exactly 0 as
// its standard deviation (running sums would miss by an ulp, and that ulp flips comparisons).
// Window lengths below 1, negative minimum counts and factors outside (0, 1] throw
// InvalidValueError.
#pragma once

#include "engine/series/series.hpp"

#include <initializer_list>
#include <span>

namespace torvik::series {

// ---- rolling windows of `window` rows ending at the current row ------------------------------

Series rolling_mean(std::span<const double> x, int window);
Series rolling_sum(std::span<const double> x, int window);
Series rolling_min(std::span<const double> x, int window);
Series rolling_max(std::span<const double> x, int window);
// Population standard deviation (divides by n, not n - 1).
Series rolling_std(std::span<const double> x, int window);

// The same, written into `out` (of the length of x, and not x itself), so that a caller can reuse
// a column it owns instead of allocating another.
void rolling_mean_into(std::span<const double> x, int window, std::span<double> out);
void rolling_min_into(std::span<const double> x, int window, std::span<double> out);
void rolling_max_into(std::span<const double> x, int window, std::span<double> out);
void rolling_std_into(std::span<const double> x, int window, std::span<double> out);

// ---- exponential average ---------------------------------------------------------------------

// The span factor 2 / (span + 1).
double span_alpha(int span);

// Unadjusted exponential average with factor `alpha` in (0, 1]: seeded with the first present
// value, then average = (1 - alpha) * average + alpha * x, left unchanged when x equals it (so a
// constant input stays exactly constant). Missing until `min_periods` present inputs have been
// seen; leading NaN inputs are skipped. A NaN after the first present value leaves the average as
// it was (and that row reports it); the next present value then weighs in as if the missing rows
// had decayed the old average: average = (w * average + alpha * x) / (w + alpha), w = (1-alpha)^(k+1)
// after k missing rows.
Series ewm_mean(std::span<const double> x, double alpha, int min_periods);

// The same average fed one value at a time, so that one pass over the columns can run several
// averages side by side (and without a column per intermediate result).
class ExponentialAverage {
 public:
  // The object stays private to its caller (inline constructor, no escaping `this`), so the
  // compiler can keep the average in a register while the caller writes its output columns.
  ExponentialAverage(double alpha, int min_periods)
      : alpha_(alpha), keep_(1.0 - alpha), min_periods_(min_periods) {
    check_arguments(alpha, min_periods);
  }

  // Takes the next input and returns the average to report for its row.
  double next(double x) {
    const bool observed = !std::isnan(x);
    if (observed) ++present_;
    if (!std::isnan(average_)) {
      old_weight_ *= keep_;
      if (observed) {
        if (average_ != x) {
          average_ = old_weight_ * average_ + alpha_ * x;
          // The weights sum to exactly 1 unless missing rows decayed the old average.
          const double total = old_weight_ + alpha_;
          if (total != 1.0) average_ /= total;
        }
        old_weight_ = 1.0;
      }
    } else if (observed) {
      average_ = x;
    }
    return present_ >= min_periods_ ? average_ : kNaN;
  }

 private:
  static void check_arguments(double alpha, int min_periods);

  double alpha_;
  double keep_;
  std::int64_t min_periods_;
  double average_ = kNaN;
  double old_weight_ = 1.0;
  std::int64_t present_ = 0;
};

// ---- element-wise helpers --------------------------------------------------------------------

// max(x, lower) and min(x, upper); NaN stays NaN.
Series clip_lower(std::span<const double> x, double lower);
Series clip_upper(std::span<const double> x, double upper);
// x with every value equal to `value` (0, +inf, -inf ...) replaced by NaN.
Series missing_where_equal(std::span<const double> x, double value);
// x where the condition holds, `other` elsewhere.
Series where(std::span<const double> x, std::span<const std::uint8_t> condition, double other);
// NaN replaced by `value`.
Series fill_missing(std::span<const double> x, double value);
// Row-wise maximum / minimum over columns of equal length, skipping NaN; NaN where all are NaN.
Series row_max(std::initializer_list<std::span<const double>> columns);
Series row_min(std::initializer_list<std::span<const double>> columns);

}  // namespace torvik::series
