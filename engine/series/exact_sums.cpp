#include "engine/series/exact_sums.hpp"

#include <algorithm>
#include <vector>

namespace torvik::series::detail {

namespace {

int bit_width(Uint128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  return high != 0 ? 64 + static_cast<int>(std::bit_width(high))
                   : static_cast<int>(std::bit_width(static_cast<std::uint64_t>(v)));
}

int bit_width(const Uint256& v) { return v.hi != 0 ? 128 + bit_width(v.hi) : bit_width(v.lo); }

// 2^e for e in the range of normal doubles.
double power_of_two(int e) { return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52); }

// The sign of (u + e) - n * k * 2^(f - 1), e as in round_quotient. k is odd, so with f >= 1 the
// right side is an integer, and with f < 1 it is not a multiple of the left side's unit unless
// e = 0 (the caller's bounds keep sticky numerators at f >= 1).
int compare_to_midpoint(Uint128 u, bool sticky, std::uint64_t n, std::uint64_t k, int f) {
  const Uint128 nk = static_cast<Uint128>(n) * k;
  const int shift = f - 1;
  if (shift >= 0) {
    // Past 2^127 the right side is above every numerator (below 2^126).
    if (shift >= 127 || (shift > 0 && (nk >> (127 - shift)) != 0)) return -1;
    const Uint128 right = nk << shift;
    if (u != right) return u < right ? -1 : 1;
    return sticky ? 1 : 0;
  }
  const int left_shift = -shift;
  if (left_shift >= 128 || (u >> (128 - left_shift)) != 0) return 1;
  const Uint128 left = u << left_shift;
  if (left != nk) return left < nk ? -1 : 1;
  return 0;
}

// An estimate of u / n within a few ulps, for the exact test to confirm.
double estimate_quotient(Uint128 u, std::uint64_t n) {
  const int width = bit_width(u);
  const int t = width > 53 ? width - 53 : 0;
  const auto head = static_cast<std::uint64_t>(u >> t);
  const Uint128 rest = u - (static_cast<Uint128>(head) << t);
  const double scale = power_of_two(t);
  const double x = static_cast<double>(head) * scale;  // exact
  const double low = t > 64 ? static_cast<double>(static_cast<std::uint64_t>(rest >> (t - 64))) * power_of_two(t - 64)
                            : static_cast<double>(static_cast<std::uint64_t>(rest));
  const auto divisor = static_cast<double>(n);
  const double q = x / divisor;
  const double remainder = std::fma(-q, divisor, x);
  return q + (remainder + low) / divisor;
}

}  // namespace

Divisor::Divisor(std::uint64_t n) : value(n) {
  const int j = static_cast<int>(std::bit_width(n)) - 1;
  if (std::has_single_bit(n)) {
    reciprocal = std::uint64_t{1} << 63;
    shift = 63 + j;
  } else {
    const Uint128 power = Uint128{1} << (64 + j);
    reciprocal = static_cast<std::uint64_t>(power / n + (power % n != 0 ? 1 : 0));
    shift = 64 + j;
  }
}

Uint256 shift_left(const Uint256& a, int bits) {
  if (bits == 0) return a;
  Uint256 out;
  if (bits >= 128) {
    out.hi = a.lo << (bits - 128);
    return out;
  }
  out.hi = (a.hi << bits) | (a.lo >> (128 - bits));
  out.lo = a.lo << bits;
  return out;
}


double round_quotient(Uint128 u, bool sticky, std::uint64_t divisor, int scale, bool negative) {
  if (u == 0 && !sticky) return 0.0;
  // The estimate, carried to the result's scale (where it may be subnormal or overflow): a
  // double r = M * 2^fr, tested against the exact value and moved an ulp at a time.
  double r = estimate_quotient(u, divisor);
  r = scale >= -1022 && scale <= 1023 ? r * power_of_two(scale) : std::ldexp(r, scale);
  if (std::isinf(r)) r = std::numeric_limits<double>::max();
  for (;;) {
    const auto bits = std::bit_cast<std::uint64_t>(r);
    const int biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int f = (biased == 0 ? 1 : biased) - 1075 - scale;  // ulp of r, in units of u
    const int above = compare_to_midpoint(u, sticky, divisor, 2 * m + 1, f);
    if (above > 0 || (above == 0 && (m & 1) != 0)) {
      if (r == std::numeric_limits<double>::max()) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      }
      r = std::nextafter(r, std::numeric_limits<double>::infinity());
      continue;
    }
    if (m != 0) {
      // Below the first value of a binade the ulp halves: the midpoint is a quarter ulp away.
      const bool binade_start = fraction == 0 && biased > 1;
      const int below = binade_start ? compare_to_midpoint(u, sticky, divisor, 4 * m - 1, f - 1)
                                     : compare_to_midpoint(u, sticky, divisor, 2 * m - 1, f);
      if (below < 0 || (below == 0 && (m & 1) != 0)) {
        r = std::nextafter(r, 0.0);
        continue;
      }
    }
    return negative ? -r : r;
  }
}

