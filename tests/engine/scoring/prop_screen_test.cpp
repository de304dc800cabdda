/*
 * Checks three layers of the prop rules. resolve_prop_filter turns a user's filter into a flat
 * rule object or null, prop_rule_screen compounds daily and per-unit returns into equity and
 * measures them against such rules, and is_prop_ok wraps the screen into a pass or fail for an
 * in-sample result. Bad input is refused with an exception in the first layer, whereas in the last
 * it becomes a failed verdict with a reason. Returns are fractions, so 0.02 is a gain of 2 %,
 * while limits and reported figures are percentages.
 */
#include "engine/scoring/prop_screen.hpp"

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace torvik::scoring {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Compared in full, so a change to the wording or to the list of presets has to be repeated here.
constexpr const char* kUnknownPreset = "Prop firm preset must be one of hs1, hs2 or hsfunded";

// Expects `filter` to be refused with InvalidValueError carrying exactly `message`.
void expect_refused(const Json& filter, const std::string& message) {
  // Only InvalidValueError is caught. An exception of another type leaves the helper and fails the
  // test, and an accepted filter is recorded as a non-fatal failure, so a loop over cases goes on
  // to the next one.
  try {
    resolve_prop_filter(filter);
    ADD_FAILURE() << "accepted " << json::dumps(filter);
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Expected values are written in the number kind they must have, 4.0 for a real and 3 for a whole
// number. Both sides are dumped on a mismatch because the bare true or false of the comparison
// would not show the difference.
void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json::strictly_equal(actual, expected))
      << "actual   " << json::dumps(actual) << "\nexpected " << json::dumps(expected);
}

TEST(ResolvePropFilter, EmptyValuesMeanNoRulesAndOtherNonMappingsAreRefused) {
  // All six resolve to null, not to an empty object, so callers have one form to test for "no
  // rules".
  for (const Json& empty : {Json(nullptr), Json::object(), Json(""), Json(0), Json(false), Json::array()}) {
    SCOPED_TRACE(json::dumps(empty));
    EXPECT_TRUE(resolve_prop_filter(empty).is_null());
  }
  // These are the non-empty counterparts of the values above: 5 against 0, true against false, a
  // filled list against an empty one. A bare preset name is refused too; it has to sit under
  // preset_id.
  for (const Json& bad : {Json::array({1}), Json("hs1"), Json(5), Json(true)}) {
    SCOPED_TRACE(json::dumps(bad));
    expect_refused(bad, "Prop firm filter must be an object or omitted");
  }
}

TEST(ResolvePropFilter, PresetRulesComeFirstThenNewRulesInRuleKeyOrderThenThePresetId) {
  // The percentages come back as reals and the day count stays whole, although the preset table
  // stores all of them as whole numbers.
  expect_json(resolve_prop_filter({{"preset_id", "hs1"}}),
              Json{{"daily_loss_pct", 5.0}, {"trailing_drawdown_pct", 10.0}, {"target_pct", 10.0},
                   {"min_profitable_days", 3}, {"preset_id", "hs1"}});
  // The funded stage applies its stored 10 % target.
  expect_json(resolve_prop_filter({{"preset_id", "hsfunded"}}),
              Json{{"daily_loss_pct", 5.0}, {"trailing_drawdown_pct", 10.0}, {"target_pct", 10.0},
                   {"preset_id", "hsfunded"}});
  // Overrides keep the preset's place, null keeps the preset's value, new keys follow in rule
  // key order whatever order the input has; unknown keys are ignored.
  const Json input = {{"min_trading_days", 5}, {"preset_id", "hs2"},  {"target_pct", nullptr},
                      {"max_loss_pct", 8},     {"daily_loss_pct", 4}, {"colour", "red"}};
  // Traced on hs2: daily_loss_pct 4 replaces the preset's 5 in first place, the null target leaves
  // 6, max_loss_pct comes ahead of min_trading_days although the input has them the other way
  // round, and colour is dropped.
  expect_json(resolve_prop_filter(input),
              Json{{"daily_loss_pct", 4.0}, {"trailing_drawdown_pct", 10.0}, {"target_pct", 6.0},
                   {"min_profitable_days", 3}, {"max_loss_pct", 8.0}, {"min_trading_days", 5},
                   {"preset_id", "hs2"}});
  // No preset: only the user's rules, and no preset_id for an empty one.
  expect_json(resolve_prop_filter({{"preset_id", ""}, {"daily_loss_pct", "4.5"}}), Json{{"daily_loss_pct", 4.5}});
  // A filter that holds nothing but nulls leaves no rule behind and resolves to null, the same as
  // an omitted filter.
  EXPECT_TRUE(resolve_prop_filter({{"preset_id", nullptr}}).is_null());
  EXPECT_TRUE(resolve_prop_filter({{"daily_loss_pct", nullptr}}).is_null());
}

// A mistyped preset must not silently switch every prop rule off.
TEST(ResolvePropFilter, APresetIdThatNamesNoPresetIsRefused) {
  // Matching is exact, so upper case fails, and a number is refused with the same message as an
  // unknown name. A valid rule next to the bad id does not rescue the filter.
  const Json cases[] = {
      {{"preset_id", "hs3"}},
      {{"preset_id", "HS1"}},
      {{"preset_id", "hs3"}, {"daily_loss_pct", 4}},
      {{"preset_id", 7}},
      // The preset is looked up before any rule is range-checked.
      {{"preset_id", "nope"}, {"daily_loss_pct", 0}},
  };
  for (const Json& c : cases) {
    SCOPED_TRACE(json::dumps(c));
    expect_refused(c, kUnknownPreset);
  }
}

// The accepted range is open at 0 and closed at 100. Values outside it are refused, not clamped as
// the day rules are.
TEST(ResolvePropFilter, PercentageRulesMustLieAboveZeroAndAtMostHundred) {
  struct Case {
    Json value;
    bool accepted;
  };
  // NaN has its own case because each ordered comparison with it is false: a check that only asks
  // for "at or below 0" or "above 100" would let it through. The text "100" shows that numeric
  // text is converted before the range is checked.
  const Case cases[] = {{0, false},     {-1, false}, {100, true},  {100.5, false},
                        {kNaN, false},  {kInf, false}, {0.01, true}, {"100", true}};
  for (const char* key : {"daily_loss_pct", "max_loss_pct", "trailing_drawdown_pct", "max_drawdown_pct", "target_pct"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + " = " + json::dumps(c.value));
      const Json input = {{key, c.value}};
      if (c.accepted) {
        const Json rules = resolve_prop_filter(input);
        // The whole number 100 and the text "100" must both have become reals by now.
        EXPECT_TRUE(rules[key].is_number_float());
      } else {
        expect_refused(input, std::string("Prop rule ") + key + " must be between 0 and 100");
      }
    }
  }
  // The first out-of-range rule in rule order is named, whatever the input order.
  expect_refused({{"target_pct", 0}, {"daily_loss_pct", 200}}, "Prop rule daily_loss_pct must be between 0 and 100");
  // The preset puts target_pct ahead of max_drawdown_pct in the merged rules, yet max_drawdown_pct
  // is the one named. The check therefore follows the rule key order, not the order of the result.
  expect_refused({{"preset_id", "hs1"}, {"target_pct", 500}, {"max_drawdown_pct", 0}},
                 "Prop rule max_drawdown_pct must be between 0 and 100");
}

