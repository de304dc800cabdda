// Shared pieces of the indicator functions (internal to this folder): argument checks, the
// chunked row loop and the true range.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace torvik::indicators::detail {

// Throws InvalidValueError naming the function and the argument when `value` is below 1.
void check_period(int value, const char* function, const char* argument);
// Throws InvalidValueError when the price columns of one bar table differ in length.
void check_same_length(std::span<const double> high, std::span<const double> low,
                       std::span<const double> close, const char* function);

// Rows are processed in chunks of this many, through scratch arrays on the stack: the work that
// does not depend on the row before (moves, quotients, selects) runs as separate branch-free
// loops the compiler vectorises, and the recursive averages run alone in a tight loop. A chunk's
// scratch stays in the L1 cache.
inline constexpr std::size_t kChunk = 512;

// Calls chunk(begin, count) for consecutive chunks of rows [begin, end).
template <class Chunk>
void for_each_chunk(std::size_t begin, std::size_t end, Chunk chunk) {
  for (std::size_t start = begin; start < end; start += kChunk) {
    chunk(start, std::min(kChunk, end - start));
  }
}

// True range of row i: the largest of high - low, |high - previous close| and |low - previous
// close|, leaving missing terms out; row 0 has no previous close, so it is high - low.
inline double true_range(std::span<const double> high, std::span<const double> low,
                         std::span<const double> close, std::size_t i) {
  double r = high[i] - low[i];
  if (i == 0) return r;
  const double to_high = std::fabs(high[i] - close[i - 1]);
  const double to_low = std::fabs(low[i] - close[i - 1]);
  if (to_high > r || std::isnan(r)) r = to_high;
  if (to_low > r || std::isnan(r)) r = to_low;
  return r;
}

// The same for a row i > 0, as selects of one comparison each (a larger term, or a missing r,
// takes its place), for loops that the compiler vectorises; a scalar loop runs faster with the
// branches above, which the prices rarely take.
inline double true_range_selected(std::span<const double> high, std::span<const double> low,
                                  std::span<const double> close, std::size_t i) {
  double r = high[i] - low[i];
  const double to_high = std::fabs(high[i] - close[i - 1]);
  const double to_low = std::fabs(low[i] - close[i - 1]);
  const double with_high = to_high > r ? to_high : r;
  r = std::isnan(r) ? to_high : with_high;
  const double with_low = to_low > r ? to_low : r;
  r = std::isnan(r) ? to_low : with_low;
  return r;
}

}  // namespace torvik::indicators::detail
