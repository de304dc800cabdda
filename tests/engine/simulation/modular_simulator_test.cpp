// The modular simulator on hand-built bars: fills and costs, exits and management, the minute
// alignment, and the rules that keep decisions from seeing the future.
#include "engine/errors/errors.hpp"
#include "engine/indicators/indicators.hpp"
#include "engine/simulation/modular_simulator.hpp"
#include "engine/simulation/modular_steps.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace torvik::simulation {
namespace {

using namespace fixtures;
using metrics::SimResult;
using metrics::TradeInterval;

struct Opts {
  GenomeParams genome;
  SearchConfig cfg = costless();
  double point = 0.01;
  double initial = 0.0;
  const RangeBars* minutes = nullptr;
  std::optional<std::string> timeframe;
};

SimResult simulate(const RangeBars& bars, const std::vector<double>& signal, const Opts& run = {}) {
  BarView minute_view;
  if (run.minutes != nullptr) minute_view = run.minutes->view();
  return simulate_modular_gp(bars.view(), signal, genome(run.genome), gp_dataset(run.timeframe), run.cfg, run.point,
                             run.initial, run.minutes != nullptr ? &minute_view : nullptr);
}

std::vector<TradeInterval> intervals(std::initializer_list<std::pair<int, int>> pairs) {
  std::vector<TradeInterval> out;
  for (auto [a, b] : pairs) out.push_back({a, b});
  return out;
}

// ---- fills and costs ---------------------------------------------------------------------------

TEST(ModularFills, EachFillPaysHalfSpreadSlippageAndCommissionOfItsPrice) {
  struct Case {
    double commission_bps;
    double per_fill;
  };
  for (const Case c : {Case{0.0, 0.000065}, Case{2.0, 0.000265}}) {
    SCOPED_TRACE(c.commission_bps);
    RangeBars bars;
    for (int i = 0; i < 3; ++i) bars.flat(day_bar(i), 2000.0, 0.5, 0.5, 20.0);
    Opts run;
    run.cfg.slippage_points = 3.0;
    run.cfg.commission_bps = c.commission_bps;
    // Entry at the open of bar 1, close at the end of the data on bar 2: one fill on each.
    const SimResult r = simulate(bars, {0, 1, 1}, run);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_NEAR(r.returns[1], -c.per_fill, 1e-15);
    // The exit cost is a fraction of the trade's value, which the entry cost made smaller.
    EXPECT_NEAR(r.returns[2], -c.per_fill / (1.0 - c.per_fill), 1e-15);
    EXPECT_NEAR(r.trades[0], -2.0 * c.per_fill, 1e-15);
    EXPECT_EQ(r.trade_intervals, intervals({{1, 2}}));
  }
}

TEST(ModularFills, MarketEntryTakesItsBracketFromThePreviousBar) {
  // Bar 4 ranges over 1.0 (the known ATR at bar 5's open); bar 5's own range of 2.5 is not
  // known yet when the entry fills at its open. Stop 98 = 100 - 2 x 1.0.
  RangeBars bars;
  for (int i = 0; i < 5; ++i) bars.flat(day_bar(i), 100.0);
  bars.add(day_bar(5), 100.0, 101.0, 98.5, 100.0, 20.0);
  bars.add(day_bar(6), 100.0, 100.5, 97.5, 99.0);
  bars.flat(day_bar(7), 99.0);
  const SimResult r = simulate(bars, {0, 0, 0, 0, 0, 1, 1, 1});
  const double entry_cost = 20.0 * 0.01 * 0.5 / 100.0;
  EXPECT_DOUBLE_EQ(r.returns[5], -entry_cost);
  EXPECT_EQ(r.trade_intervals, intervals({{5, 6}}));
  EXPECT_DOUBLE_EQ(r.trades[0], -0.02 - entry_cost);
  EXPECT_DOUBLE_EQ(r.returns[6], -0.02 / (1.0 - entry_cost));
  ASSERT_TRUE(r.trade_sl_distances.has_value());
  EXPECT_EQ(*r.trade_sl_distances, std::vector<double>{2.0});
}

TEST(ModularFills, FirstBarMarketEntryFallsBackToThePoint) {
  RangeBars bars;
  for (int i = 0; i < 3; ++i) bars.flat(day_bar(i), 100.0, 0.001, 0.001);
  const SimResult r = simulate(bars, {1, 1, 1});
  EXPECT_EQ(r.trade_intervals, intervals({{0, 2}}));
  EXPECT_DOUBLE_EQ((*r.trade_sl_distances)[0], 2.0 * 0.01);
}

TEST(ModularFills, ZeroSignalKeepsAPositionAndAnOppositeSignalReversesAtTheOpen) {
  RangeBars bars;
  for (int i = 0; i < 4; ++i) bars.flat(day_bar(i), 100.0);
  bars.add(day_bar(4), 101.0, 101.5, 100.5, 101.0, 20.0);
  bars.flat(day_bar(5), 101.0);
  const SimResult r = simulate(bars, {0, 0, 1, 0, -1, -1});
  const double cost = 0.1 / 101.0;  // half of 20 points of 0.01 at 101, on each fill
  EXPECT_EQ(r.trade_intervals, intervals({{2, 4}, {4, 5}}));
  // The long's part of bar 4, then the short's entry out of what the long left.
  EXPECT_NEAR(r.returns[4], (1.0 + 0.01 - cost) * (1.0 - cost) - 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(r.trades[0], 0.01 - cost);
  EXPECT_DOUBLE_EQ(r.trades[1], -cost);
}

TEST(ModularFills, AnExitBlocksItsDirectionUntilTheSignalChanges) {
  struct Case {
    std::vector<double> after_exit;  // signals of bars 4 .. 8
    std::vector<TradeInterval> expected;
  };
  const std::vector<Case> cases = {
      {{1, 1, 0, 1, 1}, intervals({{2, 3}, {7, 9}})},   // 0 lifts the block, the next +1 enters
      {{1, 1, 1, 1, 1}, intervals({{2, 3}})},           // an unchanged signal stays blocked
      {{1, -1, -1, -1, -1}, intervals({{2, 3}, {5, 9}})},  // the other direction is never blocked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.after_exit));
    RangeBars bars;
    for (int i = 0; i < 3; ++i) bars.flat(day_bar(i), 100.0);
    bars.add(day_bar(3), 100.0, 100.5, 97.0, 99.0);  // stop at 98 hit
    for (int i = 4; i < 10; ++i) bars.flat(day_bar(i), 100.0);
    std::vector<double> signal = {0, 0, 1, 1};
    signal.insert(signal.end(), c.after_exit.begin(), c.after_exit.end());
    signal.push_back(signal.back());
    EXPECT_EQ(simulate(bars, signal).trade_intervals, c.expected);
  }
}

TEST(ModularFills, InitialSignalActsOnTheFirstStep) {
  RangeBars bars;
  for (int i = 0; i < 3; ++i) bars.flat(day_bar(i), 100.0, 0.001, 0.001);
  Opts run;
  run.initial = -1.0;
  const SimResult market = simulate(bars, {0, 0, 0}, run);
  EXPECT_EQ(market.trade_intervals, intervals({{0, 2}}));
  // A stop order is never placed in the first bar, which has no completed bar to measure from.
  run.genome.order = "order_stop_atr_breakout";
  EXPECT_TRUE(simulate(bars, {0, 0, 0}, run).trade_intervals.empty());
}

// ---- stop orders -------------------------------------------------------------------------------

// RangeBars 0..8 flat at 2000 then 2007; bar 9 ranges 2005..2010 (ATR 5 with period 1, so a buy stop
// placed in bar 10 sits at 2010 + 0.3 x 5 = 2011.5). RangeBars 10 and 11 are the caller's; bars 12..14
// follow quietly.
RangeBars stop_order_bars(const std::array<double, 4>& bar10, const std::array<double, 4>& bar11) {
  RangeBars bars;
  for (int i = 0; i < 8; ++i) bars.flat(day_bar(i), 2000.0);
  bars.add(day_bar(8), 2000.0, 2007.5, 1999.5, 2007.0);
  bars.add(day_bar(9), 2007.0, 2010.0, 2005.0, 2007.0);
  bars.add(day_bar(10), bar10[0], bar10[1], bar10[2], bar10[3]);
  bars.add(day_bar(11), bar11[0], bar11[1], bar11[2], bar11[3]);
  bars.add(day_bar(12), 2010.0, 2010.5, 2009.5, 2010.0);
  bars.add(day_bar(13), 2012.0, 2013.0, 2011.5, 2012.0);
  bars.flat(day_bar(14), 2012.0);
  return bars;
}

TEST(ModularStopOrders, LevelComesFromThePreviousBarAndFillsAtTheWorseOfOpenAndLevel) {
  struct Case {
    const char* name;
    std::array<double, 4> bar11;
    std::vector<TradeInterval> expected;
    double fill;
  };
  const std::vector<Case> cases = {
      {"opens beyond the level", {2013.0, 2014.0, 2012.5, 2013.0}, intervals({{11, 14}}), 2013.0},
      {"trades through the level", {2008.0, 2012.0, 2007.9, 2010.0}, intervals({{11, 14}}), 2011.5},
      // Expires unfilled; bar 12 places a new order from bar 11: 2011 + 0.3 x 4 = 2012.2.
      {"stays below the level", {2008.0, 2011.0, 2007.0, 2010.0}, intervals({{13, 14}}), 2012.2},
  };
  Opts run;
  run.genome.order = "order_stop_atr_breakout";
  std::vector<double> signal(15, 0.0);
  for (int i = 10; i < 15; ++i) signal[static_cast<std::size_t>(i)] = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bar 10's own high (2009) is not known at its open and plays no part.
    const SimResult r = simulate(stop_order_bars({2007.0, 2009.0, 2006.0, 2007.0}, c.bar11), signal, run);
    EXPECT_EQ(r.trade_intervals, c.expected);
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_DOUBLE_EQ(r.trades[0], (2012.0 - c.fill) / c.fill);
  }
}

TEST(ModularStopOrders, AFillStepCannotExitAtItsOpen) {
  // Bar 10 ranges over 2.0, so with sl_mult 1 the stop sits at 2011.5 - 2 = 2009.5. Bar 11 opens
  // at 2008, below that stop, before the order fills: the stop exits at its level, not the open.
  Opts run;
  run.genome.order = "order_stop_atr_breakout";
  run.genome.sl_mult = 1.0;
  std::vector<double> signal(15, 0.0);
  signal[10] = 1.0;
  const SimResult r = simulate(stop_order_bars({2007.0, 2008.0, 2006.0, 2007.0}, {2008.0, 2012.0, 2007.5, 2010.0}),
                               signal, run);
  EXPECT_EQ(r.trade_intervals, intervals({{11, 11}}));
  EXPECT_DOUBLE_EQ(r.trades[0], (2009.5 - 2011.5) / 2011.5);
  // The fill step is marked from the fill: it holds the whole trade, not the rise from its open.
  EXPECT_DOUBLE_EQ(r.returns[11], (2009.5 - 2011.5) / 2011.5);
  EXPECT_DOUBLE_EQ(r.metrics["active_bars_pct"].get<double>(), 100.0 / 15.0);
}

TEST(ModularStopOrders, APendingOrderIsNotCancelledAndItsFillStepDoesNotReverse) {
  // The buy stop of bar 10 fills in bar 11 although the signal turned -1; the reversal waits for
  // bar 12, closes the long at bar 12's open and places a sell stop, which never fills.
  Opts run;
  run.genome.order = "order_stop_atr_breakout";
  std::vector<double> signal(15, -1.0);
  for (int i = 0; i < 10; ++i) signal[static_cast<std::size_t>(i)] = 0.0;
  signal[10] = 1.0;
  const SimResult r = simulate(stop_order_bars({2007.0, 2009.0, 2006.0, 2007.0}, {2008.0, 2012.0, 2007.9, 2010.0}),
                               signal, run);
  EXPECT_EQ(r.trade_intervals, intervals({{11, 12}}));
  EXPECT_DOUBLE_EQ(r.trades[0], (2010.0 - 2011.5) / 2011.5);
  // The per-step series marks the position from the fill, as the trade does.
  EXPECT_DOUBLE_EQ(r.returns[11], 0.0);
  EXPECT_DOUBLE_EQ(r.returns[12], (2010.0 - 2011.5) / 2011.5);
}

TEST(ModularStopOrders, TheFillStepIsMarkedFromTheFill) {
  // A stop order that trades through its level fills beyond the step's open: the move from the
  // open to the fill came before the fill and is no part of the position's returns. Marked from
  // the open (the "open" column), every such fill would be credited that move.
  struct Case {
    const char* name;
    double direction;
    std::array<double, 4> bar11;
    double fill;
    double exit;     // bar 12's open: the carry's end, or a gap stop of the short
    double open_11;  // the step open the old marking started from
  };
  const std::vector<Case> cases = {
      {"buy stop through its level", 1.0, {2008.0, 2012.0, 2007.9, 2010.0}, 2011.5, 2010.0, 2008.0},
      {"sell stop through its level", -1.0, {2006.0, 2006.5, 2002.0, 2004.0}, 2003.5, 2010.0, 2006.0},
      {"buy stop opening beyond its level", 1.0, {2013.0, 2014.0, 2012.5, 2013.0}, 2013.0, 2010.0, 2013.0},
  };
  Opts run;
  run.genome.order = "order_stop_atr_breakout";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> signal(15, 0.0);
    for (int i = 10; i < 15; ++i) signal[static_cast<std::size_t>(i)] = c.direction;
    const SimResult r = simulate(stop_order_bars({2007.0, 2009.0, 2006.0, 2007.0}, c.bar11), signal, run);
    ASSERT_FALSE(r.trades.empty());
    const TradeInterval span = r.trade_intervals[0];
    EXPECT_EQ(span.entry, 11);
    EXPECT_EQ(r.returns[11], 0.0);
    EXPECT_DOUBLE_EQ(r.returns[12], c.direction * (c.exit - c.fill) / c.fill);
    double steps = 1.0;
    for (auto i = span.entry; i <= span.exit; ++i) steps *= 1.0 + r.returns[static_cast<std::size_t>(i)];
    EXPECT_NEAR(steps, 1.0 + r.trades[0], 1e-15);
    // What the open would have credited: the distance from the open to the fill.
    const double from_open = c.direction * (c.exit - c.open_11) / c.open_11;
    if (c.fill != c.open_11) {
      EXPECT_GT(from_open - r.returns[12], 0.0009);
    }
  }
}