TEST(ResolvePropFilter, DayRulesAreCutToWholeNumbersAndClampedToAYear) {
  struct Case {
    Json value;
    std::int64_t expected;
  };
  // 400 is cut back to 365 and -3 raised to 0. 2.9 loses its fraction and gives 2, and -2.9 ends
  // at 0 through the lower bound. True counts as 1.
  const Case cases[] = {{400, 365}, {-3, 0}, {2.9, 2}, {-2.9, 0}, {"7", 7}, {true, 1}, {365, 365}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.value));
    const Json rules = resolve_prop_filter({{"min_trading_days", c.value}});
    // A result of 0 is still stored as a rule; only null leaves a rule out.
    expect_json(rules, Json{{"min_trading_days", c.expected}});
  }
}

TEST(ResolvePropFilter, RuleValuesThatAreNoNumbersFailTheirConversion) {
  EXPECT_THROW(resolve_prop_filter({{"daily_loss_pct", "abc"}}), InvalidValueError);
  // Text for a day rule has to spell a whole number: "2.5" fails here, while the real 2.9 is
  // merely cut to 2 in the test above.
  EXPECT_THROW(resolve_prop_filter({{"min_trading_days", "2.5"}}), InvalidValueError);
  // A list is the wrong type, not a badly written number, so the exception type differs from that
  // for "abc".
  EXPECT_THROW(resolve_prop_filter({{"daily_loss_pct", Json::array({1})}}), TypeMismatchError);
  // The throw itself is pinned by the first expectation; this block only reads the message, which
  // must quote the offending text so that the user can find it.
  try {
    resolve_prop_filter({{"daily_loss_pct", "abc"}});
  } catch (const InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos) << e.what();
  }
}

