#include "engine/indicators/indicators.hpp"

#include "engine/errors/errors.hpp"

#include "tests/support/expect_series.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace torvik::indicators {
namespace {

const double N = series::kNaN;

using torvik::testing::expect_series;

// Row of the first non-NaN value, or the length when there is none.
std::size_t first_defined(const Series& x) {
  std::size_t i = 0;
  while (i < x.size() && std::isnan(x[i])) ++i;
  return i;
}

// Defined on every row from `row` on, missing on every row before it.
void expect_defined_from(const Series& x, std::size_t row) {
  EXPECT_EQ(first_defined(x), row);
  for (std::size_t i = row; i < x.size(); ++i) ASSERT_FALSE(std::isnan(x[i])) << "row " << i;
}

struct Bars {
  Series high, low, close;
  std::size_t size() const { return close.size(); }
};

Bars bars_of(std::initializer_list<std::array<double, 3>> rows) {
  Bars b;
  for (const auto& r : rows) {
    b.high.push_back(r[0]);
    b.low.push_back(r[1]);
    b.close.push_back(r[2]);
  }
  return b;
}

// A deterministic random walk of bars around 2000, every bar with a range of at least 0.1.
Bars random_bars(std::size_t n, std::uint64_t seed) {
  Bars b;
  double price = 2000.0;
  auto uniform = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double open = price;
    price += uniform() * 2.0 - 1.0;
    b.high.push_back(std::max(open, price) + 0.1 + uniform());
    b.low.push_back(std::min(open, price) - 0.1 - uniform());
    b.close.push_back(price);
  }
  return b;
}

// ---- averages -------------------------------------------------------------------------------

TEST(Averages, EmaIsSeededWithTheFirstPresentValue) {
  // Factor 0.5: running averages 1, 1.5, 2.25, 3.125, the first two not reported.
  expect_series(ema(Series{1, 2, 3, 4}, 3), {N, N, 2.25, 3.125});
  // Four leading missing values: seeded by row 4, first reported at row 6.
  expect_series(ema(Series{N, N, N, N, 1, 2, 3, 4}, 3), {N, N, N, N, N, N, 2.25, 3.125});
  expect_series(ema(Series{3, 1, 4, 1, 5}, 1), {3, 1, 4, 1, 5});
}

TEST(Averages, SmaIsTheMeanOfCompleteWindows) {
  expect_series(sma(Series{1, 2, 3, 4}, 2), {N, 1.5, 2.5, 3.5});
  expect_series(sma(Series{1, 2}, 3), {N, N});
  expect_series(sma(Series{N, 2, 4, 6}, 2), {N, N, 3, 5});
}

TEST(Averages, ConstantInputGivesExactlyThatConstant) {
  const Series flat(300, 2034.57);
  for (int period : {1, 2, 5, 14, 20, 50, 200}) {
    SCOPED_TRACE("period " + std::to_string(period));
    const auto warm = static_cast<std::size_t>(period) - 1;
    const Series e = ema(flat, period);
    const Series s = sma(flat, period);
    for (std::size_t i = warm; i < flat.size(); ++i) {
      ASSERT_EQ(e[i], 2034.57) << "ema row " << i;
      ASSERT_EQ(s[i], 2034.57) << "sma row " << i;
    }
  }
  // A window of equal values after varying ones: the mean is the value itself, not a running
  // sum that still carries rounding from the values that left.
  Series tail = random_bars(400, 3).close;
  tail.insert(tail.end(), 20, 0.1);
  EXPECT_EQ(sma(tail, 20).back(), 0.1);
}

