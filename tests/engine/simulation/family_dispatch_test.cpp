/*
 * Runs `simulate` on three hourly bars and checks which simulator it picks and which complaint
 * comes first when several things are wrong. The choice shows in what comes back: an error text
 * when the run is refused, a metric key of the chosen replay when it succeeds. Refusal tests go
 * through `failure`, which turns the exception into a string, while the others read trades,
 * returns and metrics directly. Configurations start from `free_config`, so a cost appears where a
 * test sets one.
 */
#include "engine/simulation/family_simulators.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

namespace torvik::simulation {
namespace {

using namespace fixtures;

struct Dispatch : ::testing::Test {
  Bars bars;
  TickTable no_ticks;  // selects the tick replay, which then refuses it
  // Stays empty, but a pointer to its view is not null, and that is enough to select the minute
  // replay.
  Bars no_minutes;
  void SetUp() override {
    bars.flat(at(0, 10), 100.0);
    bars.flat(at(0, 11), 101.0);
    bars.flat(at(0, 12), 102.0);
  }
  // Only DataValidationError becomes text; an exception of an unrelated type leaves the helper and
  // fails the test.
  std::string failure(const SearchConfig& cfg, const TickTable* ticks, const BarView* minutes) {
    try {
      simulate(bars.view(), std::vector<double>{1, 1, 0}, dataset(), cfg, 0.0, ticks, minutes);
    } catch (const DataValidationError& e) {
      return e.what();
    }
    // Matches none of the expected messages, so a refusal that gets lost shows up as a failed
    // comparison.
    return "no error";
  }
};

TEST_F(Dispatch, SettingsAreCheckedBeforeAnySimulation) {
  const BarView empty_minutes = no_minutes.view();
  SearchConfig bad_exit = free_config();
  bad_exit.exit_mode = "";
  // Carries two faults, the exit mode and the unit size. Getting the unit message proves that the
  // unit is checked first.
  SearchConfig bad_unit = bad_exit;
  bad_unit.exit_unit_size = 0.0;
  SearchConfig account_reversal = free_config();
  account_reversal.sizing_mode = "fixed_lot";
  // Also doubly wrong: it keeps the reversal exit that sizing cannot use and adds a zero balance.
  // The balance message must win.
  SearchConfig bad_balance = account_reversal;
  bad_balance.account_balance = 0.0;
  struct Case {
    const char* name;
    SearchConfig cfg;
    const char* message;
  };
  const Case cases[] = {
      {"exit mode", bad_exit, "Unsupported exit logic"},
      {"exit unit before exit mode", bad_unit, "Exit pip size must be a positive price distance"},
      {"account sizing with signal reversal",
       account_reversal, "Account-based sizing requires Fixed Stop Loss + Take Profit to define the risk limit"},
      {"sizing settings in sizing order", bad_balance,
       "Account balance, risk percentage, contract size and lot size must be positive"},
  };
  // The same message has to come back with empty ticks, with empty minutes and with neither. An
  // empty table has its own complaint, so seeing the settings message means that the settings were
  // tested before the table was looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.cfg, &no_ticks, nullptr), c.message);
    EXPECT_EQ(failure(c.cfg, nullptr, &empty_minutes), c.message);
    EXPECT_EQ(failure(c.cfg, nullptr, nullptr), c.message);
  }
  // With usable settings the empty tables reach their replays.
  EXPECT_EQ(failure(free_config(), &no_ticks, &empty_minutes), "On-tick validation requires timestamp, bid and ask columns");
  EXPECT_EQ(failure(free_config(), nullptr, &empty_minutes), "M1 replay needs strategy bars and at least two execution bars");
}

TEST_F(Dispatch, BracketResultsMeetTheirSizingRefusalsAfterTheSimulation) {
  // Fixed brackets can be sized, so their sizing settings are tested by sizing, after the
  // simulator has had its say.
  const BarView empty_minutes = no_minutes.view();
  SearchConfig bad_mode = free_config();
  bad_mode.exit_mode = "fixed_sl_tp";
  bad_mode.sizing_mode = "kelly";
  SearchConfig bad_balance = bad_mode;
  bad_balance.sizing_mode = "fixed_lot";
  bad_balance.account_balance = 0.0;
  for (const SearchConfig& sizing : {bad_mode, bad_balance}) {
    SCOPED_TRACE(sizing.sizing_mode);
    // Both the stop and the sizing are wrong here, and the stop is reported because the simulator
    // speaks before sizing does.
    SearchConfig bad_stop = sizing;
    bad_stop.stop_loss_pips = 0.0;
    EXPECT_EQ(failure(bad_stop, nullptr, nullptr), "Fixed SL/TP requires positive stop-loss pips and reward/risk");
    EXPECT_EQ(failure(sizing, nullptr, &empty_minutes), "M1 replay needs strategy bars and at least two execution bars");
    EXPECT_EQ(failure(sizing, &no_ticks, nullptr), "On-tick validation requires timestamp, bid and ask columns");
  }
  // Nothing stops the bar simulation now, so the sizing fault finally surfaces.
  EXPECT_EQ(failure(bad_mode, nullptr, nullptr), "Unsupported position sizing mode");
  EXPECT_EQ(failure(bad_balance, nullptr, nullptr),
            "Account balance, risk percentage, contract size and lot size must be positive");
}

TEST_F(Dispatch, BarModelHoldsThePreviousSignal) {
  SearchConfig cfg = free_config();
  cfg.slippage_points = 1.0;
  // The signal of bar 0 is held from bar 1, so the trade enters at 101 and gains 1/101 by the next
  // open, less one point of slippage: 0.99/101, about 0.0098. The final 0 has no later bar to act
  // on.
  const metrics::SimResult r = simulate(bars.view(), std::vector<double>{1, 1, 0}, dataset(), cfg);
  ASSERT_EQ(r.trade_intervals.size(), 1u);
  EXPECT_EQ(r.trade_intervals[0], (metrics::TradeInterval{1, 2}));
  EXPECT_DOUBLE_EQ(r.returns[1], 1.0 / 101 - 0.01 / 101);
  // Compares lists, so the order of the metrics counts as well as their names.
  EXPECT_EQ(keys(r.metrics), with(core_keys(), {"position_sizing", "max_open_positions", "lot_increases_after_loss",
                                                "position_management_rules", "expectancy", "max_daily_drawdown_pct",
                                                "max_trailing_drawdown_pct", "consistency_factor", "rule_violation",
                                                "sortino_daily_annualized"}));
  // The carried-in position holds the first bar.
  const metrics::SimResult carried = simulate(bars.view(), std::vector<double>{0, 0, 0}, dataset(), cfg, 1.0);
  ASSERT_EQ(carried.trade_intervals.size(), 1u);
  EXPECT_EQ(carried.trade_intervals[0], (metrics::TradeInterval{0, 1}));
}

TEST_F(Dispatch, BarModelIgnoresSwapAndWeekendSettings) {
  Bars week;
  // The long is carried from Friday 23:00 into Monday. A swap charge or a Friday close would
  // change the returns or split the trade, so equality with the plain run shows that neither took
  // place.
  week.flat(at(4, 23), 100.0);
  week.flat(at(7, 0), 101.0);
  week.flat(at(7, 1), 102.0);
  SearchConfig cfg = free_config();
  cfg.swap_points = 5.0;
  cfg.weekend_off = true;
  const metrics::SimResult with_settings = simulate(week.view(), std::vector<double>{1, 1, 1}, dataset(), cfg, 1.0);
  const metrics::SimResult plain = simulate(week.view(), std::vector<double>{1, 1, 1}, dataset(), free_config(), 1.0);
  EXPECT_EQ(with_settings.returns, plain.returns);
  EXPECT_EQ(with_settings.trades, plain.trades);
}

TEST_F(Dispatch, PicksTicksThenMinutesThenBrackets) {
  Bars minutes;
  // Minutes above 59 carry into the hours, so the bars run from 10:00 to 12:09, past the end of
  // the window. Keeping 121 of the 130 therefore proves that the tail was cut.
  for (int m = 0; m < 130; ++m) minutes.flat(at(0, 10, m), 100.0);
  const TickTable ticks = tick_table({at(0, 10), at(0, 11), at(0, 12)}, {100.0, 100.0, 100.0}, {100.0, 100.0, 100.0});
  const BarView minute_view = minutes.view();
  const std::vector<double> signal = {1, 1, 0};
  SearchConfig cfg = free_config();
  // Both tables are given and the ticks must win.
  const metrics::SimResult by_ticks = simulate(bars.view(), signal, dataset(), cfg, 0.0, &ticks, &minute_view);
  EXPECT_TRUE(by_ticks.metrics.contains("tick_observations"));
  EXPECT_FALSE(by_ticks.metrics.contains("m1_execution_bars"));
  const metrics::SimResult by_minutes = simulate(bars.view(), signal, dataset(), cfg, 0.0, nullptr, &minute_view);
  // The dataset says M1, so the window ends one minute after the 12:00 bar.
  EXPECT_EQ(by_minutes.metrics["m1_execution_bars"].get<std::int64_t>(), 121);

  cfg.exit_mode = "fixed_sl_tp";
  cfg.sizing_mode = "fixed_lot";
  const metrics::SimResult by_brackets = simulate(bars.view(), signal, dataset(), cfg);
  EXPECT_TRUE(by_brackets.metrics.contains("exit_logic"));
  EXPECT_EQ(by_brackets.metrics["position_sizing"]["mode"], "fixed_lot");
}

// Two signals for three bars are refused, not padded with a flat position.
TEST_F(Dispatch, SignalMustMatchTheBars) {
  EXPECT_THROW(simulate(bars.view(), std::vector<double>{1, 1}, dataset(), free_config()), InvalidValueError);
}

}  // namespace
}  // namespace torvik::simulation
