/*
 * Checks the two steps that turn filter settings into a verdict on a candidate. resolve_is_filters
 * and resolve_oos_filters reduce the settings to a flat mapping from filter name to real limit;
 * is_filter_rejection_reason and oos_filter_rejection_reason then hold metrics against such a
 * mapping and return the code of the first filter that fails, or null when none does. The two
 * sides differ in what these tests pin down: expectancy is filtered in sample only, and a missing
 * profit factor can count as infinite out of sample only.
 */
#include "engine/scoring/filters.hpp"

#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace torvik::scoring {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an enabled entry, so that a case differs from the others only in its value.
Json on(Json value) { return {{"enabled", true}, {"value", std::move(value)}}; }

// Compares codes as well as mappings; an expected null stands for a candidate that no filter
// rejected.
void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json::strictly_equal(actual, expected))
      << "actual   " << json::dumps(actual) << "\nexpected " << json::dumps(expected);
}

TEST(ResolveFilters, MalformedSettingsGiveNoFilters) {
  // Three ways of not being enabled: false, 0, and no enabled key at all. The values are usable
  // numbers, so only the switch can keep them out.
  const Json all_off = {{"profit_factor", {{"enabled", false}, {"value", 1.2}}},
                        {"min_trades", {{"enabled", 0}, {"value", 10}}},
                        {"net_profit_pct", {{"value", 5}}}};
  for (const Json& settings : {Json(nullptr), Json::object(), Json::array({1, 2}), Json("profit_factor"),
                               Json(false), all_off}) {
    SCOPED_TRACE(json::dumps(settings));
    expect_json(resolve_is_filters(settings), Json::object());
    expect_json(resolve_oos_filters(settings), Json::object());
  }
}

TEST(ResolveFilters, KeepsEnabledFiniteValuesAsRealsInKeyListOrder) {
  // The entries stand in another order than the result: profit_factor comes seventh here and first
  // in the expected mapping. The switch is read by truthiness, so "yes" and 1 turn a filter on.
  // The text "2.5" becomes 2.5 and -3 becomes -3.0, a limit of 0 is kept as a real limit, and an
  // enabled null is dropped.
  const Json settings = {
      {"min_win_rate_pct", {{"enabled", false}, {"value", 50}}},
      {"min_trades", on(-3)},
      {"expectancy", on(0.001)},
      {"max_trailing_drawdown_pct", on(nullptr)},
      {"max_drawdown_pct", {{"enabled", "yes"}, {"value", 0}}},
      {"net_profit_pct", {{"enabled", 1}, {"value", "2.5"}}},
      {"profit_factor", on(1.2)},
      {"sharpe", on(1.0)},          // no such filter
      {"min_win_rate", Json(55)},   // no such filter, and no entry mapping
  };
  expect_json(resolve_is_filters(settings), Json{{"profit_factor", 1.2},
                                                 {"net_profit_pct", 2.5},
                                                 {"max_drawdown_pct", 0.0},
                                                 {"min_trades", -3.0},
                                                 {"expectancy", 0.001}});
  // Out of sample there is no expectancy filter.
  expect_json(resolve_oos_filters(settings), Json{{"profit_factor", 1.2},
                                                  {"net_profit_pct", 2.5},
                                                  {"max_drawdown_pct", 0.0},
                                                  {"min_trades", -3.0}});
}

TEST(ResolveFilters, SkipsEntriesThatAreNoMappingOrHoldNoFiniteValue) {
  // The text "inf" converts to an infinity and is then dropped like one, unlike text that is no
  // number, which throws. The last entry is enabled but has no value key.
  for (const Json& entry : {Json(1.5), on(kNaN), on(kInf), on("inf"), on(nullptr), Json{{"enabled", true}}}) {
    SCOPED_TRACE(json::dumps(entry));
    expect_json(resolve_oos_filters({{"profit_factor", entry}}), Json::object());
  }
}

TEST(ResolveFilters, AValueThatIsNoNumberFails) {
  // The error type tells the two failures apart: text that cannot be converted is an invalid
  // value, while an array is the wrong type altogether.
  EXPECT_THROW(resolve_is_filters({{"min_trades", on("abc")}}), InvalidValueError);
  EXPECT_THROW(resolve_oos_filters({{"min_trades", on(Json::array({3}))}}), TypeMismatchError);
  // A disabled entry is not read at all.
  EXPECT_NO_THROW(resolve_oos_filters({{"min_trades", {{"enabled", false}, {"value", "abc"}}}}));
}

// One set of metrics and filters is given to both sides, so a row whose two codes differ in more
// than their prefix marks a real difference between the sides.
struct RejectionCase {
  const char* name;
  Json filters;
  Json metrics;
  Json is_code;   // expected in-sample code, or null
  Json oos_code;  // expected out-of-sample code, or null
};