TEST(Averages, MacdLineSignalAndHistogram) {
  // fast 1 is the close; slow 3 (factor 0.5) is 1, 1.5, 2.25, 3.125 from row 2.
  const Macd m = macd(Series{1, 2, 3, 4}, 1, 3, 2);
  expect_series(m.macd_line, {N, N, 0.75, 0.875});
  // Signal factor 2/3, seeded with the first defined line value at row 2, reported from row 3.
  const double signal = 0.75 / 3.0 + 0.875 * 2.0 / 3.0;
  expect_series(m.signal_line, {N, N, N, signal}, 1e-15);
  expect_series(m.histogram, {N, N, N, 0.875 - signal}, 1e-15);
}

TEST(Averages, MacdFirstDefinedRows) {
  const Series close = random_bars(60, 5).close;
  const Macd m = macd(close, 3, 5, 2);
  expect_defined_from(m.macd_line, 4);
  expect_defined_from(m.signal_line, 5);
  expect_defined_from(m.histogram, 5);
  // fast above slow is allowed: the line is then the negative of the swapped one.
  const Macd swapped = macd(close, 5, 3, 2);
  for (std::size_t i = 4; i < close.size(); ++i) {
    ASSERT_EQ(swapped.macd_line[i], -m.macd_line[i]) << "row " << i;
  }
}

// ---- oscillators ----------------------------------------------------------------------------

