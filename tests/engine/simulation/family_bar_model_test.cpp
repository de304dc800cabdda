/*
 * Checks simulate_bar_model against returns worked out by hand from a few flat bars. A position
 * given for a bar is taken at that bar's open and earns the move to the next open; on the last bar
 * there is no move left and the position is closed. A fill costs slippage, half the spread and
 * commission as a fraction of its own price. Trades add up their move and fills relative to entry,
 * while bar returns are scaled by what the trade is worth when the bar starts, so that they
 * compound to the same figure.
 */
#include "engine/simulation/family_bar_model.hpp"

#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace torvik::simulation {
namespace {

using namespace fixtures;

// Opens 100, 101, 102 on one day; point 0.01, slippage 1 point, commission 10 bps.
struct WorkedExample : ::testing::Test {
  Bars bars;
  SearchConfig cfg = free_config();
  void SetUp() override {
    bars.flat(at(0, 10), 100.0);
    bars.flat(at(0, 11), 101.0);
    bars.flat(at(0, 12), 102.0);
    // With point 0.01 this is 0.01 in price per fill; the 10 bps below are 0.001 of the price. A
    // fill at 100 thus costs 0.0001 + 0.001 = 0.0011.
    cfg.slippage_points = 1.0;
    cfg.commission_bps = 10.0;
  }
};

TEST_F(WorkedExample, EveryFillPaysItsFullCostAtItsOwnPrice) {
  const std::vector<double> positions = {0.0, 1.0, 1.0};
  const metrics::SimResult r = simulate_bar_model(bars.view(), positions, cfg, 0.01);

  ASSERT_EQ(r.returns.size(), 3u);
  EXPECT_DOUBLE_EQ(r.returns[0], 0.0);
  // Entered at 101 and marked at 102: 0.009901 - 0.000099 - 0.001 = 0.008802.
  EXPECT_DOUBLE_EQ(r.returns[1], 1.0 / 101 - 0.01 / 101 - 0.001);
  // The close at the end of the data is a fill like any other: slippage and commission, a
  // fraction of what the trade is worth at the bar's start.
  EXPECT_DOUBLE_EQ(r.returns[2], -(0.01 / 102 + 0.001) / (1.0 + r.returns[1]));

  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{1, 2}));
  // Exit cost as a fraction of the exit price, as in the bar returns.
  EXPECT_DOUBLE_EQ(r.trades[0], 1.0 / 101 - (0.01 / 101 + 0.001) - (0.01 / 102 + 0.001));
  // The last bar's cost was divided by 1 + returns[1], so compounding cancels the division and
  // leaves the plain sum: 0.008802 - 0.001098 = 0.007704.
  EXPECT_NEAR((1.0 + r.returns[1]) * (1.0 + r.returns[2]) - 1.0, r.trades[0], 1e-15);

  EXPECT_EQ(keys(r.metrics), core_keys());
  EXPECT_NEAR(r.metrics["net_return_pct"].get<double>(),
              100.0 * ((1 + r.returns[1]) * (1 + r.returns[2]) - 1), 1e-12);
  EXPECT_DOUBLE_EQ(r.metrics["active_bars_pct"].get<double>(), 200.0 / 3);
  EXPECT_EQ(std::vector<double>(r.unit_prices().begin(), r.unit_prices().end()), bars.open);
  EXPECT_EQ(std::vector<Timestamp>(r.unit_times().begin(), r.unit_times().end()), bars.t);
}

TEST_F(WorkedExample, FlatSignalGivesNoTradeAndIntegerWinRate) {
  const metrics::SimResult r = simulate_bar_model(bars.view(), std::vector<double>(3, 0.0), cfg, 0.01);
  EXPECT_EQ(r.returns, std::vector<double>(3, 0.0));
  EXPECT_TRUE(r.trades.empty());
  EXPECT_TRUE(r.metrics["profit_factor"].is_null());
  // The number type is checked too: with no trades this model reports an integer 0, whereas the
  // bracket simulator reports a float.
  EXPECT_TRUE(r.metrics["win_rate_pct"].is_number_integer());
  EXPECT_EQ(r.metrics["win_rate_pct"].get<int>(), 0);
  EXPECT_DOUBLE_EQ(r.metrics["active_bars_pct"].get<double>(), 0.0);
}

