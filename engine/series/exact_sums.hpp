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

inline Uint256 multiply(Uint128 a, Uint128 b) {
  constexpr Uint128 kLow64 = ~std::uint64_t{0};
  const Uint128 a0 = a & kLow64, a1 = a >> 64, b0 = b & kLow64, b1 = b >> 64;
  const Uint128 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const Uint128 middle = (p00 >> 64) + (p01 & kLow64) + (p10 & kLow64);
  Uint256 out;
  out.lo = (middle << 64) | (p00 & kLow64);
  out.hi = p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
  return out;
}
inline Uint256 multiply(const Uint256& a, std::uint64_t b) {
  Uint256 out = multiply(a.lo, b);
  out.hi += a.hi * b;
  return out;
}
// a - b for a >= b.
inline Uint256 subtract(const Uint256& a, const Uint256& b) {
  Uint256 out;
  out.lo = a.lo - b.lo;
  out.hi = a.hi - b.hi - (a.lo < b.lo ? 1 : 0);
  return out;
}
Uint256 shift_left(const Uint256& a, int bits);

// The double nearest to (u + e) * 2^scale / divisor (sign applied last), ties to even, where e is
// 0 when `sticky` is false and some value strictly between 0 and 1 otherwise (the bits of a
// longer numerator dropped below u; then u must be at least 2^120). u below 2^126, divisor at
// least 1.
double round_quotient(Uint128 u, bool sticky, std::uint64_t divisor, int scale, bool negative);

// round_quotient for a numerator of up to 256 bits: its leading 125 bits and whether any other
// is set.
double round_wide(const Uint256& value, std::uint64_t divisor, int scale, bool negative);

// The exact mean, sum and population standard deviation of a complete window, computed afresh;
// the values are finite.
double exact_window_mean(std::span<const double> window);
double exact_window_sum(std::span<const double> window);
double exact_window_deviation(std::span<const double> window);

// A divisor with its reciprocal, for the quick road of round_quotient: reciprocal ~ 2^shift /
// divisor, within one unit above, in [2^63, 2^64).
struct Divisor {
  std::uint64_t value = 1;
  std::uint64_t reciprocal = std::uint64_t{1} << 63;
  int shift = 63;

  Divisor() = default;
  explicit Divisor(std::uint64_t n);
};