double round_wide(const Uint256& value, std::uint64_t divisor, int scale, bool negative) {
  const int width = bit_width(value);
  if (width <= 125) return round_quotient(value.lo, false, divisor, scale, negative);
  const int drop = width - 125;
  Uint128 head = 0;
  bool sticky = false;
  if (drop >= 128) {
    head = value.hi >> (drop - 128);
    sticky = value.lo != 0 || (value.hi & ((Uint128{1} << (drop - 128)) - 1)) != 0;
  } else {
    head = (value.lo >> drop) | (value.hi << (128 - drop));
    sticky = (value.lo & ((Uint128{1} << drop) - 1)) != 0;
  }
  return round_quotient(head, sticky, divisor, scale + drop, negative);
}

namespace {

// A non-negative integer of any length, in 64-bit limbs from the lowest: what a window whose
// values span the whole exponent range sums to.
class BigUint {
 public:
  void add_shifted(Uint128 v, int shift) {
    const auto limb = static_cast<std::size_t>(shift / 64);
    const int bit = shift % 64;
    // v << bit spans at most three limbs.
    const auto part0 = static_cast<std::uint64_t>(v << bit);
    const auto part1 = static_cast<std::uint64_t>(bit == 0 ? v >> 64 : v >> (64 - bit));
    const auto part2 = static_cast<std::uint64_t>(bit == 0 ? 0 : v >> (128 - bit));
    if (limbs_.size() < limb + 4) limbs_.resize(limb + 4, 0);
    add_at(limb, part0);
    add_at(limb + 1, part1);
    add_at(limb + 2, part2);
  }
  bool less_than(const BigUint& other) const {
    const std::size_t n = std::max(limbs_.size(), other.limbs_.size());
    for (std::size_t i = n; i-- > 0;) {
      const std::uint64_t a = i < limbs_.size() ? limbs_[i] : 0;
      const std::uint64_t b = i < other.limbs_.size() ? other.limbs_[i] : 0;
      if (a != b) return a < b;
    }
    return false;
  }
  // this - other, for other <= this.
  BigUint minus(const BigUint& other) const {
    BigUint out = *this;
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < out.limbs_.size(); ++i) {
      const std::uint64_t b = i < other.limbs_.size() ? other.limbs_[i] : 0;
      const Uint128 take = static_cast<Uint128>(b) + borrow;
      const std::uint64_t a = out.limbs_[i];
      out.limbs_[i] = a - static_cast<std::uint64_t>(take);
      borrow = static_cast<Uint128>(a) < take ? 1 : 0;
    }
    return out;
  }
  BigUint times(const BigUint& other) const {
    BigUint out;
    out.limbs_.assign(limbs_.size() + other.limbs_.size() + 1, 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < other.limbs_.size(); ++j) {
        const Uint128 t = static_cast<Uint128>(limbs_[i]) * other.limbs_[j] + out.limbs_[i + j] + carry;
        out.limbs_[i + j] = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
      }
      out.limbs_[i + other.limbs_.size()] += carry;
    }
    return out;
  }
  BigUint times(std::uint64_t k) const {
    BigUint out;
    out.limbs_.assign(limbs_.size() + 1, 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      const Uint128 t = static_cast<Uint128>(limbs_[i]) * k + carry;
      out.limbs_[i] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    out.limbs_[limbs_.size()] = carry;
    return out;
  }
  // (u + e) * 2^drop = this, as round_quotient takes it: at most 125 leading bits.
  double rounded(std::uint64_t divisor, int scale, bool negative) const {
    std::size_t top = limbs_.size();
    while (top > 0 && limbs_[top - 1] == 0) --top;
    if (top == 0) return 0.0;
    const int width = static_cast<int>(64 * (top - 1)) + static_cast<int>(std::bit_width(limbs_[top - 1]));
    const int drop = std::max(0, width - 125);
    Uint128 head = 0;
    for (int b = 0; b < std::min(width, 125); b += 64) {
      // Bits drop + b .. drop + b + 63.
      head |= static_cast<Uint128>(bits_at(drop + b)) << b;
    }
    if (width < 125) head &= (Uint128{1} << width) - 1;
    else head &= (Uint128{1} << 125) - 1;
    bool sticky = false;
    for (int limb = 0; limb * 64 < drop && !sticky; ++limb) {
      const std::uint64_t v = limbs_[static_cast<std::size_t>(limb)];
      const int keep_from = drop - limb * 64;
      sticky = keep_from >= 64 ? v != 0 : (v & ((std::uint64_t{1} << keep_from) - 1)) != 0;
    }
    return round_quotient(head, sticky, divisor, scale + drop, negative);
  }

 private:
  void add_at(std::size_t i, std::uint64_t v) {
    for (; v != 0; ++i) {
      if (i >= limbs_.size()) limbs_.push_back(0);
      const std::uint64_t before = limbs_[i];
      limbs_[i] = before + v;
      v = limbs_[i] < before ? 1 : 0;
    }
  }
  // The 64 bits from bit `from` up.
  std::uint64_t bits_at(int from) const {
    const auto limb = static_cast<std::size_t>(from / 64);
    const int bit = from % 64;
    const std::uint64_t low = limb < limbs_.size() ? limbs_[limb] : 0;
    const std::uint64_t high = limb + 1 < limbs_.size() ? limbs_[limb + 1] : 0;
    return bit == 0 ? low : (low >> bit) | (high << (64 - bit));
  }

  std::vector<std::uint64_t> limbs_;
};