TEST(ModularStopOrders, NoOrderIsPlacedInTheFirstBar) {
  RangeBars bars;
  bars.flat(day_bar(0), 100.0);
  bars.add(day_bar(1), 100.0, 150.0, 99.0, 100.0);
  bars.add(day_bar(2), 100.0, 150.0, 99.0, 100.0);
  bars.flat(day_bar(3), 100.0);
  Opts run;
  run.genome.order = "order_stop_atr_breakout";
  EXPECT_TRUE(simulate(bars, {1, 0, 0, 0}, run).trade_intervals.empty());
  // Still asking in bar 1: the order placed there from bar 0's range fills in bar 2.
  EXPECT_EQ(simulate(bars, {1, 1, 0, 0}, run).trade_intervals, intervals({{2, 3}}));
}

// ---- exits and management ----------------------------------------------------------------------

TEST(ModularExits, BracketTestStopFirstGapOnlyOnTheStopSide) {
  // Entry at 100 on bar 2 with ATR 1: long stop 98 / target 104, short stop 102 / target 96.
  struct Case {
    double direction;
    std::array<double, 3> bar3;  // open, high, low
    double exit;
  };
  const std::vector<Case> cases = {
      {1, {100.0, 104.5, 97.5}, 98.0},   // both inside the range: stop first
      {1, {97.0, 99.0, 96.0}, 97.0},     // opens through the stop: the open
      {1, {105.0, 106.0, 104.2}, 104.0},  // opens beyond the target: still the target price
      {1, {105.0, 106.0, 97.9}, 98.0},   // beyond the target, but the stop is touched too
      {-1, {100.0, 102.5, 95.5}, 102.0},
      {-1, {103.0, 104.0, 101.0}, 103.0},
      {-1, {95.0, 95.8, 94.0}, 96.0},
      {-1, {95.0, 102.1, 94.0}, 102.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bar3));
    RangeBars bars;
    for (int i = 0; i < 3; ++i) bars.flat(day_bar(i), 100.0);
    bars.add(day_bar(3), c.bar3[0], c.bar3[1], c.bar3[2], c.bar3[0]);
    bars.flat(day_bar(4), 100.0);
    const SimResult r = simulate(bars, {0, 0, c.direction, c.direction, c.direction});
    EXPECT_EQ(r.trade_intervals, intervals({{2, 3}}));
    EXPECT_DOUBLE_EQ(r.trades[0], c.direction * (c.exit - 100.0) / 100.0);
  }
}

