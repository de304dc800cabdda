// The modular expert advisor's trading routines under the shim on scripted bars: sizing,
// break-even, trailing, what a signal of 0 does, reversal, research's re-entry rule and the
// one-bar stop order.
#include "tests/exporters/mql5_shim/ea_registry.hpp"
#include "tests/exporters/mql5_shim/ea_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace torvik::testing {
namespace {

BarTable table(const std::vector<std::array<double, 4>>& ohlc) {
  BarTable b;
  const series::Timestamp start = 1704153600LL * series::kNanosPerSecond;  // 2024-01-02
  for (std::size_t i = 0; i < ohlc.size(); ++i) {
    b.datetime.push_back(start + static_cast<series::Timestamp>(i) * 60 * series::kNanosPerSecond);
    b.open.push_back(ohlc[i][0]);
    b.high.push_back(ohlc[i][1]);
    b.low.push_back(ohlc[i][2]);
    b.close.push_back(ohlc[i][3]);
  }
  return b;
}

// Bars move by move: each opens at the last close; 'u' closes 0.5 above the last bar's high,
// 'd' 0.5 below its low, 'n' at the last close. With the one-bar channel of the scripted
// genome, the signal at bar t is +1 after a 'u' at t - 1, -1 after a 'd', 0 after an 'n'.
BarTable moves(const std::string& script) {
  std::vector<std::array<double, 4>> ohlc;
  double close = 100.0, high = 100.1, low = 99.9;
  for (const char m : script) {
    const double open = close;
    const double c = m == 'u' ? high + 0.5 : m == 'd' ? low - 0.5 : close;
    high = std::max(open, c) + 0.1;
    low = std::min(open, c) - 0.1;
    close = c;
    ohlc.push_back({open, high, low, close});
  }
  return table(ohlc);
}

// Closes stepping by `steps` (0.5 each) from 100 with a range of exactly 1 around each close:
// every true range is 1, so the Wilder ATR is exactly 1.
BarTable unit_range_bars(const std::vector<int>& steps) {
  std::vector<std::array<double, 4>> ohlc;
  double close = 100.0;
  for (int k = 0; k < 30; ++k) ohlc.push_back({close, close + 0.5, close - 0.5, close});
  for (const int s : steps) {
    const double open = close;
    close += 0.5 * s;
    ohlc.push_back({open, close + 0.5, close - 0.5, close});
  }
  return table(ohlc);
}

class ModularTrading : public ::testing::Test {
 protected:
  const mql5::CompiledEa* ea = nullptr;

  void attach(const std::string& id, const BarTable& bars, long long first_bar) {
    ea = &mql5::compiled_ea(id);
    mql5::load_chart(bars.view(), 60);
    mql5::set_current(first_bar);
    ASSERT_EQ(ea->fn<int (*)()>("OnInit")(), mql5::INIT_SUCCEEDED);
    for (const char* g : {"gOpenDir", "gBlockedDir", "gLastSignal", "gBarsInTrade"}) ea->global<int>(g) = 0;
    for (const char* g : {"gEntryPrice", "gEntrySl", "gEntryTp"}) ea->global<double>(g) = 0.0;
    for (const auto& [name, var] : ea->globals) {
      if (name.size() > 5 && name.compare(name.size() - 5, 5, "Stamp") == 0) *std::get<mql5::datetime*>(var) = 0;
    }
    ea->global<bool>("gBreakevenDone") = false;
    ea->global<mql5::datetime>("lastBar") = 0;
    ea->input<bool>("EnableLiveTrading") = true;
    ea->input<double>("RiskPercent") = 0.5;
    ea->input<double>("ExitSlTpSlMultiplier") = 20.0;
    ea->input<double>("ExitSlTpTpMultiplier") = 40.0;
    ea->input<double>("ManagementTrailAtrMultiplier") = 0.0;
    ea->input<double>("ManagementBreakevenTriggerR") = 0.0;
    ea->input<int>("ManagementMaxBars") = 0;
  }
  void TearDown() override {
    if (ea) ea->input<bool>("EnableLiveTrading") = false;
  }
  // The first tick of each bar from..to (inclusive), then the broker's fills within the bar.
  void run(long long from, long long to) {
    for (long long bar = from; bar <= to; ++bar) {
      mql5::set_current(bar);
      ea->fn<void (*)()>("OnTick")();
      mql5::trade_on_forming_bar();
    }
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : mql5::T.calls) out.push_back(c.what);
    return out;
  }
  void hold_long(double entry, double sl, double tp) {
    mql5::T.positions.push_back({7, "XAUUSD", 770014, mql5::POSITION_TYPE_BUY, 1.0, entry, sl, tp, 0});
    ea->global<double>("gEntryPrice") = entry;
    ea->global<double>("gEntrySl") = sl;
    ea->global<double>("gEntryTp") = tp;
    ea->global<int>("gOpenDir") = 1;
  }
};

