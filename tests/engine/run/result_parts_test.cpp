/*
 * Builds the separate parts of a run's result record from settings, symbols and daily returns, and
 * pins their exact shape. Key names and order are checked as well as values, since readers of the
 * stored record see both. The last test makes sure that no NaN or infinity gets into what is
 * stored.
 */
#include "engine/run/result_parts.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/run/run_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvik::run {
namespace {

using fixtures::dataset;
using fixtures::keys_of;
using json::Json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json::strictly_equal(actual, expected))
      << "actual   " << json::dumps(actual) << "\nexpected " << json::dumps(expected);
}

// With no explicit take profit the distance is stop loss times reward to risk, 10 * 2 = 20,
// counted in the unit of the symbol: 0.1 for gold, 0.0001 for a currency pair.
TEST(RunResultParts, FixedExitLogicCountsInTheSymbolsUnit) {
  SearchConfig cfg;
  cfg.exit_mode = "fixed_sl_tp";
  cfg.stop_loss_pips = 10;
  cfg.reward_risk = 2;
  cfg.trailing_stop = true;
  const Json gold = exit_logic(dataset({"XAUUSD"}), cfg);
  EXPECT_EQ(keys_of(gold), (std::vector<std::string>{"mode", "stop_loss_points", "take_profit_points",
                                                      "evolved_per_genome", "point_unit_price", "trailing_stop",
                                                      "unit_label", "trigger_resolution"}));
  expect_json(gold["take_profit_points"], 20.0);
  expect_json(gold["point_unit_price"], 0.1);
  EXPECT_EQ(gold["unit_label"], "gold pips");
  EXPECT_EQ(gold["trailing_stop"], true);

  // An explicit take profit wins over the derived one: 35 is reported, not 20.
  cfg.take_profit_points = 35.0;
  const Json pair = exit_logic(dataset({"EURUSD"}), cfg);
  expect_json(pair["take_profit_points"], 35.0);
  expect_json(pair["point_unit_price"], 0.0001);
  EXPECT_EQ(pair["unit_label"], "pips");
}

TEST(RunResultParts, SignalExitsAreTheTwoKeyRecordYetABadUnitStillFails) {
  SearchConfig cfg;
  const Json exits = exit_logic(dataset(), cfg);
  EXPECT_EQ(keys_of(exits), (std::vector<std::string>{"mode", "description"}));
  EXPECT_EQ(exits["mode"], "signal_reversal");
  // The two-key record shows no unit, yet the unit is still checked, so a negative size raises in
  // this exit mode too.
  cfg.exit_unit_size = -0.5;
  EXPECT_THROW(exit_logic(dataset(), cfg), DataValidationError);
}

TEST(RunResultParts, ExecutionModeFollowsExitsAndExecutionData) {
  // The first flag adds the stop and target wording, the second the M1 replay wording. The mode is
  // a C string, so it is compared by text and not by address.
  EXPECT_STREQ(execution_text(true, true).mode,
               "M1 OHLC replay with intrabar SL/TP checks and next-open signal fills");
  EXPECT_STREQ(execution_text(false, true).mode, "M1 OHLC replay with next-open signal fills");
  EXPECT_STREQ(execution_text(true, false).mode, "OHLC-bar SL/TP checks");
  EXPECT_STREQ(execution_text(false, false).mode, "OHLC next-open approximation");
}

TEST(RunResultParts, SelectionConfigHoldsTheThirtyFourSettingsOnly) {
  SearchConfig cfg;
  cfg.wfo_folds = 12;
  const Json sc = selection_config(cfg);
  // The exact count catches a setting added to or lost from the record; the loop below names
  // settings that must stay out.
  EXPECT_EQ(sc.size(), 34u);
  for (const char* left_out : {"min_is_trades", "max_is_trades", "no_grid", "no_martingale", "is_sketches",
                               "is_prop_rules"}) {
    EXPECT_FALSE(sc.contains(left_out)) << left_out;
  }
  EXPECT_EQ(keys_of(sc).front(), "is_fraction");
  EXPECT_EQ(keys_of(sc).back(), "friday_flat_hour");
  // Unset optional settings are written as null and not omitted, so the number of keys does not
  // depend on the configuration.
  EXPECT_TRUE(sc["point_size"].is_null());
  EXPECT_TRUE(sc["exit_unit_size"].is_null());
  EXPECT_EQ(sc["wfo_folds"], 12);  // as requested, not clamped
}

TEST(RunResultParts, DailyRowsAndStoredValuesHoldNoNonFiniteNumber) {
  metrics::DailyReturns daily;
  // Days are counted from 1970-01-01 and each value belongs to the next calendar day, so the three
  // values cover days 19724 to 19726.
  daily.first_day = 19724;  // 2024-01-02
  daily.values = {0.01, kNaN, -0.02};
  expect_json(daily_return_rows(daily), Json::parse(R"([{"date": "2024-01-02", "return": 0.01},
      {"date": "2024-01-03", "return": null}, {"date": "2024-01-04", "return": -0.02}])"));

  // Non-finite numbers sit at the top level, in a list and in an inner object, so the replacement
  // has to descend into both kinds of container. Finite values, integers included, must come
  // through unchanged.
  Json nested = {{"a", kInf}, {"b", {1, kNaN, 2.5}}, {"c", {{"d", -kInf}, {"e", 3}}}};
  expect_json(json_safe(nested), Json::parse(R"({"a": null, "b": [1, null, 2.5], "c": {"d": null, "e": 3}})"));
  json::DumpOptions strict;
  // Checks the same through the writer: the cleaned value must also dump with NaN output switched
  // off.
  strict.allow_nan = false;
  EXPECT_NO_THROW(json::dumps(json_safe(nested), strict));
}

}  // namespace
}  // namespace torvik::run