TEST_F(WorkedExample, ReversalPaysTwoFillsAndSplitsTrades) {
  const std::vector<double> positions = {1.0, -1.0, -1.0};
  const metrics::SimResult r = simulate_bar_model(bars.view(), positions, cfg, 0.01);
  const double fill100 = 0.01 / 100 + 0.001;
  const double fill101 = 0.01 / 101 + 0.001;
  const double fill102 = 0.01 / 102 + 0.001;
  EXPECT_DOUBLE_EQ(r.returns[0], 1.0 / 100 - fill100);  // carried-in position pays its entry
  // The reversal bar chains the long's exit (its value after bar 0 less the exit fill) and the
  // short's entry and move.
  const double long_exit = -fill101 / (1.0 + 1.0 / 100 - fill100);
  // The short loses the rise from 101 to 102 and pays its entry: -0.009901 - 0.001099 = -0.011.
  // Chained with the long's exit of about -0.001089, bar 1 returns about -0.01208.
  const double short_part = -1.0 / 101 - fill101;
  EXPECT_NEAR(r.returns[1], (1.0 + long_exit) * (1.0 + short_part) - 1.0, 1e-15);
  ASSERT_EQ(r.trade_intervals.size(), 2u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{0, 1}));
  EXPECT_EQ(r.trade_intervals[1], (metrics::TradeInterval{1, 2}));
  EXPECT_DOUBLE_EQ(r.trades[0], 1.0 / 100 - fill100 - fill101);
  EXPECT_DOUBLE_EQ(r.trades[1], -1.0 / 101 - fill101 - fill102);
}

TEST_F(WorkedExample, PositionOpenedOnLastBarReturnsMinusTwoFills) {
  const std::vector<double> positions = {0.0, 0.0, -1.0};
  const metrics::SimResult r = simulate_bar_model(bars.view(), positions, cfg, 0.01);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{2, 2}));
  EXPECT_DOUBLE_EQ(r.trades[0], -2 * (0.01 / 102 + 0.001));
  // Entry and exit fall on the same bar. With f for one fill, the exit is f / (1 - f) of what is
  // left, and (1 - f)(1 - f / (1 - f)) - 1 is exactly -2f.
  EXPECT_DOUBLE_EQ(r.returns[2], r.trades[0]);
}

TEST(FamilyBarModel, SpreadColumnIsHalfPaidPerFill) {
  Bars bars;
  bars.flat(at(0, 10), 2000.0, 20.0);
  bars.flat(at(0, 11), 2000.0, 20.0);
  SearchConfig cfg = free_config();
  cfg.slippage_points = 3.0;
  const metrics::SimResult r = simulate_bar_model(bars.view(true), std::vector<double>{1.0, 0.0}, cfg, 0.01);
  // Half of 20 points plus 3 points of slippage is 13 points, or 0.13 in price; 0.13 / 2000 =
  // 0.000065.
  EXPECT_NEAR(r.returns[0], -0.000065, 1e-15);
  EXPECT_NEAR(r.returns[1], -0.000065 / (1.0 - 0.000065), 1e-15);
  // Without the column the spread is 0.
  const metrics::SimResult none = simulate_bar_model(bars.view(false), std::vector<double>{1.0, 0.0}, cfg, 0.01);
  EXPECT_NEAR(none.returns[0], -0.000015, 1e-15);
}

TEST(FamilyBarModel, ZeroOpenIsGuardedLikeEveryOtherSimulator) {
  Bars bars;
  bars.flat(at(0, 10), 0.0);
  bars.flat(at(0, 11), 1.0);
  SearchConfig cfg = free_config();
  cfg.slippage_points = 1.0;
  const metrics::SimResult r = simulate_bar_model(bars.view(), std::vector<double>{1.0, 0.0}, cfg, 0.01);
  for (double x : r.returns) EXPECT_TRUE(std::isfinite(x));
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_TRUE(std::isfinite(r.trades[0]));
  // A zero open is replaced by 1e-12 as divisor, for the move and the slippage alike: 1e12 - 1e10
  // = 9.9e11, huge but finite.
  EXPECT_DOUBLE_EQ(r.returns[0], 1.0 / 1e-12 - 0.01 / 1e-12);
}

}  // namespace
}  // namespace torvik::simulation