// The window's sum as positive and negative parts, and the sum of squares, in units of 2^scale
// (2^(2 scale)) where scale is the lowest exponent among its values.
struct WindowIntegers {
  BigUint positive;
  BigUint negative;
  BigUint squares;
  int scale = 0;
  bool any = false;
};

WindowIntegers window_integers(std::span<const double> window, bool squares) {
  WindowIntegers out;
  int scale = std::numeric_limits<int>::max();
  for (double v : window) {
    if (v != 0.0) scale = std::min(scale, decompose(v).e);
  }
  if (scale == std::numeric_limits<int>::max()) return out;
  out.scale = scale;
  out.any = true;
  for (double v : window) {
    if (v == 0.0) continue;
    const Decomposed d = decompose(v);
    const int shift = d.e - scale;
    (d.negative ? out.negative : out.positive).add_shifted(d.m, shift);
    if (squares) out.squares.add_shifted(static_cast<Uint128>(d.m) * d.m, 2 * shift);
  }
  return out;
}

double signed_rounded(const WindowIntegers& w, std::uint64_t divisor) {
  if (!w.any) return 0.0;
  const bool negative = w.positive.less_than(w.negative);
  const BigUint magnitude = negative ? w.negative.minus(w.positive) : w.positive.minus(w.negative);
  return magnitude.rounded(divisor, w.scale, negative);
}

}  // namespace

double exact_window_mean(std::span<const double> window) {
  return signed_rounded(window_integers(window, false), window.size());
}

double exact_window_sum(std::span<const double> window) {
  return signed_rounded(window_integers(window, false), 1);
}

double exact_window_deviation(std::span<const double> window) {
  const WindowIntegers w = window_integers(window, true);
  if (!w.any) return 0.0;
  const auto n = static_cast<std::uint64_t>(window.size());
  const bool negative = w.positive.less_than(w.negative);
  const BigUint sum = negative ? w.negative.minus(w.positive) : w.positive.minus(w.negative);
  const BigUint spread = w.squares.times(n).minus(sum.times(sum));
  return std::sqrt(spread.rounded(n * n, 2 * w.scale, false));
}

}  // namespace torvik::series::detail
