/*
 * Pins how a metrics object becomes one ranking number, how its values are made fit for JSON, and
 * what the constant tables of the scoring code hold. score first turns away rule violations,
 * non-finite values and trade counts outside the bounds with kRejected, and only then weighs
 * return against drawdown. Tables and gate records are compared as dumped text, which fixes key
 * order and number format together.
 */
#include "engine/scoring/score.hpp"

#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"
#include "engine/scoring/tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvik::scoring {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A null trades argument leaves the key out altogether, which is how the tests below build metrics
// without a count. The default of 20 satisfies the default bounds of score.
Json metrics_with(double net, double dd, Json trades = 20) {
  Json m = Json::object();
  m["net_return_pct"] = net;
  m["max_drawdown_pct"] = dd;
  if (!trades.is_null()) m["trades"] = trades;
  return m;
}

TEST(Score, ReturnOverDrawdownWithAOnePercentFloorAndALossPenalty) {
  struct Case {
    const char* name;
    double net;
    double dd;
    double expected;
  };
  // The divisor is the size of the drawdown, at least 1: 12 / 4 = 3, but 0.5 / 1 = 0.5 for a
  // drawdown of 0.2. A net return of 0 or less costs another 5: -3 / 6 - 5 = -5.5, and 0 / 2 - 5 =
  // -5.
  const Case cases[] = {
      {"regular", 12.0, -4.0, 3.0},
      {"shallow drawdown", 0.5, -0.2, 0.5},
      {"loss", -3.0, -6.0, -5.5},
      {"zero net", 0.0, -2.0, -5.0},
      {"positive drawdown value read by size", 8.0, 2.0, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(score(metrics_with(c.net, c.dd)), c.expected);
  }
}

TEST(Score, RejectsRuleViolationsNonFiniteValuesAndTradeCountsOutOfBounds) {
  Json grid = metrics_with(12.0, -4.0);
  grid["rule_violation"] = "grid";
  EXPECT_EQ(score(grid), kRejected);
  Json empty_violation = metrics_with(12.0, -4.0);
  empty_violation["rule_violation"] = "";  // an empty text is not set
  EXPECT_EQ(score(empty_violation), 3.0);
  Json null_violation = metrics_with(12.0, -4.0);
  null_violation["rule_violation"] = nullptr;
  EXPECT_EQ(score(null_violation), 3.0);

  EXPECT_EQ(score(metrics_with(12.0, kNaN)), kRejected);
  EXPECT_EQ(score(metrics_with(kInf, -4.0)), kRejected);

  // The minimum itself is enough: 12 passes where 11 fails. A maximum of 0 switches the upper
  // bound off, so 41 trades pass again. A missing count reads as 0, which meets a minimum of 0 but
  // not one of 1.
  EXPECT_EQ(score(metrics_with(12.0, -4.0, 11), 12), kRejected);
  EXPECT_EQ(score(metrics_with(12.0, -4.0, 12), 12), 3.0);
  EXPECT_EQ(score(metrics_with(12.0, -4.0, 41), 12, 40), kRejected);
  EXPECT_EQ(score(metrics_with(12.0, -4.0, 41), 12, 0), 3.0);
  EXPECT_EQ(score(metrics_with(12.0, -4.0, nullptr), 0), 3.0);
  EXPECT_EQ(score(metrics_with(12.0, -4.0, nullptr), 1), kRejected);
  // Keeps a rejected candidate from ranking above one that merely did not qualify.
  EXPECT_LE(kRejected, kNotQualified);

  // Counts beyond the 64-bit range compare with the bounds as the exact count would.
  struct Huge {
    const char* name;
    Json trades;
    std::int64_t min_trades;
    std::int64_t max_trades;
    double expected;
  };
  // Casting 1e300 to a 64-bit integer is undefined, and the largest unsigned value would wrap to
  // -1 and fall below a minimum of 0. The comparison therefore has to work on the count as it is
  // stored.
  const Huge huge[] = {
      {"huge real, no maximum", 1e300, 12, 0, 3.0},
      {"huge real above the maximum", 1e300, 12, 40, kRejected},
      {"huge negative real", -1e300, 0, 0, kRejected},
      {"largest unsigned, no bounds", std::numeric_limits<std::uint64_t>::max(), 0, 0, 3.0},
      {"largest unsigned above the maximum", std::numeric_limits<std::uint64_t>::max(), 0, 40, kRejected},
  };
  for (const Huge& c : huge) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(score(metrics_with(12.0, -4.0, c.trades), c.min_trades, c.max_trades), c.expected);
  }
}

TEST(Score, MissingOrNonNumericReturnOrDrawdownIsACallerError) {
  // Unlike the trade count, these two keys have no fallback. An absent key and a key holding null
  // or text raise different exceptions.
  Json no_dd = Json::object();
  no_dd["net_return_pct"] = 1.0;
  EXPECT_THROW(score(no_dd), MissingKeyError);
  Json text = metrics_with(1.0, -1.0);
  text["net_return_pct"] = "high";
  EXPECT_THROW(score(text), TypeMismatchError);
  Json null_net = metrics_with(1.0, -1.0);
  null_net["net_return_pct"] = nullptr;
  EXPECT_THROW(score(null_net), TypeMismatchError);
}