TEST(ModularExits, BarCountExitAtTheCloseOfTheLastCountedBar) {
  struct Case {
    int max_bars;
    std::vector<TradeInterval> expected;
    double trade;
  };
  for (const Case& c : {Case{3, intervals({{10, 12}}), 0.01}, Case{1, intervals({{10, 10}}), 0.005}}) {
    SCOPED_TRACE(c.max_bars);
    RangeBars bars;
    for (int i = 0; i < 10; ++i) bars.flat(day_bar(i), 100.0);
    bars.add(day_bar(10), 100.0, 100.6, 99.8, 100.5);
    bars.add(day_bar(11), 100.0, 100.5, 99.5, 100.0);
    bars.add(day_bar(12), 100.0, 101.2, 99.8, 101.0);
    bars.flat(day_bar(13), 100.0);
    std::vector<double> signal(14, 0.0);
    signal[10] = 1.0;
    Opts run;
    run.genome.max_bars = c.max_bars;
    const SimResult r = simulate(bars, signal, run);
    EXPECT_EQ(r.trade_intervals, c.expected);
    EXPECT_DOUBLE_EQ(r.trades[0], c.trade);
  }
}

TEST(ModularExits, BreakEvenMovesTheStopOnceFromTheNextStep) {
  // Bar 3 reaches 102 = entry + 1 x (2 x ATR 1 of bar 2): the stop moves to 100 + half of bar 3's
  // 20-point spread (100.1), and bar 4 stops out there. Bar 3's own range (ATR 3) is not used.
  RangeBars bars;
  for (int i = 0; i < 3; ++i) bars.flat(day_bar(i), 100.0);
  bars.add(day_bar(3), 100.0, 102.0, 99.0, 101.0, 20.0);
  bars.add(day_bar(4), 101.0, 101.5, 100.05, 101.0);
  bars.flat(day_bar(5), 101.0);
  Opts run;
  run.genome.be = 1.0;
  const SimResult r = simulate(bars, {0, 0, 1, 1, 1, 1}, run);
  EXPECT_EQ(r.trade_intervals, intervals({{2, 4}}));
  EXPECT_NEAR(r.trades[0], 0.001, 1e-15);
}

