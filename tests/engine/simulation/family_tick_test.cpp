/*
 * Runs strategies against bid/ask ticks and checks fills, stops, costs and returns by hand-worked
 * prices. Tests either give bars, positions and a tick table to simulate_tick_replay, which
 * spreads the bar positions over the ticks in the bars' window, or give one desired position per
 * tick to simulate_tick_brackets, which also watches stop and target levels. Longs enter at the
 * ask and leave at the bid, shorts the other way round. Per-step returns compound to the trade
 * result, so many tests check both views of the same fill.
 */
#include "engine/simulation/tick_bracket.hpp"
#include "engine/simulation/tick_replay.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace torvik::simulation {
namespace {

using namespace fixtures;

// Three parallel columns that add keeps at equal length. Ticks must be added in time order, since
// nothing here sorts them.
struct Quotes {
  std::vector<Timestamp> t;
  std::vector<double> bid, ask;
  void add(Timestamp time, double b, double a) {
    t.push_back(time);
    bid.push_back(b);
    ask.push_back(a);
  }
  TickTable table() const { return tick_table(t, bid, ask); }
};

// Both levels are set explicitly, so reward_risk plays no part unless a test clears the target.
SearchConfig tick_bracket_config(double stop, double target) {
  SearchConfig cfg = free_config();
  cfg.exit_mode = "fixed_sl_tp";
  cfg.stop_loss_pips = stop;
  cfg.take_profit_points = target;
  return cfg;
}

// A point is 0.01 of price and a pip is 1.0 here, so a stop of 0.5 lies 0.50 away from the fill.
metrics::SimResult brackets(const Quotes& q, const std::vector<double>& desired, const SearchConfig& cfg) {
  return simulate_tick_brackets(q.t, desired, q.bid, q.ask, cfg, 0.01, 1.0);
}

TEST(FamilyTickReplay, ReplaysTicksFromTheFirstToTheLastStrategyBarTime) {
  Bars hours;
  hours.flat(at(0, 10), 100.0);
  hours.flat(at(0, 11), 100.0);
  Quotes q;
  // One tick lies a second before the first bar time and one a second after the last. Both are
  // dropped, while ticks exactly on either end are kept, which leaves three.
  for (const Timestamp t : {at(0, 9, 59, 59), at(0, 10), at(0, 10, 30), at(0, 11), at(0, 11, 0, 1)}) q.add(t, 100.0, 100.0);
  const metrics::SimResult r =
      simulate_tick_replay(hours.view(), std::vector<double>{1.0, -1.0}, q.table(), dataset(), free_config(), 0.01, 1.0);
  EXPECT_EQ(r.metrics["tick_observations"].get<std::int64_t>(), 3);
  EXPECT_EQ(r.sizing_times, (std::vector<Timestamp>{at(0, 10), at(0, 10, 30), at(0, 11)}));
  ASSERT_EQ(r.trade_intervals.size(), 2u);
  // The long from 10:00 is carried through the 10:30 tick and ends at 11:00, where the short
  // begins. That short has no later tick, so it opens and closes on index 2.
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{0, 2}));
  EXPECT_EQ(r.trade_intervals[1], (metrics::TradeInterval{2, 2}));
  EXPECT_EQ(keys(r.metrics), with(core_keys(), {"tick_observations"}));
}

