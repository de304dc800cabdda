// Exact sums of the values of a sliding window, rounded once when read.
//
// A window's mean, sum and population standard deviation are functions of the values in the
// window alone: the sums are kept exactly (integers at a common binary scale), adding and
// removing a value loses nothing, and a read rounds the exact quotient once, to nearest with ties
// to even. So two windows holding the same values give the same bits wherever they stand in a
// column, and a mean that equals one of the window's values in exact arithmetic equals it here.
//
//   ExactWindowSums<true> sums(window);     // with the sum of squares, for the deviation
//   sums.add(x[i]);  sums.remove(x[i - window]);
//   sums.mean(window);  sums.deviation(window);
//
// The integers hold values whose magnitudes lie within about 2^60 of each other (prices, ratios,
// counts): a window that spans more is computed afresh from its values (exact_window_mean and
// exact_window_deviation below, the same bits) until the sums can be rebuilt.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace torvik::series::detail {

__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

// A non-negative integer of 256 bits.
struct Uint256 {
  Uint128 lo = 0;
  Uint128 hi = 0;

  void add(Uint128 v) {
    lo += v;
    hi += lo < v ? 1 : 0;
  }
  void subtract(Uint128 v) {
    hi -= lo < v ? 1 : 0;
    lo -= v;
  }
  bool is_zero() const { return lo == 0 && hi == 0; }
};

Uint256 multiply(Uint128 a, Uint128 b);
Uint256 multiply(const Uint256& a, std::uint64_t b);
Uint256 shift_left(const Uint256& a, int bits);
// a - b for a >= b.
Uint256 subtract(const Uint256& a, const Uint256& b);

// The double nearest to (u + e) * 2^scale / divisor (sign applied last), ties to even, where e is
// 0 when `sticky` is false and some value strictly between 0 and 1 otherwise (the bits of a
// longer numerator dropped below u; then u must be at least 2^120). u below 2^126, divisor at
// least 1.
double round_quotient(Uint128 u, bool sticky, std::uint64_t divisor, int scale, bool negative);

// The exact mean, sum and population standard deviation of a complete window, computed afresh;
// the values are finite.
double exact_window_mean(std::span<const double> window);
double exact_window_sum(std::span<const double> window);
double exact_window_deviation(std::span<const double> window);

// A finite non-zero double as (sign, 53-bit integer m, exponent e): |v| = m * 2^e.
struct Decomposed {
  std::uint64_t m;
  int e;
  bool negative;
};
inline Decomposed decompose(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased != 0) m |= std::uint64_t{1} << 52;
  return {m, (biased == 0 ? 1 : biased) - 1075, (bits >> 63) != 0};
}

// Exact sums of the finite values added and not yet removed: the sum (and with `Squares` the
// sum of squares) as integers in units of 2^scale (2^(2 scale)); infinities are counted apart.
// Values must be removed as they were added; NaN is never added.
template <bool Squares>
class ExactWindowSums {
 public:
  explicit ExactWindowSums(std::size_t window)
      : headroom_(kBits - static_cast<int>(std::bit_width(window)) - 1) {}

  void add(double v) { update<false>(v); }
  void remove(double v) { update<true>(v); }

  // Whether the integers hold the sums; false once the values added span too many binades.
  bool exact() const { return exact_; }
  bool has_infinite() const { return infinite_positive_ != 0 || infinite_negative_ != 0; }

  // Mean and sum of `count` values (the values added and not removed). Infinite values make the
  // mean and the sum infinite, both signs NaN.
  double mean(std::size_t count) const {
    if (infinite_positive_ != 0 || infinite_negative_ != 0) return infinite();
    return rounded(static_cast<std::uint64_t>(count));
  }
  double sum() const {
    if (infinite_positive_ != 0 || infinite_negative_ != 0) return infinite();
    return rounded(1);
  }
  // Population standard deviation of `count` values: the square root of the exact variance
  // (n * sum of squares - sum^2) / n^2 rounded once. NaN with an infinite value.
  double deviation(std::size_t count) const requires Squares {
    if (infinite_positive_ != 0 || infinite_negative_ != 0) return std::numeric_limits<double>::quiet_NaN();
    const auto n = static_cast<std::uint64_t>(count);
    const Uint128 magnitude = sum_ < 0 ? -static_cast<Uint128>(sum_) : static_cast<Uint128>(sum_);
    const Uint256 spread = subtract(multiply(squares_, n), multiply(magnitude, magnitude));
    return std::sqrt(round_spread(spread, n * n, 2 * scale_));
  }

