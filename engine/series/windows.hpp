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

// The length of the run of equal present values that ends at the newest value of a window
// (missing values neither extend nor break a run). When the run covers every present value of the
// window, the window is constant and its statistics are known exactly.
struct EqualRun {
  double last = kNaN;
  std::int64_t length = 0;

  void add(double v) {
    length = (v == last) ? length + 1 : 1;
    last = v;
  }
};

// Compensated (Kahan) running sum of a sliding window. Adding and removing keep separate
// compensations: each corrects the rounding of its own stream of updates.
struct KahanWindowSum {
  double sum = 0.0;
  double add_compensation = 0.0;
  double remove_compensation = 0.0;

  static void step(double& total, double& compensation, double v) {
    const double y = v - compensation;
    const double t = total + y;
    compensation = t - total - y;
    total = t;
  }
  void add(double v) { step(sum, add_compensation, v); }
  void remove(double v) { step(sum, remove_compensation, -v); }
};

// Sums of deviations of a window's present values from an anchor value.
struct AnchoredSums {
  double anchor = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  std::size_t present = 0;

  void add(double v) {
    if (std::isnan(v)) return;
    const double d = v - anchor;
    s1 += d;
    s2 += d * d;
    ++present;
  }
  void remove(double v) {
    if (std::isnan(v)) return;
    const double d = v - anchor;
    s1 -= d;
    s2 -= d * d;
    --present;
  }
  // Sum of squared deviations from the window mean; inverse_w is 1 / full, the complete count.
  double spread(std::size_t full, double inverse_w) const {
    if (present == 0) return 0.0;
    const double inverse = present == full ? inverse_w : 1.0 / static_cast<double>(present);
    return s2 - s1 * (s1 * inverse);
  }
  // The sums of a window with no missing value, around its own mean: rebuild() without the
  // checks for missing values, the same operations in the same order.
  static AnchoredSums of_present(std::span<const double> window) {
    double total = 0.0;
    for (double v : window) total += v;
    AnchoredSums out;
    out.anchor = total / static_cast<double>(window.size());
    for (double v : window) {
      const double d = v - out.anchor;
      out.s1 += d;
      out.s2 += d * d;
    }
    out.present = window.size();
    return out;
  }
  // Sums the window again around its own mean.
  void rebuild(std::span<const double> window) {
    double total = 0.0;
    std::size_t count = 0;
    for (double v : window) {
      if (!std::isnan(v)) {
        total += v;
        ++count;
      }
    }
    anchor = count == 0 ? 0.0 : total / static_cast<double>(count);
    s1 = s2 = 0.0;
    present = 0;
    for (double v : window) add(v);
  }
};

std::size_t checked_window(int window, const char* function);

}  // namespace detail

// Sum and mean of the last `window` rows.
class RollingSumWindow {
 public:
  RollingSumWindow(std::span<const double> x, int window, const char* function = "rolling_sum")
      : x_(x), w_(detail::checked_window(window, function)) {}

  // Takes the next row. Missing unless all `window` values are present.
  double next_sum() {
    advance();
    if (present_ < static_cast<std::int64_t>(w_)) return kNaN;
    return run_.length >= present_ ? run_.last * static_cast<double>(present_) : sum_.sum;
  }
  double next_mean() {
    advance();
    if (present_ < static_cast<std::int64_t>(w_)) return kNaN;
    return mean_of(sum_, run_, negative_, present_);
  }

  // Advances over every row left, calling emit(row, mean) on each in order: the values of
  // next_mean(), taken a steady stretch at a time wherever they can be (see MeanStretch).
  template <class Emit>
  void each_mean(Emit emit) {
    const std::size_t n = x_.size();
    while (row_ < n) {
      if (steady()) {
        in_stretch([&](auto positive) {
          constexpr bool kPositive = decltype(positive)::value;
          MeanStretch stretch = begin_stretch();
          const double* x = x_.data();
          std::size_t i = row_;
          for (; i < n && MeanStretch::continues<kPositive>(x[i]); ++i) {
            emit(i, stretch.template step<kPositive>(x[i - w_], x[i]));
          }
          end_stretch(stretch, i);
        });
        continue;
      }
      const std::size_t i = row_;
      emit(i, next_mean());
    }
  }

 private:
  friend class RollingMeanStdWindow;

  static double mean_of(const detail::KahanWindowSum& sum, const detail::EqualRun& run,
                        std::int64_t negative, std::int64_t present) {
    if (run.length >= present) return run.last;
    const double mean = sum.sum / static_cast<double>(present);
    // Rounding must not push the mean of same-signed values across zero.
    if (negative == 0 && mean < 0) return 0.0;
    if (negative == present && mean > 0) return 0.0;
    return mean;
  }

  // A steady stretch: rows whose window and the value leaving it are all present (every row of a
  // gap-free column once its first window is full). There a row is next_mean() without the
  // bookkeeping of missing values, on a copy of the state in locals, which nothing the caller
  // stores can alias, so that it stays in registers for the whole stretch.
  struct MeanStretch {
    detail::KahanWindowSum sum;
    detail::EqualRun run;
    std::int64_t negative;
    std::int64_t full;

