/*
 * Exercises `simulate_m1_replay`, which plays the positions of strategy bars over finer minute
 * bars. The tests follow a run from start to end: cutting the minutes to the window of the
 * strategy bars, refusing input that cannot be aligned, then charging fills, swap and weekend
 * closes, and finally measuring the result. Expected values are written as the arithmetic behind
 * them, with costs as fractions of a price. The positions passed in apply to their own bar,
 * without the one-bar delay that `simulate` gives a signal.
 */
#include "engine/simulation/minute_replay.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace torvik::simulation {
namespace {

using namespace fixtures;

// Both ends are included: 10:00 to 10:03 gives four bars.
Bars minutes_between(Timestamp first, Timestamp last, double price = 100.0) {
  Bars bars;
  for (Timestamp t = first; t <= last; t += series::kNanosPerMinute) bars.flat(t, price);
  return bars;
}

TEST(FamilyMinuteReplay, WindowRunsFromTheFirstStrategyBarToTheEndOfTheLast) {
  Bars hours;
  hours.flat(at(0, 10), 100.0);
  hours.flat(at(0, 11), 100.0);
  // Overlaps the strategy bars on both sides. The 11:00 bar of H1 ends at 12:00, which is itself
  // excluded, so 10:00 to 11:59 remain: 120 minutes, renumbered from 0.
  const Bars minutes = minutes_between(at(0, 9, 58), at(0, 12, 5));
  const SearchConfig cfg = free_config();
  const metrics::SimResult r =
      simulate_m1_replay(hours.view(), std::vector<double>{1.0, -1.0}, minutes.view(), dataset("XAUUSD", "H1"), cfg, 0.01);
  EXPECT_EQ(r.metrics["m1_execution_bars"].get<std::int64_t>(), 120);
  EXPECT_EQ(r.unit_times().front(), at(0, 10));
  EXPECT_EQ(r.unit_times().back(), at(0, 11, 59));
  ASSERT_EQ(r.trade_intervals.size(), 2u);
  // The reversal at 11:00 is minute 60, which is both the exit of the long and the entry of the
  // short. The short has no later signal and ends on the last minute, 119.
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{0, 60}));
  EXPECT_EQ(r.trade_intervals[1], (metrics::TradeInterval{60, 119}));
  EXPECT_EQ(keys(r.metrics), with(core_keys(), {"m1_execution_bars"}));
  // The price does not move, yet the rate must be stored as a floating-point number and not as an
  // integer.
  EXPECT_TRUE(r.metrics["win_rate_pct"].is_number_float());

  // An unknown timeframe lasts one minute; minutes in a gap of the strategy bars take the
  // position of the last bar before the gap.
  const metrics::SimResult odd =
      simulate_m1_replay(hours.view(), std::vector<double>{1.0, -1.0}, minutes.view(), dataset("XAUUSD", "X9"), cfg, 0.01);
  // The last bar now ends at 11:01, so the minutes 10:00 to 11:00 are kept, 61 in all.
  EXPECT_EQ(odd.metrics["m1_execution_bars"].get<std::int64_t>(), 61);
  Bars gap;
  gap.flat(at(0, 10), 100.0);
  gap.flat(at(0, 12), 100.0);
  const metrics::SimResult gapped =
      simulate_m1_replay(gap.view(), std::vector<double>{1.0, 0.0}, minutes.view(), dataset("XAUUSD", "H1"), cfg, 0.01);
  ASSERT_EQ(gapped.trade_intervals.size(), 1u);
  // No bar starts at 11:00, so the long of 10:00 runs on until the 12:00 bar turns flat, 120
  // minutes later.
  EXPECT_EQ(gapped.trade_intervals[0], (metrics::TradeInterval{0, 120}));
}