  // Starts again from the values of `window` (none of them NaN), at the scale they need.
  void reset(std::span<const double> window) {
    const int headroom = headroom_;
    *this = ExactWindowSums();
    headroom_ = headroom;
    for (double v : window) add(v);
  }

 private:
  static constexpr int kBits = 126;
  ExactWindowSums() = default;

  template <bool Remove>
  void update(double v) {
    if (v == 0.0) return;
    if (!std::isfinite(v)) [[unlikely]] {
      std::int64_t& count = v > 0 ? infinite_positive_ : infinite_negative_;
      count += Remove ? -1 : 1;
      return;
    }
    const Decomposed d = decompose(v);
    if (!Remove) {
      if (d.e < scale_ || d.e + 53 > top_) [[unlikely]] widen(d.e);
    }
    if (!exact_) return;
    const Uint128 magnitude = static_cast<Uint128>(d.m) << (d.e - scale_);
    const bool subtracts = Remove != d.negative;
    const Int128 signed_magnitude = static_cast<Int128>(magnitude);
    sum_ += subtracts ? -signed_magnitude : signed_magnitude;
    if constexpr (Squares) {
      const bool small = (magnitude >> 64) == 0;
      if (small) [[likely]] {
        const auto low = static_cast<std::uint64_t>(magnitude);
        const Uint128 square = static_cast<Uint128>(low) * low;
        Remove ? squares_.subtract(square) : squares_.add(square);
      } else {
        const Uint256 square = multiply(magnitude, magnitude);
        if (Remove) {
          squares_ = subtract(squares_, square);
        } else {
          squares_.add(square.lo);
          squares_.hi += square.hi;
        }
      }
    }
  }

  // A value of exponent e arrives: lower the scale or raise the top so that it fits, or give up
  // the integers when the window would span more than they hold.
  void widen(int e) {
    const int scale = e < scale_ ? e : scale_;
    const int top = e + 53 > top_ ? e + 53 : top_;
    if (top - scale > headroom_) {
      exact_ = false;
      return;
    }
    if (scale < scale_ && top_ != kNoTop) {
      const int by = scale_ - scale;
      sum_ = static_cast<Int128>(static_cast<Uint128>(sum_) << by);
      if constexpr (Squares) squares_ = shift_left(squares_, 2 * by);
    }
    scale_ = scale;
    top_ = top;
  }

  double infinite() const {
    if (infinite_positive_ != 0 && infinite_negative_ != 0) return std::numeric_limits<double>::quiet_NaN();
    return infinite_positive_ != 0 ? std::numeric_limits<double>::infinity()
                                   : -std::numeric_limits<double>::infinity();
  }

  double rounded(std::uint64_t divisor) const {
    if (sum_ == 0) return 0.0;
    const bool negative = sum_ < 0;
    const Uint128 magnitude = negative ? -static_cast<Uint128>(sum_) : static_cast<Uint128>(sum_);
    return round_quotient(magnitude, false, divisor, scale_, negative);
  }

  static double round_spread(const Uint256& spread, std::uint64_t divisor, int scale);

  static constexpr int kNoTop = std::numeric_limits<int>::min() / 2;

  int headroom_ = 0;
  bool exact_ = true;
  int scale_ = std::numeric_limits<int>::max() / 2;
  int top_ = kNoTop;
  Int128 sum_ = 0;
  Uint256 squares_;
  std::int64_t infinite_positive_ = 0;
  std::int64_t infinite_negative_ = 0;
};

// The spread, up to 252 bits, as at most 126 leading bits and a sticky flag for the rest.
double round_wide(const Uint256& value, std::uint64_t divisor, int scale, bool negative);

template <bool Squares>
double ExactWindowSums<Squares>::round_spread(const Uint256& spread, std::uint64_t divisor, int scale) {
  if (spread.is_zero()) return 0.0;
  return round_wide(spread, divisor, scale, false);
}

}  // namespace torvik::series::detail