TEST(FilterRejection, TheFirstFailingFilterInTableOrderNamesTheRejection) {
  // Baseline metrics that the cases vary. Drawdown is stored as a negative number and trailing
  // drawdown as a positive one. Filter names are not always metric names: net_profit_pct limits
  // net_return_pct, and min_trades limits trades.
  const Json good = {{"net_return_pct", 8.0},   {"max_drawdown_pct", -12.0}, {"profit_factor", 1.5},
                     {"trades", 11},            {"win_rate_pct", 50.0},      {"expectancy", 0.002},
                     {"max_trailing_drawdown_pct", 5.0}};
  // Works on a copy, so a changed metric does not leak into the next case.
  auto with = [&](const char* key, Json value) {
    Json m = good;
    m[key] = std::move(value);
    return m;
  };
  // Removes the key instead of setting it to null, to cover metrics that were not written at all.
  auto without = [&](const char* key) {
    Json m = good;
    m.erase(key);
    return m;
  };
  // Limits are inclusive: in the second case each limit equals its metric and all pass. A drawdown
  // of -12.5 has size 12.5, above 12.0, and fails. A limit of 10.5 trades is not cut to 10, or 10
  // trades would pass. When several filters fail, the earlier one gives the code: profit factor
  // 1.5 against 1.6 is named before net return 8 against 9.
  const RejectionCase cases[] = {
      {"no filters", Json::object(), Json::object(), nullptr, nullptr},
      {"every filter passes", {{"profit_factor", 1.5}, {"net_profit_pct", 8.0}, {"max_drawdown_pct", 12.0},
                               {"max_trailing_drawdown_pct", 5.0}, {"min_trades", 11.0}, {"expectancy", 0.002},
                               {"min_win_rate_pct", 50.0}},
       good, nullptr, nullptr},
      {"profit factor before net profit", {{"profit_factor", 1.6}, {"net_profit_pct", 9.0}}, good,
       "is_profit_factor", "oos_profit_factor"},
      {"net profit", {{"profit_factor", 1.0}, {"net_profit_pct", 9.0}}, good, "is_net_profit_pct",
       "oos_net_profit_pct"},
      {"drawdown read by size, equal passes", {{"max_drawdown_pct", 12.0}}, good, nullptr, nullptr},
      {"drawdown deeper", {{"max_drawdown_pct", 12.0}}, with("max_drawdown_pct", -12.5), "is_max_drawdown",
       "oos_max_drawdown"},
      {"trailing drawdown", {{"max_trailing_drawdown_pct", 4.0}}, good, "is_trailing_drawdown",
       "oos_trailing_drawdown"},
      {"min trades 10.5 against 10", {{"min_trades", 10.5}}, with("trades", 10), "is_min_trades", "oos_min_trades"},
      {"min trades 10.5 against 11", {{"min_trades", 10.5}}, good, nullptr, nullptr},
      {"absent trades read as 0", {{"min_trades", 1.0}}, without("trades"), "is_min_trades", "oos_min_trades"},
      {"min trades before win rate", {{"min_trades", 20.0}, {"min_win_rate_pct", 60.0}}, good, "is_min_trades",
       "oos_min_trades"},
      // The out-of-sample side has no expectancy filter, even in a hand-made mapping.
      {"expectancy before win rate", {{"expectancy", 0.01}, {"min_win_rate_pct", 60.0}}, good, "is_expectancy",
       "oos_min_win_rate"},
      {"win rate just below", {{"min_win_rate_pct", 50.0}}, with("win_rate_pct", 49.9), "is_min_win_rate",
       "oos_min_win_rate"},
      // Out of sample an absent profit factor with gains and trades is "no losing trade".
      {"absent profit factor", {{"profit_factor", 0.5}}, without("profit_factor"), "is_profit_factor", nullptr},
      {"infinite profit factor passes", {{"profit_factor", 100.0}}, with("profit_factor", kInf), nullptr, nullptr},
      {"false reads as 0", {{"min_win_rate_pct", 0.5}}, with("win_rate_pct", false), "is_min_win_rate",
       "oos_min_win_rate"},
  };
  for (const RejectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_json(is_filter_rejection_reason(c.metrics, c.filters), c.is_code);
    expect_json(oos_filter_rejection_reason(c.metrics, c.filters), c.oos_code);
  }
}

