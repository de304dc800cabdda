// Both ATR texts run under the shim against the engine's atr: the fixed families' RefreshAtr /
// AtrValue and the labelled blocks that refresh themselves.
#include "tests/exporters/mql5_shim/ea_registry.hpp"
#include "tests/exporters/mql5_shim/ea_table.hpp"

#include "engine/indicators/indicators.hpp"
#include "tests/support/price_generator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvik::testing {
namespace {

using mql5::EMPTY_VALUE;

struct AtrText {
  const char* ea;
  const char* refresh;
  const char* value;
  const char* period_input;
  bool reads_refresh;  // the value function refreshes by itself
};

// The family text (read through the supertrend expert advisor, AtrPeriod 10) and two labels.
const AtrText kTexts[] = {
    {"supertrend", "RefreshAtr", "AtrValue", "AtrPeriod", false},
    {"atr_blocks", "RefreshExitSlTpAtr", "ExitSlTpAtrValue", "ExitSlTpAtrPeriod", true},
    {"atr_blocks", "RefreshEntry2StAtr", "Entry2StAtrValue", "Entry2StAtrPeriod", true},
};

BarTable chart(std::size_t rows) { return generate_minute_bars({.seed = 11, .rows = rows}); }

struct Reader {
  const mql5::CompiledEa& ea;
  const AtrText& t;
  bool refresh() const { return ea.fn<bool (*)()>(t.refresh)(); }
  double value(int shift) const { return ea.fn<double (*)(int)>(t.value)(shift); }
  int period() const { return ea.input<int>(t.period_input); }
  // Loads the chart and forgets any earlier refresh.
  void start_on(const BarTable& bars) const {
    mql5::load_chart(bars.view(), 60);
    forget();
  }
  void forget() const {
    // A fresh expert advisor: no stamp yet.
    const std::string label = std::string(t.value).substr(0, std::string(t.value).size() - 8);
    ea.global<mql5::datetime>("g" + label + "AtrStamp") = 0;
  }
};

// On a chart the walk covers whole (bars - 2 closed bars, fewer than 10000 + 12 x period), the
// expert advisor seeds its average with the true range of bar `bars - 2` (shift), whose previous
// close is the chart's first bar. The engine's atr over the same bars, with the first bar's range
// left out, takes the same first input: the two agree but for the rounding of the update
// (rma + (tr - rma) / n against the engine's weighted form).
TEST(ShimAtr, EqualsTheEngineExactlyOnTheWindowItWalks) {
  for (const auto& t : kTexts) {
    SCOPED_TRACE(std::string(t.ea) + " " + t.value);
    const auto& ea = mql5::compiled_ea(t.ea);
    const Reader r{ea, t};
    const BarTable bars = chart(3000);
    r.start_on(bars);
    ASSERT_TRUE(r.refresh());
    const int p = r.period();
    const long long total = mql5::T.current - 1;  // Bars() - 2
    std::vector<double> high(bars.high.begin(), bars.high.end()), low(bars.low.begin(), bars.low.end());
    high[0] = low[0] = std::numeric_limits<double>::quiet_NaN();  // only its close is read
    const auto engine = indicators::atr(high, low, bars.close, p);
    for (long long s = total; s >= 1; --s) {
      const auto row = static_cast<std::size_t>(mql5::T.current - s);
      const bool defined = total - s + 1 >= p;  // from the period-th bar of the walk
      SCOPED_TRACE(s);
      if (!defined) {
        ASSERT_EQ(r.value(static_cast<int>(s)), EMPTY_VALUE);
        continue;
      }
      ASSERT_NEAR(r.value(static_cast<int>(s)), engine[row], 1e-12 * engine[row]);
    }
    EXPECT_EQ(r.value(0), EMPTY_VALUE);
    EXPECT_EQ(r.value(static_cast<int>(total) + 2), EMPTY_VALUE);
  }
}

// On a long chart the walk starts 10000 + 12 x period bars back, not at the chart's start, so it
// differs from the engine's atr over the whole chart by the start difference shrunk by
// (1 - 1/period) per bar: after the 12 x period warm-up bars at most e^-12 (about 6e-6) of the
// first true ranges' difference. Every value the 10000-bar replay reads is within 1e-5.
TEST(ShimAtr, IsWithinTheWarmUpToleranceOfTheEngineOnALongChart) {
  for (const auto& t : kTexts) {
    SCOPED_TRACE(std::string(t.ea) + " " + t.value);
    const auto& ea = mql5::compiled_ea(t.ea);
    const Reader r{ea, t};
    const BarTable bars = chart(12'000);
    r.start_on(bars);
    ASSERT_TRUE(r.refresh());
    const auto engine = indicators::atr(bars.view(), r.period());
    double worst = 0.0;
    for (int s = 1; s <= 10'000; ++s) {
      const double expected = engine[static_cast<std::size_t>(mql5::T.current - s)];
      worst = std::max(worst, std::fabs(r.value(s) - expected) / expected);
    }
    EXPECT_LT(worst, 1e-5);
    // Past the walk nothing is published.
    EXPECT_EQ(r.value(10'000 + 12 * r.period() + 1), EMPTY_VALUE);
  }
}

TEST(ShimAtr, RefreshesOncePerClosedBarAndNeedsPeriodPlusFourBars) {
  for (const auto& t : kTexts) {
    SCOPED_TRACE(std::string(t.ea) + " " + t.value);
    const auto& ea = mql5::compiled_ea(t.ea);
    const Reader r{ea, t};
    const BarTable bars = chart(400);
    r.start_on(bars);
    ASSERT_TRUE(r.refresh());
    const double before = r.value(5);
    // A change to the history within the same closed bar is not seen: the cache stands.
    mql5::T.high[static_cast<std::size_t>(mql5::T.current - 5)] += 50.0;
    ASSERT_TRUE(r.refresh());
    EXPECT_EQ(r.value(5), before);
    // A new last closed bar (another open time at shift 1) rebuilds.
    mql5::T.time[static_cast<std::size_t>(mql5::T.current - 1)] += 1;
    if (!t.reads_refresh) {
      ASSERT_TRUE(r.refresh());
    }
    EXPECT_NE(r.value(5), before);

    // Too short a chart: no refresh, every value unavailable.
    const int p = r.period();
    const BarTable few = chart(static_cast<std::size_t>(p + 3));
    r.start_on(few);
    EXPECT_FALSE(r.refresh());
    if (t.reads_refresh) {
      EXPECT_EQ(r.value(1), EMPTY_VALUE);
    }
    const BarTable enough = chart(static_cast<std::size_t>(p + 4));
    r.start_on(enough);
    EXPECT_TRUE(r.refresh());
  }
}

}  // namespace
}  // namespace torvik::testing
