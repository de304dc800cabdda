/*
 * Covers the gates that decide whether a candidate counts as robust. validation_gate_thresholds
 * merges a run's settings over the defaults, basic_oos_gates judges the out-of-sample metrics with
 * them, and robustness_report adds the Monte Carlo and walk-forward gates and passes only if its
 * gates do. The helpers build inputs that pass by default, so each test spoils one part and can
 * tie the outcome to it. Gates are found by position or by id, which makes their order part of
 * what is tested.
 */
#include "engine/scoring/validation_gates.hpp"

#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace torvik::scoring {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Used where the number kind matters, such as a threshold that must be 10.0 and not 10; plain
// EXPECT_EQ serves where it does not.
void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json::strictly_equal(actual, expected))
      << "actual   " << json::dumps(actual) << "\nexpected " << json::dumps(expected);
}

// Passes each basic gate under a default SearchConfig: 9 trades against 6 required, a gain, a
// profit factor above 1.0, one open position and no lot increase after a loss.
Json passing_metrics() {
  return {{"net_return_pct", 3.2}, {"max_drawdown_pct", -4.0}, {"profit_factor", 1.8}, {"trades", 9},
          {"max_open_positions", 1}, {"lot_increases_after_loss", 0}};
}

// Drawdowns are negative here, so the worst outcomes sit at the 5th percentile; that entry feeds
// the 95 % worst-case gate. The other percentiles are fixed and milder, so reading the wrong one
// changes the result.
Json mc_report(double tail, double negative) {
  return {{"available", true},
          {"max_drawdown_pct_percentiles", {{"5", tail}, {"25", -8.0}, {"50", -5.0}, {"75", -3.0}, {"95", -1.0}}},
          {"probability_negative_return_pct", negative}};
}

// One fold per entry. The entries are Json rather than double so that a test can pass a null net
// return.
Json wfo_report(const std::vector<Json>& fold_nets) {
  Json folds = Json::array();
  for (const Json& net : fold_nets) folds.push_back({{"test_metrics", {{"net_return_pct", net}}}});
  return {{"anchored", {{"folds", folds}}}};
}

// A run's own thresholds live inside candidate_space under validation_gates. Any Json is accepted,
// which lets tests store values that are not objects.
SearchConfig config_with_gates(Json validation_gates) {
  SearchConfig cfg;
  cfg.candidate_space = Json{{"validation_gates", std::move(validation_gates)}};
  return cfg;
}

// The reference points into report, so the report has to be a named variable that outlives its
// use. With no match the test is marked as failed and a static null is returned, as a reference to
// a local would dangle.
const Json& check(const Json& report, const std::string& id) {
  for (const Json& g : report["checks"]) {
    if (g["id"] == id) return g;
  }
  static const Json none;
  ADD_FAILURE() << "no gate " << id << " in " << json::dumps(report["checks"]);
  return none;
}

// Reduces the checks to their ids, so that presence and order can be compared in one step.
std::vector<std::string> ids(const Json& checks) {
  std::vector<std::string> out;
  for (const Json& g : checks) out.push_back(g["id"].get<std::string>());
  return out;
}

TEST(RobustnessReport, APassingCandidateHasEveryGateRecordThresholdsAndTheNote) {
  // The tail of -12.34567 is shown as its size with three decimals, 12.346, and the probability
  // 22.456 with two, 22.46. Three of four folds are positive, and 0.75 clears the required 0.6.
  const Json report =
      robustness_report(passing_metrics(), mc_report(-12.34567, 22.456), wfo_report({1.0, -0.5, 2.0, 0.3}),
                        SearchConfig{}, nullptr);
  const Json expected_checks = Json::array({
      {{"id", "oos_trades"}, {"label", "OOS completed trades"}, {"value", 9}, {"threshold", 6}, {"passed", true}},
      {{"id", "oos_net_return"}, {"label", "OOS net return positive"}, {"value", 3.2}, {"threshold", 0},
       {"passed", true}},
      {{"id", "oos_profit_factor"}, {"label", "OOS profit factor"}, {"value", 1.8}, {"threshold", 1.0},
       {"passed", true}},
      {{"id", "no_grid"}, {"label", "No grid trading \u00b7 max simultaneous open positions"}, {"value", 1},
       {"threshold", 1}, {"passed", true}},
      {{"id", "no_martingale"}, {"label", "No martingale \u00b7 lot increases after a loss"}, {"value", 0},
       {"threshold", 0}, {"passed", true}},
      {{"id", "mc_tail_drawdown"}, {"label", "Monte Carlo 95% worst-case drawdown"}, {"value", 12.346},
       {"threshold", 20.0}, {"passed", true}},
      {{"id", "mc_negative_probability"}, {"label", "Monte Carlo probability of a losing path"}, {"value", 22.46},
       {"threshold", 40.0}, {"passed", true}},
      {{"id", "wfo_positive_folds"}, {"label", "Walk-forward positive test folds"}, {"value", "3/4"},
       {"threshold", 0.6}, {"passed", true}},
  });
  // With no prop filter, drawdown_limit_pct simply repeats the configured tail limit of 20. The
  // thresholds are stored with the result so that it can be read without the configuration.
  expect_json(report, Json{{"passed", true},
                           {"checks", expected_checks},
                           {"thresholds", {{"min_oos_profit_factor", 1.0},
                                           {"max_mc_p95_drawdown_pct", 20.0},
                                           {"max_mc_probability_negative_pct", 40.0},
                                           {"min_wfo_positive_fold_ratio", 0.6},
                                           {"drawdown_limit_pct", 20.0}}},
                           {"note", "Gates use historical simulations only; passing them does not predict "
                                    "future results."}});
}