TEST(Oscillators, RsiHandComputed) {
  struct Case {
    const char* name;
    Series close;
    int period;
    Series expected;
  };
  const std::vector<Case> cases = {
      // Moves +1, +1, -1. Row 2: gain 1, loss 0 -> 100. Row 3: gain 0.5, loss 0.5 -> 50.
      {"loss zero then equal", {10, 11, 12, 11}, 2, {N, N, 100.0, 50.0}},
      // Moves +2, -1, +2. Gain 2, 1, 1.5 and loss 0, 0.5, 0.25 from row 1:
      // row 2 rs 2 -> 100 - 100/3; row 3 rs 6 -> 100 - 100/7.
      {"general", {10, 12, 11, 13}, 2, {N, N, 100.0 - 100.0 / 3.0, 100.0 - 100.0 / 7.0}},
      {"period 1 reads the last move", {5, 6, 4, 4}, 1, {N, 100.0, 0.0, 50.0}},
      {"fewer rows than the warm-up", {1, 2, 3}, 3, {N, N, N}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_series(rsi(c.close, c.period), c.expected, 1e-12);
  }
}

TEST(Oscillators, RsiOfSteadyClosesUsesTheOverrides) {
  struct Case {
    const char* name;
    double step;
    double expected;
  };
  for (const Case& c : {Case{"constant", 0.0, 50.0}, Case{"falling", -0.25, 0.0},
                        Case{"rising", 0.25, 100.0}}) {
    SCOPED_TRACE(c.name);
    Series close;
    for (int i = 0; i < 40; ++i) close.push_back(100.0 + c.step * i);
    const Series r = rsi(close, 14);
    expect_defined_from(r, 14);
    for (std::size_t i = 14; i < r.size(); ++i) ASSERT_EQ(r[i], c.expected) << "row " << i;
  }
}

TEST(Oscillators, RsiStaysWithinBounds) {
  const Series r = rsi(random_bars(2000, 9).close, 14);
  expect_defined_from(r, 14);
  for (std::size_t i = 14; i < r.size(); ++i) {
    ASSERT_GE(r[i], 0.0);
    ASSERT_LE(r[i], 100.0);
  }
}

TEST(Oscillators, StochasticHandComputed) {
  // k 2, d 2. Row 1: low 8, high 12, close 11 -> 75. Row 2: low 9, high 12, close 10 -> 100/3.
  // Row 3: low 9, high 13, close 13 -> 100.
  const Bars b = bars_of({{10, 8, 9}, {12, 9, 11}, {11, 10, 10}, {13, 9, 13}});
  const Stochastic s = stochastic(b.high, b.low, b.close, 2, 2);
  expect_series(s.k, {N, 75.0, 100.0 / 3.0, 100.0}, 1e-12);
  expect_series(s.d, {N, N, (75.0 + 100.0 / 3.0) / 2.0, (100.0 / 3.0 + 100.0) / 2.0}, 1e-12);
}

TEST(Oscillators, StochasticOfAFlatWindowIsMissing) {
  // Rows 0..2 share one price: the window ending at row 2 has no range.
  const Bars b = bars_of({{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {7, 5, 6}, {8, 6, 8}, {9, 7, 7}});
  const Stochastic s = stochastic(b.high, b.low, b.close, 3, 2);
  // Row 3: low 5, high 7, close 6 -> 50. Row 4: low 5, high 8 -> 100. Row 5: low 5, high 9 -> 50.
  expect_series(s.k, {N, N, N, 50.0, 100.0, 50.0});
  // %D windows holding row 2's missing %K are missing.
  expect_series(s.d, {N, N, N, N, 75.0, 75.0});
}

TEST(Oscillators, StochasticFirstDefinedRows) {
  const Bars b = random_bars(80, 13);
  const Stochastic s = stochastic(b.high, b.low, b.close, 14, 3);
  expect_defined_from(s.k, 13);
  expect_defined_from(s.d, 15);
}

TEST(Bands, BollingerUsesThePopulationDeviation) {
  // Window {1, 3}: mean 2, population deviation 1 (the sample deviation would be sqrt 2).
  const Bollinger b = bollinger(Series{1, 3, 3}, 2, 2.0);
  expect_series(b.mid, {N, 2, 3});
  expect_series(b.upper, {N, 4, 3});
  expect_series(b.lower, {N, 0, 3});
}

TEST(Bands, BollingerOfEqualClosesHasThreeEqualBands) {
  Series close = random_bars(300, 17).close;
  close.insert(close.end(), 20, 2034.57);
  const Bollinger b = bollinger(close, 20, 2.5);
  expect_defined_from(b.mid, 19);
  expect_defined_from(b.upper, 19);
  expect_defined_from(b.lower, 19);
  EXPECT_EQ(b.mid.back(), 2034.57);
  EXPECT_EQ(b.upper.back(), 2034.57);
  EXPECT_EQ(b.lower.back(), 2034.57);
}

// Bands drawn from the basis of a period are bollinger's own, bit for bit, for every width: on a
// walk with a missing close, a run of equal closes and a jump, through warm-up and the windows
// that hold the gap.
TEST(Bands, BandsDrawnFromTheBasisAreBollingersBitForBit) {
  Series close = random_bars(240, 23).close;
  close[70] = N;
  close.insert(close.begin() + 150, 25, 2011.25);
  close[200] += 1e6;
  struct Case {
    int period;
    double deviations;
  };
  for (const Case c : {Case{1, 2.0}, Case{2, 0.5}, Case{14, 1.3}, Case{20, 2.0}, Case{20, 2.7}, Case{60, 1.9},
                       Case{300, 2.0}}) {
    SCOPED_TRACE("period " + std::to_string(c.period) + ", deviations " + std::to_string(c.deviations));
    const Bollinger bands = bollinger(close, c.period, c.deviations);
    const BollingerBasis basis = bollinger_basis(close, c.period);
    ASSERT_EQ(basis.mean.size(), close.size());
    ASSERT_EQ(basis.deviation.size(), close.size());
    for (std::size_t i = 0; i < close.size(); ++i) {
      const double width = c.deviations * basis.deviation[i];
      ASSERT_EQ(std::bit_cast<std::uint64_t>(basis.mean[i]), std::bit_cast<std::uint64_t>(bands.mid[i])) << "row " << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(basis.mean[i] + width), std::bit_cast<std::uint64_t>(bands.upper[i]))
          << "row " << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(basis.mean[i] - width), std::bit_cast<std::uint64_t>(bands.lower[i]))
          << "row " << i;
    }
  }
  EXPECT_THROW(bollinger_basis(close, 0), InvalidValueError);
}

