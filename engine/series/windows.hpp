// Window operations on series: rolling statistics over the last n rows, the unadjusted exponential
// average, and the small element-wise helpers the indicators are built from.
//
// Rolling statistics are missing (NaN) unless all n values of the window are present, so an input
// without NaN gives its first value at row n - 1. Each is a function of the values in its window
// alone: the mean and the sum are the exact ones rounded once, the standard deviation the square
// root of the exact variance rounded once, so equal windows give equal bits wherever they stand,
// a window of equal values has exactly that value as its mean and exactly 0 as its deviation, and
// a mean that equals one of the window's values in exact arithmetic equals it (running sums drift
// by ulps, and an ulp flips a comparison).
// Window lengths below 1, negative minimum counts and factors outside (0, 1] throw
// InvalidValueError.
#pragma once

#include "engine/series/exact_sums.hpp"
#include "engine/series/series.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>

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
    steady_total_ = keep_ + alpha_;
    steady_divides_ = steady_total_ != 1.0;
  }

  // Takes the next input and returns the average to report for its row.
  double next(double x) {
    // Once the average is reported and the previous input was present, the old weight is
    // exactly 1 * keep and the general update below reduces to this: the same operations, with
    // nothing left to count, so that the loop carries only the average itself.
    if (steady_ && !std::isnan(x)) [[likely]] {
      if (average_ != x) {
        average_ = keep_ * average_ + alpha_ * x;
        if (steady_divides_) average_ /= steady_total_;
      }
      return average_;
    }
    return next_general(x);
  }

 private:
  static void check_arguments(double alpha, int min_periods);

  double next_general(double x) {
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
    const bool reported = present_ >= min_periods_;
    steady_ = reported && observed;
    return reported ? average_ : kNaN;
  }

  double alpha_;
  double keep_;
  std::int64_t min_periods_;
  double average_ = kNaN;
  double old_weight_ = 1.0;
  std::int64_t present_ = 0;
  double steady_total_ = 1.0;
  bool steady_divides_ = false;
  bool steady_ = false;
};

// ---- rolling windows advanced one row at a time ----------------------------------------------
//
// The rolling statistics above, as objects that a caller advances over rows 0, 1, 2 ... of a
// column, so that one loop can compute several statistics (and what is built from them) without a
// column per intermediate result. Each reads the column through the span it was given: the rows
// up to the current one must hold their values when the row is taken (a column being filled in the
// same loop qualifies). They give exactly the values of the whole-column functions.

namespace detail {

std::size_t checked_window(int window, const char* function);

// The rows of a sliding window and the exact sums of its present values (see exact_sums.hpp).
// A window whose values span more than the sums hold is read afresh from the column; the sums
// are rebuilt from a complete window at most once per `w` rows until they hold again.
template <bool Squares>
class ExactWindow {
 public:
  ExactWindow(std::span<const double> x, std::size_t w) : x_(x), w_(w), sums_(w) {}

  // Takes the next row; true when its window is complete (all w values present).
  bool advance() {
    const std::size_t i = row_++;
    if (i >= w_) {
      const double old = x_[i - w_];
      if (!std::isnan(old)) {
        --present_;
        sums_.remove(old);
      }
    }
    const double v = x_[i];
    if (!std::isnan(v)) {
      ++present_;
      sums_.add(v);
    }
    if (present_ < w_) return false;
    if (!sums_.exact() && i >= next_rebuild_) [[unlikely]] {
      sums_.reset(window());
      next_rebuild_ = i + w_;
    }
    return true;
  }

  // The statistics of the complete window of the last row taken.
  double mean() const { return afresh() ? exact_window_mean(window()) : sums_.mean(); }
  double sum() const { return afresh() ? exact_window_sum(window()) : sums_.sum(); }
  double deviation() const requires Squares {
    return afresh() ? exact_window_deviation(window()) : sums_.deviation();
  }

  std::size_t row() const { return row_; }

  // Whether the next row may start a steady stretch: the window complete, its sums exact and
  // free of infinities.
  bool steady() const {
    return row_ >= w_ && row_ < x_.size() && present_ == w_ && sums_.exact() && !sums_.has_infinite();
  }
  // Takes rows while each keeps the window steady (its value fits the sums), calling
  // emit(row, mean), or emit(row, mean, deviation) with the squares, after each.
  template <class Emit>
  void each_steady(Emit emit) {
    // The scale only ever goes down and the top up: once the values that set them have left,
    // the window's own values may fit the 64-bit road again.
    if (!sums_.narrow() && row_ >= next_rebuild_) {
      sums_.reset(x_.subspan(row_ - w_, w_));
      next_rebuild_ = row_ + w_;
      if (!sums_.exact()) return;  // still too wide: the row-by-row road reads it afresh
    }
    row_ = sums_.slide_over(x_.data(), row_, x_.size(), w_, emit);
  }

 private:
  // Infinite values are counted apart and decide the statistics whatever the sums hold.
  bool afresh() const { return !sums_.exact() && !sums_.has_infinite(); }
  std::span<const double> window() const { return x_.subspan(row_ - w_, w_); }

  std::span<const double> x_;
  std::size_t w_;
  std::size_t row_ = 0;
  std::size_t present_ = 0;
  std::size_t next_rebuild_ = 0;
  ExactWindowSums<Squares> sums_;
};

}  // namespace detail

