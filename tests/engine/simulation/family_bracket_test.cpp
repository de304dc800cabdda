#include "engine/simulation/bracket_simulator.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

namespace torvik::simulation {
namespace {

using namespace fixtures;

// Exit unit 1.0: stop 1 price unit, target 2.
SearchConfig bracket_config() {
  SearchConfig cfg = free_config();
  cfg.exit_mode = "fixed_sl_tp";
  cfg.exit_unit_size = 1.0;
  cfg.stop_loss_pips = 1.0;
  cfg.reward_risk = 2.0;
  return cfg;
}

metrics::SimResult run(const Bars& bars, const std::vector<double>& desired, const SearchConfig& cfg,
                       bool with_spread = false) {
  return simulate_fixed_brackets(bars.view(with_spread), desired, dataset(), cfg, 0.01);
}

TEST(FamilyBrackets, RefusesUnusableBracketSettings) {
  struct Case {
    const char* name;
    double stop;
    double reward_risk;
    std::optional<double> take_profit;
    bool refused;
  };
  const Case cases[] = {
      {"zero stop", 0.0, 2.0, std::nullopt, true},
      {"zero reward/risk", 10.0, 0.0, std::nullopt, true},
      {"zero take profit", 10.0, 2.0, 0.0, true},
      {"take profit replaces reward/risk", 10.0, 0.0, 5.0, false},
  };
  Bars bars;
  bars.flat(at(0, 1), 100.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchConfig cfg = bracket_config();
    cfg.stop_loss_pips = c.stop;
    cfg.reward_risk = c.reward_risk;
    cfg.take_profit_points = c.take_profit;
    if (c.refused) {
      try {
        run(bars, {0.0}, cfg);
        ADD_FAILURE() << "not refused";
      } catch (const DataValidationError& e) {
        EXPECT_STREQ(e.what(), "Fixed SL/TP requires positive stop-loss pips and reward/risk");
      }
    } else {
      EXPECT_NO_THROW(run(bars, {0.0}, cfg));
    }
  }
}

TEST(FamilyBrackets, ExitPricesOfTouchesAndGaps) {
  // Long entered at 100 on bar 0 (a bar that touches nothing); bar 1 decides the exit.
  struct Case {
    const char* name;
    double open, high, low;
    double exit;
  };
  const Case cases[] = {
      {"both touched: stop first", 100.0, 103.0, 98.5, 99.0},
      {"gap through the stop", 98.0, 101.0, 97.0, 98.0},
      {"gap through the target", 102.5, 103.0, 99.5, 102.5},
      {"opened beyond the target, stop touched too", 102.5, 103.0, 98.9, 99.0},
      {"target touched", 100.5, 102.2, 99.5, 102.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bars bars;
    bars.flat(at(0, 1), 100.0);
    bars.add(at(0, 2), c.open, c.high, c.low, c.open);
    bars.flat(at(0, 3), 100.0);
    const metrics::SimResult r = run(bars, {1.0, 1.0, 1.0}, bracket_config());
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{0, 1}));
    EXPECT_DOUBLE_EQ(r.trades[0], (c.exit - 100.0) / 100.0);
    // The exit bar ends at the exit price: the trade's bars compound to its return.
    EXPECT_DOUBLE_EQ(r.returns[0], 0.0);
    EXPECT_DOUBLE_EQ(r.returns[1], (c.exit - 100.0) / 100.0);
  }
}

TEST(FamilyBrackets, SameExposureIsNotReenteredUntilTheDesiredValueChanges) {
  Bars bars;
  bars.flat(at(0, 1), 100.0);
  bars.add(at(0, 2), 100.0, 100.0, 98.0, 99.0);  // stopped out
  for (int h = 3; h <= 7; ++h) bars.flat(at(0, h), 99.0);
  const metrics::SimResult r = run(bars, {1, 1, 1, 0, 1, -1, -1}, bracket_config());
  ASSERT_EQ(r.trade_intervals.size(), 3u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{0, 1}));
  EXPECT_EQ(r.trade_intervals[1], (metrics::TradeInterval{4, 5}));  // after one flat bar
  EXPECT_EQ(r.trade_intervals[2], (metrics::TradeInterval{5, 6}));  // an opposite value at once
  EXPECT_EQ(keys(r.metrics), with(core_keys(), {"exit_logic"}));
  // The bar left by a bracket exit counts as held; the flat bars do not.
  EXPECT_DOUBLE_EQ(r.metrics["active_bars_pct"].get<double>(), 100.0 * 5 / 7);
}

TEST(FamilyBrackets, ReversalPaysBothFillsAtTheOpen) {
  Bars bars;
  bars.flat(at(0, 1), 2000.0, 20.0);
  bars.flat(at(0, 2), 2000.0, 20.0);
  bars.flat(at(0, 3), 2000.0, 20.0);
  SearchConfig cfg = bracket_config();
  cfg.exit_unit_size = 100.0;
  cfg.slippage_points = 3.0;
  const metrics::SimResult r = run(bars, {1, -1, -1}, cfg, true);
  EXPECT_NEAR(r.returns[0], -0.000065, 1e-15);
  // The long's exit out of what it is worth (1 - 0.000065), then the short's entry: -0.00013.
  EXPECT_NEAR(r.returns[1], -0.00013, 1e-15);
  // The close at the end of the data, commission free here, out of the short's value.
  EXPECT_NEAR(r.returns[2], -0.000065 / (1.0 - 0.000065), 1e-15);
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_NEAR(r.trades[0], -0.00013, 1e-15);
}