// %K and %D made apart are stochastic's own lines bit for bit, flat windows (NaN %K) included,
// and refused with its words.
TEST(Oscillators, StochasticLinesMadeApartAreItsOwn) {
  Bars b = random_bars(200, 29);
  for (std::size_t i = 80; i < 100; ++i) {
    b.high[i] = 2001.0;
    b.low[i] = 2001.0;
    b.close[i] = 2001.0;
  }
  const auto bits = [](const Series& x) {
    std::vector<std::uint64_t> out;
    for (double v : x) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
  };
  for (const auto& [k_period, d_period] : std::vector<std::pair<int, int>>{{1, 1}, {5, 3}, {14, 3}, {14, 7}, {250, 3}}) {
    SCOPED_TRACE(std::to_string(k_period) + "/" + std::to_string(d_period));
    const Stochastic whole = stochastic(b.high, b.low, b.close, k_period, d_period);
    const Series k = stochastic_k(b.high, b.low, b.close, k_period, d_period);
    EXPECT_EQ(bits(k), bits(whole.k));
    EXPECT_EQ(bits(stochastic_d(k, d_period)), bits(whole.d));
  }
  EXPECT_THROW(stochastic_k(b.high, b.low, b.close, 0, 3), InvalidValueError);
  EXPECT_THROW(stochastic_k(b.high, b.low, b.close, 14, 0), InvalidValueError);
  EXPECT_THROW(stochastic_d(b.close, 0), InvalidValueError);
}

// ---- range and trend ------------------------------------------------------------------------

TEST(Range, AtrHandComputed) {
  // True ranges 2, 3 (12 - 9), 1 (11 - 10); Wilder factor 0.5 seeded with 2: 2.5 then 1.75.
  const Bars b = bars_of({{10, 8, 9}, {12, 9, 11}, {11, 10, 10.5}});
  expect_series(atr(b.high, b.low, b.close, 2), {N, 2.5, 1.75});
  // A gap: the previous close 20 is far above the bar, so |low - previous| = 12 is the range.
  const Bars gap = bars_of({{21, 19, 20}, {10, 8, 9}});
  expect_series(atr(gap.high, gap.low, gap.close, 1), {2, 12});
}

TEST(Range, AtrOnASingleBar) {
  const Bars b = bars_of({{10, 7, 8}});
  expect_series(atr(b.high, b.low, b.close, 1), {3});
  expect_series(atr(b.high, b.low, b.close, 2), {N});
}

TEST(Range, AtrOfAConstantRangeIsExact) {
  Bars b;
  for (int i = 0; i < 100; ++i) {
    b.close.push_back(2034.57);
    b.high.push_back(2034.57 + 0.35);
    b.low.push_back(2034.57 - 0.35);
  }
  const double range = b.high[0] - b.low[0];
  const Series a = atr(b.high, b.low, b.close, 14);
  expect_defined_from(a, 13);
  for (std::size_t i = 13; i < a.size(); ++i) ASSERT_EQ(a[i], range) << "row " << i;
}

TEST(Range, DmiAdxHandComputed) {
  // Period 2 (factor 0.5).
  //   row  high low  close  up   down  +DM  -DM  TR
  //   0    10   8    9      -    -     0    0    2
  //   1    12   9    11     2    -1    2    0    3
  //   2    11   8.5  10     -1   0.5   0    0.5  2.5
  //   3    13   10   12     2    -1.5  2    0    3
  // ATR 2, 2.5, 2.5, 2.75; smoothed +DM 0, 1, 0.5, 1.25; smoothed -DM 0, 0, 0.25, 0.125.
  // +DI 40, 20, 500/11; -DI 0, 10, 50/11; DX 100, 100/3, 900/11.
  // ADX seeded with row 1's DX, reported from row 2: 200/3, then (200/3 + 900/11) / 2.
  const Bars b = bars_of({{10, 8, 9}, {12, 9, 11}, {11, 8.5, 10}, {13, 10, 12}});
  const DmiAdx d = dmi_adx(b.high, b.low, b.close, 2);
  expect_series(d.plus_di, {N, 40, 20, 500.0 / 11.0}, 1e-12);
  expect_series(d.minus_di, {N, 0, 10, 50.0 / 11.0}, 1e-12);
  expect_series(d.adx, {N, N, 200.0 / 3.0, (200.0 / 3.0 + 900.0 / 11.0) / 2.0}, 1e-12);
}