// Sum and mean of the last `window` rows.
class RollingSumWindow {
 public:
  RollingSumWindow(std::span<const double> x, int window, const char* function = "rolling_sum")
      : rows_(x.size()), window_(x, detail::checked_window(window, function)) {}

  // Takes the next row. Missing unless all `window` values are present.
  double next_sum() { return window_.advance() ? window_.sum() : kNaN; }
  double next_mean() { return window_.advance() ? window_.mean() : kNaN; }

  // Advances over every row left, calling emit(row, mean) on each in order.
  template <class Emit>
  void each_mean(Emit emit) {
    while (window_.row() < rows_) {
      if (window_.steady()) {
        const std::size_t start = window_.row();
        window_.each_steady(emit);
        if (window_.row() != start) continue;
      }
      const std::size_t i = window_.row();
      emit(i, next_mean());
    }
  }

 private:
  std::size_t rows_;
  detail::ExactWindow<false> window_;
};

// Population standard deviation of the last `window` rows.
class RollingStdWindow {
 public:
  RollingStdWindow(std::span<const double> x, int window, const char* function = "rolling_std")
      : window_(x, detail::checked_window(window, function)) {}

  // Takes the next row. Missing unless all `window` values are present; exactly 0 on a window of
  // equal values.
  double next() { return window_.advance() ? window_.deviation() : kNaN; }

 private:
  detail::ExactWindow<true> window_;
};

// Mean and population standard deviation of the last `window` rows, side by side: exactly the
// values of rolling_mean and rolling_std, from one set of sums.
class RollingMeanStdWindow {
 public:
  RollingMeanStdWindow(std::span<const double> x, int window)
      : x_(x), window_(x, detail::checked_window(window, "rolling_mean")) {}

  // Advances over every row left, calling emit(row, mean, std) on each in order.
  template <class Emit>
  void each_row(Emit emit) {
    while (window_.row() < x_.size()) {
      if (window_.steady()) {
        const std::size_t start = window_.row();
        window_.each_steady(emit);
        if (window_.row() != start) continue;
      }
      const std::size_t i = window_.row();
      if (window_.advance()) {
        emit(i, window_.mean(), window_.deviation());
      } else {
        emit(i, kNaN, kNaN);
      }
    }
  }

 private:
  std::span<const double> x_;
  detail::ExactWindow<true> window_;
};

// Minimum or maximum of the last `window` rows, by van Herk / Gil-Werman blocks: the rows split
// into blocks of w; a window [i - w + 1, i] is the end of one block and the start of the next (or
// one whole block), so its extreme is that of the running extreme back from the block end at
// i - w + 1 (`suffix`) and the running extreme from the block start to i (`prefix`). Each block's
// suffix is built when the block is entered, into a ring of two blocks (one allocation per object),
// so a window costs three picks whatever its length.
template <class Pick>
class SlidingExtreme {
 public:
  SlidingExtreme(std::span<const double> x, int window, const char* function)
      : x_(x), w_(detail::checked_window(window, function)), suffix_(w_ <= x.size() ? 2 * w_ : 0) {}

  // Takes the next row. Missing unless all `window` values are present.
  double next() {
    // A window longer than the series never fills: no room is taken for it.
    if (w_ > x_.size()) [[unlikely]] {
      ++row_;
      return kNaN;
    }
    const std::size_t i = row_++;
    const double v = x_[i];
    if (offset_ == w_) {
      offset_ = 0;
      half_ = w_ - half_;
    }
    if (offset_ == 0) {
      fill_suffix(i);
      prefix_ = v;
    } else {
      prefix_ = Pick{}(prefix_, v);
    }
    // A window holding a missing value is missing; values next to it are never read by a window
    // without it.
    missing_ += std::isnan(v) ? 1 : 0;
    if (i >= w_) missing_ -= std::isnan(x_[i - w_]) ? 1 : 0;
    const std::size_t first = offset_ + 1 < w_ ? (w_ - half_) + offset_ + 1 : half_;
    ++offset_;
    return (i + 1 >= w_ && missing_ == 0) ? Pick{}(suffix_[first], prefix_) : kNaN;
  }

 private:
  void fill_suffix(std::size_t start) {
    const std::size_t end = std::min(start + w_, x_.size());
    double* s = suffix_.data() + half_;
    const std::size_t last = end - 1 - start;
    s[last] = x_[end - 1];
    for (std::size_t k = last; k > 0; --k) s[k - 1] = Pick{}(s[k], x_[start + k - 1]);
  }

  std::span<const double> x_;
  std::size_t w_;
  Series suffix_;
  std::size_t row_ = 0;
  std::size_t offset_ = 0;  // position of the current row in its block
  std::size_t half_ = 0;    // where the current block's suffix starts in the ring: 0 or w
  double prefix_ = kNaN;
  std::size_t missing_ = 0;
};

namespace detail {
struct PickMin {
  double operator()(double a, double b) const { return b < a ? b : a; }
};
struct PickMax {
  double operator()(double a, double b) const { return b > a ? b : a; }
};
}  // namespace detail

using SlidingMin = SlidingExtreme<detail::PickMin>;
using SlidingMax = SlidingExtreme<detail::PickMax>;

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