TEST(MaxTrades, SetBoundOrTwiceTheMinimumOrOnePer20Bars) {
  SearchConfig cfg;
  // The default minimum is 12, so the floor is 24. 1000 bars give 50, which wins; 300 bars give
  // only 15, so 24 stays.
  EXPECT_EQ(max_trades(cfg, 1000), 50);
  EXPECT_EQ(max_trades(cfg, 300), 24);
  EXPECT_EQ(max_trades(cfg, 499), 24);  // 499 // 20 = 24
  // An explicit bound replaces the derived one instead of being combined with it: 80 stands
  // although 1000 bars would give 50.
  cfg.max_is_trades = 80;
  EXPECT_EQ(max_trades(cfg, 1000), 80);
}

TEST(JsonMetric, NonFiniteRealsBecomeNullAndEverythingElseIsKept) {
  EXPECT_TRUE(json_metric(nullptr).is_null());
  EXPECT_TRUE(json_metric(kNaN).is_null());
  EXPECT_TRUE(json_metric(kInf).is_null());
  EXPECT_TRUE(json_metric(-kInf).is_null());
  EXPECT_TRUE(json::strictly_equal(json_metric(1.5), Json(1.5)));
  // The strict comparison makes sure that 7 stays a whole number and true a boolean.
  EXPECT_TRUE(json::strictly_equal(json_metric(7), Json(7)));
  EXPECT_TRUE(json::strictly_equal(json_metric(true), Json(true)));
  EXPECT_EQ(json_metric("grid"), Json("grid"));

  Json m = Json::object();
  m["net_return_pct"] = 1.5;
  m["profit_factor"] = kInf;
  m["trades"] = 3;
  m["rule_violation"] = nullptr;
  // JSON has no infinity, so the profit factor must already be null when the dump is made. The
  // other entries keep their place and their number format.
  EXPECT_EQ(json::dumps(json_metrics(m), {.allow_nan = false}),
            R"({"net_return_pct": 1.5, "profit_factor": null, "trades": 3, "rule_violation": null})");
}

TEST(Gate, FiveKeysInOrder) {
  EXPECT_EQ(json::dumps(gate("oos_trades", "OOS completed trades", 9, 6, true)),
            R"({"id": "oos_trades", "label": "OOS completed trades", "value": 9, "threshold": 6, "passed": true})");
  // No decision yet is stored as null, which keeps it apart from a failed gate. The threshold may
  // be text.
  EXPECT_TRUE(gate("x", "y", nullptr, "t", std::nullopt)["passed"].is_null());
}

TEST(Tables, PresetsHoldTheirRulesInOrderAsWholeNumbers) {
  const Json presets = prop_presets_json();
  // The rules print as 5 and 10, not 5.0 and 10.0: the table keeps whole numbers, and
  // resolve_prop_filter is what turns percentages into reals.
  EXPECT_EQ(json::dumps(presets, {.ensure_ascii = false}),
            "{\"hs1\": {\"label\": \"High-stakes step 1 \u00b7 5% daily \u00b7 10% trailing \u00b7 10% target\", "
            "\"rules\": {\"daily_loss_pct\": 5, \"trailing_drawdown_pct\": 10, \"target_pct\": 10, "
            "\"min_profitable_days\": 3}}, "
            "\"hs2\": {\"label\": \"High-stakes step 2 \u00b7 5% daily \u00b7 10% trailing \u00b7 6% target\", "
            "\"rules\": {\"daily_loss_pct\": 5, \"trailing_drawdown_pct\": 10, \"target_pct\": 6, "
            "\"min_profitable_days\": 3}}, "
            "\"hsfunded\": {\"label\": \"Funded stage \u00b7 5% daily \u00b7 10% trailing\", "
            "\"rules\": {\"daily_loss_pct\": 5, \"trailing_drawdown_pct\": 10, \"target_pct\": 10}}}");
  // Fatal, because the next line dereferences the result; an unknown id gives a null pointer.
  ASSERT_NE(find_prop_preset("hsfunded"), nullptr);
  EXPECT_EQ(prop_rules_json(*find_prop_preset("hsfunded"))["target_pct"], Json(10));
  EXPECT_EQ(find_prop_preset("hs3"), nullptr);
}

TEST(Tables, FilterKeysGatesAndClassificationRows) {
  EXPECT_EQ(PROP_RULE_KEYS.size(), 7u);
  // The in-sample list is the out-of-sample one with expectancy before the win rate.
  std::vector<std::string_view> is_keys(OOS_FILTER_KEYS.begin(), OOS_FILTER_KEYS.end());
  // Inserting one place before the end puts the new key ahead of the last entry and leaves the
  // others where they are. A key added to only one of the two lists breaks the comparison below.
  is_keys.insert(is_keys.end() - 1, "expectancy");
  EXPECT_EQ(is_keys, std::vector<std::string_view>(IS_FILTER_KEYS.begin(), IS_FILTER_KEYS.end()));
  EXPECT_EQ(json::dumps(default_validation_gates_json()),
            R"({"min_oos_profit_factor": 1.0, "max_mc_p95_drawdown_pct": 20.0, )"
            R"("max_mc_probability_negative_pct": 40.0, "min_wfo_positive_fold_ratio": 0.6})");
  // Rows are addressed by position, so reordering the table fails here even if its content is
  // unchanged.
  EXPECT_EQ(CLASSIFICATION_FILTERS[1].field, "max_daily_drawdown_pct");
  EXPECT_EQ(CLASSIFICATION_FILTERS[1].direction, "asc");
  EXPECT_EQ(CLASSIFICATION_FILTERS[3].unit, "");
}

}  // namespace
}  // namespace torvik::scoring