    bool constant() const { return run.length >= full; }
    // `old` leaves the window, `v` enters it. `Positive`: the window holds no value with its sign
    // bit set and `v` is above 0, so the count of such values stays 0 (prices, all the time).
    template <bool Positive>
    double step(double old, double v) {
      sum.remove(old);
      if constexpr (!Positive) negative -= std::signbit(old) ? 1 : 0;
      sum.add(v);
      if constexpr (!Positive) negative += std::signbit(v) ? 1 : 0;
      run.add(v);
      return mean_of(sum, run, Positive ? 0 : negative, full);
    }
    // Whether row value `v` continues a stretch of this kind.
    template <bool Positive>
    static bool continues(double v) {
      if constexpr (Positive) return v > 0.0;
      return !std::isnan(v);
    }
  };

  // Runs `stretch(std::bool_constant<Positive>)` with Positive as MeanStretch::step takes it at
  // the current row.
  template <class Stretch>
  void in_stretch(Stretch stretch) const {
    if (negative_ == 0 && x_[row_] > 0.0) {
      stretch(std::true_type{});
    } else {
      stretch(std::false_type{});
    }
  }

  // Whether the current row starts a steady stretch.
  bool steady() const { return present_run_ >= w_ && !std::isnan(x_[row_]); }
  MeanStretch begin_stretch() const {
    return {sum_, run_, negative_, static_cast<std::int64_t>(w_)};
  }
  // The stretch ended before row `end`.
  void end_stretch(const MeanStretch& stretch, std::size_t end) {
    present_run_ += end - row_;
    row_ = end;
    sum_ = stretch.sum;
    run_ = stretch.run;
    negative_ = stretch.negative;
  }

  void advance() {
    const std::size_t i = row_++;
    if (i >= w_) {
      const double old = x_[i - w_];
      if (!std::isnan(old)) {
        --present_;
        sum_.remove(old);
        if (std::signbit(old)) --negative_;
      }
    }
    const double v = x_[i];
    if (!std::isnan(v)) {
      ++present_;
      sum_.add(v);
      if (std::signbit(v)) ++negative_;
      run_.add(v);
    }
    present_run_ = std::isnan(v) ? 0 : present_run_ + 1;
  }

  std::span<const double> x_;
  std::size_t w_;
  std::size_t row_ = 0;
  detail::KahanWindowSum sum_;
  detail::EqualRun run_;
  std::int64_t present_ = 0;
  std::int64_t negative_ = 0;
  std::size_t present_run_ = 0;  // present rows up to the last one taken, back to a missing one
};

// Population standard deviation of the last `window` rows.
class RollingStdWindow {
 public:
  RollingStdWindow(std::span<const double> x, int window, const char* function = "rolling_std")
      : x_(x), w_(detail::checked_window(window, function)),
        inverse_w_(1.0 / static_cast<double>(w_)) {}

  // Sliding sums of deviations from an anchor near the window mean: s1 = sum(x - anchor),
  // s2 = sum((x - anchor)^2), variance = (s2 - s1^2 / n) / n, free of the cancellation of raw
  // squared prices. The sums are rebuilt around the current mean every w rows, so rounding cannot
  // pile up over a long series (a running Welford update drifts by thousands of ulps over a
  // million rows), and as soon as the spread falls far below s2 (large values have left the
  // window, or the mean has drifted from the anchor), which would otherwise cancel away digits.
  double next() {
    const std::size_t i = row_++;
    const double v = x_[i];
    if (!std::isnan(v)) run_.add(v);
    const std::size_t begin = i + 1 > w_ ? i + 1 - w_ : 0;
    if (i == next_rebuild_) {
      sums_.rebuild(x_.subspan(begin, i + 1 - begin));
      next_rebuild_ = i + w_;
    } else {
      if (i >= w_) sums_.remove(x_[i - w_]);
      sums_.add(v);
    }
    // A constant window has a spread of exactly 0, and must not trigger a rebuild on every row
    // of a flat stretch.
    const bool constant = run_.length >= static_cast<std::int64_t>(sums_.present);
    double spread = sums_.spread(w_, inverse_w_);
    if (!constant && spread < sums_.s2 * (1.0 / 16.0)) [[unlikely]] {
      sums_.rebuild(x_.subspan(begin, i + 1 - begin));
      next_rebuild_ = i + w_;
      spread = sums_.spread(w_, inverse_w_);
    }
    if (sums_.present < w_) return kNaN;
    if (constant) return 0.0;
    return deviation(spread);
  }

 private:
  friend class RollingMeanStdWindow;

  static double deviation(double spread, double inverse_w) {
    const double variance = spread * inverse_w;
    return variance > 0.0 ? std::sqrt(variance) : 0.0;
  }
  double deviation(double spread) const { return deviation(spread, inverse_w_); }

