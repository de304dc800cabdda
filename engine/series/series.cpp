/*
 * Builds shifted and differenced columns, order statistics and a sorting permutation, each in
 * fresh storage. The row-wise functions start from a column full of NaN and write just the rows
 * whose operands exist, so skipped rows stay missing. Median and percentile share one step that
 * copies the present values and sorts them, then read by position.
 */
#include "engine/series/series.hpp"

#include <algorithm>
#include <numeric>

namespace torvik::series {

Series shift(std::span<const double> x, std::ptrdiff_t k) {
  const auto n = static_cast<std::ptrdiff_t>(x.size());
  Series out(x.size(), kNaN);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    // With k = 1, row 0 looks at source -1 and stays NaN, while row 1 takes x[0].
    auto src = i - k;
    if (src >= 0 && src < n) out[static_cast<size_t>(i)] = x[static_cast<size_t>(src)];
  }
  return out;
}

Series diff(std::span<const double> x) {
  Series out(x.size(), kNaN);
  for (size_t i = 1; i < x.size(); ++i) out[i] = x[i] - x[i - 1];
  return out;
}

Series diff_seconds(std::span<const Timestamp> t) {
  Series out(t.size(), kNaN);
  for (size_t i = 1; i < t.size(); ++i) {
    // kNaT is an ordinary integer to the subtraction, which would give a huge finite gap instead
    // of a missing one.
    if (t[i] == kNaT || t[i - 1] == kNaT) continue;
    out[i] = seconds_between(t[i - 1], t[i]);
  }
  return out;
}

namespace {
Series present_sorted(std::span<const double> x) {
  Series v;
  v.reserve(x.size());
  for (double d : x) {
    // NaN has no place in the ordering std::sort requires, so it must go first.
    if (!std::isnan(d)) v.push_back(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

double interpolate(const Series& sorted, double q) {
  if (sorted.empty()) return kNaN;
  // Four values with q = 25 give pos 0.75: lo 0, hi 1, frac 0.75, hence b - d * 0.25.
  double pos = q / 100.0 * static_cast<double>(sorted.size() - 1);
  auto lo = static_cast<size_t>(std::floor(pos));
  auto hi = std::min(lo + 1, sorted.size() - 1);
  double frac = pos - static_cast<double>(lo);
  if (frac == 0.0 || lo == hi) return sorted[lo];
  // The usual linear method, computed from the nearer end so a result never overshoots.
  double a = sorted[lo], b = sorted[hi], d = b - a;
  return frac >= 0.5 ? b - d * (1.0 - frac) : a + d * frac;
}
}  // namespace

double median(std::span<const double> x) {
  auto v = present_sorted(x);
  if (v.empty()) return kNaN;
  size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double percentile(std::span<const double> x, double q) { return interpolate(present_sorted(x), q); }

std::vector<std::size_t> stable_order(std::span<const Timestamp> keys) {
  std::vector<std::size_t> idx(keys.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  // For keys already ascending, ties included, the identity is the stable order.
  if (std::is_sorted(keys.begin(), keys.end())) return idx;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  return idx;
}

}  // namespace torvik::series
