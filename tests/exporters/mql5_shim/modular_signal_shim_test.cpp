// The modular expert advisor's entry signal under the shim against the engine: every block kind
// at shift 1 and 2, the MACD the expert advisor computes itself, and failed reads.
#include "tests/exporters/mql5_shim/ea_registry.hpp"
#include "tests/exporters/mql5_shim/ea_table.hpp"

#include "engine/genome/genome.hpp"
#include "engine/indicators/indicators.hpp"
#include "tests/support/price_generator.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace torvik::testing {
namespace {

// Attaches a compiled expert advisor to the chart of `bars` as if freshly started: handles
// created, every cache stamp cleared.
const mql5::CompiledEa& attach(const std::string& id, const BarTable& bars) {
  const auto& ea = mql5::compiled_ea(id);
  mql5::load_chart(bars.view(), 60);
  EXPECT_EQ(ea.fn<int (*)()>("OnInit")(), mql5::INIT_SUCCEEDED);
  for (const auto& [name, var] : ea.globals) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "Stamp") == 0) *std::get<mql5::datetime*>(var) = 0;
  }
  ea.global<mql5::datetime>("lastBar") = 0;
  return ea;
}

TEST(ShimModularSignals, RawSignalAtEachBarsFirstTickIsTheEngineEntrySignal) {
  const BarTable bars = generate_minute_bars({.seed = 8, .rows = 1500});
  for (const auto kind : genome::MODULAR_GP_ENTRY_BLOCKS) {
    for (const int shift : {1, 2}) {
      const std::string id = "mod_" + std::string(kind) + "_" + std::to_string(shift);
      SCOPED_TRACE(id);
      const auto& ea = attach(id, bars);
      const auto engine = genome::modular_gp_entry_signal(bars.view(), execution_genome(kind, shift));
      const auto raw_signal = ea.fn<int (*)()>("RawSignal");
      std::size_t differ = 0, nonzero = 0, compared = 0;
      for (long long bar = 300; bar < static_cast<long long>(bars.size()); ++bar) {
        mql5::set_current(bar);
        const int got = raw_signal();
        const double expected = engine[static_cast<std::size_t>(bar)];
        ++compared;
        if (expected != 0.0) ++nonzero;
        if (got != static_cast<int>(expected) && ++differ <= 3) {
          ADD_FAILURE() << "bar " << bar << ": the expert advisor says " << got << ", research " << expected;
        }
      }
      EXPECT_EQ(differ, 0u);
      EXPECT_GT(nonzero, compared / 50) << "too few entries to show anything";
    }
  }
}

// The terminal's values are unavailable during an indicator's warm-up; an EMPTY_VALUE compared
// raw passes every "less than" (the lower band), so without the failed-read rule the
// Bollinger breakout would go short on every warm-up bar.
TEST(ShimModularSignals, AFailedReadGivesNoEntry) {
  const BarTable bars = generate_minute_bars({.seed = 8, .rows = 300});
  const auto& ea = attach("mod_bollinger_band_signal_1", bars);
  const auto raw_signal = ea.fn<int (*)()>("RawSignal");
  for (long long bar = 2; bar < 20; ++bar) {
    mql5::set_current(bar);
    EXPECT_EQ(raw_signal(), 0) << bar;
  }
  // A handle that failed gives no entry either, on any bar.
  long long entries = 0;
  for (long long bar = 30; bar < 300; ++bar) {
    mql5::set_current(bar);
    entries += raw_signal() != 0;
  }
  ASSERT_GT(entries, 0);
  ea.global<int>("hEntry1Bands") = mql5::INVALID_HANDLE;
  for (long long bar = 30; bar < 300; ++bar) {
    mql5::set_current(bar);
    EXPECT_EQ(raw_signal(), 0) << bar;
  }
}

// On a chart the walk covers whole, the expert advisor's MACD starts on the chart's first bar as
// the engine's does: the same values but for the rounding of the update. On a long chart it
// starts 10000 + 12 x the longest period bars back; the exponential averages forget that start by
// ((n - 1) / (n + 1)) per bar, e^-24 after 12 n bars.
TEST(ShimModularSignals, TheExpertAdvisorsMacdIsTheEngines) {
  for (const std::size_t rows : {std::size_t{3000}, std::size_t{12'000}}) {
    SCOPED_TRACE(rows);
    const BarTable bars = generate_minute_bars({.seed = 4, .rows = rows});
    const auto& ea = attach("mod_macd_signal_cross_1", bars);
    const auto main = ea.fn<double (*)(int)>("Entry1MacdMain");
    const auto signal = ea.fn<double (*)(int)>("Entry1MacdSignal");
    const auto engine = indicators::macd(bars.close, 12, 26, 9);
    const int last = rows < 10'000 ? static_cast<int>(mql5::T.current) : 10'000;
    const double tolerance = rows < 10'000 ? 1e-9 : 1e-7;
    for (int s = 1; s <= last; ++s) {
      const auto row = static_cast<std::size_t>(mql5::T.current - s);
      SCOPED_TRACE(s);
      for (const auto& [value, expected] : {std::pair{main(s), engine.macd_line[row]}, {signal(s), engine.signal_line[row]}}) {
        if (std::isnan(expected)) {
          ASSERT_EQ(value, mql5::EMPTY_VALUE);
        } else {
          ASSERT_NEAR(value, expected, tolerance);
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvik::testing