TEST_F(ModularTrading, AZeroSignalLeavesThePositionToItsBarLimit) {
  const BarTable bars = moves(std::string(30, 'n') + "u" + std::string(12, 'n'));
  attach("mod_scripted_market", bars, 29);
  ea->input<int>("ManagementMaxBars") = 5;
  run(29, 31);
  ASSERT_EQ(calls(), std::vector<std::string>{"Buy"});
  EXPECT_EQ(mql5::T.calls[0].comment, "TORVIK modular_gp");
  run(32, 35);  // signals 0: the position stays
  EXPECT_EQ(calls(), std::vector<std::string>{"Buy"});
  EXPECT_EQ(mql5::T.positions.size(), 1u);
  run(36, 36);  // the bar limit closes it at the open of entry bar + 5
  EXPECT_EQ(calls(), (std::vector<std::string>{"Buy", "PositionClose"}));
  EXPECT_TRUE(mql5::T.positions.empty());
}

TEST_F(ModularTrading, TheOppositeSignalClosesAndReverses) {
  const BarTable bars = moves(std::string(30, 'n') + "ud" + std::string(3, 'n'));
  attach("mod_scripted_market", bars, 29);
  run(29, 34);
  EXPECT_EQ(calls(), (std::vector<std::string>{"Buy", "PositionClose", "Sell"}));
  ASSERT_EQ(mql5::T.positions.size(), 1u);
  EXPECT_EQ(mql5::T.positions[0].type, mql5::POSITION_TYPE_SELL);
  // When the close fails nothing new is sent.
  attach("mod_scripted_market", bars, 29);
  run(29, 31);
  mql5::T.close_fails = true;
  run(32, 32);
  EXPECT_EQ(calls(), (std::vector<std::string>{"Buy", "PositionClose"}));
  EXPECT_EQ(mql5::T.prints.back(), "Could not close strategy position 1. Retcode 10006");
}

TEST_F(ModularTrading, NoReentryOnTheSameSideUntilTheSignalChanges) {
  // Long at 31, its target is reached within bar 31; the signal stays 1 up to bar 34, is 0 at 35
  // and 1 again at 36.
  const BarTable bars = moves(std::string(30, 'n') + "uuuunu" + std::string(3, 'n'));
  attach("mod_scripted_market", bars, 29);
  ea->input<double>("ExitSlTpTpMultiplier") = 0.3;
  run(29, 31);
  ASSERT_EQ(calls(), std::vector<std::string>{"Buy"});
  ASSERT_TRUE(mql5::T.positions.empty()) << "the target was not reached";
  run(32, 35);
  EXPECT_EQ(calls(), std::vector<std::string>{"Buy"});
  run(36, 36);
  EXPECT_EQ(calls(), (std::vector<std::string>{"Buy", "Buy"}));
}

TEST_F(ModularTrading, VolumeFromRiskAndDistance) {
  attach("mod_scripted_market", moves(std::string(40, 'n')), 39);
  const auto lots = ea->fn<double (*)(double)>("LotsForRisk");
  ea->input<double>("RiskPercent") = 1.0;
  EXPECT_NEAR(lots(2.0), 0.5, 1e-12);  // 100 at risk, 200 lost a lot over 2.0
  EXPECT_NEAR(lots(3.0), 0.33, 1e-12);  // floored to the step
  mql5::T.volume_min = 0.6;
  EXPECT_EQ(lots(2.0), 0.0);  // the minimum is not forced
  EXPECT_EQ(lots(0.0), 0.0);
}