TEST(Range, DmiAdxZeroDenominators) {
  // One unchanging price: the ATR is 0, so nothing is defined.
  const Bars flat = bars_of({{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}});
  const DmiAdx f = dmi_adx(flat.high, flat.low, flat.close, 2);
  expect_series(f.plus_di, Series(5, N));
  expect_series(f.minus_di, Series(5, N));
  expect_series(f.adx, Series(5, N));

  // Highs and lows that never change but differ: +DI = -DI = 0, their sum 0, so no DX.
  const Bars still = bars_of({{6, 4, 5}, {6, 4, 5}, {6, 4, 5}, {6, 4, 5}, {6, 4, 5}});
  const DmiAdx s = dmi_adx(still.high, still.low, still.close, 3);
  expect_series(s.plus_di, {N, N, 0, 0, 0});
  expect_series(s.minus_di, {N, N, 0, 0, 0});
  expect_series(s.adx, Series(5, N));
}

TEST(Range, EqualUpAndDownMovesGiveNoDirectionalMovement) {
  // Row 1 widens by 1 on both sides: up 1, down 1, so +DM = -DM = 0 and both DI stay 0.
  const Bars b = bars_of({{10, 8, 9}, {11, 7, 9}});
  const DmiAdx d = dmi_adx(b.high, b.low, b.close, 1);
  expect_series(d.plus_di, {0, 0});
  expect_series(d.minus_di, {0, 0});
}

TEST(Range, DmiAdxFirstDefinedRows) {
  const Bars b = random_bars(200, 21);
  const DmiAdx d = dmi_adx(b.high, b.low, b.close, 14);
  expect_defined_from(d.plus_di, 13);
  expect_defined_from(d.minus_di, 13);
  expect_defined_from(d.adx, 26);
  for (const Series* s : {&d.adx, &d.plus_di, &d.minus_di}) {
    for (std::size_t i = first_defined(*s); i < s->size(); ++i) {
      ASSERT_GE((*s)[i], 0.0);
      ASSERT_LE((*s)[i], 100.0);
    }
  }
}

TEST(Trend, SupertrendTiesCarryAndDoNotFlip) {
  // atr_period 1, multiplier 1: the ATR is the true range (2 everywhere but row 4's 3.5).
  //   row  h   l  c    basic upper/lower  final upper/lower  direction
  //   0    11  9  10   12 / 8             12 / 8             0 (never visited)
  //   1    11  9  10   12 / 8             12 / 8 (ties carry) +1
  //   2    10  8  8    11 / 7             11 / 8             +1 (close on the lower band)
  //   3    9   7  7.5  10 / 6             10 / 8             -1 (close below 8)
  //   4    11  9  10   13.5 / 6.5         10 / 6.5           -1 (close on the upper band)
  //   5    12  10 11   13 / 9             10 / 9             +1 (close above 10)
  const Bars b = bars_of({{11, 9, 10}, {11, 9, 10}, {10, 8, 8}, {9, 7, 7.5}, {11, 9, 10},
                          {12, 10, 11}});
  expect_series(supertrend_direction(b.high, b.low, b.close, 1, 1.0), {0, 1, 1, -1, -1, 1});
}

