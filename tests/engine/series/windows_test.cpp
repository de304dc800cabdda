#include "engine/series/windows.hpp"

#include "engine/errors/errors.hpp"

#include "tests/support/expect_series.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace torvik::series {
namespace {

const double N = kNaN;

using torvik::testing::expect_series;

// A deterministic random walk around 2000 with steps of up to +-1.
Series random_walk(std::size_t n, std::uint64_t seed) {
  Series x(n);
  double price = 2000.0;
  for (auto& v : x) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    price += static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    v = price;
  }
  return x;
}

using Rolling = std::function<Series(std::span<const double>, int)>;

struct RollingCase {
  const char* name;
  Rolling function;
  Series x;
  int window;
  Series expected;
  double tolerance = 0.0;
};

TEST(RollingWindows, HandComputedWindows) {
  const Series ramp = {1, 2, 3, 4, 5};
  const Series gap = {1, N, 3, 4, 5, 6};
  const Series mixed = {5, 1, 4, 2, 8, 3};
  const std::vector<RollingCase> cases = {
      {"mean", rolling_mean, ramp, 3, {N, N, 2, 3, 4}},
      {"sum", rolling_sum, ramp, 3, {N, N, 6, 9, 12}},
      {"min", rolling_min, ramp, 3, {N, N, 1, 2, 3}},
      {"max", rolling_max, ramp, 3, {N, N, 3, 4, 5}},
      {"window 1 is the input", rolling_mean, ramp, 1, ramp},
      // A window is complete only when all of its values are present.
      {"mean over a gap", rolling_mean, gap, 2, {N, N, N, 3.5, 4.5, 5.5}},
      {"sum over a gap", rolling_sum, gap, 3, {N, N, N, N, 12, 15}},
      {"min over a gap", rolling_min, gap, 2, {N, N, N, 3, 4, 5}},
      {"max over a gap", rolling_max, gap, 2, {N, N, N, 4, 5, 6}},
      {"std over a gap", rolling_std, gap, 2, {N, N, N, 0.5, 0.5, 0.5}},
      // {2, 2, 3}: mean 8/3, squared deviations 1/9 + 1/9 + 4/9; then a run of equal values.
      {"std into a constant run", rolling_std, {N, 2, 2, 3, 3, 3}, 3,
       {N, N, N, std::sqrt(2.0 / 9.0), std::sqrt(2.0 / 9.0), 0.0}, 1e-15},
      // The extreme leaves the window while newer, less extreme values stay.
      {"min drops old extremes", rolling_min, mixed, 3, {N, N, 1, 1, 2, 2}},
      {"max drops old extremes", rolling_max, mixed, 3, {N, N, 5, 4, 8, 8}},
      {"window longer than the input", rolling_mean, ramp, 6, {N, N, N, N, N}},
      {"empty input", rolling_std, {}, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_series(c.function(c.x, c.window), c.expected, c.tolerance);
  }
}

TEST(RollingWindows, PopulationStandardDeviation) {
  // {1, 2, 3}: mean 2, squared deviations 1 + 0 + 1 over 3 values (not 2).
  expect_series(rolling_std(Series{1, 2, 3, 5}, 3),
                {N, N, std::sqrt(2.0 / 3.0), std::sqrt(14.0 / 9.0)}, 1e-15);
}

TEST(RollingWindows, ConstantWindowsAreExact) {
  // Running sums miss these by an ulp: 0.1 + 0.1 + 0.1 is 0.30000000000000004.
  struct Case {
    const char* name;
    Series x;
    int window;
    double value;
  };
  Series after_walk = random_walk(500, 7);
  after_walk.insert(after_walk.end(), 20, 2034.57);
  const std::vector<Case> cases = {
      {"tenths", Series(3, 0.1), 3, 0.1},
      {"price", Series(10, 2034.57), 5, 2034.57},
      {"constant run after a random walk", after_walk, 20, 2034.57},
      {"negative", Series(7, -3.3), 7, -3.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t last = c.x.size() - 1;
    EXPECT_EQ(rolling_mean(c.x, c.window)[last], c.value);
    EXPECT_EQ(rolling_sum(c.x, c.window)[last], c.value * c.window);
    EXPECT_EQ(rolling_min(c.x, c.window)[last], c.value);
    EXPECT_EQ(rolling_max(c.x, c.window)[last], c.value);
    EXPECT_EQ(rolling_std(c.x, c.window)[last], 0.0);
  }
}

// Reference: each window summed and its deviations squared from scratch.
void expect_matches_two_pass(const Series& x, int window, double tolerance) {
  const Series mean = rolling_mean(x, window);
  const Series sdev = rolling_std(x, window);
  const Series low = rolling_min(x, window);
  const Series high = rolling_max(x, window);
  const auto w = static_cast<std::size_t>(window);
  for (std::size_t i = w - 1; i < x.size(); ++i) {
    double sum = 0.0;
    double lo = x[i];
    double hi = x[i];
    for (std::size_t j = i + 1 - w; j <= i; ++j) {
      sum += x[j];
      lo = std::min(lo, x[j]);
      hi = std::max(hi, x[j]);
    }
    const double m = sum / window;
    double squares = 0.0;
    for (std::size_t j = i + 1 - w; j <= i; ++j) squares += (x[j] - m) * (x[j] - m);
    const double s = std::sqrt(squares / window);
    ASSERT_NEAR(mean[i], m, tolerance * std::fabs(m)) << "row " << i;
    ASSERT_NEAR(sdev[i], s, tolerance * s) << "row " << i;
    ASSERT_EQ(low[i], lo) << "row " << i;
    ASSERT_EQ(high[i], hi) << "row " << i;
  }
}

TEST(RollingWindows, SlidingResultsMatchFreshWindows) {
  for (int window : {2, 5, 14, 100}) {
    SCOPED_TRACE("window " + std::to_string(window));
    expect_matches_two_pass(random_walk(3000, 11), window, 1e-12);
  }
}

TEST(RollingWindows, LargeValuesLeavingDoNotSpoilTheDeviation) {
  // Values of 1e9 leave the window and small ones follow: a running sum of squares cancels
  // catastrophically here unless the window is summed again.
  Series x(50, 1e9);
  for (int i = 0; i < 50; ++i) x.push_back(1.0 + 0.001 * (i % 7));
  expect_matches_two_pass(x, 10, 1e-12);
}

// A column that exercises every road of the windows: random-walk stretches of any length between
// missing runs (so stretches start at every offset from the rebuild schedule), flat runs, zeros of
// both signs, spikes a million times larger (their leaving forces early rebuilds of the deviation)
// and jumps of level.
Series gappy_column(std::size_t n, std::uint64_t seed, int window) {
  auto next = [&seed](std::uint64_t below) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % below;
  };
  const auto w = static_cast<std::uint64_t>(window);
  Series x;
  double level = 100.0;
  while (x.size() < n) {
    switch (next(8)) {
      case 0:
        x.insert(x.end(), next(2 * w + 3) + 1, N);
        break;
      case 1:
        x.insert(x.end(), next(2 * w + 2) + 1, level);
        break;
      case 2:
        x.push_back(next(2) == 0 ? 0.0 : -0.0);
        break;
      case 3:
        x.insert(x.end(), next(3) + 1, level * 1e6);
        break;
      case 4:
        level = -level * static_cast<double>(next(1000)) / 7.0;
        break;
      default:
        for (auto k = next(8 * w) + 1; k > 0; --k) {
          level += (static_cast<double>(next(2001)) - 1000.0) / 512.0;
          x.push_back(level);
        }
    }
  }
  x.resize(n);
  return x;
}

std::uint64_t bits(double v) { return std::isnan(v) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(v); }

// The stretch roads (rolling_mean, RollingMeanStdWindow) against the plain row-by-row windows, bit
// for bit: they must take the same operations in the same order.
TEST(RollingWindows, SteadyStretchesGiveThePlainWindowsBits) {
  for (int window : {1, 2, 3, 5, 20, 64}) {
    for (std::uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE("window " + std::to_string(window) + ", seed " + std::to_string(seed));
      const Series x = gappy_column(4000, seed, window);
      RollingSumWindow plain_mean(x, window);
      RollingStdWindow plain_std(x, window);
      Series mean(x.size()), std(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        mean[i] = plain_mean.next_mean();
        std[i] = plain_std.next();
      }
      const Series fast_mean = rolling_mean(x, window);
      std::size_t rows = 0;
      RollingMeanStdWindow(x, window).each_row([&](std::size_t i, double m, double s) {
        ASSERT_EQ(i, rows++);
        ASSERT_EQ(bits(m), bits(mean[i])) << "mean, row " << i;
        ASSERT_EQ(bits(s), bits(std[i])) << "std, row " << i;
      });
      EXPECT_EQ(rows, x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(bits(fast_mean[i]), bits(mean[i])) << "rolling_mean, row " << i;
      }
    }
  }
}

// Windows whose values span more binades than the running integers hold (1e200 beside 1e-200,
// a price beside 1e-250) are read afresh from their values until the sums can be rebuilt; every
// road gives the bits of the window computed on its own.
TEST(RollingWindows, WindowsSpanningTheExponentRangeGiveTheirOwnBits) {
  std::uint64_t state = 5;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  Series extremes(3000);
  Series specks(3000);
  double price = 2000.0;
  for (std::size_t i = 0; i < extremes.size(); ++i) {
    extremes[i] = ((i / 50) % 2 ? 1e200 : 1e-200) * uniform();
    specks[i] = i % 97 == 0 ? 1e-250 * uniform() : price += uniform();
  }
  for (const Series* x : {&extremes, &specks}) {
    for (int window : {3, 20, 64}) {
      SCOPED_TRACE((x == &extremes ? "extremes, window " : "specks, window ") + std::to_string(window));
      const Series mean = rolling_mean(*x, window);
      const Series sum = rolling_sum(*x, window);
      const Series sdev = rolling_std(*x, window);
      const auto w = static_cast<std::size_t>(window);
      RollingMeanStdWindow(*x, window).each_row([&](std::size_t i, double m, double s) {
        if (i + 1 < w) return;
        const std::span<const double> values(x->data() + i + 1 - w, w);
        ASSERT_EQ(bits(m), bits(detail::exact_window_mean(values))) << "row " << i;
        ASSERT_EQ(bits(s), bits(detail::exact_window_deviation(values))) << "row " << i;
        ASSERT_EQ(bits(mean[i]), bits(m)) << "row " << i;
        ASSERT_EQ(bits(sdev[i]), bits(s)) << "row " << i;
        ASSERT_EQ(bits(sum[i]), bits(detail::exact_window_sum(values))) << "row " << i;
      });
    }
  }
}

// The sliding mean against the exact mean of each window (a 113-bit sum, exact for these
// windows), and the deviation against a two-pass deviation from that mean (extended precision): the mean within half an ulp of its own value, which is the exact mean rounded
// once; the deviation, the square root of the exact variance rounded once, within one ulp. The
// inputs are the ones where a faster formula goes wrong: a long random walk, a large offset with
// a tiny spread (E[x^2] - E[x]^2 cancels every digit), a tiny variance around 1, steps between
// magnitudes 1e-3 and 1e8 (sums that are not rebuilt keep the rounding of the large values), and
// prices on a tick grid. A compensated running sum missed by up to 68 ulps here, the deviation
// from rebuilt anchored sums by up to 73.
TEST(RollingWindows, StayWithinHalfAnUlpOfTheExactMean) {
  static_assert(std::numeric_limits<long double>::digits >= 64, "the reference needs extended precision");
  __extension__ typedef __float128 Exact;
  constexpr std::size_t kRows = 20'000;
  std::uint64_t state = 17;
  auto gauss = [&state] {
    // Sum of four uniforms, centred: enough of a bell for test data.
    double total = 0.0;
    for (int k = 0; k < 4; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      total += static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    return (total - 2.0) * 1.7320508075688772;
  };
  auto make = [&](auto value) {
    Series x(kRows);
    for (std::size_t i = 0; i < kRows; ++i) x[i] = value(i);
    return x;
  };
  auto ulp_of = [](double v) {
    const double a = std::fabs(v);
    return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
  };
  double price = 2000.0;
  double tick_price = 2000.0;
  const std::vector<std::pair<const char*, Series>> inputs = {
      {"random walk", make([&](std::size_t) { return price += 0.5 * gauss(); })},
      {"offset 1e9, spread 1e-3", make([&](std::size_t) { return 1e9 + 1e-3 * gauss(); })},
      {"variance 1e-24 around 1", make([&](std::size_t) { return 1.0 + 1e-12 * gauss(); })},
      {"steps 1e-3 to 1e8", make([&](std::size_t i) { return ((i / 500) % 2 ? 1e8 : 1e-3) * (1.0 + 1e-6 * gauss()); })},
      {"tick grid", make([&](std::size_t) { return tick_price += 0.25 * std::nearbyint(4.0 * gauss()); })},
  };
  for (const auto& [name, x] : inputs) {
    for (int window : {2, 3, 20, 200}) {
      SCOPED_TRACE(std::string(name) + ", window " + std::to_string(window));
      const Series mean = rolling_mean(x, window);
      const Series sdev = rolling_std(x, window);
      const auto w = static_cast<std::size_t>(window);
      Exact sum = 0;  // exact: every window spans fewer than 113 bits
      for (std::size_t i = 0; i < x.size(); ++i) {
        sum += x[i];
        if (i >= w) sum -= x[i - w];
        if (i + 1 < w) continue;
        const Exact m = sum / window;
        const double mean_error = static_cast<double>(static_cast<long double>(mean[i] - m));
        ASSERT_LE(std::fabs(mean_error), 0.5 * ulp_of(mean[i])) << "mean, row " << i;
        long double squares = 0.0L;
        for (std::size_t j = i + 1 - w; j <= i; ++j) {
          const auto d = static_cast<long double>(x[j] - m);
          squares += d * d;
        }
        const long double s = std::sqrt(squares / window);
        ASSERT_LE(static_cast<double>(std::fabs(sdev[i] - s)), ulp_of(sdev[i])) << "std, row " << i;
      }
    }
  }
}

// A window longer than the series takes no room beyond the series: its output is all missing.
TEST(RollingWindows, WindowsLongerThanTheSeriesAreAllMissing) {
  const Series x{3.0, 1.0, 2.0};
  for (int window : {4, 200'000'000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(window);
    for (const Series& out : {rolling_min(x, window), rolling_max(x, window), rolling_mean(x, window),
                              rolling_sum(x, window), rolling_std(x, window)}) {
      ASSERT_EQ(out.size(), 3u);
      for (double v : out) EXPECT_TRUE(std::isnan(v));
    }
  }
  EXPECT_EQ(rolling_min(x, 3)[2], 1.0);
  EXPECT_EQ(rolling_max(x, 3)[2], 3.0);
}

TEST(RollingWindows, RejectWindowsBelowOne) {
  const Series x = {1, 2, 3};
  EXPECT_THROW(rolling_mean(x, 0), InvalidValueError);
  EXPECT_THROW(rolling_sum(x, -1), InvalidValueError);
  EXPECT_THROW(rolling_min(x, 0), InvalidValueError);
  EXPECT_THROW(rolling_max(x, 0), InvalidValueError);
  EXPECT_THROW(rolling_std(x, 0), InvalidValueError);
}

TEST(ExponentialAverage, SeededWithTheFirstPresentValue) {
  struct Case {
    const char* name;
    Series x;
    double alpha;
    int min_periods;
    Series expected;
  };
  const std::vector<Case> cases = {
      // Averages 1, 1.5, 2.25, 3.125; the first two are not reported.
      {"span 3", {1, 2, 3, 4}, span_alpha(3), 3, {N, N, 2.25, 3.125}},
      // Four leading missing values are skipped: seeded at row 4, first reported at row 6.
      {"leading missing", {N, N, N, N, 1, 2, 3, 4}, 0.5, 3, {N, N, N, N, N, N, 2.25, 3.125}},
      {"factor 1 is the input", {3, 1, 4, 1, 5}, 1.0, 1, {3, 1, 4, 1, 5}},
      {"min_periods 0 reports from the seed", {N, 2, 4}, 0.5, 0, {N, 2, 3}},
      {"fewer rows than min_periods", {1, 2}, 0.5, 3, {N, N}},
      // A missing value keeps the average; the next value meets an average decayed twice:
      // (0.25 * 1 + 0.5 * 3) / (0.25 + 0.5).
      {"missing after the seed", {1, N, 3}, 0.5, 1, {1, 1, 1.75 / 0.75}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_series(ewm_mean(c.x, c.alpha, c.min_periods), c.expected);
  }
}

TEST(ExponentialAverage, ConstantInputStaysExact) {
  // The plain recursion gives 2034.5700000000002 at span 5.
  for (int span : {2, 5, 14, 50, 200}) {
    SCOPED_TRACE("span " + std::to_string(span));
    const Series out = ewm_mean(Series(400, 2034.57), span_alpha(span), span);
    for (std::size_t i = static_cast<std::size_t>(span) - 1; i < out.size(); ++i) {
      ASSERT_EQ(out[i], 2034.57) << "row " << i;
    }
  }
}

TEST(ExponentialAverage, SpanFactorAndArgumentChecks) {
  EXPECT_EQ(span_alpha(1), 1.0);
  EXPECT_EQ(span_alpha(3), 0.5);
  EXPECT_EQ(span_alpha(9), 0.2);
  EXPECT_THROW(span_alpha(0), InvalidValueError);
  const Series x = {1, 2};
  EXPECT_THROW(ewm_mean(x, 0.0, 1), InvalidValueError);
  EXPECT_THROW(ewm_mean(x, 1.5, 1), InvalidValueError);
  EXPECT_THROW(ewm_mean(x, N, 1), InvalidValueError);
  EXPECT_THROW(ewm_mean(x, 0.5, -1), InvalidValueError);
}

TEST(ElementWise, HelpersKeepMissingValues) {
  const double inf = std::numeric_limits<double>::infinity();
  expect_series(clip_lower(Series{-2, 0, 3, N}, 0.0), {0, 0, 3, N});
  expect_series(clip_upper(Series{-2, 0, 3, N}, 0.0), {-2, 0, 0, N});
  expect_series(missing_where_equal(Series{0, 1, -0.0, N}, 0.0), {N, 1, N, N});
  expect_series(missing_where_equal(Series{inf, 1, -inf}, inf), {N, 1, -inf});
  expect_series(where(Series{1, 2, N}, Mask{1, 0, 1}, 9.0), {1, 9, N});
  expect_series(fill_missing(Series{N, 2, N}, 0.0), {0, 2, 0});
}

TEST(ElementWise, RowExtremesSkipMissing) {
  const Series a = {1, N, N, 5};
  const Series b = {3, 2, N, 4};
  const Series c = {2, N, N, N};
  expect_series(row_max({a, b, c}), {3, 2, N, 5});
  expect_series(row_min({a, b, c}), {1, 2, N, 4});
  EXPECT_THROW(row_max({a, Series{1.0}}), InvalidValueError);
}

}  // namespace
}  // namespace torvik::series