// Stored out-of-sample metrics hold null where a profit factor was plus infinity (no losing
// trade): those candidates must pass a profit-factor filter, not be rejected.
TEST(FilterRejection, OutOfSampleNullProfitFactorWithGainsAndTradesReadsAsInfinite) {
  const Json filters = {{"profit_factor", 1.5}};
  struct Case {
    const char* name;
    Json metrics;
    Json oos_code;
  };
  // A missing profit factor counts as infinite only with a net return above 0 and at least one
  // trade. The first two cases meet both conditions; each of the others breaks one of them, so the
  // candidate falls short of the limit of 1.5.
  const Case cases[] = {
      {"null, gains, trades", {{"profit_factor", nullptr}, {"net_return_pct", 3.2}, {"trades", 7}}, nullptr},
      {"absent, gains, one trade", {{"net_return_pct", 3.2}, {"trades", 1}}, nullptr},
      {"null, gains, no trade", {{"profit_factor", nullptr}, {"net_return_pct", 3.2}, {"trades", 0}},
       "oos_profit_factor"},
      {"null, loss", {{"profit_factor", nullptr}, {"net_return_pct", -1.0}, {"trades", 7}}, "oos_profit_factor"},
      {"null, null net", {{"profit_factor", nullptr}, {"net_return_pct", nullptr}, {"trades", 7}},
       "oos_profit_factor"},
      {"null, zero net", {{"profit_factor", nullptr}, {"net_return_pct", 0.0}, {"trades", 7}}, "oos_profit_factor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_json(oos_filter_rejection_reason(c.metrics, filters), c.oos_code);
  }
  // In sample the metrics are live, with plus infinity written as such: a null is a 0 there.
  expect_json(is_filter_rejection_reason(cases[0].metrics, filters), "is_profit_factor");
}

// A NaN in memory must read exactly as the same metric stored as null, on both sides.
TEST(FilterRejection, ANaNMetricReadsAsNull) {
  struct Case {
    const char* metric;
    Json filters;
  };
  // Negative limits are here because they separate a 0 from a NaN: 0 is not below -1.0, whereas an
  // ordered comparison with NaN is false whichever way it is written. A side that compared the NaN
  // directly could therefore answer differently from one that first read it as null.
  const Case cases[] = {
      {"profit_factor", {{"profit_factor", 1.5}}},
      {"profit_factor", {{"profit_factor", -1.0}}},
      {"net_return_pct", {{"net_profit_pct", -5.0}}},
      {"net_return_pct", {{"net_profit_pct", 5.0}}},
      {"max_drawdown_pct", {{"max_drawdown_pct", -1.0}}},
      {"max_trailing_drawdown_pct", {{"max_trailing_drawdown_pct", -1.0}}},
      {"trades", {{"min_trades", 1.0}}},
      {"expectancy", {{"expectancy", 0.001}}},
      {"win_rate_pct", {{"min_win_rate_pct", 10.0}}},
  };
  // Has gains and trades, so a profit factor replaced by NaN or null meets the conditions for
  // counting as infinite out of sample.
  const Json base = {{"net_return_pct", 3.2}, {"max_drawdown_pct", -2.0}, {"profit_factor", 2.0},
                     {"trades", 7}, {"win_rate_pct", 60.0}, {"expectancy", 0.01},
                     {"max_trailing_drawdown_pct", 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.metric) + " against " + json::dumps(c.filters));
    Json with_nan = base;
    with_nan[c.metric] = kNaN;
    Json with_null = base;
    with_null[c.metric] = nullptr;
    // The two results are compared with each other, not with a fixed code, so an error common to
    // both would go unseen here; the checks after the loop name the codes.
    expect_json(is_filter_rejection_reason(with_nan, c.filters), is_filter_rejection_reason(with_null, c.filters));
    expect_json(oos_filter_rejection_reason(with_nan, c.filters), oos_filter_rejection_reason(with_null, c.filters));
  }
  // The cases where the plain reading of a NaN would differ from the null one.
  Json nan_trades = base;
  nan_trades["trades"] = kNaN;
  // The NaN counts as no trades, which is below the minimum of 1.
  expect_json(oos_filter_rejection_reason(nan_trades, {{"min_trades", 1.0}}), "oos_min_trades");
  Json nan_win_rate = base;
  nan_win_rate["win_rate_pct"] = kNaN;
  expect_json(is_filter_rejection_reason(nan_win_rate, {{"min_win_rate_pct", 10.0}}), "is_min_win_rate");
  Json nan_pf = base;
  nan_pf["profit_factor"] = kNaN;
  // Net return 3.2 with 7 trades makes the unreadable profit factor infinite, so it passes 1.5.
  expect_json(oos_filter_rejection_reason(nan_pf, {{"profit_factor", 1.5}}), nullptr);
}

}  // namespace
}  // namespace torvik::scoring