TEST_F(ModularTrading, BreakEvenMovesOnceToEntryPlusHalfTheSpread) {
  const BarTable bars = unit_range_bars({1, 1, 1, 1, 1});  // highs 101, 101.5, 102, 102.5, 103
  attach("mod_scripted_market", bars, 31);
  ea->input<double>("ExitSlTpSlMultiplier") = 2.0;
  ea->input<double>("ManagementBreakevenTriggerR") = 1.0;
  hold_long(100.0, 98.0, 104.0);
  const auto manage = ea->fn<void (*)()>("ManageOpenPosition");
  for (const long long bar : {31LL, 32LL}) {  // last closed highs 101 and 101.5: not yet 2 x ATR
    mql5::set_current(bar);
    manage();
  }
  EXPECT_TRUE(mql5::T.calls.empty());
  EXPECT_FALSE(ea->global<bool>("gBreakevenDone"));
  mql5::set_current(33);  // last closed high 102
  mql5::T.bid = 102.0;
  mql5::T.ask = 102.2;  // a spread of 20 points
  manage();
  ASSERT_EQ(mql5::T.calls.size(), 1u);
  EXPECT_EQ(mql5::T.calls[0].what, "PositionModify");
  EXPECT_NEAR(mql5::T.calls[0].sl, 100.1, 1e-9);
  EXPECT_EQ(mql5::T.calls[0].tp, 104.0);
  EXPECT_NEAR(ea->global<double>("gEntrySl"), 100.1, 1e-9);
  EXPECT_TRUE(ea->global<bool>("gBreakevenDone"));
  // Once per position: a higher bar does not move it again.
  mql5::set_current(34);
  manage();
  EXPECT_EQ(mql5::T.calls.size(), 1u);

  // A stop already above the break-even level stays; the rule counts as done all the same.
  attach("mod_scripted_market", bars, 33);
  ea->input<double>("ExitSlTpSlMultiplier") = 2.0;
  ea->input<double>("ManagementBreakevenTriggerR") = 1.0;
  hold_long(100.0, 100.5, 104.0);
  ea->fn<void (*)()>("ManageOpenPosition")();
  EXPECT_TRUE(mql5::T.calls.empty());
  EXPECT_TRUE(ea->global<bool>("gBreakevenDone"));
}

TEST_F(ModularTrading, TrailingFollowsTheLastHighAndNeverMovesDown) {
  const BarTable bars = unit_range_bars({1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 0});  // highs up to 105, then 104.5
  attach("mod_scripted_market", bars, 39);
  ea->input<double>("ManagementTrailAtrMultiplier") = 1.5;
  hold_long(100.0, 98.0, 110.0);
  const auto manage = ea->fn<void (*)()>("ManageOpenPosition");
  manage();  // last closed high 105
  ASSERT_EQ(mql5::T.calls.size(), 1u);
  EXPECT_NEAR(mql5::T.calls[0].sl, 103.5, 1e-9);
  mql5::set_current(40);  // last closed high 104.5: 103.0 would be lower
  manage();
  EXPECT_EQ(mql5::T.calls.size(), 1u);
  EXPECT_NEAR(ea->global<double>("gEntrySl"), 103.5, 1e-9);
}

TEST_F(ModularTrading, ManagementRunsWithLiveTradingOff) {
  const BarTable bars = unit_range_bars({1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  attach("mod_scripted_market", bars, 38);
  ea->input<bool>("EnableLiveTrading") = false;
  ea->input<double>("ManagementTrailAtrMultiplier") = 1.5;
  ea->input<int>("ManagementMaxBars") = 2;
  hold_long(100.0, 98.0, 110.0);
  run(38, 39);
  EXPECT_EQ(calls(), (std::vector<std::string>{"PositionModify", "PositionModify", "PositionClose"}));
}

TEST_F(ModularTrading, AStopOrderLivesForItsBarOnly) {
  // A one-bar channel breakout up at 30, then quiet bars that never reach the stop level.
  const BarTable bars = moves(std::string(30, 'n') + "u" + std::string(3, 'n'));
  attach("mod_scripted_stop", bars, 29);
  run(29, 31);
  ASSERT_EQ(calls(), std::vector<std::string>{"BuyStop"});
  const auto& order = mql5::T.calls[0];
  EXPECT_EQ(order.expiration, mql5::T.time[31] + 60);
  EXPECT_GT(order.price, bars.high[30]);
  EXPECT_EQ(order.comment, "TORVIK modular_gp");
  // Not triggered within bar 31: expired at 32, where the signal (bar 31 is an 'n') is 0.
  run(32, 32);
  EXPECT_TRUE(mql5::T.orders.empty());
  EXPECT_EQ(calls(), std::vector<std::string>{"BuyStop"});
}

}  // namespace
}  // namespace torvik::testing