TEST(Trend, SupertrendWarmUp) {
  const Bars b = random_bars(100, 25);
  const Series few = supertrend_direction(Series(b.high.begin(), b.high.begin() + 9),
                                          Series(b.low.begin(), b.low.begin() + 9),
                                          Series(b.close.begin(), b.close.begin() + 9), 10, 3.0);
  expect_series(few, Series(9, 0.0));

  for (int period : {1, 10}) {
    SCOPED_TRACE("atr_period " + std::to_string(period));
    const Series d = supertrend_direction(b.high, b.low, b.close, period, 3.0);
    const std::size_t start = period == 1 ? 1 : static_cast<std::size_t>(period) - 1;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i < start) {
        ASSERT_EQ(d[i], 0.0) << "row " << i;
      } else {
        ASSERT_TRUE(d[i] == 1.0 || d[i] == -1.0) << "row " << i << ": " << d[i];
      }
    }
  }
}

TEST(Trend, SupertrendStartsDownBelowTheLowerBand) {
  // atr_period 2: the ATR is first defined at row 1 (2.5), where nothing carries and the
  // previous direction is 0. Basic lower band (12 + 9) / 2 - 0.5 * 2.5 = 9.25: a close of 9
  // is below it.
  const Bars b = bars_of({{10, 8, 9}, {12, 9, 9}});
  expect_series(supertrend_direction(b.high, b.low, b.close, 2, 0.5), {0, -1});
}

// ---- shared behaviour -----------------------------------------------------------------------

TEST(Indicators, ShortTablesGiveFullLengthMissingSeries) {
  const Bars b = random_bars(5, 29);
  for (const Series& s :
       {ema(b.close, 10), sma(b.close, 10), rsi(b.close, 10), macd(b.close, 12, 26, 9).signal_line,
        stochastic(b.high, b.low, b.close, 14, 3).d, bollinger(b.close, 20, 2.0).upper,
        atr(b.high, b.low, b.close, 14), dmi_adx(b.high, b.low, b.close, 14).adx}) {
    expect_series(s, Series(5, N));
  }
  expect_series(ema(Series{}, 3), {});
  expect_series(supertrend_direction(Series{}, Series{}, Series{}, 3, 2.0), {});
}

TEST(Indicators, BarViewOverloadsReadHighLowClose) {
  const Bars b = random_bars(60, 31);
  BarView view;
  view.high = b.high;
  view.low = b.low;
  view.close = b.close;
  expect_series(atr(view, 7), atr(b.high, b.low, b.close, 7));
  expect_series(dmi_adx(view, 7).adx, dmi_adx(b.high, b.low, b.close, 7).adx);
  expect_series(stochastic(view, 7, 3).d, stochastic(b.high, b.low, b.close, 7, 3).d);
  expect_series(supertrend_direction(view, 7, 2.0),
                supertrend_direction(b.high, b.low, b.close, 7, 2.0));
}

TEST(Indicators, RejectBadPeriodsAndColumns) {
  const Bars b = random_bars(30, 37);
  EXPECT_THROW(ema(b.close, 0), InvalidValueError);
  EXPECT_THROW(sma(b.close, -1), InvalidValueError);
  EXPECT_THROW(rsi(b.close, 0), InvalidValueError);
  EXPECT_THROW(macd(b.close, 12, 0, 9), InvalidValueError);
  EXPECT_THROW(stochastic(b.high, b.low, b.close, 14, 0), InvalidValueError);
  EXPECT_THROW(bollinger(b.close, 0, 2.0), InvalidValueError);
  EXPECT_THROW(atr(b.high, b.low, b.close, 0), InvalidValueError);
  EXPECT_THROW(dmi_adx(b.high, b.low, b.close, 0), InvalidValueError);
  EXPECT_THROW(supertrend_direction(b.high, b.low, b.close, 0, 3.0), InvalidValueError);
  const Series short_low(b.low.begin(), b.low.end() - 1);
  EXPECT_THROW(atr(b.high, short_low, b.close, 14), InvalidValueError);
  try {
    rsi(b.close, 0);
    FAIL() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "rsi: period must be at least 1, got 0");
  }
}

}  // namespace
}  // namespace torvik::indicators
