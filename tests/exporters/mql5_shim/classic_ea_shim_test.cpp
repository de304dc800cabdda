// The classic expert advisor's lifecycle and trading routines under the shim: handles from
// OnInit to OnDeinit, one decision per new bar, sizing, levels, reversal and refused ticks.
#include "tests/exporters/mql5_shim/ea_registry.hpp"
#include "tests/exporters/mql5_shim/ea_table.hpp"

#include "tests/support/price_generator.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torvik::testing {
namespace {

TEST(ShimClassicEa, EveryExpertAdvisorOfTheTableIsCompiled) {
  std::set<std::string> expected, compiled;
  for (const auto& ea : shim_eas()) expected.insert(ea.id);
  for (const auto& [id, ea] : mql5::compiled_eas()) compiled.insert(id);
  EXPECT_EQ(compiled, expected);
}

TEST(ShimClassicEa, HandlesLiveFromOnInitToOnDeinit) {
  const BarTable bars = generate_minute_bars({.rows = 300});
  for (const auto& c : family_cases()) {
    SCOPED_TRACE(c.slug);
    const auto& ea = mql5::compiled_ea(c.slug);
    mql5::load_chart(bars.view(), 60);
    EXPECT_EQ(ea.fn<int (*)()>("OnInit")(), mql5::INIT_SUCCEEDED);
    EXPECT_EQ(mql5::T.prints,
              std::vector<std::string>{"Live trading is disabled. Enable only after independent review and demo validation."});
    std::size_t handles = 0;
    for (const auto& [name, var] : ea.globals) {
      if (name.size() < 2 || name[0] != 'h' || !std::isupper(static_cast<unsigned char>(name[1]))) continue;
      ++handles;
      EXPECT_NE(*std::get<int*>(var), mql5::INVALID_HANDLE) << name;
    }
    EXPECT_EQ(mql5::T.indicators.size(), handles);
    ea.fn<void (*)(int)>("OnDeinit")(0);
    for (const auto& ind : mql5::T.indicators) EXPECT_TRUE(ind.released);

    // A handle the terminal cannot create stops the start; a family without handles starts.
    mql5::reset_state();
    mql5::T.fail_handles = true;
    EXPECT_EQ(ea.fn<int (*)()>("OnInit")(), handles ? mql5::INIT_FAILED : mql5::INIT_SUCCEEDED);
  }
}

class ClassicTrading : public ::testing::Test {
 protected:
  const mql5::CompiledEa& ea = mql5::compiled_ea("ema_crossover");
  BarTable bars = generate_minute_bars({.seed = 3, .rows = 1500});

  void SetUp() override {
    mql5::load_chart(bars.view(), 60);
    ASSERT_EQ(ea.fn<int (*)()>("OnInit")(), mql5::INIT_SUCCEEDED);
    ea.global<mql5::datetime>("lastBar") = 0;
    ea.input<bool>("EnableLiveTrading") = true;
  }
  void TearDown() override { ea.input<bool>("EnableLiveTrading") = false; }

  // The first bar from `from` on whose open the signal is `wanted`.
  long long bar_with_signal(long long from, int wanted) {
    for (long long bar = from; bar < static_cast<long long>(bars.size()); ++bar) {
      mql5::set_current(bar);
      if (ea.fn<int (*)()>("RawSignal")() == wanted) return bar;
    }
    return -1;
  }
  void tick(long long bar) {
    mql5::set_current(bar);
    ea.fn<void (*)()>("OnTick")();
  }
};

TEST_F(ClassicTrading, OpensSizedFromRiskWithFixedPointLevelsOncePerBar) {
  const long long bar = bar_with_signal(200, 1);
  ASSERT_GT(bar, 0);
  tick(bar);
  ASSERT_EQ(mql5::T.calls.size(), 1u);
  const auto& buy = mql5::T.calls[0];
  EXPECT_EQ(buy.what, "Buy");
  // 10000 x 0.5 % = 50 at risk; 300 points of 0.01 at 1.0 per tick of 0.01 lose 300 a lot:
  // 0.1666... lots, floored to the 0.01 step.
  EXPECT_NEAR(buy.volume, 0.16, 1e-12);
  EXPECT_NEAR(buy.sl, mql5::T.ask - 3.0, 1e-9);
  EXPECT_NEAR(buy.tp, mql5::T.ask + 6.0, 1e-9);
  EXPECT_EQ(buy.comment, "TORVIK research EA");
  EXPECT_EQ(mql5::T.positions.at(0).magic, 770013);
  // A later tick of the same bar and the next bar with the same signal decide nothing.
  tick(bar);
  if (ea.fn<int (*)()>("RawSignal")() == 1) tick(bar + 1);
  EXPECT_EQ(mql5::T.calls.size(), 1u);
}

TEST_F(ClassicTrading, ReversesOnTheOppositeSignalAndStopsWhenACloseFails) {
  const long long up = bar_with_signal(200, 1);
  tick(up);
  const long long down = bar_with_signal(up + 1, -1);
  ASSERT_GT(down, 0);
  mql5::T.close_fails = true;
  tick(down);
  ASSERT_EQ(mql5::T.calls.size(), 2u);
  EXPECT_EQ(mql5::T.calls[1].what, "PositionClose");
  EXPECT_EQ(mql5::T.prints.back(), "Could not close strategy position 1. Retcode 10006");
  mql5::T.close_fails = false;
  const long long again = bar_with_signal(down + 1, -1);
  tick(again);
  ASSERT_EQ(mql5::T.calls.size(), 4u);
  EXPECT_EQ(mql5::T.calls[2].what, "PositionClose");
  EXPECT_EQ(mql5::T.calls[3].what, "Sell");
  EXPECT_NEAR(mql5::T.calls[3].sl, mql5::T.bid + 3.0, 1e-9);
  EXPECT_NEAR(mql5::T.calls[3].tp, mql5::T.bid - 6.0, 1e-9);
}

TEST_F(ClassicTrading, RefusedTicksAndSettingsEndTheBarsDecision) {
  const long long bar = bar_with_signal(200, 1);
  // Live trading off: the bar is consumed all the same.
  ea.input<bool>("EnableLiveTrading") = false;
  tick(bar);
  ea.input<bool>("EnableLiveTrading") = true;
  tick(bar);
  EXPECT_TRUE(mql5::T.calls.empty());
  // A spread wider than allowed on the bar's first tick: no decision on that bar.
  const long long next = bar_with_signal(bar + 1, 1);
  mql5::set_current(next);
  mql5::T.ask = mql5::T.bid + 41 * mql5::T.point;
  ea.fn<void (*)()>("OnTick")();
  EXPECT_TRUE(mql5::T.calls.empty());
  // Too small an account for the minimum volume: no order, the minimum is not forced.
  mql5::T.volume_min = 0.5;
  tick(bar_with_signal(next + 1, 1));
  EXPECT_TRUE(mql5::T.calls.empty());
  // Positions of another symbol or magic number are not the strategy's.
  mql5::T.volume_min = 0.01;
  mql5::T.positions.push_back({99, "EURUSD", 770013, mql5::POSITION_TYPE_BUY, 1, 1, 0, 0, 0});
  mql5::T.positions.push_back({98, "XAUUSD", 1, mql5::POSITION_TYPE_BUY, 1, 1, 0, 0, 0});
  tick(bar_with_signal(mql5::T.current + 1, 1));
  ASSERT_EQ(mql5::T.calls.size(), 1u);
  EXPECT_EQ(mql5::T.calls[0].what, "Buy");
}

}  // namespace
}  // namespace torvik::testing
