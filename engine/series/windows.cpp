/*
 * Computes rolling statistics, the exponential average and element-wise helpers as whole columns.
 * The rolling functions build a window object over the input and advance it once per row from row
 * 0, so the object carries the state and the loops here only store results. Window lengths and
 * factors are checked before the first row is computed. The _into forms write to the caller's
 * column, the others to a new one.
 */
#include "engine/series/windows.hpp"

#include "engine/errors/errors.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace torvik::series {

namespace {

// A window reads a row again when it leaves, to take it out of its sums or its missing count, so
// results written over the input would come back as data. Two empty columns pass.
void check_output(std::span<const double> x, std::span<double> out, const char* function) {
  if (out.size() != x.size() || (!x.empty() && out.data() == x.data())) {
    throw InvalidValueError(std::string(function) + ": the output must be a separate column of " +
                            std::to_string(x.size()) + " rows");
  }
}

// A new column of n values, row(i) called once per row, in order.
template <class Row>
Series generate(std::size_t n, Row row) {
  // The order matters: the rolling functions pass a row that ignores i and moves a window on by
  // one at each call.
  Series out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = row(i);
  return out;
}

template <class Op>
Series map(std::span<const double> x, Op op) {
  return generate(x.size(), [x, op](std::size_t i) { return op(x[i]); });
}

template <class Better>
Series row_extreme(std::initializer_list<std::span<const double>> columns, const char* function,
                   Better better) {
  const std::size_t n = columns.size() == 0 ? 0 : columns.begin()->size();
  for (const auto& c : columns) {
    if (c.size() != n) {
      throw InvalidValueError(std::string(function) + ": columns differ in length (" +
                              std::to_string(n) + " and " + std::to_string(c.size()) + ")");
    }
  }
  // Starting from NaN makes a row without any present value come out missing.
  Series out(n, kNaN);
  for (const auto& c : columns) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = c[i];
      // Comparisons with NaN are false, so a missing v never displaces a number, and the isnan
      // test lets the first present value in. For row_max, NaN, 3, 2 gives NaN, 3, 3.
      if (better(v, out[i]) || std::isnan(out[i])) out[i] = v;
    }
  }
  return out;
}

}  // namespace

namespace detail {

std::size_t checked_window(int window, const char* function) {
  // Tested before the cast, which would turn -1 into a huge unsigned length.
  if (window < 1) {
    throw InvalidValueError(std::string(function) + ": window must be at least 1, got " +
                            std::to_string(window));
  }
  return static_cast<std::size_t>(window);
}

}  // namespace detail

void rolling_mean_into(std::span<const double> x, int window, std::span<double> out) {
  RollingSumWindow sums(x, window, "rolling_mean");
  check_output(x, out, "rolling_mean");
  double* to = out.data();
  sums.each_mean([to](std::size_t i, double mean) { to[i] = mean; });
}

void rolling_min_into(std::span<const double> x, int window, std::span<double> out) {
  SlidingMin extreme(x, window, "rolling_min");
  check_output(x, out, "rolling_min");
  // The lengths were found equal above, so next() is never asked for a row past the end of x.
  for (double& v : out) v = extreme.next();
}

void rolling_max_into(std::span<const double> x, int window, std::span<double> out) {
  SlidingMax extreme(x, window, "rolling_max");
  check_output(x, out, "rolling_max");
  for (double& v : out) v = extreme.next();
}

void rolling_std_into(std::span<const double> x, int window, std::span<double> out) {
  RollingStdWindow deviation(x, window, "rolling_std");
  check_output(x, out, "rolling_std");
  for (double& v : out) v = deviation.next();
}

Series rolling_mean(std::span<const double> x, int window) {
  RollingSumWindow sums(x, window, "rolling_mean");
  Series out(x.size());
  double* to = out.data();
  // each_mean hands steady stretches to the sums in one go, where next_mean would go row by row.
  // It emits every row, so out needs no fill with NaN first.
  sums.each_mean([to](std::size_t i, double mean) { to[i] = mean; });
  return out;
}

Series rolling_sum(std::span<const double> x, int window) {
  RollingSumWindow sums(x, window, "rolling_sum");
  // Held by reference, because each call must continue from the window the last one left.
  return generate(x.size(), [&sums](std::size_t) { return sums.next_sum(); });
}

Series rolling_min(std::span<const double> x, int window) {
  SlidingMin extreme(x, window, "rolling_min");
  return generate(x.size(), [&extreme](std::size_t) { return extreme.next(); });
}

Series rolling_max(std::span<const double> x, int window) {
  SlidingMax extreme(x, window, "rolling_max");
  return generate(x.size(), [&extreme](std::size_t) { return extreme.next(); });
}

Series rolling_std(std::span<const double> x, int window) {
  RollingStdWindow deviation(x, window, "rolling_std");
  return generate(x.size(), [&deviation](std::size_t) { return deviation.next(); });
}

double span_alpha(int span) {
  if (span < 1) {
    throw InvalidValueError("span_alpha: span must be at least 1, got " + std::to_string(span));
  }
  // A span of 1 gives factor 1, which follows the input; 9 gives 0.2. The sum is taken as a
  // double, so the largest int does not overflow.
  return 2.0 / (static_cast<double>(span) + 1.0);
}

void ExponentialAverage::check_arguments(double alpha, int min_periods) {
  // Written as a negated range so that a NaN factor is refused too.
  if (!(alpha > 0.0 && alpha <= 1.0)) {
    throw InvalidValueError("ewm_mean: alpha must be in (0, 1], got " + std::to_string(alpha));
  }
  // Zero is allowed and acts like 1, as the average is NaN until the first present value.
  if (min_periods < 0) {
    throw InvalidValueError("ewm_mean: min_periods must not be negative, got " +
                            std::to_string(min_periods));
  }
}

Series ewm_mean(std::span<const double> x, double alpha, int min_periods) {
  ExponentialAverage average(alpha, min_periods);
  return generate(x.size(), [x, &average](std::size_t i) { return average.next(x[i]); });
}

Series clip_lower(std::span<const double> x, double lower) {
  // NaN fails the comparison and so passes through unchanged.
  return map(x, [lower](double v) { return v < lower ? lower : v; });
}

Series clip_upper(std::span<const double> x, double upper) {
  return map(x, [upper](double v) { return v > upper ? upper : v; });
}

Series missing_where_equal(std::span<const double> x, double value) {
  // Zero matches both signs of zero, and a NaN value matches nothing.
  return map(x, [value](double v) { return v == value ? kNaN : v; });
}

Series where(std::span<const double> x, std::span<const std::uint8_t> condition, double other) {
  if (condition.size() != x.size()) {
    throw InvalidValueError("where: condition has " + std::to_string(condition.size()) +
                            " rows, series has " + std::to_string(x.size()));
  }
  return generate(x.size(), [x, condition, other](std::size_t i) {
    // Any non-zero byte counts as true; a NaN in x is kept where the condition holds.
    return condition[i] ? x[i] : other;
  });
}

Series fill_missing(std::span<const double> x, double value) {
  return map(x, [value](double v) { return std::isnan(v) ? value : v; });
}

Series row_max(std::initializer_list<std::span<const double>> columns) {
  return row_extreme(columns, "row_max", [](double v, double best) { return v > best; });
}

Series row_min(std::initializer_list<std::span<const double>> columns) {
  return row_extreme(columns, "row_min", [](double v, double best) { return v < best; });
}

}  // namespace torvik::series