TEST(FamilyMinuteReplay, AlignmentFailures) {
  const Bars minutes = minutes_between(at(0, 10), at(0, 10, 3));
  Bars one_bar;
  one_bar.flat(at(0, 10), 100.0);
  // The minutes stop at 10:03, so a bar starting then has a single minute in its window, one short
  // of the two a replay needs.
  Bars late_bar;
  late_bar.flat(at(0, 10, 3), 100.0);
  Bars two_bars;
  two_bars.flat(at(0, 10), 100.0);
  two_bars.flat(at(0, 10, 1), 100.0);
  // Only one price column is emptied, which is enough to count as missing.
  BarView no_ohlc = minutes.view();
  no_ohlc.high = {};
  struct Case {
    const char* name;
    BarView df;
    // A count, not values: the loop builds that many long positions. Giving one position for two
    // bars reaches the last refusal although both bars have their minute.
    std::size_t positions;
    BarView minutes;
    const char* message;
  };
  const Case cases[] = {
      {"missing column", one_bar.view(), 1, no_ohlc, "M1 replay requires timestamp and OHLC columns"},
      {"no strategy bar", Bars{}.view(), 0, minutes.view(), "M1 replay needs strategy bars and at least two execution bars"},
      {"one minute bar", one_bar.view(), 1, minutes.view().slice(0, 1),
       "M1 replay needs strategy bars and at least two execution bars"},
      {"one minute in the window", late_bar.view(), 1, minutes.view(),
       "M1 execution history does not overlap the selected strategy timeframe"},
      {"positions shorter than the bars", two_bars.view(), 1, minutes.view(),
       "At least two M1 bars must overlap the selected strategy timeframe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      simulate_m1_replay(c.df, std::vector<double>(c.positions, 1.0), c.minutes, dataset(), free_config(), 0.01);
      // Does not stop the test, so the remaining cases still run.
      ADD_FAILURE() << "not refused";
    } catch (const DataValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The same three bars serve as strategy bars and as minutes, so position i governs minute i. One
// fill costs 0.01 of price, which is one point, plus 10 basis points, or 0.001 of notional.
struct ReplayCosts : ::testing::Test {
  Bars bars;
  SearchConfig cfg = free_config();
  void SetUp() override {
    bars.flat(at(0, 10), 100.0);
    bars.flat(at(0, 10, 1), 101.0);
    bars.flat(at(0, 10, 2), 102.0);
    cfg.slippage_points = 1.0;
    cfg.commission_bps = 10.0;
  }
  metrics::SimResult run(const std::vector<double>& positions) {
    return simulate_m1_replay(bars.view(), positions, bars.view(), dataset(), cfg, 0.01);
  }
};

TEST_F(ReplayCosts, OpenPositionClosesAtTheLastOpenWithCommission) {
  const metrics::SimResult r = run({0.0, 1.0, 1.0});
  EXPECT_DOUBLE_EQ(r.returns[0], 0.0);
  // Entry at the open of 101 and valuation at the next open of 102, with one fill paid.
  EXPECT_DOUBLE_EQ(r.returns[1], 1.0 / 101 - 0.01 / 101 - 0.001);
  // The close at the end of the data, out of what the trade is worth at the minute's start.
  EXPECT_DOUBLE_EQ(r.returns[2], -(0.01 / 102 + 0.001) / (1.0 + r.returns[1]));
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{1, 2}));
  // Both fills are measured against the trade's own entry notional. Dividing the closing cost by 1
  // + returns[1] above is what makes the two minutes compound to exactly this sum.
  EXPECT_DOUBLE_EQ(r.trades[0], 1.0 / 101 - 0.01 / 101 - 0.01 / 102 - 0.002);
}

TEST_F(ReplayCosts, ReversalAtABoundaryHasTurnoverTwo) {
  const metrics::SimResult r = run({1.0, -1.0, -1.0});
  // Only the entry is paid here; the exit belongs to the minute in which the position changes.
  EXPECT_DOUBLE_EQ(r.returns[0], 1.0 / 100 - (0.01 / 100 + 0.001));
  // The long's exit out of its value, chained with the short's entry and move.
  const double fill101 = 0.01 / 101 + 0.001;
  // Closing the long and opening the short are two fills at 101, each costing 0.01/101 + 0.001,
  // about 0.0011. They are chained and not added, since each one is taken out of a different
  // trade's value.
  const double long_exit = -fill101 / (1.0 + r.returns[0]);
  EXPECT_NEAR(r.returns[1], (1.0 + long_exit) * (1.0 - 1.0 / 101 - fill101) - 1.0, 1e-15);
  ASSERT_EQ(r.trade_intervals.size(), 2u);
  EXPECT_EQ(r.trade_intervals[1], (metrics::TradeInterval{1, 2}));
}

// Friday 23:58 and 23:59, optionally a Saturday and a Sunday minute, Monday 00:00 and 00:01.
Bars weekend_minutes(bool with_weekend) {
  // Friday closes at 100.5 and Monday opens at 101.0. That gap of 0.5 must not reach the returns
  // of a position that was flat in between.
  Bars bars;
  bars.add(at(4, 23, 58), 100.0, 100.3, 99.9, 100.2, 10.0);
  bars.add(at(4, 23, 59), 100.2, 100.6, 100.1, 100.5, 10.0);
  if (with_weekend) {
    bars.add(at(5, 12), 100.7, 100.8, 100.6, 100.7, 10.0);
    bars.add(at(6, 12), 100.8, 100.9, 100.7, 100.8, 10.0);
  }
  bars.add(at(7, 0, 0), 101.0, 101.3, 100.9, 101.1, 10.0);
  bars.add(at(7, 0, 1), 101.1, 101.4, 101.0, 101.2, 10.0);
  return bars;
}

TEST(FamilyMinuteReplay, WeekendFlatteningClosesFridayAndReentersMonday) {
  SearchConfig cfg = free_config();
  cfg.weekend_off = true;
  // Set to a nonzero value so that a swap charged for the weekend would disturb the expected
  // returns.
  cfg.swap_points = -2.0;
  cfg.slippage_points = 1.0;
  cfg.commission_bps = 1.0;
  // Half of the 10-point spread is 0.05 and slippage adds 0.01, so a fill at 100 costs 0.06/100 +
  // 0.0001 = 0.0007.
  auto cost = [](double price) { return (10.0 * 0.01 * 0.5 + 0.01) / price + 0.0001; };

  const Bars plain_bars = weekend_minutes(false);
  const metrics::SimResult plain =
      simulate_m1_replay(plain_bars.view(), std::vector<double>(4, 1.0), plain_bars.view(true), dataset(), cfg, 0.01);
  ASSERT_EQ(plain.trades.size(), 2u);
  // Friday's exit is at the close of minute 1, while the trade that ends with the data exits at
  // the open of its last minute, 101.1 and not the close of 101.2.
  EXPECT_EQ(plain.trade_intervals[0], (metrics::TradeInterval{0, 1}));
  EXPECT_EQ(plain.trade_intervals[1], (metrics::TradeInterval{2, 3}));
  EXPECT_NEAR(plain.returns[0], 0.2 / 100.0 - cost(100.0), 1e-15);
  // Valued to Friday's close, with the exit fill at that close.
  EXPECT_NEAR(plain.returns[1], (0.3 / 100.0 - cost(100.5)) / (1.0 + plain.returns[0]), 1e-15);
  EXPECT_NEAR(plain.trades[0], 0.5 / 100.0 - cost(100.0) - cost(100.5) , 1e-15);
  // Monday: an entry fill at the open, no swap for the nights it was flat.
  EXPECT_NEAR(plain.returns[2], 0.1 / 101.0 - cost(101.0), 1e-15);
  EXPECT_NEAR(plain.trades[1], 0.1 / 101.0 - cost(101.0) - cost(101.1), 1e-15);

  // Two weekend minutes shift Monday to index 4 but must add nothing: their returns are exactly
  // zero, and trades, net return and daily series equal those of the run without them.
  const Bars weekend_bars = weekend_minutes(true);
  const metrics::SimResult weekend =
      simulate_m1_replay(weekend_bars.view(), std::vector<double>(6, 1.0), weekend_bars.view(true), dataset(), cfg, 0.01);
  EXPECT_EQ(weekend.trades, plain.trades);
  EXPECT_EQ(weekend.trade_intervals[1], (metrics::TradeInterval{4, 5}));
  EXPECT_EQ(weekend.returns[2], 0.0);
  EXPECT_EQ(weekend.returns[3], 0.0);
  EXPECT_EQ(weekend.metrics["net_return_pct"], plain.metrics["net_return_pct"]);
  EXPECT_EQ(weekend.daily, plain.daily);
}

TEST(FamilyMinuteReplay, SwapReachesReturnsAndTrades) {
  SearchConfig cfg = free_config();
  cfg.swap_points = -2.0;
  Bars bars;
  // Three minutes across one midnight at a constant price, so the swap is the only thing that can
  // move the result.
  bars.flat(at(0, 23, 59), 2000.0);
  bars.flat(at(1, 0, 0), 2000.0);
  bars.flat(at(1, 0, 1), 2000.0);
  const metrics::SimResult r =
      simulate_m1_replay(bars.view(), std::vector<double>{1, 1, 1}, bars.view(), dataset(), cfg, 0.01);
  // Two points against the position are 0.02 of price, and 0.02/2000 is 0.00001. It falls on the
  // first minute of the new day.
  EXPECT_DOUBLE_EQ(r.returns[1], -0.00001);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_DOUBLE_EQ(r.trades[0], -0.00001);
  EXPECT_NEAR(r.metrics["net_return_pct"].get<double>(), -0.001, 1e-13);
}

TEST(FamilyMinuteReplay, FixedBracketsRunOnTheKeptMinutes) {
  SearchConfig cfg = free_config();
  cfg.exit_mode = "fixed_sl_tp";
  cfg.exit_unit_size = 1.0;
  cfg.stop_loss_pips = 1.0;
  Bars hours;
  hours.flat(at(0, 10), 100.0);
  Bars minutes = minutes_between(at(0, 9, 59), at(0, 10, 5));
  // Index 3 counts from 9:59. The replay drops that minute, so the exit is reported at index 2.
  minutes.low[3] = 98.5;  // 10:02 touches the stop at 99
  const metrics::SimResult r =
      simulate_m1_replay(hours.view(), std::vector<double>{1.0}, minutes.view(), dataset("XAUUSD", "M5"), cfg, 0.01);
  EXPECT_EQ(keys(r.metrics), with(core_keys(), {"exit_logic", "m1_execution_bars"}));
  // The M5 bar covers 10:00 to 10:04; the minutes on either side are discarded.
  EXPECT_EQ(r.metrics["m1_execution_bars"].get<std::int64_t>(), 5);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{0, 2}));
  // The low reaches 98.5, but the minute opened above the stop, so the fill is at the level of 99:
  // a loss of 1 on 100.
  EXPECT_DOUBLE_EQ(r.trades[0], -0.01);
}

