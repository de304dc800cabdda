// The numerical series layer every engine stage computes on.
//
// A series is a plain contiguous column: Series (doubles, NaN is the missing value), Mask
// (booleans as bytes, no missing value) or Times (int64 nanoseconds since 1970-01-01 in the
// data's own naive clock, kNaT is the missing time). Element-wise arithmetic follows IEEE rules,
// so a missing operand gives a missing result and every comparison with it is false except !=.
// Functions here return new columns and never change their inputs.
//
// The folder: series.hpp (column types, shift, diff, percentiles, stable order), windows.hpp
// (rolling windows, exponential averages, element-wise helpers), table.hpp (typed named columns),
// csv.hpp (delimited text), time.hpp (timestamps, calendar parts, time zones) and memory.hpp
// (allocator settings for programs that compute on large columns).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace torvik::series {

using Series = std::vector<double>;
using Mask = std::vector<std::uint8_t>;
using Timestamp = std::int64_t;
using Times = std::vector<Timestamp>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr Timestamp kNaT = std::numeric_limits<Timestamp>::min();
inline constexpr Timestamp kNanosPerSecond = 1'000'000'000;
inline constexpr Timestamp kNanosPerMinute = 60 * kNanosPerSecond;
inline constexpr Timestamp kNanosPerDay = 86'400 * kNanosPerSecond;

// The times the readers accept: 1678-01-01 00:00 up to the end of 2261. Inside this range a
// difference of two times, a day added or a day boundary taken never leaves the 64-bit clock.
inline constexpr Timestamp kMinTime = -9'214'560'000 * kNanosPerSecond;  // 1678-01-01 00:00:00
inline constexpr Timestamp kMaxTime = 9'214'646'400 * kNanosPerSecond - 1;  // 2261-12-31 23:59:59.999999999
inline constexpr bool in_time_range(Timestamp t) { return t >= kMinTime && t <= kMaxTime; }

// Time arithmetic that stays in the clock's range wherever the times come from: a sum past
// either end sticks to it, and differences are taken without overflow (as seconds, a real).
inline constexpr Timestamp add_saturating(Timestamp a, Timestamp b) {
  constexpr Timestamp hi = std::numeric_limits<Timestamp>::max();
  constexpr Timestamp lo = std::numeric_limits<Timestamp>::min() + 1;  // the lowest value is kNaT
  if (b > 0 && a > hi - b) return hi;
  if (b < 0 && a < lo - b) return lo;
  return a + b;
}
inline constexpr double seconds_between(Timestamp from, Timestamp to) {
  const auto span = to >= from ? static_cast<double>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from))
                               : -static_cast<double>(static_cast<std::uint64_t>(from) - static_cast<std::uint64_t>(to));
  return span / static_cast<double>(kNanosPerSecond);
}
// The first instant of a day number (days since 1970-01-01), held to the clock's range.
inline constexpr Timestamp day_start(std::int64_t day) {
  constexpr std::int64_t last = std::numeric_limits<Timestamp>::max() / kNanosPerDay;
  constexpr std::int64_t first = std::numeric_limits<Timestamp>::min() / kNanosPerDay;
  if (day > last) return std::numeric_limits<Timestamp>::max();
  if (day < first) return std::numeric_limits<Timestamp>::min() + 1;
  return day * kNanosPerDay;
}

inline bool is_missing(double v) { return std::isnan(v); }
inline bool is_missing_time(Timestamp t) { return t == kNaT; }

// Shift by k rows (k >= 0: the first k rows become missing; k < 0 shifts the other way).
Series shift(std::span<const double> x, std::ptrdiff_t k);
// Difference from the previous row; row 0 is missing.
Series diff(std::span<const double> x);
// Differences between consecutive times in seconds; row 0 (and any pair with a missing time) is missing.
Series diff_seconds(std::span<const Timestamp> t);

// Median and linear-interpolation percentile (q in [0, 100]) of the present values; NaN when none.
double median(std::span<const double> x);
double percentile(std::span<const double> x, double q);

// Indices that sort the keys ascending, equal keys in their original order.
std::vector<std::size_t> stable_order(std::span<const Timestamp> keys);
// Picks the given rows of a column, in the given order.
template <class T>
std::vector<T> take(std::span<const T> column, std::span<const std::size_t> rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (auto r : rows) out.push_back(column[r]);
  return out;
}

}  // namespace torvik::series
