#include "engine/series/windows.hpp"

#include "engine/records/errors.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace torvik::series {

namespace {

std::size_t checked_window(int window, const char* function) {
  if (window < 1) {
    throw InvalidValueError(std::string(function) + ": window must be at least 1, got " +
                            std::to_string(window));
  }
  return static_cast<std::size_t>(window);
}

// The window keeps the length of the run of equal present values that ends at its newest value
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

  static void step(double& sum, double& compensation, double v) {
    const double y = v - compensation;
    const double t = sum + y;
    compensation = t - sum - y;
    sum = t;
  }
  void add(double v) { step(sum, add_compensation, v); }
  void remove(double v) { step(sum, remove_compensation, -v); }
};

void check_output(std::span<const double> x, std::span<double> out, const char* function) {
  if (out.size() != x.size() || (!x.empty() && out.data() == x.data())) {
    throw InvalidValueError(std::string(function) + ": the output must be a separate column of " +
                            std::to_string(x.size()) + " rows");
  }
}

template <class Finish>
void rolling_sum_like(std::span<const double> x, std::size_t w, std::span<double> out,
                      Finish finish) {
  const std::size_t n = x.size();
  KahanWindowSum sum;
  EqualRun run;
  std::int64_t present = 0;
  std::int64_t negative = 0;
  const auto need = static_cast<std::int64_t>(w);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= w) {
      const double old = x[i - w];
      if (!std::isnan(old)) {
        --present;
        sum.remove(old);
        if (std::signbit(old)) --negative;
      }
    }
    const double v = x[i];
    if (!std::isnan(v)) {
      ++present;
      sum.add(v);
      if (std::signbit(v)) ++negative;
      run.add(v);
    }
    out[i] = present >= need ? finish(sum.sum, present, negative, run) : kNaN;
  }
}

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

// Sliding minimum or maximum in three branch-free passes (van Herk / Gil-Werman): split the rows
// into blocks of w; `out` first takes the running extreme from each block's start, `suffix` the
// running extreme to each block's end. A window [i - w + 1, i] is the end of one block and the
// start of the next (or one whole block), so its extreme is that of suffix[i - w + 1] and out[i].
template <class Pick>
void rolling_extreme(std::span<const double> x, std::size_t w, std::span<double> out, Pick pick) {
  const std::size_t n = x.size();
  if (n == 0) return;
  Series suffix(n);
  for (std::size_t start = 0; start < n; start += w) {
    const std::size_t end = std::min(start + w, n);
    out[start] = x[start];
    for (std::size_t i = start + 1; i < end; ++i) out[i] = pick(out[i - 1], x[i]);
    suffix[end - 1] = x[end - 1];
    for (std::size_t i = end - 1; i > start; --i) suffix[i - 1] = pick(suffix[i], x[i - 1]);
  }
  // A window holding a missing value is missing; values next to it are never read by a window
  // without it.
  std::size_t missing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    missing += std::isnan(x[i]) ? 1 : 0;
    if (i >= w) missing -= std::isnan(x[i - w]) ? 1 : 0;
    out[i] = (i + 1 >= w && missing == 0) ? pick(suffix[i + 1 - w], out[i]) : kNaN;
  }
}

template <class Op>
Series map(std::span<const double> x, Op op) {
  Series out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = op(x[i]);
  return out;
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
  Series out(n, kNaN);
  for (const auto& c : columns) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = c[i];
      if (better(v, out[i]) || std::isnan(out[i])) out[i] = v;
    }
  }
  return out;
}

}  // namespace

void rolling_mean_into(std::span<const double> x, int window, std::span<double> out) {
  const std::size_t w = checked_window(window, "rolling_mean");
  check_output(x, out, "rolling_mean");
  rolling_sum_like(x, w, out, [](double sum, std::int64_t present, std::int64_t negative,
                                 const EqualRun& run) {
    if (run.length >= present) return run.last;
    const double mean = sum / static_cast<double>(present);
    // Rounding must not push the mean of same-signed values across zero.
    if (negative == 0 && mean < 0) return 0.0;
    if (negative == present && mean > 0) return 0.0;
    return mean;
  });
}

Series rolling_sum(std::span<const double> x, int window) {
  const std::size_t w = checked_window(window, "rolling_sum");
  Series out(x.size());
  rolling_sum_like(x, w, out, [](double sum, std::int64_t present, std::int64_t,
                                 const EqualRun& run) {
    return run.length >= present ? run.last * static_cast<double>(present) : sum;
  });
  return out;
}