// Bad input is refused with DataValidationError, and the exact text is compared because different
// causes share the same type.
TEST(FamilyTickReplay, AlignmentFailures) {
  Bars two_bars;
  two_bars.flat(at(0, 10), 100.0);
  two_bars.flat(at(0, 10, 1), 100.0);
  Quotes q;
  q.add(at(0, 10), 100.0, 100.1);
  q.add(at(0, 10, 1), 100.0, 100.1);
  TickTable no_ask = q.table();
  no_ask.table.columns.pop_back();
  Bars late;
  // A single bar makes the window start and end at 10:00:01. One tick falls inside, which is still
  // too few and gives the same message as an empty window.
  late.flat(at(0, 10, 1), 100.0);
  struct Case {
    const char* name;
    BarView df;
    std::size_t positions;
    TickTable ticks;
    const char* message;
  };
  const Case cases[] = {
      {"missing column", two_bars.view(), 2, no_ask, "On-tick validation requires timestamp, bid and ask columns"},
      {"one tick in the window", late.view(), 1, q.table(), "No bid/ask ticks overlap the selected OHLC validation window"},
      {"no strategy bar", Bars{}.view(), 0, q.table(), "No bid/ask ticks overlap the selected OHLC validation window"},
      {"positions shorter than the bars", two_bars.view(), 1, q.table(),
       "At least two bid/ask ticks overlap this validation window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      simulate_tick_replay(c.df, std::vector<double>(c.positions, 1.0), c.ticks, dataset(), free_config(), 0.01, 1.0);
      ADD_FAILURE() << "not refused";
    } catch (const DataValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The ticks pay the quoted spread through the fills, as the trade does (a buy at the ask marked at
// the bid), and the part of the multiplier above 1 on each fill.
TEST(FamilyTickReplay, SpreadMultiplierInTheFills) {
  Bars bar;  // the window ends at the last strategy bar's time
  bar.flat(at(0, 10), 100.0);
  bar.flat(at(0, 11), 100.0);
  Quotes q;
  for (int s = 0; s < 3; ++s) q.add(at(0, 10, 0, s), 100.0, 100.2);
  struct Case {
    double multiplier;
    double extra;  // half spreads charged per fill beside the quotes
  };
  // A multiplier of 0.5 gives the same result as 1.0: the quoted spread is already in the fills
  // and is not reduced. At 2.0 one more half spread, 0.1, is charged on entry and again on exit.
  for (const Case c : {Case{0.5, 0.0}, Case{1.0, 0.0}, Case{2.0, 1.0}}) {
    SCOPED_TRACE(c.multiplier);
    SearchConfig cfg = free_config();
    cfg.spread_multiplier = c.multiplier;
    const metrics::SimResult r =
        simulate_tick_replay(bar.view(), std::vector<double>{1.0, 1.0}, q.table(), dataset(), cfg, 0.01, 1.0);
    // Buying at 100.2 and marking at 100.0 costs 0.2 / 100.2. The extra charge is divided by the
    // price of its own fill, the ask here and the bid at the close.
    EXPECT_NEAR(r.returns[0], -0.2 / 100.2 - 0.1 * c.extra / 100.2, 1e-15);
    EXPECT_DOUBLE_EQ(r.returns[1], 0.0);
    // The exit charge is a fraction of the entry stake, while this return applies to equity
    // already reduced by the entry. Dividing by 1 + returns[0] corrects for that, so the product
    // of the steps equals the trade result.
    EXPECT_NEAR(r.returns[2], -0.1 * c.extra / 100.0 / (1.0 + r.returns[0]), 1e-15);  // the close at the end
    ASSERT_EQ(r.trades.size(), 1u);
    EXPECT_NEAR(r.trades[0], -0.2 / 100.2 - 0.1 * c.extra / 100.2 - 0.1 * c.extra / 100.0, 1e-15);
    EXPECT_NEAR((1.0 + r.returns[0]) * (1.0 + r.returns[1]) * (1.0 + r.returns[2]) - 1.0, r.trades[0], 1e-15);
  }
}

TEST(FamilyTickReplay, FixedBracketsComeBackFromTheTickBracketSimulator) {
  Bars bar;
  bar.flat(at(0, 10), 100.0);
  bar.flat(at(0, 11), 100.0);
  Quotes q;
  q.add(at(0, 10), 100.0, 100.02);
  q.add(at(0, 10, 0, 1), 100.0, 100.02);
  const metrics::SimResult r = simulate_tick_replay(bar.view(), std::vector<double>{1.0, 1.0}, q.table(), dataset(),
                                                    tick_bracket_config(0.5, 1.0), 0.01, 1.0);
  // Setting exit_mode to fixed_sl_tp is enough to route the replay to the bracket simulator, which
  // is recognised by the added exit_logic entry.
  EXPECT_EQ(keys(r.metrics), with(core_keys(), {"tick_observations", "exit_logic"}));
  EXPECT_EQ(r.metrics["exit_logic"]["same_bar_collision"], "quote_ordered");
}

// Settings are checked before any trading, since the single desired position is flat. Trailing is
// tested first, so its message wins even when the stop is bad too. A given target makes
// reward_risk irrelevant, which is why 0.0 passes in the last case.
TEST(FamilyTickBrackets, RefusesTrailingFirstThenBadBrackets) {
  Quotes q;
  q.add(at(0, 1), 100.0, 100.1);
  struct Case {
    const char* name;
    bool trailing;
    double stop;
    std::optional<double> target;
    double reward_risk;
    const char* message;  // nullptr: accepted
  };
  const char* trailing_message =
      "Trailing stop is not supported with tick-level bid/ask replay; use OHLC or M1 data or turn the trailing stop off";
  const char* bracket_message = "Fixed SL/TP requires positive stop-loss pips and reward/risk";
  const Case cases[] = {
      {"trailing with bad brackets", true, 0.0, std::nullopt, 2.0, trailing_message},
      {"zero stop", false, 0.0, std::nullopt, 2.0, bracket_message},
      {"zero target", false, 1.0, 0.0, 2.0, bracket_message},
      {"zero reward/risk", false, 1.0, std::nullopt, 0.0, bracket_message},
      {"target replaces reward/risk", false, 1.0, 2.0, 0.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchConfig cfg = tick_bracket_config(c.stop, 1.0);
    cfg.take_profit_points = c.target;
    cfg.reward_risk = c.reward_risk;
    cfg.trailing_stop = c.trailing;
    if (c.message == nullptr) {
      EXPECT_NO_THROW(brackets(q, {0.0}, cfg));
      continue;
    }
    try {
      brackets(q, {0.0}, cfg);
      ADD_FAILURE() << "not refused";
    } catch (const DataValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FamilyTickBrackets, FillCostPerTick) {
  struct Case {
    double multiplier, commission_bps, cost;
  };
  // Cost per fill is taken over the mid, 2000.1. Slippage of 3 points is 0.03 / 2000.1 =
  // 0.0000149993, a multiplier of 2 adds the half spread 0.1 / 2000.1, and 5 basis points of
  // commission add 0.0005. The 0.5 multiplier gives no rebate.
  for (const Case c : {Case{1.0, 0.0, 0.0000149993}, Case{2.0, 0.0, 0.0000649968}, Case{0.5, 5.0, 0.0005149993}}) {
    SCOPED_TRACE(c.multiplier);
    // Levels this wide are never reached, so only the change to a flat position closes the trade.
    SearchConfig cfg = tick_bracket_config(1000.0, 1000.0);
    cfg.spread_multiplier = c.multiplier;
    cfg.commission_bps = c.commission_bps;
    cfg.slippage_points = 3.0;
    Quotes q;
    q.add(at(0, 1), 2000.0, 2000.2);
    q.add(at(0, 2), 2000.0, 2000.2);
    const metrics::SimResult r = brackets(q, {1.0, 0.0}, cfg);
    EXPECT_NEAR(r.returns[0], -c.cost, 1e-10);
    ASSERT_EQ(r.trades.size(), 1u);
    // The quoted spread is lost once over the round trip, while the cost is paid at both entry and
    // exit.
    EXPECT_NEAR(r.trades[0], -0.2 / 2000.2 - 2 * c.cost, 1e-10);
  }
}

// Levels are measured from the actual fill, not from the mid, and tested on the quote that would
// close the position: the bid for a long, the ask for a short. Touching the level is enough.
TEST(FamilyTickBrackets, LevelsFromTheFillTestedOnTheClosingQuote) {
  const SearchConfig cfg = tick_bracket_config(0.5, 1.0);
  Quotes exact;
  exact.add(at(0, 1), 100.00, 100.02);
  exact.add(at(0, 2), 99.52, 99.54);  // stop 99.52 reached exactly
  exact.add(at(0, 3), 99.52, 99.54);
  const metrics::SimResult stopped = brackets(exact, {1, 1, 1}, cfg);
  ASSERT_EQ(stopped.trades.size(), 1u);
  EXPECT_EQ(stopped.trade_intervals[0], (metrics::TradeInterval{0, 1}));
  EXPECT_DOUBLE_EQ(stopped.trades[0], (99.52 - 100.02) / 100.02);

  Quotes jump;
  jump.add(at(0, 1), 100.00, 100.02);
  jump.add(at(0, 2), 99.60, 99.62);
  jump.add(at(0, 3), 99.40, 99.42);  // fills at the quote beyond the level
  // The stop is at 99.52, so the bid of 99.60 leaves the trade open. The next bid, 99.40, is
  // already past it, and the fill is 99.40 and not the level.
  EXPECT_DOUBLE_EQ(brackets(jump, {1, 1, 1}, cfg).trades[0], (99.40 - 100.02) / 100.02);

  Quotes short_side;
  short_side.add(at(0, 1), 100.00, 100.02);  // short filled at the bid: stop 100.50 on the ask
  short_side.add(at(0, 2), 100.47, 100.50);
  EXPECT_DOUBLE_EQ(brackets(short_side, {-1, -1}, cfg).trades[0], -(100.50 - 100.00) / 100.00);
}

TEST(FamilyTickBrackets, ReturnsPayTheSpreadCrossedAtEntry) {
  const SearchConfig cfg = tick_bracket_config(10.0, 10.0);
  Quotes q;
  q.add(at(0, 1), 100.00, 100.02);
  q.add(at(0, 2), 100.10, 100.12);
  const metrics::SimResult r = brackets(q, {1.0, 0.0}, cfg);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_NEAR(r.trades[0], 0.00079984, 1e-8);
  EXPECT_DOUBLE_EQ(r.returns[0], 0.0);
  // The spread shows up in the first step after entry: the bid rose by 0.10, but the gain is only
  // 0.08 because the entry was at the ask.
  EXPECT_DOUBLE_EQ(r.returns[1], (100.10 - 100.02) / 100.02);
  EXPECT_NEAR(r.metrics["net_return_pct"].get<double>(), 100.0 * r.trades[0], 1e-12);

  // A spread at least the stop distance stops the position out on its entry tick.
  Quotes wide;
  wide.add(at(0, 1), 100.00, 100.60);
  wide.add(at(0, 2), 100.00, 100.60);
  // Entry at 100.60 puts the stop at 100.10, already above the bid of 100.00, so the trade starts
  // and ends on tick 0 with the full spread as its loss.
  const metrics::SimResult w = brackets(wide, {1.0, 1.0}, tick_bracket_config(0.5, 1.0));
  ASSERT_EQ(w.trades.size(), 1u);
  EXPECT_EQ(w.trade_intervals[0], (metrics::TradeInterval{0, 0}));
  EXPECT_DOUBLE_EQ(w.returns[0], w.trades[0]);
  EXPECT_NEAR(w.returns[0], -0.6 / 100.6, 1e-15);
  EXPECT_DOUBLE_EQ(w.returns[1], 0.0);  // blocked: not re-entered
}

TEST(FamilyTickBrackets, BlockAndReversal) {
  const SearchConfig cfg = tick_bracket_config(0.5, 1.0);
  Quotes q;
  q.add(at(0, 1), 100.0, 100.0);
  q.add(at(0, 2), 99.0, 99.0);  // stopped out
  q.add(at(0, 3), 99.0, 99.0);
  q.add(at(0, 4), 99.0, 99.0);
  q.add(at(0, 5), 99.0, 99.0);
  q.add(at(0, 6), 99.0, 99.0);
  // The stop at tick 1 blocks a new long while the desired side stays long, so tick 2 does
  // nothing. The flat wish at tick 3 lifts the block and tick 4 enters again. Tick 5 closes that
  // long and opens a short at once.
  const metrics::SimResult r = brackets(q, {1, 1, 1, 0, 1, -1}, cfg);
  ASSERT_EQ(r.trade_intervals.size(), 3u);
  EXPECT_EQ(r.trade_intervals[1], (metrics::TradeInterval{4, 5}));  // after one flat tick
  EXPECT_EQ(r.trade_intervals[2], (metrics::TradeInterval{5, 5}));  // reversed on the same tick
  // Ticks 0, 1, 4 and 5 are active. Tick 5 belongs to two trades but counts once.
  EXPECT_DOUBLE_EQ(r.metrics["active_bars_pct"].get<double>(), 100.0 * 4 / 6);
}

// Friday 23:00 and 23:30, optionally a Saturday and a Sunday tick, Monday 00:00 and 00:30.
Quotes weekend_ticks(bool with_weekend) {
  Quotes q;
  q.add(at(4, 23), 100.0, 100.02);
  q.add(at(4, 23, 30), 100.2, 100.22);
  // The extra ticks move Monday from index 2 to index 4, so results from the two variants can be
  // compared by trades and days but not by intervals.
  if (with_weekend) {
    q.add(at(5, 12), 100.3, 100.32);
    q.add(at(6, 12), 100.4, 100.42);
  }
  q.add(at(7, 0), 100.5, 100.52);
  q.add(at(7, 0, 30), 100.6, 100.62);
  return q;
}

TEST(FamilyTickBrackets, WeekendFlatteningReentersOnMondayWithOrWithoutWeekendTicks) {
  SearchConfig cfg = tick_bracket_config(10.0, 10.0);
  cfg.weekend_off = true;
  // Nonzero points make a wrongly carried position visible, since a swap would change the trade
  // results below.
  cfg.swap_points = -2.0;
  const metrics::SimResult plain = brackets(weekend_ticks(false), std::vector<double>(4, 1.0), cfg);
  ASSERT_EQ(plain.trades.size(), 2u);
  EXPECT_EQ(plain.trade_intervals[0], (metrics::TradeInterval{0, 1}));
  EXPECT_EQ(plain.trade_intervals[1], (metrics::TradeInterval{2, 3}));
  EXPECT_DOUBLE_EQ(plain.trades[0], (100.2 - 100.02) / 100.02);  // no swap: flat over the weekend
  // Monday's trade is a fresh entry at the ask of 100.52, so the spread is paid a second time.
  EXPECT_DOUBLE_EQ(plain.trades[1], (100.6 - 100.52) / 100.52);

  const metrics::SimResult weekend = brackets(weekend_ticks(true), std::vector<double>(6, 1.0), cfg);
  EXPECT_EQ(weekend.trades, plain.trades);
  EXPECT_EQ(weekend.metrics["net_return_pct"], plain.metrics["net_return_pct"]);
  EXPECT_EQ(weekend.daily, plain.daily);

  // A block set by a bracket exit on Friday holds over the weekend alike.
  const SearchConfig tight = [&] {
    SearchConfig c = cfg;
    c.stop_loss_pips = 0.01;
    return c;
  }();
  for (const bool with_weekend : {false, true}) {
    SCOPED_TRACE(with_weekend);
    const Quotes q = weekend_ticks(with_weekend);
    EXPECT_EQ(brackets(q, std::vector<double>(q.t.size(), 1.0), tight).trades.size(), 1u);
  }
}

// One night is 2 points of 0.01 over 2000, or 0.00001. The ticks pay 1 night into Tuesday, 1 for
// the whole gap to Friday and 3 into Saturday, five in total. Negative points charge the long and
// credit the short.
TEST(FamilyTickBrackets, SwapPerNightDividedByTheMid) {
  SearchConfig cfg = tick_bracket_config(1000.0, 1000.0);
  cfg.swap_points = -2.0;
  Quotes q;
  q.add(at(0, 23), 2000.0, 2000.0);
  q.add(at(1, 0), 2000.0, 2000.0);
  q.add(at(4, 23), 2000.0, 2000.0);  // Friday: three nights
  q.add(at(5, 12), 2000.0, 2000.0);  // Saturday tick: the weekend nights are already paid
  q.add(at(7, 0), 2000.0, 2000.0);
  for (const double side : {1.0, -1.0}) {
    SCOPED_TRACE(side);
    const metrics::SimResult r = brackets(q, std::vector<double>(5, side), cfg);
    EXPECT_DOUBLE_EQ(r.returns[1], side * -0.00001);
    // Each fee out of what the trade is worth after the fees before it.
    EXPECT_DOUBLE_EQ(r.returns[2], side * -0.00001 / (1.0 + side * -0.00001));
    // By now two nights are already booked, hence the divisor of 1 + side * -0.00002. Without it
    // the steps would not compound to the simple sum of five nights.
    EXPECT_DOUBLE_EQ(r.returns[3], side * -0.00003 / (1.0 + side * -0.00002));
    EXPECT_DOUBLE_EQ(r.returns[4], 0.0);
    EXPECT_NEAR(r.trades[0], side * -0.00005, 1e-18);
  }
}

// With nothing traded the profit factor is null, while the win rate must still be a number. Sizing
// prices are mids, (100.0 + 100.1) / 2 = 100.05, and are filled in even when flat.
TEST(FamilyTickBrackets, NoTrades) {
  Quotes q;
  q.add(at(0, 1), 100.0, 100.1);
  q.add(at(0, 2), 100.0, 100.1);
  const metrics::SimResult r = brackets(q, {0.0, 0.0}, tick_bracket_config(1.0, 1.0));
  EXPECT_TRUE(r.trades.empty());
  EXPECT_TRUE(r.metrics["profit_factor"].is_null());
  EXPECT_TRUE(r.metrics["win_rate_pct"].is_number_float());
  EXPECT_DOUBLE_EQ(r.metrics["active_bars_pct"].get<double>(), 0.0);
  EXPECT_EQ(r.sizing_prices, (std::vector<double>{100.05, 100.05}));
  EXPECT_EQ(r.metrics["tick_observations"].get<std::int64_t>(), 2);
}

}  // namespace
}  // namespace torvik::simulation