// The replays measure the trades' minutes only when every other minute returns exactly 0.0;
// the numbers are those of the whole-array pass, and a minute that breaks the rule (a missing
// open outside the trades) sends the replay to that pass.
TEST(FamilyMinuteReplay, MeasuresOverTheTradesEqualTheWholeArrayPass) {
  // Monday to Saturday noon, every minute, a random walk; H1 positions that are flat now and then.
  Bars minutes;
  Bars hours;
  std::vector<double> positions;
  // A constant start gives the same walk each time the test runs. Unsigned arithmetic wraps at 64
  // bits, which the generator relies on.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits and divides by 2 to the power 53, giving a value from 0 up to but not
    // including 1 that a double holds exactly.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  double price = 2000.0;
  for (Timestamp t = at(0); t < at(5, 12); t += series::kNanosPerMinute) {
    const double open = price;
    price += (uniform() - 0.5) * 0.8;
    minutes.add(t, open, std::max(open, price) + uniform() * 0.3, std::min(open, price) - uniform() * 0.3, price,
                std::floor(uniform() * 20.0));
    // A strategy bar is added on each whole hour. About 30 percent of them are flat and the rest
    // split evenly between long and short.
    if (t % (60 * series::kNanosPerMinute) == 0) {
      hours.flat(t, open);
      const double u = uniform();
      positions.push_back(u < 0.3 ? 0.0 : (u < 0.65 ? 1.0 : -1.0));
    }
  }
  struct Case {
    const char* name;
    const char* exit_mode;
    bool weekend_off;
    double swap_points;
    bool missing_open;
  };
  const Case cases[] = {
      {"signal reversal", "signal_reversal", false, 0.0, false},
      {"signal reversal, swap and Friday close", "signal_reversal", true, -3.0, false},
      {"brackets", "fixed_sl_tp", false, 0.0, false},
      {"brackets, swap and Friday close", "fixed_sl_tp", true, -3.0, false},
      {"a missing open outside the trades", "signal_reversal", false, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchConfig cfg = free_config();
    cfg.commission_bps = 0.5;
    cfg.slippage_points = 2.0;
    cfg.exit_mode = c.exit_mode;
    cfg.exit_unit_size = 1.0;
    cfg.stop_loss_pips = 2.0;
    cfg.weekend_off = c.weekend_off;
    cfg.swap_points = c.swap_points;
    // Each case works on copies, so the flat hours and the missing open of the last case do not
    // touch the shared data.
    std::vector<double> held = positions;
    Bars m = minutes;
    if (c.missing_open) {
      held[3] = 0.0;  // hour 3 flat between trades, one of its opens missing
      held[2] = 0.0;
      held[4] = 0.0;
      // Minute 190 is 03:10. Hours 2 and 4 are flat as well as hour 3, which keeps the missing
      // price away from the entry or exit of a neighbouring trade.
      m.open[3 * 60 + 10] = std::numeric_limits<double>::quiet_NaN();
    }
    const metrics::SimResult r = simulate_m1_replay(hours.view(), held, m.view(true), dataset("XAUUSD", "H1"), cfg, 0.01);
    // Guards against comparing two nearly empty results.
    ASSERT_GT(r.trades.size(), 5u);
    metrics::DailyReturns daily;
    // The reference: the same metrics computed from the returns of all the minutes, in or out of a
    // trade.
    const metrics::CoreMetrics core = metrics::core_metrics(r.returns, r.unit_times(), r.trades, 0, daily);
    EXPECT_EQ(daily.first_day, r.daily.first_day);
    ASSERT_EQ(daily.values.size(), r.daily.values.size());
    for (std::size_t d = 0; d < daily.values.size(); ++d) {
      // Compares bit patterns, which is stricter than ==: it tells 0.0 from -0.0 and lets a NaN
      // equal an identical NaN.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(daily.values[d]), std::bit_cast<std::uint64_t>(r.daily.values[d])) << d;
    }
    auto same = [](const json::Json& value, double expected) {
      return std::bit_cast<std::uint64_t>(value.get<double>()) == std::bit_cast<std::uint64_t>(expected);
    };
    EXPECT_TRUE(same(r.metrics["net_return_pct"], core.net_return_pct)) << r.metrics["net_return_pct"];
    EXPECT_TRUE(same(r.metrics["max_drawdown_pct"], core.max_drawdown_pct)) << r.metrics["max_drawdown_pct"];
    // The ratio can be absent, and the replay must then report null instead of a number.
    if (core.sharpe_daily_annualized) {
      EXPECT_TRUE(same(r.metrics["sharpe_daily_annualized"], *core.sharpe_daily_annualized));
    } else {
      EXPECT_TRUE(r.metrics["sharpe_daily_annualized"].is_null());
    }
  }
}

}  // namespace
}  // namespace torvik::simulation