// ---- the screen ----------------------------------------------------------------------------

TEST(PropRuleScreen, MeasuresDailyEquityAndHasAllKeysInOrder) {
  // Equity 1.02, 0.9894, 0.9894, 0.999294; peak 1.02 from day one.
  const std::vector<double> daily = {0.02, -0.03, 0.0, 0.01};
  // No units and no rules: the metrics are still measured in full, and nothing can be violated.
  const Json record = prop_rule_screen(daily, {}, Json::object());
  // Fatal on purpose: the iterator below is advanced four times and would run past the end of a
  // shorter record.
  ASSERT_EQ(record.size(), 4u);
  auto it = record.begin();
  EXPECT_EQ(it++.key(), "eligible");
  EXPECT_EQ(it++.key(), "violations");
  EXPECT_EQ(it++.key(), "metrics");
  EXPECT_EQ(it++.key(), "method");
  EXPECT_EQ(record["eligible"], true);
  EXPECT_EQ(record["violations"], Json::array());
  EXPECT_EQ(record["method"], kPropMethod);

  const Json& m = record["metrics"];
  const char* keys[] = {"max_daily_loss_pct", "max_loss_from_initial_pct", "max_peak_to_valley_drawdown_pct",
                        "trading_days", "profitable_days", "target_reached",
                        "trailing_drawdown_balance_or_equity_pct"};
  // Also fatal, since the loop indexes keys with the position in m.
  ASSERT_EQ(m.size(), 7u);
  std::size_t k = 0;
  for (auto mit = m.begin(); mit != m.end(); ++mit, ++k) EXPECT_EQ(mit.key(), keys[k]);
  // The worst day is the -0.03. The lowest equity, 0.9894, lies 1.06 % below the start of 1.0 and
  // 3 % below the peak of 1.02. Of the four days the 0.0 one is not counted as traded, which
  // leaves 3, two of them gains.
  EXPECT_NEAR(m["max_daily_loss_pct"].get<double>(), 3.0, 1e-9);
  EXPECT_NEAR(m["max_loss_from_initial_pct"].get<double>(), 1.06, 1e-9);
  EXPECT_NEAR(m["max_peak_to_valley_drawdown_pct"].get<double>(), 3.0, 1e-9);
  expect_json(m["trading_days"], 3);
  expect_json(m["profitable_days"], 2);
  EXPECT_EQ(m["target_reached"], true);  // no target rule
  // With no unit returns the trailing figure is taken from daily equity, so the two are compared
  // exactly, without a tolerance.
  EXPECT_EQ(m["trailing_drawdown_balance_or_equity_pct"], m["max_peak_to_valley_drawdown_pct"]);
}

TEST(PropRuleScreen, AFirstDayLossIsNoPeakToValleyDrawdownButCountsInTheTrailingOne) {
  // Daily equity is 0.95, then 1.045. Its peak begins with the first day's close of 0.95, not with
  // the starting 1.0, so equity never falls below a peak, while the loss from the start is 5 %.
  const std::vector<double> daily = {-0.05, 0.10};
  const Json without_units = prop_rule_screen(daily, {}, Json::object())["metrics"];
  EXPECT_NEAR(without_units["max_daily_loss_pct"].get<double>(), 5.0, 1e-9);
  EXPECT_NEAR(without_units["max_loss_from_initial_pct"].get<double>(), 5.0, 1e-9);
  EXPECT_EQ(without_units["max_peak_to_valley_drawdown_pct"].get<double>(), 0.0);
  EXPECT_EQ(without_units["trailing_drawdown_balance_or_equity_pct"].get<double>(), 0.0);

  // The unit high-water mark starts at the starting equity 1.0.
  const std::vector<double> units = {-0.05, 0.0, 0.10};
  const Json with_units = prop_rule_screen(daily, units, Json::object())["metrics"];
  EXPECT_NEAR(with_units["trailing_drawdown_balance_or_equity_pct"].get<double>(), 5.0, 1e-9);
}

