/*
 * Checks statistics derived from a simulation's trades and days, first through plain functions on
 * literal lists, then as entries written into the metrics object of a SimResult. The table-driven
 * tests name each row with SCOPED_TRACE, so a failure points at its case. The AttachRuleStats
 * tests start from sized_result() or an empty SimResult, call attach_rule_stats, in some cases
 * followed by add_sortino_metric, and read the keys back from r.metrics. That object must exist
 * before attach_rule_stats runs, whereas add_sortino_metric can create it.
 */
#include "engine/metrics/rule_stats.hpp"

#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace torvik::metrics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps iteration order, so comparing the result with a literal vector checks where each key sits
// as well as which keys exist.
std::vector<std::string> keys_of(const Json& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  return keys;
}

TEST(MaxOpenPositions, CountsOverlapsAndTreatsExitOnTheNextEntryAsClosed) {
  struct Case {
    const char* name;
    std::vector<TradeInterval> intervals;
    std::int64_t expected;
  };
  // An exit frees its position before an entry on the same bar: in "three deep" the exit at 3
  // makes room for the entry at 3, so the peak is 3 and not 4. Yet {3, 3} must count as 1, so a
  // sweep that handled every exit on a bar before every entry would wrongly report 0 for it.
  const Case cases[] = {
      {"none", {}, 0},
      {"one", {{3, 3}}, 1},
      {"touching", {{0, 5}, {5, 9}}, 1},
      {"overlapping", {{0, 5}, {3, 8}}, 2},
      {"one long over two short", {{0, 10}, {2, 4}, {6, 8}}, 2},
      {"unsorted", {{6, 8}, {0, 10}, {2, 4}}, 2},
      {"three deep", {{0, 10}, {1, 9}, {2, 3}, {3, 4}}, 3},
      {"same entry", {{4, 6}, {4, 5}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(max_open_positions(c.intervals), c.expected);
  }
}

TEST(LotIncreasesAfterLoss, CountsLargerLotsRightAfterALosingTrade) {
  struct Case {
    const char* name;
    std::vector<double> lots;
    std::vector<double> pnls;
    std::int64_t expected;
  };
  // Each lot is compared with the one before it, and counts when it is larger and the earlier
  // trade's pnl is below zero. In "raise after loss" 0.02 to 0.04 follows -0.01 and counts, while
  // 0.04 to 0.03 does not. With a shorter pnl list, a lot whose preceding trade has no pnl is not
  // counted: 0.02 to 0.04 in that row adds nothing.
  const Case cases[] = {
      {"constant lots", {0.02, 0.02, 0.02}, {-0.01, -0.01, 0.01}, 0},
      {"raise after loss", {0.02, 0.04, 0.03}, {-0.01, 0.02, -0.01}, 1},
      {"raise after win", {0.02, 0.04}, {0.01, -0.01}, 0},
      {"doubling down twice", {0.01, 0.02, 0.04}, {-0.01, -0.01, 0.03}, 2},
      {"break-even is no loss", {0.01, 0.02}, {0.0, 0.0}, 0},
      {"lower after loss", {0.05, 0.03}, {-0.02, 0.01}, 0},
      {"shorter pnl list", {0.01, 0.02, 0.04}, {-0.01}, 1},
      {"nothing sized", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lot_increases_after_loss(c.lots, c.pnls), c.expected);
  }
}

TEST(ClassificationMetrics, DailyMeasuresCompoundFiniteDaysFromAHighWaterMarkOfOne) {
  struct Case {
    const char* name;
    std::vector<double> daily;
    double max_daily;
    double trailing;
    double consistency;
  };
  // Trailing drawdown is the fall from the peak in points of starting equity, not divided by the
  // peak: 1.01 falls to 0.9898, giving 2.02 rather than 2.0. The consistency values fit 100 * (1 -
  // best day / sum of days) with a floor of zero: 0.02 of 0.04 leaves 50, and 0.03 against a net
  // 0.02 would be negative, so 0. In "only losses" the mark of one matters, since a peak taken
  // from the first day's 0.99 would hide the first loss.
  const Case cases[] = {
      {"loss between gains", {0.01, -0.02, 0.03}, 2.0, 100 * (1.01 - 1.01 * 0.98), 0.0},
      {"steady gains", {0.01, 0.01, 0.02}, 0.0, 0.0, 50.0},
      {"only losses", {-0.01, -0.01}, 1.0, 100 * (1 - 0.99 * 0.99), 0.0},
      {"single profitable day", {0.0, 0.05, 0.0}, 0.0, 0.0, 0.0},
      // the infinite day is dropped before every measure
      {"infinite day dropped", {0.01, kInf, -0.02, kNaN, 0.03}, 2.0, 100 * (1.01 - 1.01 * 0.98), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No trades are passed, so expectancy has to stay empty while the daily measures are filled:
    // the two inputs are independent.
    const ClassificationMetrics m = classification_metrics({}, c.daily);
    EXPECT_FALSE(m.expectancy.has_value());
    // ASSERT rather than EXPECT, because the lines below dereference these optionals and must not
    // run when one is empty.
    ASSERT_TRUE(m.max_daily_drawdown_pct && m.max_trailing_drawdown_pct && m.consistency_factor);
    EXPECT_NEAR(*m.max_daily_drawdown_pct, c.max_daily, 1e-12);
    EXPECT_NEAR(*m.max_trailing_drawdown_pct, c.trailing, 1e-12);
    EXPECT_NEAR(*m.consistency_factor, c.consistency, 1e-12);
  }
  // The reverse case, trades without days. The NaN trade leaves the count as well as the sum: 0.04
  // / 2 = 0.02, not 0.04 / 3.
  const ClassificationMetrics none = classification_metrics(std::vector<double>{0.01, kNaN, 0.03}, {});
  EXPECT_NEAR(*none.expectancy, 0.02, 1e-15);
  EXPECT_FALSE(none.max_daily_drawdown_pct || none.max_trailing_drawdown_pct || none.consistency_factor);
}

TEST(Sortino, DownsideDeviationOverAllDays) {
  const std::vector<double> mixed = {0.02, -0.01, 0.0, 0.0};  // D = 0.005, mean 0.0025
  EXPECT_NEAR(*sortino_daily_annualized(mixed), 0.5 * std::sqrt(252.0), 1e-12);
  // The same four finite days as above with three non-finite ones mixed in. The equal result shows
  // that n is 4 and not 7.
  const std::vector<double> with_inf = {0.02, kInf, -0.01, 0.0, -kInf, 0.0, kNaN};
  EXPECT_NEAR(*sortino_daily_annualized(with_inf), 0.5 * std::sqrt(252.0), 1e-12);
  // Without a losing day the downside deviation is zero and the ratio has no finite value, so the
  // result is empty instead of infinite.
  const std::vector<double> gains_only = {0.0, 0.01};
  EXPECT_FALSE(sortino_daily_annualized(gains_only).has_value());
  EXPECT_FALSE(sortino_daily_annualized({}).has_value());
  // D = sqrt((1/n) x sum), 1/n rounded first: an ulp or two from sqrt(sum / n) on these days,
  // and the ratio with it.
  struct Days {
    std::vector<double> daily;
    double sortino;
  };
  const std::vector<Days> cases = {
      {{0.017, -0.019, 0.012, -0.017, 0.016, 0.005, 0.02}, 8.0015383136379103},
      {{0.004, -0.019, -0.015, 0.014, 0.012, -0.005, -0.015}, -4.9803441398357391},
      {{0.007, -0.014, 0.015, -0.012, -0.02, 0.012}, -2.8588411940807372},
      {{0.019, -0.006, -0.014, -0.001, 0.008, -0.005}, 0.40347329239296414},
  };
  // Compared exactly, unlike the checks above, so that a change in the order of the floating-point
  // operations shows up even when it moves only the last bits.
  for (const Days& c : cases) EXPECT_EQ(*sortino_daily_annualized(c.daily), c.sortino) << c.sortino;
}

// The three trades fall on bars 1, 2 and 4 without overlap, and the daily returns equal the trade
// results, so expectancy and the daily mean are both 0.02 / 3. Two metrics are preset to show that
// existing keys keep their place ahead of the new ones.
SimResult sized_result() {
  SimResult r;
  r.returns = {0.0, 0.01, -0.02, 0.0, 0.03};
  r.daily = {19000, {0.01, -0.02, 0.03}};
  r.trades = {0.01, -0.02, 0.03};
  r.trade_intervals = {{1, 1}, {2, 2}, {4, 4}};
  r.metrics = Json::object();
  r.metrics["net_return_pct"] = 1.9;
  r.metrics["position_sizing"] = "sized";
  return r;
}

TEST(AttachRuleStats, WritesRuleAndClassificationKeysInOrderThenSortino) {
  SimResult r = sized_result();
  r.metrics["sortino_daily_annualized"] = "stale";  // rewritten in place, not moved
  SearchConfig cfg;
  attach_rule_stats(r, cfg);
  add_sortino_metric(r);
  // The Sortino key stays third although it is written last, because it already existed. A renamed
  // or reordered metric has to be changed here too.
  EXPECT_EQ(keys_of(r.metrics),
            (std::vector<std::string>{"net_return_pct", "position_sizing", "sortino_daily_annualized",
                                      "max_open_positions", "lot_increases_after_loss",
                                      "position_management_rules", "expectancy", "max_daily_drawdown_pct",
                                      "max_trailing_drawdown_pct", "consistency_factor", "rule_violation"}));
  EXPECT_TRUE(json::strictly_equal(r.metrics["max_open_positions"], Json(1)));
  EXPECT_TRUE(json::strictly_equal(r.metrics["lot_increases_after_loss"], Json(0)));
  EXPECT_EQ(json::dumps(r.metrics["position_management_rules"]),
            R"({"one_open_position": true, "loss_driven_size_increase": false, "sizing": "independent_per_entry"})");
  EXPECT_NEAR(r.metrics["expectancy"].get<double>(), 0.02 / 3, 1e-15);
  EXPECT_NEAR(r.metrics["max_daily_drawdown_pct"].get<double>(), 2.0, 1e-12);
  EXPECT_TRUE(r.metrics["rule_violation"].is_null());
  // mean 0.02/3, D = sqrt(0.0004/3)
  EXPECT_NEAR(r.metrics["sortino_daily_annualized"].get<double>(),
              (0.02 / 3) / std::sqrt(0.0004 / 3) * std::sqrt(252.0), 1e-12);
}

TEST(AttachRuleStats, OverlapIsAGridViolationOnlyWhenOnePositionIsRequired) {
  SimResult r = sized_result();
  r.trade_intervals = {{0, 5}, {3, 8}};
  SearchConfig cfg;
  attach_rule_stats(r, cfg);
  EXPECT_EQ(r.metrics["max_open_positions"].get<std::int64_t>(), 2);
  EXPECT_EQ(r.metrics["rule_violation"], Json("grid"));

  // Attaching again to the same result must overwrite the earlier "grid" verdict with null, not
  // leave it standing.
  cfg.no_grid = false;
  attach_rule_stats(r, cfg);
  EXPECT_TRUE(r.metrics["rule_violation"].is_null());
  EXPECT_EQ(r.metrics["position_management_rules"]["one_open_position"], Json(false));
}

TEST(AttachRuleStats, LotIncreasesAreCountedFromTheSizingListsAndZeroWithoutSizes) {
  SearchConfig cfg;
  const std::vector<double> lots = {0.02, 0.05, 0.05};
  const std::vector<double> pnls = {-0.01, -0.02, 0.03};

  SimResult unsized = sized_result();
  attach_rule_stats(unsized, cfg);
  EXPECT_EQ(unsized.metrics["lot_increases_after_loss"].get<std::int64_t>(), 0);

  SimResult with_pnls = sized_result();
  attach_rule_stats(with_pnls, cfg, lots, pnls);
  // Only 0.02 to 0.05 after -0.01 counts; the second loss is followed by an equal lot of 0.05.
  EXPECT_EQ(with_pnls.metrics["lot_increases_after_loss"].get<std::int64_t>(), 1);

  // Without pnls the result's own trades (0.01, -0.02, 0.03) are the trade results: trade 2's
  // lot equals trade 1's, so nothing is counted there.
  SimResult own_trades = sized_result();
  const std::vector<double> raised = {0.02, 0.02, 0.04};
  attach_rule_stats(own_trades, cfg, raised);
  // The one increase is 0.02 to 0.04, right after the -0.02 trade.
  EXPECT_EQ(own_trades.metrics["lot_increases_after_loss"].get<std::int64_t>(), 1);
  // The statistic informs; the grid verdict stays the only rule violation.
  EXPECT_TRUE(own_trades.metrics["rule_violation"].is_null());
}

TEST(AttachRuleStats, EmptyResultGetsZeroAndNullValues) {
  SimResult r;
  SearchConfig cfg;
  attach_rule_stats(r, cfg);
  add_sortino_metric(r);
  EXPECT_EQ(r.metrics["max_open_positions"].get<std::int64_t>(), 0);
  for (const char* key : {"expectancy", "max_daily_drawdown_pct", "max_trailing_drawdown_pct",
                          "consistency_factor", "rule_violation", "sortino_daily_annualized"}) {
    SCOPED_TRACE(key);
    // Presence is checked apart from the value: a statistic that cannot be computed is written as
    // null, not left out.
    EXPECT_TRUE(r.metrics.contains(key));
    EXPECT_TRUE(r.metrics[key].is_null());
  }
}

TEST(AttachRuleStats, AResultWithoutMetricsIsRefusedButSortinoCreatesThem) {
  SimResult r;
  // A null metrics value differs from the default-constructed one in the previous test, which
  // attach_rule_stats accepts.
  r.metrics = nullptr;
  SearchConfig cfg;
  EXPECT_THROW(attach_rule_stats(r, cfg), MissingKeyError);
  EXPECT_THROW(attach_classification_metrics(r), MissingKeyError);
  add_sortino_metric(r);
  // The dump holds the Sortino key alone, so the two refused calls left no partial entries behind.
  EXPECT_EQ(json::dumps(r.metrics), R"({"sortino_daily_annualized": null})");
}

}  // namespace
}  // namespace torvik::metrics