TEST(FamilyBrackets, StepTrailingMovesStopAndTarget) {
  SearchConfig cfg = bracket_config();
  cfg.exit_unit_size = 0.3;
  cfg.trailing_stop = true;
  Bars bars;
  bars.flat(at(0, 1), 100.0);
  bars.add(at(0, 2), 100.1, 100.3, 99.8, 100.2);  // one step: stop to 100.0 from the next bar
  bars.add(at(0, 3), 100.2, 100.25, 99.95, 100.0);
  const metrics::SimResult trailed = run(bars, {1, 1, 1}, cfg);
  ASSERT_EQ(trailed.trades.size(), 1u);
  EXPECT_EQ(trailed.trade_intervals[0], (metrics::TradeInterval{0, 2}));
  EXPECT_NEAR(trailed.trades[0], 0.0, 1e-15);  // exit at 100.0

  cfg.trailing_stop = false;
  const metrics::SimResult fixed = run(bars, {1, 1, 1}, cfg);
  EXPECT_DOUBLE_EQ(fixed.trades[0], 0.0 / 100.0);  // held to the last close, 100.0
  EXPECT_FALSE(fixed.metrics["exit_logic"]["trailing_stop"].get<bool>());

  // Two steps: stop 101 and target 103 (stop distance 1, target 2.5).
  SearchConfig two = bracket_config();
  two.take_profit_points = 2.5;
  two.trailing_stop = true;
  Bars b2;
  b2.flat(at(0, 1), 100.0);
  b2.add(at(0, 2), 100.5, 102.2, 99.5, 102.0);
  b2.add(at(0, 3), 102.0, 102.9, 100.9, 101.5);  // stop 101 touched, target 103 not
  const metrics::SimResult r2 = run(b2, {1, 1, 1}, two);
  EXPECT_DOUBLE_EQ(r2.trades[0], 0.01);
}

// A gain short of a whole stop distance by less than the 1e-9 nudge still takes the step, also
// on the bars after the entry that only carry the price (stop 99 -> 100, then touched).
TEST(FamilyBrackets, TrailingStepsWithinTheNudgeOfAWholeDistance) {
  SearchConfig cfg = bracket_config();
  cfg.trailing_stop = true;
  Bars bars;
  bars.flat(at(0, 1), 100.0);
  bars.add(at(0, 2), 100.0, 101.0 - 5e-10, 100.0, 100.5);
  bars.add(at(0, 3), 100.5, 100.6, 99.99, 100.2);
  bars.flat(at(0, 4), 100.2);
  const metrics::SimResult r = run(bars, {1, 1, 1, 1}, cfg);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{0, 2}));
  EXPECT_DOUBLE_EQ(r.trades[0], 0.0);  // out at the trailed stop, the entry price
}

TEST(FamilyBrackets, SwapOncePerNightIntoTheTrade) {
  SearchConfig cfg = bracket_config();
  cfg.exit_unit_size = 100.0;
  cfg.swap_points = -2.0;
  Bars bars;
  bars.flat(at(0, 23), 2000.0);
  bars.flat(at(1, 0), 2000.0);
  bars.flat(at(4, 23), 2000.0);  // Friday, the triple day
  bars.flat(at(7, 0), 2000.0);
  for (const double side : {1.0, -1.0}) {
    SCOPED_TRACE(side);
    const metrics::SimResult r = run(bars, {side, side, side, side}, cfg);
    EXPECT_DOUBLE_EQ(r.returns[1], side * -0.00001);
    // Each fee out of what the trade is worth after the fees before it.
    EXPECT_DOUBLE_EQ(r.returns[2], side * -0.00001 / (1.0 + side * -0.00001));
    EXPECT_DOUBLE_EQ(r.returns[3], side * -0.00003 / (1.0 + side * -0.00002));
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_NEAR(r.trades[0], side * -0.00005, 1e-18);
  }
}

// Friday 22:00 and 23:00, optionally Saturday and Sunday bars, Monday 00:00 and 01:00.
Bars weekend_bars(bool with_weekend) {
  Bars bars;
  bars.add(at(4, 22), 100.0, 100.5, 99.5, 100.0, 10.0);
  bars.add(at(4, 23), 100.0, 100.6, 99.6, 100.4, 10.0);
  if (with_weekend) {
    bars.add(at(5, 1), 100.8, 100.9, 100.7, 100.8, 10.0);
    bars.add(at(6, 1), 100.9, 101.0, 100.8, 100.9, 10.0);
  }
  bars.add(at(7, 0), 101.0, 101.5, 100.5, 101.2, 10.0);
  bars.add(at(7, 1), 101.2, 101.6, 100.9, 101.2, 10.0);
  return bars;
}