TEST(BasicOosGates, TradeThresholdIsHalfTheInSampleMinimumButNeverBelowFive) {
  struct Case {
    std::int64_t min_is_trades;
    std::int64_t trades;
    std::int64_t threshold;
    bool passed;
  };
  // Half is rounded down and then raised to at least 5: 12 gives 6, 8 gives 4 and so 5, 31 gives
  // 15, and -3 also ends at 5. Reaching the threshold is enough, so 15 trades pass against 15
  // while 14 fail.
  const Case cases[] = {{12, 6, 6, true}, {12, 5, 6, false}, {8, 5, 5, true}, {30, 14, 15, false},
                        {31, 15, 15, true}, {-3, 5, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min_is_trades) + " / " + std::to_string(c.trades));
    SearchConfig cfg;
    cfg.min_is_trades = c.min_is_trades;
    Json m = passing_metrics();
    m["trades"] = c.trades;
    // The thresholds are resolved separately and handed in; the trade threshold asserted here
    // comes from min_is_trades instead.
    const Json checks = basic_oos_gates(m, cfg, validation_gate_thresholds(cfg));
    const Json& g = checks[0];
    EXPECT_EQ(g["threshold"], c.threshold);
    EXPECT_EQ(g["passed"], c.passed);
  }
}

TEST(BasicOosGates, NetReturnAndProfitFactorGates) {
  struct Case {
    const char* name;
    Json net;
    Json pf;
    Json trades;
    bool net_passed;
    bool pf_passed;
  };
  // The profit factor must lie strictly above the minimum, so 1.0 against 1.0 fails. An infinite
  // factor, as when nothing was lost, is stored as null; a null therefore passes if there is a
  // positive net return and at least one trade, and fails if either is missing.
  const Case cases[] = {
      {"profit factor above the minimum", 3.2, 1.01, 7, true, true},
      {"profit factor equal to the minimum fails", 3.2, 1.0, 7, true, false},
      {"null profit factor with gains and trades", 3.2, nullptr, 7, true, true},
      {"null profit factor without trades", 3.2, nullptr, 0, true, false},
      {"null profit factor with a loss", -1.0, nullptr, 7, false, false},
      {"null profit factor with a null net return", nullptr, nullptr, 7, false, false},
      {"zero net return", 0.0, 1.5, 7, false, true},
      // NaN in memory reads as the null it becomes when stored.
      {"NaN profit factor with gains and trades", 3.2, kNaN, 7, true, true},
      {"NaN net return", kNaN, 1.5, 7, false, true},
      {"NaN net return and profit factor", kNaN, kNaN, 7, false, false},
      {"NaN trades read as none", 3.2, kNaN, kNaN, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only three metrics are given. The gates for open positions and lot increases still run under
    // the default config and have to cope with the absent keys.
    const Json m = {{"net_return_pct", c.net}, {"profit_factor", c.pf}, {"trades", c.trades}};
    const Json gates = basic_oos_gates(m, SearchConfig{}, validation_gate_thresholds(SearchConfig{}));
    EXPECT_EQ(gates[1]["passed"], c.net_passed);
    EXPECT_EQ(gates[2]["passed"], c.pf_passed);
    // A value is shown as stored: NaN shows as null.
    const bool net_missing = c.net.is_null() || (c.net.is_number_float() && std::isnan(c.net.get<double>()));
    const bool pf_missing = c.pf.is_null() || (c.pf.is_number_float() && std::isnan(c.pf.get<double>()));
    // NaN is unequal even to itself, so the expected value has to be switched to null before
    // comparing. A present value must be shown unchanged, including its number kind.
    expect_json(gates[1]["value"], net_missing ? Json(nullptr) : c.net);
    expect_json(gates[2]["value"], pf_missing ? Json(nullptr) : c.pf);
  }
}

TEST(BasicOosGates, ConditionalGatesAppearOnlyUnderTheirConditions) {
  SearchConfig relaxed;
  // With both switches off the two gates are absent, not passed, even though m holds 3 open
  // positions and 2 lot increases that would fail them.
  relaxed.no_grid = false;
  relaxed.no_martingale = false;
  Json m = passing_metrics();
  m["max_open_positions"] = 3;
  m["lot_increases_after_loss"] = 2;
  const Json gates = validation_gate_thresholds(relaxed);
  EXPECT_EQ(ids(basic_oos_gates(m, relaxed, gates)),
            (std::vector<std::string>{"oos_trades", "oos_net_return", "oos_profit_factor"}));

  // Both switches are on by default. The same metrics now fail: 3 positions against 1 allowed, and
  // 2 increases against 0.
  const SearchConfig strict;
  const Json checks = basic_oos_gates(m, strict, gates);
  EXPECT_EQ(checks[3]["id"], "no_grid");
  EXPECT_EQ(checks[3]["passed"], false);
  EXPECT_EQ(checks[4]["id"], "no_martingale");
  EXPECT_EQ(checks[4]["passed"], false);
  // One count is removed and the other set to null. Both read as 0, are shown as 0 and pass.
  Json unset = passing_metrics();
  unset.erase("max_open_positions");
  unset["lot_increases_after_loss"] = nullptr;
  const Json unset_checks = basic_oos_gates(unset, strict, gates);
  expect_json(unset_checks[3]["value"], 0);
  EXPECT_EQ(unset_checks[3]["passed"], true);
  expect_json(unset_checks[4]["value"], 0);
  EXPECT_EQ(unset_checks[4]["passed"], true);
}

TEST(BasicOosGates, PropRuleGateShowsTheViolationsOfTheStoredScreen) {
  const SearchConfig cfg;
  const Json gates = validation_gate_thresholds(cfg);
  // The screen's verdict is taken from the stored record, not computed again. Its gate comes last,
  // and its value is the list of violations itself, so a reader sees the reasons directly.
  Json broken = passing_metrics();
  broken["prop_rule_screen"] = {{"eligible", false}, {"violations", Json::array({"daily loss 6.00% exceeds 5.00%"})}};
  expect_json(basic_oos_gates(broken, cfg, gates).back(),
              Json{{"id", "prop_rules"}, {"label", "Prop rule screen"},
                   {"value", Json::array({"daily loss 6.00% exceeds 5.00%"})}, {"threshold", "no violations"},
                   {"passed", false}});
  // A screen without a violations key shows an empty list instead of null.
  Json clean = passing_metrics();
  clean["prop_rule_screen"] = {{"eligible", true}};
  expect_json(basic_oos_gates(clean, cfg, gates).back()["value"], Json::array());
  EXPECT_EQ(basic_oos_gates(clean, cfg, gates).back()["passed"], true);
  // A null screen means that no prop rules were applied, so the gate is left out and no_martingale
  // stays the last one.
  Json no_screen = passing_metrics();
  no_screen["prop_rule_screen"] = nullptr;
  EXPECT_EQ(basic_oos_gates(no_screen, cfg, gates).back()["id"], "no_martingale");
}

TEST(RobustnessReport, MonteCarloGatesCompareUnroundedValuesWithTheDrawdownLimit) {
  struct Case {
    const char* name;
    Json mc;
    Json prop_filter;
    bool tail_passed;
    bool negative_passed;
  };
  // Starts from a probability of 0, which would pass, so the failure expected below can only come
  // from the missing key.
  Json no_probability = mc_report(-5.0, 0.0);
  no_probability.erase("probability_negative_return_pct");
  // Meeting a limit passes: 20.0 against 20 and 40.0 against 40. The prop rule lowers the limit
  // from 20 to 10, so a tail of 12 fails; a prop value of 0 falls back to 20, and the same tail
  // passes. An absent probability counts as the worst case.
  const Case cases[] = {
      {"both at their limits", mc_report(-20.0, 40.0), nullptr, true, true},
      {"just beyond the limits", mc_report(-20.0004, 40.004), nullptr, false, false},
      {"absent probability reads as 100", no_probability, nullptr, true, false},
      {"prop trailing drawdown is the limit", mc_report(-12.0, 10.0), {{"trailing_drawdown_pct", 10.0}}, false, true},
      {"prop trailing drawdown 0 is no limit", mc_report(-12.0, 10.0), {{"trailing_drawdown_pct", 0.0}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The single fold is positive and the metrics pass, so the overall result depends on the two
    // Monte Carlo gates alone.
    const Json report = robustness_report(passing_metrics(), c.mc, wfo_report({1.0}), SearchConfig{}, c.prop_filter);
    EXPECT_EQ(check(report, "mc_tail_drawdown")["passed"], c.tail_passed);
    EXPECT_EQ(check(report, "mc_negative_probability")["passed"], c.negative_passed);
    EXPECT_EQ(report["passed"], c.tail_passed && c.negative_passed);
  }
  // The shown value is rounded; 20.0004 shows as 20.0 although it fails.
  const Json beyond = robustness_report(passing_metrics(), mc_report(-20.0004, 40.004), wfo_report({1.0}),
                                        SearchConfig{}, nullptr);
  // 20.0004 loses its last digit at three decimals and 40.004 at two, so both gates show a value
  // equal to their limit and still fail.
  expect_json(check(beyond, "mc_tail_drawdown")["value"], 20.0);
  expect_json(check(beyond, "mc_negative_probability")["value"], 40.0);
}

TEST(RobustnessReport, APropTrailingDrawdownOverridesTheConfiguredTailLimitAndBothAreShown) {
  // The tail of 12 lies between the two limits: it would pass the configured 25 but not the prop
  // rule's 10.
  const SearchConfig cfg = config_with_gates({{"max_mc_p95_drawdown_pct", 25}});
  const Json report = robustness_report(passing_metrics(), mc_report(-12.0, 10.0), wfo_report({1.0}), cfg,
                                        {{"daily_loss_pct", 5.0}, {"trailing_drawdown_pct", 10.0}});
  // The gate shows the limit it really used, while the thresholds keep the configured 25 next to
  // it, so the override stays visible.
  expect_json(check(report, "mc_tail_drawdown")["threshold"], 10.0);
  expect_json(report["thresholds"]["max_mc_p95_drawdown_pct"], 25.0);
  expect_json(report["thresholds"]["drawdown_limit_pct"], 10.0);
}

TEST(RobustnessReport, AMonteCarloStageThatDidNotRunFailsTheReport) {
  // A stage that did not run hands its reason over in the report, and that text becomes the value
  // of the gate.
  const Json mc = {{"available", false}, {"reason", "Only 3 OOS trades; at least 5 required"}};
  const Json report = robustness_report(passing_metrics(), mc, wfo_report({1.0}), SearchConfig{}, nullptr);
  EXPECT_EQ(report["passed"], false);
  // A single monte_carlo gate takes the place of the tail and probability gates. All the other
  // inputs pass, so this gate alone fails the report: missing evidence is not treated as a pass.
  EXPECT_EQ(ids(report["checks"]),
            (std::vector<std::string>{"oos_trades", "oos_net_return", "oos_profit_factor", "no_grid", "no_martingale",
                                      "monte_carlo", "wfo_positive_folds"}));
  expect_json(check(report, "monte_carlo"),
              Json{{"id", "monte_carlo"}, {"label", "Monte Carlo available"},
                   {"value", "Only 3 OOS trades; at least 5 required"}, {"threshold", "at least 5 OOS trades"},
                   {"passed", false}});
  // Without a reason the value is null; the gate is still there and the lookup does not throw.
  const Json without_reason = robustness_report(passing_metrics(), {{"available", false}}, wfo_report({1.0}),
                                                SearchConfig{}, nullptr);
  EXPECT_TRUE(check(without_reason, "monte_carlo")["value"].is_null());
}

TEST(RobustnessReport, WalkForwardGateCountsPositiveTestFolds) {
  struct Case {
    const char* name;
    Json wfo;
    Json value;
    bool passed;
  };
  // Two folds with nothing to measure, one without test metrics and one with null for them. Both
  // still count in the total.
  const Json no_test_metrics = {{"anchored", {{"folds", Json::array({Json::object(), {{"test_metrics", nullptr}}})}}}};
  // The ratio may equal the threshold: 3/5 is exactly 0.6 and passes. A null return stays in the
  // denominator, so {1, 2, null} is 2/3 and not 2/2. With no folds there is no ratio to form, and
  // the gate fails with a text instead of dividing by zero.
  const Case cases[] = {
      {"3 of 5 against 0.6", wfo_report({1.0, 2.0, -1.0, 0.5, -0.1}), "3/5", true},
      {"2 of 4", wfo_report({1.0, 2.0, -1.0, -0.5}), "2/4", false},
      {"a zero net return is not positive", wfo_report({1.0, 0.0}), "1/2", false},
      {"a null net return counts but is not positive", wfo_report({1.0, 2.0, nullptr}), "2/3", true},
      {"absent net returns read as 0", no_test_metrics, "0/2", false},
      {"no folds", wfo_report({}), "0 usable folds", false},
      {"no anchored report", {{"anchored", nullptr}}, "0 usable folds", false},
      {"empty report", Json::object(), "0 usable folds", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json report = robustness_report(passing_metrics(), mc_report(-5.0, 10.0), c.wfo, SearchConfig{}, nullptr);
    const Json& g = check(report, "wfo_positive_folds");
    expect_json(g["value"], c.value);
    expect_json(g["threshold"], 0.6);
    EXPECT_EQ(g["passed"], c.passed);
    // Everything else passes, so the whole report follows this one gate.
    EXPECT_EQ(report["passed"], c.passed);
  }
}

TEST(ValidationGateThresholds, RunValuesReplaceKnownKeysAsReals) {
  // An unknown key is dropped without an error and does not appear among the thresholds.
  expect_json(validation_gate_thresholds(config_with_gates({{"unknown", 5}})),
              Json{{"min_oos_profit_factor", 1.0}, {"max_mc_p95_drawdown_pct", 20.0},
                   {"max_mc_probability_negative_pct", 40.0}, {"min_wfo_positive_fold_ratio", 0.6}});
  // The text "0.5" and the whole number 2 both become reals, and the keys keep the order of the
  // defaults, not that of the settings.
  expect_json(validation_gate_thresholds(config_with_gates({{"min_wfo_positive_fold_ratio", "0.5"},
                                                            {"min_oos_profit_factor", 2}})),
              Json{{"min_oos_profit_factor", 2.0}, {"max_mc_p95_drawdown_pct", 20.0},
                   {"max_mc_probability_negative_pct", 40.0}, {"min_wfo_positive_fold_ratio", 0.5}});
  // Each form of an empty setting leaves the four defaults in force.
  for (const Json& empty : {Json(nullptr), Json::object(), Json(""), Json::array()}) {
    SCOPED_TRACE(json::dumps(empty));
    EXPECT_EQ(validation_gate_thresholds(config_with_gates(empty)).size(), 4u);
  }
  // With a ratio of 0.5, two positive folds of four pass.
  const Json report = robustness_report(passing_metrics(), mc_report(-5.0, 10.0), wfo_report({1.0, 2.0, -1.0, -0.5}),
                                        config_with_gates({{"min_wfo_positive_fold_ratio", "0.5"}}), nullptr);
  EXPECT_EQ(report["passed"], true);
}

TEST(ValidationGateThresholds, ValuesThatAreNoNumbersAndNonMappingSettingsFail) {
  EXPECT_THROW(validation_gate_thresholds(config_with_gates({{"min_oos_profit_factor", "abc"}})), InvalidValueError);
  // Unlike a null prop rule, which means unset, a null threshold is an error. To keep a default,
  // the key has to be left out.
  EXPECT_THROW(validation_gate_thresholds(config_with_gates({{"min_oos_profit_factor", nullptr}})), TypeMismatchError);
  // A filled list is refused, while an empty one counts as no settings.
  EXPECT_THROW(validation_gate_thresholds(config_with_gates(Json::array({1}))), InvalidValueError);
  // The report lets the error through instead of recording a failed gate, so a faulty
  // configuration is not mistaken for a weak candidate.
  EXPECT_THROW(robustness_report(passing_metrics(), mc_report(-5.0, 10.0), wfo_report({1.0}),
                                 config_with_gates({{"max_mc_p95_drawdown_pct", "x"}}), nullptr),
               InvalidValueError);
}

}  // namespace
}  // namespace torvik::scoring