TEST(PropRuleScreen, TrailingDrawdownTakesTheDeeperOfUnitAndDailyEquityWithNonFiniteUnitsFlat) {
  // Units: 1.1, 1.1 (NaN is flat), 0.88, 0.924 against a mark of 1.1: 20 %. Days: 1.1, 0.924: 16 %.
  const std::vector<double> daily = {0.1, -0.16};
  // Both series end at 0.924, but only the units see the low of 0.88 within the second day. The
  // NaN must not spread, or every later equity value would be NaN as well.
  const std::vector<double> units = {0.1, kNaN, -0.2, 0.05};
  const Json m = prop_rule_screen(daily, units, Json::object())["metrics"];
  EXPECT_NEAR(m["max_peak_to_valley_drawdown_pct"].get<double>(), 16.0, 1e-9);
  EXPECT_NEAR(m["trailing_drawdown_balance_or_equity_pct"].get<double>(), 20.0, 1e-9);
}

TEST(PropRuleScreen, ReportsEveryBrokenRuleInRuleOrderWithTwoDecimals) {
  // Equity 1.01 then 0.9563286: worst day 5.314 %, loss from the start 4.36714 %, drawdown 5.314 %.
  const std::vector<double> daily = {0.01, -0.05314, 0.0};
  // The rules are listed in the reverse of the reporting order, so the order of the messages below
  // cannot come from the input.
  const Json rules = {{"target_pct", 10.0},      {"min_profitable_days", 3}, {"min_trading_days", 5},
                      {"max_drawdown_pct", 1.0}, {"trailing_drawdown_pct", 4.0}, {"max_loss_pct", 3.0},
                      {"daily_loss_pct", 2.0}};
  const Json record = prop_rule_screen(daily, {}, rules);
  EXPECT_EQ(record["eligible"], false);
  // The last day is flat, which leaves two active days and one profitable one. With no units
  // given, the trailing and the maximum drawdown are the same 5.314 % held against different
  // limits. Equity peaks at 1.01, far from the 1.10 that the target needs.
  const Json expected = Json::array({
      "daily loss 5.31% exceeds 2.00%",
      "maximum loss 4.37% exceeds 3.00%",
      "trailing drawdown 5.31% (peak of balance/equity) exceeds 4.00%",
      "maximum drawdown 5.31% exceeds 1.00%",
      "only 2 active trading days; 5 required",
      "only 1 profitable days; 3 required",
      "profit target 10.00% not reached",
  });
  expect_json(record["violations"], expected);
  EXPECT_EQ(record["metrics"]["target_reached"], false);
}