TEST(FamilyBrackets, WeekendFlatteningClosesFridayAndReentersMonday) {
  SearchConfig cfg = bracket_config();
  cfg.exit_unit_size = 10.0;  // levels far away
  cfg.weekend_off = true;
  cfg.swap_points = -2.0;
  cfg.slippage_points = 1.0;
  cfg.commission_bps = 1.0;
  const double fill = 0.0001;  // commission; spread and slippage below are per price
  auto cost = [&](double price) { return (10.0 * 0.01 * 0.5 + 0.01) / price + fill; };

  const metrics::SimResult plain = run(weekend_bars(false), std::vector<double>(4, 1.0), cfg, true);
  ASSERT_EQ(plain.trades.size(), 2u);
  EXPECT_EQ(plain.trade_intervals[0], (metrics::TradeInterval{0, 1}));
  EXPECT_EQ(plain.trade_intervals[1], (metrics::TradeInterval{2, 3}));
  // Friday: carry from 22:00, then the move to the close and the exit fill at the close.
  EXPECT_NEAR(plain.returns[1], (0.4 / 100.0 - cost(100.4)) / (1.0 - cost(100.0)), 1e-15);
  EXPECT_NEAR(plain.trades[0], 0.4 / 100.0 - cost(100.0) - cost(100.4), 1e-15);
  // Monday: an entry fill at the open, no swap for the weekend it was flat.
  EXPECT_DOUBLE_EQ(plain.returns[2], -cost(101.0));
  EXPECT_NEAR(plain.trades[1], 0.2 / 101.0 - cost(101.0) - cost(101.2), 1e-15);

  const std::vector<double> wanted(6, 1.0);
  const metrics::SimResult weekend = run(weekend_bars(true), wanted, cfg, true);
  ASSERT_EQ(weekend.trades.size(), 2u);
  EXPECT_EQ(weekend.trades, plain.trades);
  EXPECT_EQ(weekend.trade_intervals[1], (metrics::TradeInterval{4, 5}));
  EXPECT_DOUBLE_EQ(weekend.returns[2], 0.0);
  EXPECT_DOUBLE_EQ(weekend.returns[3], 0.0);
  EXPECT_EQ(weekend.metrics["net_return_pct"], plain.metrics["net_return_pct"]);
  EXPECT_EQ(weekend.metrics["max_drawdown_pct"], plain.metrics["max_drawdown_pct"]);
}

TEST(FamilyBrackets, BlockFromABracketExitSurvivesTheWeekendAlike) {
  SearchConfig cfg = bracket_config();
  cfg.exit_unit_size = 0.5;  // stop at 99.5: touched by Friday 22:00 itself
  cfg.weekend_off = true;
  for (const bool with_weekend : {false, true}) {
    SCOPED_TRACE(with_weekend);
    const Bars bars = weekend_bars(with_weekend);
    const metrics::SimResult r = run(bars, std::vector<double>(bars.t.size(), 1.0), cfg);
    EXPECT_EQ(r.trades.size(), 1u);  // stopped out on Friday, not re-entered on Monday
  }
}

TEST(FamilyBrackets, LastFridayBarOfTheDataIsAnEndOfDataClose) {
  SearchConfig cfg = bracket_config();
  cfg.exit_unit_size = 10.0;
  cfg.weekend_off = true;
  Bars bars;
  bars.flat(at(4, 22), 100.0);
  bars.add(at(4, 23), 100.0, 100.5, 99.9, 100.3);
  const metrics::SimResult r = run(bars, {1, 1}, cfg);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{0, 1}));
  EXPECT_NEAR(r.trades[0], 0.3 / 100.0, 1e-15);
}

TEST(FamilyBrackets, NoTradesAndExitLogic) {
  Bars bars;
  bars.flat(at(0, 1), 100.0);
  bars.flat(at(0, 2), 100.0);
  SearchConfig cfg = bracket_config();
  cfg.exit_unit_size = 0.1;
  cfg.stop_loss_pips = 10.0;
  const metrics::SimResult r = run(bars, {0, 0}, cfg);
  EXPECT_TRUE(r.metrics["win_rate_pct"].is_number_float());
  EXPECT_TRUE(r.metrics["profit_factor"].is_null());
  const json::Json& logic = r.metrics["exit_logic"];
  EXPECT_EQ(keys(logic), (std::vector<std::string>{"mode", "stop_loss_points", "take_profit_points",
                                                   "point_unit_price", "same_bar_collision", "trailing_stop",
                                                   "swap_points", "swap_free", "weekend_off"}));
  EXPECT_EQ(logic["mode"], "fixed_sl_tp");
  EXPECT_DOUBLE_EQ(logic["take_profit_points"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(logic["point_unit_price"].get<double>(), 0.1);
  EXPECT_EQ(logic["same_bar_collision"], "stop_first");

  const metrics::SimResult empty = simulate_fixed_brackets(Bars{}.view(), {}, dataset(), cfg, 0.01);
  EXPECT_DOUBLE_EQ(empty.metrics["net_return_pct"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(empty.metrics["active_bars_pct"].get<double>(), 0.0);
}

}  // namespace
}  // namespace torvik::simulation