  // next() over a steady stretch (see RollingSumWindow::MeanStretch), on a copy of the state.
  // A scheduled rebuild sums its window twice in a row: a long chain of dependent additions that
  // stalls everything behind it. Its window is known a period ahead, though (the w rows after
  // the previous rebuild), so the stretch does the same additions in the same order as the rows
  // come: the window's total one period ahead, its sums around the resulting anchor during the
  // period itself. Rebuilds triggered by the spread, and the first ones of a stretch, are done
  // in full.
  struct DeviationStretch {
    const double* x;
    std::size_t n;
    std::size_t w;
    double inverse_w;
    detail::AnchoredSums sums;
    std::size_t next_rebuild;
    detail::AnchoredSums coming;  // sums of the next scheduled rebuild's window, so far
    bool coming_valid;
    double ahead_total;           // total of the window after that, so far
    bool ahead_valid;

    // Row i, with `old` leaving the window and `v` entering it; `constant` as next() finds it.
    double step(std::size_t i, double old, double v, bool constant) {
      // Both run unconditionally (what they sum is only used when valid); past the end of the
      // column the window after next is never rebuilt, so its total may repeat the last value.
      add_to(coming, v);
      ahead_total += x[std::min(i + w, n - 1)];
      if (i == next_rebuild) [[unlikely]] {
        sums = coming_valid ? coming : detail::AnchoredSums::of_present({x + i + 1 - w, w});
        next_rebuild = i + w;
        coming = {ahead_total / static_cast<double>(w), 0.0, 0.0, w};
        coming_valid = ahead_valid;
        restart_ahead();
      } else {
        const double d_old = old - sums.anchor;
        sums.s1 -= d_old;
        sums.s2 -= d_old * d_old;
        add_to(sums, v);
      }
      double spread = sums.s2 - sums.s1 * (sums.s1 * inverse_w);
      if (!constant && spread < sums.s2 * (1.0 / 16.0)) [[unlikely]] {
        sums = detail::AnchoredSums::of_present({x + i + 1 - w, w});
        next_rebuild = i + w;
        coming_valid = false;
        restart_ahead();
        spread = sums.s2 - sums.s1 * (sums.s1 * inverse_w);
      }
      return constant ? 0.0 : deviation(spread, inverse_w);
    }
    // The additions of AnchoredSums::add for a present value.
    static void add_to(detail::AnchoredSums& to, double v) {
      const double d = v - to.anchor;
      to.s1 += d;
      to.s2 += d * d;
    }
    // The window after the next rebuild's starts at the row after this one.
    void restart_ahead() {
      ahead_total = 0.0;
      ahead_valid = true;
    }
  };

  DeviationStretch begin_stretch() const {
    // The window of the rebuild after next starts w rows after the next rebuild's, which is
    // this row exactly when the last rebuild was on the row before.
    const bool ahead_from_start = next_rebuild_ + 1 == row_ + w_;
    return {x_.data(), x_.size(), w_, inverse_w_, sums_, next_rebuild_, {}, false, 0.0,
            ahead_from_start};
  }
  void end_stretch(const DeviationStretch& stretch, std::size_t end, const detail::EqualRun& run) {
    row_ = end;
    sums_ = stretch.sums;
    next_rebuild_ = stretch.next_rebuild;
    run_ = run;
  }

  std::span<const double> x_;
  std::size_t w_;
  double inverse_w_;
  std::size_t row_ = 0;
  std::size_t next_rebuild_ = 0;
  detail::AnchoredSums sums_;
  detail::EqualRun run_;
};

// Mean and population standard deviation of the last `window` rows, side by side: exactly the
// values of RollingSumWindow::next_mean and RollingStdWindow::next (rolling_mean, rolling_std),
// with one read of each value and both windows' steady stretches in one loop.
class RollingMeanStdWindow {
 public:
  RollingMeanStdWindow(std::span<const double> x, int window)
      : x_(x), w_(detail::checked_window(window, "rolling_mean")), sums_(x, window, "rolling_mean"),
        deviation_(x, window, "rolling_std") {}

  // Advances over every row left, calling emit(row, mean, std) on each in order.
  template <class Emit>
  void each_row(Emit emit) {
    const std::size_t n = x_.size();
    while (sums_.row_ < n) {
      if (sums_.steady()) {
        sums_.in_stretch([&](auto positive) {
          constexpr bool kPositive = decltype(positive)::value;
          using MeanStretch = RollingSumWindow::MeanStretch;
          MeanStretch mean = sums_.begin_stretch();
          auto deviation = deviation_.begin_stretch();
          const double* x = x_.data();
          const std::size_t w = w_;
          std::size_t i = sums_.row_;
          for (; i < n && MeanStretch::continues<kPositive>(x[i]); ++i) {
            const double old = x[i - w];
            const double m = mean.template step<kPositive>(old, x[i]);
            emit(i, m, deviation.step(i, old, x[i], mean.constant()));
          }
          sums_.end_stretch(mean, i);
          deviation_.end_stretch(deviation, i, mean.run);  // both windows keep the same run
        });
        continue;
      }
      const std::size_t i = sums_.row_;
      const double m = sums_.next_mean();
      emit(i, m, deviation_.next());
    }
  }

 private:
  std::span<const double> x_;
  std::size_t w_;
  RollingSumWindow sums_;
  RollingStdWindow deviation_;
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
