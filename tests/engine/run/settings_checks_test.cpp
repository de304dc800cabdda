/*
 * Runs the checks a run's settings must pass before any work starts, mostly from one table: each
 * case alters default settings and a gold dataset, then the kind of exception and its text are
 * compared. Several cases break two or more rules at once to fix the order of the checks, because
 * the first failure is the one reported. The remaining tests cover the whole-dollar formatting and
 * the tick history, which is checked after the settings.
 */
#include "engine/run/settings_checks.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/run/run_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace torvik::run {
namespace {

using fixtures::dataset;
using json::Json;

// Comparisons with NaN are false, so a range check written as below-or-above would let it through;
// the NaN cases guard against that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pass means no exception, Invalid an InvalidValueError, and Data a DataValidationError.
enum class Outcome { Pass, Invalid, Data };

struct Case {
  const char* name;
  // Gets fresh defaults for each case, so changes do not carry over from one case to the next.
  std::function<void(SearchConfig&, DatasetInfo&)> change;
  Outcome outcome;
  std::string message;  // checked when not empty
};

// Fixed exits on gold sized by risk: the account check applies; 1000 pips at 0.1 and 100 oz
// risk $100 at the smallest lot against a $5 budget.
void small_account(SearchConfig& cfg, DatasetInfo&) {
  cfg.exit_mode = "fixed_sl_tp";
  cfg.sizing_mode = "risk_percent";
  cfg.stop_loss_pips = 1000;
  cfg.contract_size_oz = 100;
  cfg.account_balance = 1000;
  // 0.5% of 1000 is a $5 budget, so the $100 at risk is twenty times the budget, far beyond the
  // factor of two that a later case still accepts.
  cfg.risk_per_trade_pct = 0.5;
}

const std::string kSmallAccount =
    "The account is too small for this stop loss: the smallest tradable size (0.01 lot) risks about $100, "
    "but 0.5% of a $1,000 balance is $5. Raise the account balance or the risk percent, or use a tighter "
    "stop loss.";
const std::string kFraction = "IS fraction must be between 0.50 and 0.90";
const std::string kIterations = "Monte Carlo iterations must be between 100 and 100000";
const std::string kCosts = "Execution cost parameter outside allowed range";
const std::string kExitUnit = "Exit pip size must be a positive price distance";

// The messages are copied into the table during static initialization, which runs from top to
// bottom within a source file. The strings above must therefore stay above the table.
const std::vector<Case> kCases = {
    {"defaults", [](SearchConfig&, DatasetInfo&) {}, Outcome::Pass, ""},
    {"fraction 0.5", [](SearchConfig& c, DatasetInfo&) { c.is_fraction = 0.5; }, Outcome::Pass, ""},
    {"fraction 0.9", [](SearchConfig& c, DatasetInfo&) { c.is_fraction = 0.9; }, Outcome::Pass, ""},
    {"fraction 0.49", [](SearchConfig& c, DatasetInfo&) { c.is_fraction = 0.49; }, Outcome::Invalid, kFraction},
    {"fraction 0.91", [](SearchConfig& c, DatasetInfo&) { c.is_fraction = 0.91; }, Outcome::Invalid, kFraction},
    {"fraction NaN", [](SearchConfig& c, DatasetInfo&) { c.is_fraction = kNaN; }, Outcome::Invalid, kFraction},
    {"iterations 100", [](SearchConfig& c, DatasetInfo&) { c.mc_iterations = 100; }, Outcome::Pass, ""},
    {"iterations 100000", [](SearchConfig& c, DatasetInfo&) { c.mc_iterations = 100000; }, Outcome::Pass, ""},
    {"iterations 99", [](SearchConfig& c, DatasetInfo&) { c.mc_iterations = 99; }, Outcome::Invalid, kIterations},
    {"iterations 100001", [](SearchConfig& c, DatasetInfo&) { c.mc_iterations = 100001; }, Outcome::Invalid,
     kIterations},
    {"commission 1000, slippage 100000",
     [](SearchConfig& c, DatasetInfo&) {
       // Both upper limits are inclusive and are tried together; the following cases step just
       // outside the range.
       c.commission_bps = 1000;
       c.slippage_points = 100000;
     },
     Outcome::Pass, ""},
    {"commission -0.01", [](SearchConfig& c, DatasetInfo&) { c.commission_bps = -0.01; }, Outcome::Invalid, kCosts},
    {"slippage above", [](SearchConfig& c, DatasetInfo&) { c.slippage_points = 100000.5; }, Outcome::Invalid, kCosts},
    {"commission NaN", [](SearchConfig& c, DatasetInfo&) { c.commission_bps = kNaN; }, Outcome::Invalid, kCosts},
    {"slippage NaN", [](SearchConfig& c, DatasetInfo&) { c.slippage_points = kNaN; }, Outcome::Invalid, kCosts},
    // The exit unit is checked whatever the exit mode.
    {"exit unit 0", [](SearchConfig& c, DatasetInfo&) { c.exit_unit_size = 0.0; }, Outcome::Data, kExitUnit},
    {"exit unit NaN", [](SearchConfig& c, DatasetInfo&) { c.exit_unit_size = kNaN; }, Outcome::Data, kExitUnit},
    {"small account on gold", small_account, Outcome::Data, kSmallAccount},
    {"small account, lower-case usdt symbol",
     [](SearchConfig& c, DatasetInfo& i) {
       // The shared setup comes first and the overrides after it, or it would write over them.
       small_account(c, i);
       i.symbols = {"btcusdt"};
       // Keeps the sum equal to the gold case, 1000 * 0.1 * 100 * 0.01 = $100, so the same message
       // is expected. The symbol counts as quoted in dollars whatever its letter case.
       c.exit_unit_size = 0.1;
     },
     Outcome::Data, kSmallAccount},
    {"small account quoted in pounds",
     [](SearchConfig& c, DatasetInfo& i) {
       small_account(c, i);
       // A risk in pounds is not weighed against the balance, so the account check does not apply.
       // The numbers match the failing cases, which leaves the quote currency as the only reason
       // to pass.
       i.symbols = {"EURGBP"};
       c.exit_unit_size = 0.1;
     },
     Outcome::Pass, ""},
    {"small account, notional sizing",
     [](SearchConfig& c, DatasetInfo& i) {
       small_account(c, i);
       // Only risk-based sizing derives the lot from the stop, so the check is skipped here.
       c.sizing_mode = "notional";
     },
     Outcome::Pass, ""},
    {"small account, signal exits",
     [](SearchConfig& c, DatasetInfo& i) {
       small_account(c, i);
       // The stop loss is still set but plays no part with signal exits, so the account is not
       // checked.
       c.exit_mode = "signal_reversal";
     },
     Outcome::Pass, ""},
    {"smallest lot risks exactly twice the budget",
     [](SearchConfig& c, DatasetInfo& i) {
       small_account(c, i);
       // Pins the boundary: a risk of exactly two budgets is still accepted.
       c.risk_per_trade_pct = 5.0;  // budget $50, risk $100
     },
     Outcome::Pass, ""},
    // A currency pair's stop counts in its own pip (0.0001), not the gold pip: 1000 pips of
    // EURUSD at 100,000 units risk $100 at 0.01 lot, within twice a $50 budget (at 0.1 a pip
    // it would be $100,000).
    {"currency pair counts in its own pip",
     [](SearchConfig& c, DatasetInfo& i) {
       small_account(c, i);
       i.symbols = {"EURUSD"};
       c.contract_size_oz = 100000;
       c.risk_per_trade_pct = 5.0;
     },
     Outcome::Pass, ""},
    {"NaN balance is checked, not skipped",
     [](SearchConfig& c, DatasetInfo& i) {
       small_account(c, i);
       // The message is left empty, so only the kind of error is checked.
       c.account_balance = kNaN;
     },
     Outcome::Data, ""},
    {"numeric text gate override",
     [](SearchConfig& c, DatasetInfo&) {
       // Text that reads as a number is accepted as a gate value, and an unknown gate name is
       // ignored even though its value is no number.
       c.candidate_space = Json(
           Json{{"validation_gates", {{"min_oos_profit_factor", "1.2"}, {"not_a_gate", "x"}}}});
     },
     Outcome::Pass, ""},
    {"gate override that is no number",
     [](SearchConfig& c, DatasetInfo&) {
       c.candidate_space = Json{{"validation_gates", {{"max_mc_p95_drawdown_pct", "lots"}}}};
     },
     Outcome::Invalid, ""},
    {"gate override that is not finite",
     [](SearchConfig& c, DatasetInfo&) {
       // This text does parse as a number, so it needs the separate finiteness check, which has a
       // message of its own.
       c.candidate_space = Json{{"validation_gates", {{"max_mc_p95_drawdown_pct", "nan"}}}};
     },
     Outcome::Invalid, "Validation gate max_mc_p95_drawdown_pct must be a finite number, got nan"},
    // Order: the first failing check names the run's error.
    {"fraction before iterations",
     [](SearchConfig& c, DatasetInfo&) {
       c.is_fraction = 0.1;
       c.mc_iterations = 1;
     },
     Outcome::Invalid, kFraction},
    {"exit unit before account and costs",
     [](SearchConfig& c, DatasetInfo& i) {
       small_account(c, i);
       // Three rules are broken at once: exit unit, account and costs. Only the exit unit may be
       // reported.
       c.exit_unit_size = -1.0;
       c.commission_bps = -1;
     },
     Outcome::Data, kExitUnit},
    {"account before costs",
     [](SearchConfig& c, DatasetInfo& i) {
       small_account(c, i);
       c.commission_bps = -1;
     },
     Outcome::Data, kSmallAccount},
    {"costs before gate overrides",
     [](SearchConfig& c, DatasetInfo&) {
       c.commission_bps = -1;
       c.candidate_space = Json{{"validation_gates", {{"min_oos_profit_factor", "x"}}}};
     },
     Outcome::Invalid, kCosts},
};

TEST(RunSettingsChecks, EachCaseMeetsItsOutcomeInOrder) {
  // An empty bar table is enough, because no ticks are passed and these checks depend on the
  // settings and the dataset alone.
  const BarTable bars;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SearchConfig cfg;
    DatasetInfo info = dataset();
    c.change(cfg, info);
    try {
      check_run_settings(bars.view(), info, cfg, nullptr);
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.outcome, Outcome::Pass) << "passed";
    } catch (const DataValidationError& e) {
      EXPECT_EQ(c.outcome, Outcome::Data) << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(c.outcome, Outcome::Invalid) << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST(RunSettingsChecks, AmountsAreRoundedAndGroupedByThree) {
  EXPECT_EQ(grouped_whole(12345.6), "12,346");
  // Rounding comes before grouping: 999.5 goes to the even 1000, which then needs a comma that 999
  // would not.
  EXPECT_EQ(grouped_whole(999.5), "1,000");
  EXPECT_EQ(grouped_whole(2.5), "2");  // ties to even
  EXPECT_EQ(grouped_whole(1234567.0), "1,234,567");
  EXPECT_EQ(grouped_whole(-1234.0), "-1,234");
  EXPECT_EQ(grouped_whole(5.0), "5");
}

// Ticks every `step` minutes from `first` to `last` minute after the epoch of the bars.
TickTable ticks(std::int64_t first, std::int64_t last, std::int64_t step = 1) {
  // Both ends are included, so ticks(50, 999) holds 950 rows.
  TickTable t;
  series::Column time, bid, ask;
  time.name = "datetime";
  time.kind = series::ColumnKind::Time;
  bid.name = "bid";
  bid.kind = series::ColumnKind::Real;
  ask.name = "ask";
  ask.kind = series::ColumnKind::Real;
  for (std::int64_t m = first; m <= last; m += step) {
    time.times.push_back(m * 60'000'000'000LL);
    bid.reals.push_back(1.0);
    ask.reals.push_back(1.1);
  }
  // The row count is a field of its own and does not follow the column lengths, so it is set once
  // the columns are full.
  t.table.rows = time.times.size();
  // The order matters to the tests below: one removes the ask column as the last, another shifts
  // the time column as the first.
  t.table.columns = {time, bid, ask};
  return t;
}

// Bars start at minute 0 on the same nanosecond scale as the ticks, so bar k and the tick of
// minute k share a timestamp. Only the time and the four price columns are filled.
BarTable minute_bars(std::size_t n) {
  BarTable b;
  for (std::size_t k = 0; k < n; ++k) {
    b.datetime.push_back(static_cast<std::int64_t>(k) * 60'000'000'000LL);
    for (auto* col : {&b.open, &b.high, &b.low, &b.close}) col->push_back(1.0);
  }
  return b;
}

TEST(RunSettingsChecks, TicksMustCoverTheBars) {
  const BarTable bars = minute_bars(1000);  // minutes 0..999
  const std::string kCover = "Tick history must cover the selected OHLC history through its final bar";
  struct TickCase {
    const char* name;
    TickTable table;
    std::string message;  // empty: passes
  };
  TickTable no_ask = ticks(0, 999);
  no_ask.table.columns.pop_back();
  // Coverage is the share of the 1000 bars that the ticks overlap: starting at minute 50 leaves
  // 950, exactly the 95% required, while starting at minute 88 leaves 912, or 91.2%. A single tick
  // on the last bar gets the history message, not a percentage.
  std::vector<TickCase> cases = {
      {"full cover", ticks(0, 999), ""},
      {"exactly 95 %", ticks(50, 999), ""},
      {"without ask", no_ask, "On-tick validation requires timestamp, bid and ask columns"},
      {"one tick", ticks(999, 999), kCover},
      // The last tick a second before the last bar.
      {"ends early",
       [] {
         TickTable t = ticks(0, 999);
         // Nearly every bar is still covered, so only the rule about reaching the final bar can
         // refuse this table.
         t.table.columns[0].times.back() -= 1'000'000'000LL;
         return t;
       }(),
       kCover},
      {"coverage 91.2 %", ticks(88, 999), "Tick feed overlaps only 91.2% of OHLC timestamps; at least 95% coverage is required"},
  };
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_NO_THROW(check_ticks(bars.view(), c.table));
    } else {
      try {
        check_ticks(bars.view(), c.table);
        ADD_FAILURE() << "passed";
      } catch (const DataValidationError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST(RunSettingsChecks, TicksAreCheckedLastAndOnlyWhenGiven) {
  const BarTable bars = minute_bars(1000);
  // Reaches the last bar but covers only 100 of the 1000 bars, so it fails whenever it is checked.
  const TickTable short_ticks = ticks(900, 999);
  SearchConfig cfg;
  const DatasetInfo info = dataset();
  EXPECT_NO_THROW(check_run_settings(bars.view(), info, cfg, nullptr));
  EXPECT_THROW(check_run_settings(bars.view(), info, cfg, &short_ticks), DataValidationError);
  // Now both the costs and the ticks are bad; getting the cost message shows that the ticks are
  // checked later.
  cfg.commission_bps = -1;
  try {
    check_run_settings(bars.view(), info, cfg, &short_ticks);
    ADD_FAILURE() << "passed";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.what(), kCosts);
  }
}

}  // namespace
}  // namespace torvik::run