// round_quotient(u, false, divisor, scale, negative) without dividing: the leading 64 bits of u
// times the reciprocal give the quotient's leading 63 bits within 2 units of the last, which round
// as the exact quotient does unless a midpoint between doubles (last 10 bits 0x200) lies within
// reach; then one exact comparison of u with divisor x midpoint decides. Results outside the
// normal range take the general road.
inline double round_quotient_fast(Uint128 u, const Divisor& divisor, int scale, bool negative) {
  const auto high = static_cast<std::uint64_t>(u >> 64);
  const int width = high != 0 ? 64 + static_cast<int>(std::bit_width(high))
                              : static_cast<int>(std::bit_width(static_cast<std::uint64_t>(u)));
  const int dropped = width > 64 ? width - 64 : 0;
  const auto head = static_cast<std::uint64_t>(u >> dropped);
  const Uint128 product = static_cast<Uint128>(head) * divisor.reciprocal;  // at least 2^63
  const auto product_high = static_cast<std::uint64_t>(product >> 64);
  const int cut = 1 + static_cast<int>(std::bit_width(product_high));  // product width - 63
  auto top = static_cast<std::uint64_t>(product >> cut);  // in [2^62, 2^63)
  const int shift = cut + dropped + scale - divisor.shift;  // the quotient is about top * 2^shift
  if (shift < -1084 || shift > 960) [[unlikely]] return round_quotient(u, false, divisor.value, scale, negative);
  if (static_cast<std::uint64_t>((top & 0x3ff) - (0x200 - 6)) <= 12) [[unlikely]] {
    const std::uint64_t lower = top & ~std::uint64_t{0x3ff};
    const std::uint64_t midpoint = lower + 0x200;
    // u * 2^scale / divisor against midpoint * 2^shift.
    const Uint128 times = static_cast<Uint128>(divisor.value) * midpoint;  // below 2^126
    const int g = shift - scale;
    const Uint128 left = g >= 0 ? u : u << -g;
    const Uint128 right = g >= 0 ? times << g : times;
    const bool up = left > right || (left == right && ((lower >> 10) & 1) != 0);
    top = up ? lower + 0x400 : lower;
  }
  // The double's bits, built in integers: 53 bits rounded from top's 63 (a carry out of the
  // fraction raises the exponent, as it should), the exponent of top * 2^shift.
  const std::uint64_t significand = (top + 0x200) >> 10;  // in [2^52, 2^53]
  const auto exponent = static_cast<std::uint64_t>(62 + shift + 1023);
  const std::uint64_t bits = (exponent << 52) + (significand - (std::uint64_t{1} << 52));
  return std::bit_cast<double>(bits | (static_cast<std::uint64_t>(negative) << 63));
}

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
      : headroom_(kBits - static_cast<int>(std::bit_width(window)) - 1),
        headroom_bits_(static_cast<int>(std::bit_width(window))),
        count_(static_cast<std::uint64_t>(window)),
        divisor_(count_),
        square_divisor_(count_ * count_) {}

  void add(double v) { update<false>(v); }
  void remove(double v) { update<true>(v); }

  // Whether the integers hold the sums; false once the values added span too many binades.
  bool exact() const { return exact_; }
  bool has_infinite() const { return infinite_positive_ != 0 || infinite_negative_ != 0; }

  // Mean and sum of a complete window (`window` values added and not removed). Infinite values
  // make both infinite, infinities of both signs NaN.
  double mean() const {
    if (has_infinite()) return infinite();
    return rounded(divisor_);
  }
  double sum() const {
    if (has_infinite()) return infinite();
    return rounded(Divisor(1));
  }
  // Population standard deviation of a complete window: the square root of the exact variance
  // (n * sum of squares - sum^2) / n^2 rounded once. NaN with an infinite value.
  double deviation() const requires Squares {
    if (has_infinite()) return std::numeric_limits<double>::quiet_NaN();
    return deviation_of(sum_, squares_, scale_);
  }

  // Whether v can enter the window without changing the sums' scale: finite, and zero or within
  // the binades the integers cover.
  bool fits(double v) const { return exact_ && fits(v, scale_, top_); }

  // Whether the sums take the 64-bit road of slide_over(): the values added span at most
  // 62 - bit_width(window) binades.
  bool narrow() const { return top_ - scale_ <= kNarrowBits - headroom_bits_; }

  // Slides a complete window over rows first, first + 1, ... of x (the window of `window` rows
  // ending at each) while the entering value fits, calling emit(row, mean) or, with the squares,
  // emit(row, mean, deviation) on each; returns the first row not taken. The sums are exact and
  // free of infinities when this starts, and live in locals for the loop.
  template <class Emit>
  std::size_t slide_over(const double* x, std::size_t first, std::size_t n, std::size_t window, Emit emit) {
    // Values within 62 - bit_width(window) binades of each other (prices, most of the time) sum
    // in 64 bits, their squares in 128.
    if (narrow()) {
      return slide_narrow(x, first, n, window, emit);
    }
    Int128 sum = sum_;
    Uint256 squares = squares_;
    const int scale = scale_;
    const int top = top_;
    std::size_t i = first;
    for (; i < n && fits(x[i], scale, top); ++i) {
      const Fixed leaving = fixed(x[i - window], scale);
      const Fixed entering = fixed(x[i], scale);
      sum += entering.value - leaving.value;
      if constexpr (Squares) {
        slide_squares(squares, leaving.magnitude, entering.magnitude);
        emit(i, mean_of(sum, scale), deviation_of(sum, squares, scale));
      } else {
        emit(i, mean_of(sum, scale));
      }
    }
    sum_ = sum;
    squares_ = squares;
    return i;
  }

  // Starts again from the values of `window` (none of them NaN), at the scale they need.
  void reset(std::span<const double> window) {
    exact_ = true;
    scale_ = kNoScale;
    top_ = kNoTop;
    sum_ = 0;
    squares_ = {};
    infinite_positive_ = infinite_negative_ = 0;
    for (double v : window) add(v);
  }

 private:
  struct Fixed {
    Uint128 magnitude;
    Int128 value;
  };
  static bool fits(double v, int scale, int top) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const int e = (biased == 0 ? 1 : biased) - 1075;
    return biased != 0x7ff && ((e >= scale && e + 53 <= top) || (bits << 1) == 0);
  }
  // A finite value (zero included) that fits, in units of 2^scale.
  static Fixed fixed(double v, int scale) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (static_cast<std::uint64_t>(biased != 0) << 52);
    const int shift = m == 0 ? 0 : (biased == 0 ? 1 : biased) - 1075 - scale;
    const Uint128 magnitude = static_cast<Uint128>(m) << shift;
    const auto value = static_cast<Int128>(magnitude);
    return {magnitude, (bits >> 63) != 0 ? -value : value};
  }
  static void slide_squares(Uint256& squares, Uint128 leaving, Uint128 entering) {
    if (((leaving | entering) >> 64) == 0) [[likely]] {
      const auto a = static_cast<std::uint64_t>(leaving);
      const auto b = static_cast<std::uint64_t>(entering);
      squares.subtract(static_cast<Uint128>(a) * a);
      squares.add(static_cast<Uint128>(b) * b);
    } else {
      squares = subtract(squares, multiply(leaving, leaving));
      const Uint256 square = multiply(entering, entering);
      squares.add(square.lo);
      squares.hi += square.hi;
    }
  }
  double mean_of(Int128 sum, int scale) const {
    if (sum == 0) return 0.0;
    const bool negative = sum < 0;
    const Uint128 magnitude = negative ? -static_cast<Uint128>(sum) : static_cast<Uint128>(sum);
    return round_quotient_fast(magnitude, divisor_, scale, negative);
  }
  double deviation_of(Int128 sum, const Uint256& squares, int scale) const {
    const Uint128 magnitude = sum < 0 ? -static_cast<Uint128>(sum) : static_cast<Uint128>(sum);
    const Uint256 square = (magnitude >> 64) == 0
                               ? Uint256{static_cast<Uint128>(static_cast<std::uint64_t>(magnitude)) * static_cast<std::uint64_t>(magnitude), 0}
                               : multiply(magnitude, magnitude);
    const Uint256 spread = subtract(multiply(squares, count_), square);
    if (spread.hi != 0 || (spread.lo >> 125) != 0) return std::sqrt(round_wide(spread, count_ * count_, 2 * scale, false));
    if (spread.lo == 0) return 0.0;
    return std::sqrt(round_quotient_fast(spread.lo, square_divisor_, 2 * scale, false));
  }

  static constexpr int kNarrowBits = 62;

  template <class Emit>
  std::size_t slide_narrow(const double* x, std::size_t first, std::size_t n, std::size_t window, Emit emit) {
    auto sum = static_cast<std::int64_t>(sum_);
    Uint128 squares = squares_.lo;
    const int scale = scale_;
    const int top = top_;
    std::size_t i = first;
    for (; i < n && fits(x[i], scale, top); ++i) {
      const std::int64_t leaving = narrow(x[i - window], scale);
      const std::int64_t entering = narrow(x[i], scale);
      sum += entering - leaving;
      const bool negative = sum < 0;
      const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(sum) : static_cast<std::uint64_t>(sum);
      const double mean = magnitude == 0 ? 0.0 : round_quotient_fast(magnitude, divisor_, scale, negative);
      if constexpr (Squares) {
        squares += static_cast<Uint128>(static_cast<Int128>(entering) * entering) -
                   static_cast<Uint128>(static_cast<Int128>(leaving) * leaving);
        const Uint128 spread = squares * count_ - static_cast<Uint128>(magnitude) * magnitude;
        emit(i, mean, spread == 0 ? 0.0 : std::sqrt(round_quotient_fast(spread, square_divisor_, 2 * scale, false)));
      } else {
        emit(i, mean);
      }
    }
    sum_ = sum;
    squares_ = {squares, 0};
    return i;
  }
  // fixed() for a window whose values fit in 64 bits.
  static std::int64_t narrow(double v, int scale) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (static_cast<std::uint64_t>(biased != 0) << 52);
    const int shift = m == 0 ? 0 : (biased == 0 ? 1 : biased) - 1075 - scale;
    const auto value = static_cast<std::int64_t>(m << shift);
    return (bits >> 63) != 0 ? -value : value;
  }

  static constexpr int kBits = 126;
  static constexpr int kNoScale = std::numeric_limits<int>::max() / 2;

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

  double rounded(const Divisor& divisor) const {
    if (sum_ == 0) return 0.0;
    const bool negative = sum_ < 0;
    const Uint128 magnitude = negative ? -static_cast<Uint128>(sum_) : static_cast<Uint128>(sum_);
    return round_quotient_fast(magnitude, divisor, scale_, negative);
  }

  static constexpr int kNoTop = std::numeric_limits<int>::min() / 2;

  int headroom_ = 0;
  int headroom_bits_ = 0;
  std::uint64_t count_ = 1;
  Divisor divisor_;
  Divisor square_divisor_;
  bool exact_ = true;
  int scale_ = kNoScale;
  int top_ = kNoTop;
  Int128 sum_ = 0;
  Uint256 squares_;
  std::int64_t infinite_positive_ = 0;
  std::int64_t infinite_negative_ = 0;
};



}  // namespace torvik::series::detail