TEST(ModularExits, TrailingOnlyTightens) {
  // Bar 3 high 103 with ATR 1 (bar 2): stop 101.5. Bar 4 high 102 with ATR 3 (bar 3) would give
  // 97.5 and leaves it. Bar 5 falls to 101.4 and exits at 101.5.
  RangeBars bars;
  for (int i = 0; i < 3; ++i) bars.flat(day_bar(i), 100.0);
  bars.add(day_bar(3), 100.0, 103.0, 100.0, 102.0);
  bars.add(day_bar(4), 102.0, 102.0, 101.6, 102.0);
  bars.add(day_bar(5), 102.0, 102.2, 101.4, 102.0);
  bars.flat(day_bar(6), 102.0);
  Opts run;
  run.genome.trail = 1.5;
  run.genome.tp_mult = 10.0;
  const SimResult r = simulate(bars, {0, 0, 1, 1, 1, 1, 1}, run);
  EXPECT_EQ(r.trade_intervals, intervals({{2, 5}}));
  EXPECT_DOUBLE_EQ(r.trades[0], 0.015);
}

TEST(ModularExits, SwapIsChargedOncePerNight) {
  // Flat prices at 2000, swap -2 points of 0.01: one night is -0.00001 of a long.
  struct Case {
    const char* name;
    std::vector<int> days;                // strategy bars at noon of 2024-01-<day>
    std::vector<double> expected_returns;  // per bar, in units of one night
  };
  const std::vector<Case> cases = {
      // Wed Thu Fri Sat Sun Mon Tue: Friday's rollover counts three nights, the weekend bars none.
      {"weekend bars", {3, 4, 5, 6, 7, 8, 9}, {0, 0, 1, 3, 0, 0, 1}},
      {"no weekend bars", {3, 4, 5, 8, 9}, {0, 0, 1, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeBars bars;
    for (int d : c.days) bars.flat(at(d - 1, 12), 2000.0);
    std::vector<double> signal(c.days.size(), 1.0);
    signal[0] = 0.0;
    Opts run;
    run.cfg.swap_points = -2.0;
    const SimResult r = simulate(bars, signal, run);
    // Each fee is a fraction of the position's value before it, which the earlier fees lowered.
    double total = 0.0;
    for (std::size_t i = 0; i < c.days.size(); ++i) {
      EXPECT_NEAR(r.returns[i], -0.00001 * c.expected_returns[i] / (1.0 - 0.00001 * total), 1e-18) << "bar " << i;
      total += c.expected_returns[i];
    }
    EXPECT_NEAR(r.trades[0], -0.00001 * total, 1e-18);
    run.cfg.swap_free = true;
    EXPECT_EQ(simulate(bars, signal, run).trades[0], 0.0);
  }
}

TEST(ModularExits, SwapOnADateChangeInsideAStrategyBar) {
  // H4 bars at Thu 18:00, 22:00 and Fri 02:00 over hourly execution rows: the long entered at
  // 22:00 pays one night on the 00:00 row, the first of the new date, with the short mirrored.
  RangeBars bars;
  for (int h : {18, 22}) bars.flat(at(3, h), 2000.0);
  bars.flat(at(4, 2), 2000.0);
  RangeBars minutes;
  for (int i = 0; i < 12; ++i) minutes.flat(at(3, 18) + i * 3600 * series::kNanosPerSecond, 2000.0, 0.1, 0.1);
  for (double direction : {1.0, -1.0}) {
    SCOPED_TRACE(direction);
    Opts run;
    run.cfg.swap_points = -2.0;
    run.minutes = &minutes;
    run.timeframe = "H4";
    const SimResult r = simulate(bars, {0, direction, direction}, run);
    ASSERT_EQ(r.returns.size(), 12u);
    EXPECT_EQ(r.trade_intervals, intervals({{4, 11}}));
    for (std::size_t i = 0; i < 12; ++i) {
      EXPECT_NEAR(r.returns[i], i == 6 ? -0.00001 * direction : 0.0, 1e-18) << "row " << i;
    }
  }
}

TEST(ModularExits, WeekendOffClosesOnFridayAndBlocksTheReentry) {
  RangeBars bars;
  bars.flat(at(2, 12), 100.0);
  bars.flat(at(3, 12), 100.0);
  bars.add(at(4, 12), 100.0, 101.2, 99.8, 101.0);
  for (int d : {8, 9, 10, 11}) bars.flat(at(d - 1, 12), 100.0);
  Opts run;
  run.cfg.weekend_off = true;
  const SimResult r = simulate(bars, {0, 1, 1, 1, 0, 1, 1}, run);
  EXPECT_EQ(r.trade_intervals, intervals({{1, 2}, {5, 6}}));
  EXPECT_DOUBLE_EQ(r.trades[0], 0.01);
}

// ---- minute execution --------------------------------------------------------------------------

RangeBars hourly_bars(std::initializer_list<int> hours) {
  RangeBars bars;
  for (int h : hours) bars.flat(at(1, h), 100.0);
  return bars;
}

// Flat minute rows at 100 for each [from, to) range of minutes after 2024-01-02 00:00.
RangeBars minute_rows(std::initializer_list<std::pair<int, int>> ranges) {
  RangeBars minutes;
  for (auto [from, to] : ranges) {
    for (int m = from; m < to; ++m) minutes.flat(at(1) + m * series::kNanosPerMinute, 100.0, 0.1, 0.1);
  }
  return minutes;
}

TEST(ModularMinutes, StepsAreTheMinutesInsideTheStrategyBars) {
  const RangeBars bars = hourly_bars({10, 11});
  const RangeBars minutes = minute_rows({{598, 722}});  // 09:58 .. 12:01
  Opts run;
  run.minutes = &minutes;
  run.timeframe = "H1";
  const SimResult r = simulate(bars, {0, 0}, run);
  ASSERT_EQ(r.returns.size(), 120u);
  EXPECT_EQ(r.unit_times().front(), at(1, 10));
  EXPECT_EQ(r.unit_times().back(), at(1, 11, 59));
  EXPECT_EQ(r.unit_prices().size(), 120u);
}

TEST(ModularMinutes, BarCountsStrategyBarsAndGapMinutesBelongToTheBarBefore) {
  // RangeBars 09:00, 10:00, 13:00; the minutes 11:00 .. 11:04 lie in the gap and belong to 10:00, so
  // with max_bars 2 the long entered at 10:00 leaves at the 13:00 minute (row 125).
  const RangeBars bars = hourly_bars({9, 10, 13});
  const RangeBars minutes = minute_rows({{540, 665}, {780, 840}});
  Opts run;
  run.minutes = &minutes;
  run.timeframe = "H1";
  run.genome.max_bars = 2;
  EXPECT_EQ(simulate(bars, {0, 1, 1}, run).trade_intervals, intervals({{60, 125}}));
  run.genome.max_bars = 1;
  EXPECT_EQ(simulate(bars, {0, 1, 1}, run).trade_intervals, intervals({{60, 60}}));
}

TEST(ModularMinutes, ABarWithoutMinutesIsNeverActedOn) {
  const RangeBars bars = hourly_bars({10, 11, 12});
  const RangeBars minutes = minute_rows({{600, 660}, {720, 780}});
  Opts run;
  run.minutes = &minutes;
  run.timeframe = "H1";
  EXPECT_TRUE(simulate(bars, {0, 1, 0}, run).trade_intervals.empty());
}

TEST(ModularMinutes, AStopOrderFillsInTheMinutesOfItsOwnBar) {
  // Bar 09:00 ranges 99.5 .. 100.5 (ATR 1): the buy stop placed at 10:00 sits at 100.8 and
  // fills on the 10:05 minute that trades through it.
  const RangeBars bars = hourly_bars({9, 10, 11});
  RangeBars minutes = minute_rows({{540, 720}});
  minutes.o[65] = 100.7;
  minutes.h[65] = 100.9;
  Opts run;
  run.minutes = &minutes;
  run.timeframe = "H1";
  run.genome.order = "order_stop_atr_breakout";
  const SimResult r = simulate(bars, {0, 1, 0}, run);
  EXPECT_EQ(r.trade_intervals, intervals({{65, 179}}));
  EXPECT_DOUBLE_EQ(r.trades[0], (100.0 - 100.8) / 100.8);
}

// The extremes a walk passes bars by: a NaN is no extreme, and a bar without minutes, or with NaN
// alone, reaches no level at all.
TEST(ModularMinutes, StepExtremesLeaveNaNOutAndEmptyBarsReachNothing) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const RangeBars bars = hourly_bars({9, 10, 11, 12});
  RangeBars minutes = minute_rows({{540, 660}, {720, 780}});  // 09:00 .. 10:59, 12:00 .. 12:59
  minutes.h[3] = 101.5;
  minutes.l[7] = 98.5;
  minutes.h[4] = kNaN;
  minutes.l[4] = kNaN;
  for (int k = 60; k < 120; ++k) minutes.h[k] = minutes.l[k] = kNaN;  // 10:00 .. 10:59
  minutes.l[150] = 99.0;
  const BarView view = minutes.view();
  const StepPlan plan = align_minute_steps(bars.view(), view, 60);
  const StepExtremes extremes = step_extremes(plan, view.slice(plan.first_row, plan.first_row + plan.count));
  EXPECT_EQ(extremes.high, (std::vector<double>{101.5, -kInf, -kInf, 100.1}));
  EXPECT_EQ(extremes.low, (std::vector<double>{98.5, kInf, kInf, 99.0}));
  EXPECT_THROW(step_extremes(plan, view.slice(0, 10)), InvalidValueError);
}

TEST(ModularMinutes, AlignmentRefusals) {
  const RangeBars bars = hourly_bars({10, 11});
  struct Case {
    const char* name;
    RangeBars minutes;
    bool drop_close;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no close column", minute_rows({{600, 700}}), true, "M1 replay requires timestamp and OHLC columns"},
      {"one minute", minute_rows({{600, 601}}), false, "M1 replay needs strategy bars and at least two execution bars"},
      {"before the bars", minute_rows({{500, 600}}), false,
       "M1 execution history does not overlap the selected strategy timeframe"},
      {"one minute inside", minute_rows({{500, 601}}), false,
       "M1 execution history does not overlap the selected strategy timeframe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarView view = c.minutes.view();
    if (c.drop_close) view.close = {};
    try {
      simulate_modular_gp(bars.view(), std::vector<double>{0, 0}, genome(), gp_dataset("H1"), costless(), 0.01, 0.0, &view);
      ADD_FAILURE() << "expected a refusal";
    } catch (const DataValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  const RangeBars none;
  const RangeBars minutes = minute_rows({{600, 700}});
  const BarView view = minutes.view();
  EXPECT_THROW(simulate_modular_gp(none.view(), std::vector<double>{}, genome(), gp_dataset("H1"), costless(), 0.01, 0.0, &view),
               DataValidationError);
}

// ---- result ------------------------------------------------------------------------------------

// ---- a later part of a history ------------------------------------------------------------------

TEST(ModularHistory, ATailSimulatedWithItsHistoryKnowsTheBarsBeforeIt) {
  // 30 bars of widening ranges; the tail from bar 20 on is simulated alone and as the tail of
  // the whole table. Alone, its first bar knows no ATR (the point stands in: a stop 0.02 wide)
  // and places no stop order; with the history it knows what the whole series gives it.
  RangeBars bars;
  for (int i = 0; i < 30; ++i) bars.flat(day_bar(i), 2000.0 + i, 1.0 + 0.1 * i, 1.0 + 0.1 * i);
  const BarView whole = bars.view();
  const std::size_t split = 20;
  const BarView tail = whole.slice(split, whole.size());
  std::vector<double> signal(whole.size() - split, 0.0);
  signal[0] = 1.0;
  GenomeParams market;
  market.exit_atr_period = 3;
  const series::Series atr = indicators::atr(whole, 3);
  const DatasetInfo info = gp_dataset();
  const SearchConfig cfg = costless();
  struct Case {
    const char* name;
    const BarView* history;
    double sl_distance;
  };
  for (const Case& c : {Case{"alone", nullptr, 2.0 * 0.01}, Case{"with its history", &whole, 2.0 * atr[split - 1]}}) {
    SCOPED_TRACE(c.name);
    SimResult r;
    simulate_modular_gp_into(r, tail, signal, genome(market), info, cfg, 0.01, 0.0, nullptr, false, nullptr, c.history);
    ASSERT_FALSE(r.trades.empty());
    EXPECT_EQ(r.trade_intervals[0].entry, 0);
    EXPECT_DOUBLE_EQ((*r.trade_sl_distances)[0], c.sl_distance);
  }

  // A stop order in the tail's first bar sits beyond the range of the bar before it.
  GenomeParams stop_order = market;
  stop_order.order = "order_stop_atr_breakout";
  stop_order.entry_atr_period = 3;
  std::vector<double> asking(signal.size(), 1.0);
  SimResult alone;
  simulate_modular_gp_into(alone, tail, asking, genome(stop_order), info, cfg, 0.01);
  SimResult warmed;
  simulate_modular_gp_into(warmed, tail, asking, genome(stop_order), info, cfg, 0.01, 0.0, nullptr, false, nullptr,
                           &whole);
  ASSERT_FALSE(warmed.trades.empty());
  EXPECT_EQ(warmed.trade_intervals[0].entry, 1);  // placed in bar 0, filled in bar 1
  ASSERT_FALSE(alone.trades.empty());
  EXPECT_GT(alone.trade_intervals[0].entry, 1);  // no order in bar 0 without a bar before it
  // The whole table gives its bars what the warmed tail gives them.
  SimResult full;
  std::vector<double> whole_signal(whole.size(), 0.0);
  std::copy(asking.begin(), asking.end(), whole_signal.begin() + static_cast<std::ptrdiff_t>(split));
  simulate_modular_gp_into(full, whole, whole_signal, genome(stop_order), info, cfg, 0.01);
  ASSERT_EQ(full.trades.size(), warmed.trades.size());
  for (std::size_t t = 0; t < full.trades.size(); ++t) {
    EXPECT_EQ(full.trades[t], warmed.trades[t]);
    EXPECT_EQ(full.trade_intervals[t].entry, warmed.trade_intervals[t].entry + static_cast<std::int64_t>(split));
  }

  // A table that is not the history's tail is refused.
  RangeBars other = bars;
  EXPECT_THROW(simulate_modular_gp_into(warmed, other.view().slice(split, 30), asking, genome(stop_order), info, cfg,
                                        0.01, 0.0, nullptr, false, nullptr, &whole),
               InvalidValueError);
}

TEST(ModularResult, NoTradeResultAndKeyOrder) {
  RangeBars bars;
  for (int i = 0; i < 4; ++i) bars.flat(day_bar(i), 100.0);
  Opts run;
  run.cfg.swap_points = 1.5;
  const SimResult r = simulate(bars, {0, 0, 0, 0}, run);
  EXPECT_TRUE(r.trades.empty());
  EXPECT_TRUE(r.trade_intervals.empty());
  EXPECT_TRUE(r.trade_sl_distances->empty());
  EXPECT_EQ(keys(r.metrics),
            (std::vector<std::string>{"net_return_pct", "max_drawdown_pct", "sharpe_daily_annualized", "profit_factor",
                                      "trades", "win_rate_pct", "active_bars_pct", "stability_r2", "sqn", "exit_logic"}));
  EXPECT_EQ(r.metrics["trades"], 0);
  EXPECT_TRUE(r.metrics["win_rate_pct"].is_number_float());
  EXPECT_TRUE(r.metrics["profit_factor"].is_null());
  EXPECT_EQ(r.metrics["active_bars_pct"].get<double>(), 0.0);
  const Json expected_exit = {{"mode", "modular_gp"},          {"sl_tp_block", "exit_atr_sl_tp"},
                              {"management_block", "exit_trailing_and_time"},
                              {"order_block", "order_market_next_open"},
                              {"same_bar_collision", "stop_first"}, {"swap_points", 1.5},
                              {"swap_free", false},                {"weekend_off", false}};
  EXPECT_TRUE(json::strictly_equal(r.metrics["exit_logic"], expected_exit)) << r.metrics["exit_logic"].dump();
  EXPECT_EQ(r.daily.size(), 4u);
}

TEST(ModularResult, AMissingTimeInsideATradeLeavesItsReturnOutOfTheDailySeries) {
  // A bar whose time could not be read, held by a long: its return belongs to no day.
  RangeBars bars;
  bars.flat(day_bar(0), 100.0).flat(day_bar(1), 100.0).flat(day_bar(2), 101.0).flat(day_bar(3), 103.0);
  bars.t[2] = series::kNaT;
  const SimResult r = simulate(bars, {0, 1, 1, 1});
  ASSERT_EQ(r.trade_intervals, intervals({{1, 3}}));
  // Days 1 (flat), 2 (entry, no cost), 4 (103 / 101 - 1); day 3 is empty.
  EXPECT_EQ(r.daily.first_day, series::day_number(day_bar(0)));
  ASSERT_EQ(r.daily.size(), 4u);
  EXPECT_EQ(r.daily.values[0], 0.0);
  EXPECT_EQ(r.daily.values[1], 0.0);
  EXPECT_EQ(r.daily.values[2], 0.0);
  EXPECT_DOUBLE_EQ(r.daily.values[3], 103.0 / 101.0 - 1.0);
  EXPECT_NEAR(r.metrics["net_return_pct"].get<double>(), 3.0, 1e-12);
}

TEST(ModularResult, SameInputsGiveIdenticalResults) {
  RangeBars bars;
  double price = 100.0;
  std::vector<double> signal;
  for (int i = 0; i < 60; ++i) {
    price += std::sin(i * 0.7) * 1.3;
    bars.add(at(0) + i * 3600 * series::kNanosPerSecond, price, price + 1.1, price - 0.9, price + 0.2, 10.0);
    signal.push_back(i % 9 < 4 ? 1.0 : (i % 9 < 6 ? 0.0 : -1.0));
  }
  Opts run;
  run.genome.trail = 1.0;
  run.genome.be = 0.5;
  run.genome.max_bars = 5;
  run.cfg.swap_points = -1.0;
  const SimResult a = simulate(bars, signal, run);
  const SimResult b = simulate(bars, signal, run);
  EXPECT_GT(a.trades.size(), 3u);
  EXPECT_EQ(a.returns, b.returns);
  EXPECT_EQ(a.trades, b.trades);
  EXPECT_EQ(json::dumps(a.metrics), json::dumps(b.metrics));
}

TEST(ModularSettings, RefusedGenomes) {
  Json missing = genome();
  missing.erase("order_type");
  EXPECT_THROW(read_modular_genome_settings(missing), MissingKeyError);
  Json no_management = genome();
  no_management["exit_blocks"].erase("management");
  EXPECT_THROW(read_modular_genome_settings(no_management), MissingKeyError);

  Json sl_tp = genome();
  sl_tp["exit_blocks"]["sl_tp"]["block"] = "exit_fixed";
  Json management = genome();
  management["exit_blocks"]["management"]["block"] = "exit_none";
  for (auto [spec, message] : {std::pair{sl_tp, "Unsupported modular_gp sl_tp exit block"},
                               std::pair{management, "Unsupported modular_gp management exit block"}}) {
    try {
      read_modular_genome_settings(spec);
      ADD_FAILURE() << "expected a refusal";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(ModularSettings, MissingParamsTakeTheDefaults) {
  Json spec = genome();
  spec["order_type"] = {{"block", "order_stop_atr_breakout"}};
  spec["exit_blocks"]["sl_tp"]["params"] = Json::object();
  spec["exit_blocks"]["management"].erase("params");
  const ModularGenomeSettings s = read_modular_genome_settings(spec);
  EXPECT_TRUE(s.is_stop_order);
  EXPECT_EQ(s.stop_atr_mult, 0.3);
  EXPECT_EQ(s.entry_atr_period, 14);
  EXPECT_EQ(s.exit_atr_period, 14);
  EXPECT_EQ(s.sl_mult, 2.0);
  EXPECT_EQ(s.tp_mult, 4.0);
  EXPECT_EQ(s.trail_mult, 0.0);
  EXPECT_EQ(s.max_bars, 0);
  spec["order_type"].erase("block");
  const ModularGenomeSettings market = read_modular_genome_settings(spec);
  EXPECT_FALSE(market.is_stop_order);
  EXPECT_TRUE(market.order_block.is_null());

  // An empty `params` value of any kind is an empty mapping; a non-empty non-mapping is refused.
  for (const Json& empty : {Json(nullptr), Json(""), Json::array(), Json(false), Json(0)}) {
    SCOPED_TRACE(empty.dump());
    Json with_empty = genome();
    with_empty["exit_blocks"]["sl_tp"]["params"] = empty;
    EXPECT_EQ(read_modular_genome_settings(with_empty).sl_mult, 2.0);
  }
  Json listed = genome();
  listed["exit_blocks"]["sl_tp"]["params"] = Json::array({1});
  EXPECT_THROW(read_modular_genome_settings(listed), TypeMismatchError);
}

}  // namespace
}  // namespace torvik::simulation

namespace torvik::simulation {
namespace {

using namespace fixtures;

TEST(ModularSettings, BlockParametersReadAsEveryOtherParameter) {
  const auto with = [](const char* block, const char* key, const Json& value) {
    Json spec = genome();
    Json& params = block == std::string("order") ? spec["order_type"]["params"]
                                                 : spec["exit_blocks"][block]["params"];
    params[key] = value;
    return spec;
  };
  const ModularGenomeSettings texts = read_modular_genome_settings(with("sl_tp", "sl_mult", " +2.5 "));
  EXPECT_EQ(texts.sl_mult, 2.5);
  EXPECT_EQ(read_modular_genome_settings(with("management", "max_bars", 7.9)).max_bars, 7);
  // A doubled sign is no number, and a bar limit past the int64 range must not wrap to -1.
  EXPECT_THROW(read_modular_genome_settings(with("sl_tp", "sl_mult", "+-2")), InvalidValueError);
  EXPECT_THROW(read_modular_genome_settings(with("management", "max_bars", std::numeric_limits<std::uint64_t>::max())),
               InvalidValueError);
  EXPECT_THROW(read_modular_genome_settings(with("order", "atr_period", "+-3")), InvalidValueError);
  EXPECT_THROW(read_modular_genome_settings(with("order", "atr_mult", Json::array())), TypeMismatchError);
  // Absent and empty parameters give the defaults.
  Json bare = genome();
  bare["order_type"].erase("params");
  bare["exit_blocks"]["sl_tp"]["params"] = false;
  const ModularGenomeSettings defaults = read_modular_genome_settings(bare);
  EXPECT_EQ(defaults.entry_atr_period, 14);
  EXPECT_EQ(defaults.stop_atr_mult, 0.3);
  EXPECT_EQ(defaults.exit_atr_period, 14);
  EXPECT_EQ(defaults.sl_mult, 2.0);
  EXPECT_EQ(defaults.tp_mult, 4.0);
}

}  // namespace
}  // namespace torvik::simulation