TEST(PropRuleScreen, ALimitIsBrokenOnlyBeyondATolerance) {
  struct Case {
    const char* name;
    double worst_day;
    bool broken;
  };
  // The names put the tolerance at 1e-11 as a fraction, which is 1e-9 percentage points. It keeps
  // rounding in the conversion to percent from breaking a limit that is met exactly.
  const Case cases[] = {
      {"exactly at the limit", -0.05, false},
      {"half the tolerance above", -(0.05 + 5e-12), false},
      {"twice the tolerance above", -(0.05 + 2e-11), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> daily = {c.worst_day};
    const Json record = prop_rule_screen(daily, {}, {{"daily_loss_pct", 5}});
    EXPECT_EQ(record["eligible"], !c.broken);
    // Both figures print as 5.00 because the comparison uses the unrounded loss of about
    // 5.000000002 %.
    if (c.broken) expect_json(record["violations"], Json::array({"daily loss 5.00% exceeds 5.00%"}));
  }
}

TEST(PropRuleScreen, TargetReachedOnAnyDayCountsAndFlatDaysAreNeitherActiveNorProfitable) {
  // Equity touches 1.12 and ends at 0.896. The target of 1.10 was met on day one and stays met,
  // and the 20 % fall breaks nothing because no loss rule is set.
  const std::vector<double> up_then_down = {0.12, -0.2};
  EXPECT_EQ(prop_rule_screen(up_then_down, {}, {{"target_pct", 10}})["eligible"], true);

  // 1e-13 is flat (not active) yet above 0 (profitable); 0.0 days still take part in equity.
  const std::vector<double> daily = {0.0, 1e-13, 0.01, 0.0};
  // A null rule passed straight to the screen is treated as unset, so only the trading day rule
  // can fail here.
  const Json record = prop_rule_screen(daily, {}, {{"min_trading_days", 2}, {"min_profitable_days", nullptr}});
  expect_json(record["metrics"]["trading_days"], 1);
  expect_json(record["metrics"]["profitable_days"], 2);
  expect_json(record["violations"], Json::array({"only 1 active trading days; 2 required"}));
}

TEST(PropRuleScreen, NonFiniteDaysAreLeftOutAndNoUsableDayGivesAShortRecord) {
  // Unlike a unit return, which is read as flat, a non-finite day is removed altogether, so the
  // day counts must match those of the two-day series too.
  const std::vector<double> gappy = {0.01, kNaN, -0.02, kInf};
  const std::vector<double> clean = {0.01, -0.02};
  expect_json(prop_rule_screen(gappy, {}, Json::object()), prop_rule_screen(clean, {}, Json::object()));

  // The short record has no method key and an empty metrics object, so a reader has to expect
  // missing figures whenever eligible is false.
  const std::vector<double> none;
  expect_json(prop_rule_screen(none, {}, {{"daily_loss_pct", 5}}),
              Json{{"eligible", false}, {"violations", Json::array({"No daily observations"})}, {"metrics", Json::object()}});
  // Days that exist but are all unusable get a message of their own. The result is ineligible even
  // without a single rule.
  const std::vector<double> all_bad = {kNaN, kInf, -kInf};
  expect_json(prop_rule_screen(all_bad, {}, Json::object()),
              Json{{"eligible", false}, {"violations", Json::array({"No finite daily observations"})},
                   {"metrics", Json::object()}});
}

TEST(PropRuleScreen, ReadsTheDailyAndUnitSeriesOfASimulationResult) {
  metrics::SimResult sim;
  sim.daily.values = {0.1, -0.16};
  sim.returns = {0.1, -0.2, 0.05};
  // The values differ enough to reveal swapped series: as daily returns the units would give a
  // worst day of 20 % instead of 16 % and three trading days instead of two.
  expect_json(prop_rule_screen(sim, {{"trailing_drawdown_pct", 10}}),
              prop_rule_screen(sim.daily.values, sim.returns, {{"trailing_drawdown_pct", 10}}));
}

// ---- the in-sample verdict -----------------------------------------------------------------

TEST(InSamplePropVerdict, WithoutRulesEveryResultPasses) {
  metrics::SimResult sim;  // not even a daily series
  // The screen alone would call a result without days ineligible, so ok here shows that missing
  // rules settle the verdict first. The default setting and an empty object count as the same.
  SearchConfig cfg;
  EXPECT_TRUE(is_prop_ok(sim, cfg).ok);
  cfg.is_prop_rules = Json::object();
  EXPECT_TRUE(is_prop_ok(sim, cfg).ok);
}

TEST(InSamplePropVerdict, FailsClosedWithTheReasonRecorded) {
  metrics::SimResult losing;
  losing.daily.values = {-0.05};
  metrics::SimResult empty;
  // sim points at the locals above, which outlive the table. reason_part is looked up only for
  // failing cases, because an empty text would be found in any reason.
  struct Case {
    const char* name;
    const metrics::SimResult* sim;
    Json rules;
    bool ok;
    std::string reason_part;
  };
  // The 5 % loss passes a limit of 6 and breaks one of 2. In the last two cases the rules cannot
  // be evaluated at all; this must come back as a failed verdict, since an exception would fail
  // the test and a pass would let an unchecked result through.
  const Case cases[] = {
      {"eligible", &losing, {{"daily_loss_pct", 6}}, true, ""},
      {"broken rule", &losing, {{"daily_loss_pct", 2}}, false, "daily loss 5.00% exceeds 2.00%"},
      {"no daily series", &empty, {{"daily_loss_pct", 2}}, false, "No daily observations"},
      {"rule that is no number", &losing, {{"daily_loss_pct", "abc"}}, false, "could not be evaluated"},
      {"rules that are no mapping", &losing, Json::array({1}), false, "could not be evaluated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchConfig cfg;
    cfg.is_prop_rules = Json(c.rules);
    const PropVerdict verdict = is_prop_ok(*c.sim, cfg);
    EXPECT_EQ(verdict.ok, c.ok);
    if (c.ok) {
      // A passing verdict carries no reason.
      EXPECT_TRUE(verdict.reason.empty()) << verdict.reason;
    } else {
      EXPECT_NE(verdict.reason.find(c.reason_part), std::string::npos) << verdict.reason;
    }
  }
}

}  // namespace
}  // namespace torvik::scoring