void rolling_min_into(std::span<const double> x, int window, std::span<double> out) {
  const std::size_t w = checked_window(window, "rolling_min");
  check_output(x, out, "rolling_min");
  rolling_extreme(x, w, out, [](double a, double b) { return b < a ? b : a; });
}

void rolling_max_into(std::span<const double> x, int window, std::span<double> out) {
  const std::size_t w = checked_window(window, "rolling_max");
  check_output(x, out, "rolling_max");
  rolling_extreme(x, w, out, [](double a, double b) { return b > a ? b : a; });
}

void rolling_std_into(std::span<const double> x, int window, std::span<double> out) {
  const std::size_t w = checked_window(window, "rolling_std");
  check_output(x, out, "rolling_std");
  const std::size_t n = x.size();
  // Sliding sums of deviations from an anchor near the window mean: s1 = sum(x - anchor),
  // s2 = sum((x - anchor)^2), variance = (s2 - s1^2 / n) / n, free of the cancellation of raw
  // squared prices. The sums are rebuilt around the current mean every w rows, so rounding cannot
  // pile up over a long series (a running Welford update drifts by thousands of ulps over a
  // million rows), and as soon as the spread falls far below s2 (large values have left the
  // window, or the mean has drifted from the anchor), which would otherwise cancel away digits.
  const double inverse_w = 1.0 / static_cast<double>(w);
  AnchoredSums sums;
  EqualRun run;
  std::size_t next_rebuild = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (!std::isnan(v)) run.add(v);
    const auto begin = i + 1 > w ? i + 1 - w : 0;
    if (i == next_rebuild) {
      sums.rebuild(x.subspan(begin, i + 1 - begin));
      next_rebuild = i + w;
    } else {
      if (i >= w) sums.remove(x[i - w]);
      sums.add(v);
    }
    // A constant window has a spread of exactly 0, and must not trigger a rebuild on every row
    // of a flat stretch.
    const bool constant = run.length >= static_cast<std::int64_t>(sums.present);
    double spread = sums.spread(w, inverse_w);
    if (!constant && spread < sums.s2 * (1.0 / 16.0)) {
      sums.rebuild(x.subspan(begin, i + 1 - begin));
      next_rebuild = i + w;
      spread = sums.spread(w, inverse_w);
    }
    if (sums.present < w) {
      out[i] = kNaN;
    } else if (constant) {
      out[i] = 0.0;
    } else {
      const double variance = spread * inverse_w;
      out[i] = variance > 0.0 ? std::sqrt(variance) : 0.0;
    }
  }
}

Series rolling_mean(std::span<const double> x, int window) {
  Series out(x.size());
  rolling_mean_into(x, window, out);
  return out;
}

Series rolling_min(std::span<const double> x, int window) {
  Series out(x.size());
  rolling_min_into(x, window, out);
  return out;
}

Series rolling_max(std::span<const double> x, int window) {
  Series out(x.size());
  rolling_max_into(x, window, out);
  return out;
}

Series rolling_std(std::span<const double> x, int window) {
  Series out(x.size());
  rolling_std_into(x, window, out);
  return out;
}

double span_alpha(int span) {
  if (span < 1) {
    throw InvalidValueError("span_alpha: span must be at least 1, got " + std::to_string(span));
  }
  return 2.0 / (static_cast<double>(span) + 1.0);
}

void ExponentialAverage::check_arguments(double alpha, int min_periods) {
  if (!(alpha > 0.0 && alpha <= 1.0)) {
    throw InvalidValueError("ewm_mean: alpha must be in (0, 1], got " + std::to_string(alpha));
  }
  if (min_periods < 0) {
    throw InvalidValueError("ewm_mean: min_periods must not be negative, got " +
                            std::to_string(min_periods));
  }
}

Series ewm_mean(std::span<const double> x, double alpha, int min_periods) {
  ExponentialAverage average(alpha, min_periods);
  Series out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = average.next(x[i]);
  return out;
}

Series clip_lower(std::span<const double> x, double lower) {
  return map(x, [lower](double v) { return v < lower ? lower : v; });
}

Series clip_upper(std::span<const double> x, double upper) {
  return map(x, [upper](double v) { return v > upper ? upper : v; });
}

Series missing_where_equal(std::span<const double> x, double value) {
  return map(x, [value](double v) { return v == value ? kNaN : v; });
}

Series where(std::span<const double> x, std::span<const std::uint8_t> condition, double other) {
  if (condition.size() != x.size()) {
    throw InvalidValueError("where: condition has " + std::to_string(condition.size()) +
                            " rows, series has " + std::to_string(x.size()));
  }
  Series out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = condition[i] ? x[i] : other;
  return out;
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
