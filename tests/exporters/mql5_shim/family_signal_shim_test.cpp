// Each fixed family's RawSignal under the shim, with the terminal's indicators backed by the
// engine's own series, against the engine's family signal of the last closed bar. This checks
// the expert advisor's replay, shifts and state, not the terminal's indicators.
#include "tests/exporters/mql5_shim/ea_registry.hpp"
#include "tests/exporters/mql5_shim/ea_table.hpp"

#include "engine/families/families.hpp"
#include "tests/support/price_generator.hpp"

#include <gtest/gtest.h>

namespace torvik::testing {
namespace {

// Starts the expert advisor of `c` on the chart of `bars` as if freshly attached.
const mql5::CompiledEa& start(const FamilyCase& c, const BarTable& bars) {
  const auto& ea = mql5::compiled_ea(c.slug);
  mql5::load_chart(bars.view(), 60);
  EXPECT_EQ(ea.fn<int (*)()>("OnInit")(), mql5::INIT_SUCCEEDED);
  if (ea.globals.count("gAtrStamp")) ea.global<mql5::datetime>("gAtrStamp") = 0;
  return ea;
}

TEST(ShimFamilySignals, RawSignalIsTheEngineSignalOfTheLastClosedBar) {
  // A generated minute history: trends and reversals enough for every rule.
  const BarTable bars = generate_minute_bars({.seed = 5, .rows = 14'000});
  for (const auto& c : family_cases()) {
    SCOPED_TRACE(c.slug);
    const auto& ea = start(c, bars);
    const auto engine = families::signals(bars.view(), c.spec);
    const auto raw_signal = ea.fn<int (*)()>("RawSignal");
    std::size_t compared = 0, differ = 0, nonzero = 0;
    for (long long bar = 600; bar < static_cast<long long>(bars.size()); bar += 61) {
      mql5::set_current(bar);
      const double expected = engine[static_cast<std::size_t>(bar - 1)];
      const int got = raw_signal();
      ++compared;
      if (expected != 0.0) ++nonzero;
      if (got != static_cast<int>(expected) && ++differ <= 3) {
        ADD_FAILURE() << "bar " << bar << ": the expert advisor says " << got << ", research " << expected;
      }
    }
    EXPECT_EQ(differ, 0u) << "of " << compared;
    EXPECT_GT(nonzero, compared / 5) << "too few positions to show anything";
    ea.fn<void (*)(int)>("OnDeinit")(0);
  }
}

TEST(ShimFamilySignals, TooShortAChartIsFlat) {
  // Fewer bars than any family's guard (or its ATR's) needs.
  const BarTable bars = generate_minute_bars({.seed = 5, .rows = 12});
  for (const auto& c : family_cases()) {
    SCOPED_TRACE(c.slug);
    const auto& ea = start(c, bars);
    for (long long bar = 1; bar < 12; ++bar) {
      mql5::set_current(bar);
      if (c.slug == "ema_crossover") continue;  // no replay: it reads three values only
      EXPECT_EQ(ea.fn<int (*)()>("RawSignal")(), 0) << bar;
    }
  }
}

}  // namespace
}  // namespace torvik::testing
