/*
 * Builds candidate reports from synthetic hourly bars and checks their parts against the same
 * values worked out separately through the signal, simulation and scoring calls. Each report test
 * makes a bar table, takes a view of it and passes that view, the dataset record, the settings and
 * one shared specification to evaluate_candidate or evaluate_oos_metrics. Results are compared as
 * strict JSON or as dumped text, so key order counts as well as values. The bar table must outlive
 * the views cut from it.
 */
#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"
#include "engine/scoring/score.hpp"
#include "engine/series/time.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/validation/candidate_evaluation.hpp"
#include "tests/engine/validation/bars.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace torvik::validation {
namespace {

using json::Json;

// Keeps the mapping's own iteration order, so comparing the result with a list pins the order of
// the keys and not just their presence.
std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> keys;
  for (const auto& item : mapping.items()) keys.push_back(item.key());
  return keys;
}

// Other fields keep their defaults; the row numbers in these tests rest on the default split of
// 0.7.
SearchConfig settings() {
  SearchConfig cfg;
  cfg.sizing_mode = "notional";  // signal-reversal exits trade one notional unit
  return cfg;
}

// On a wave of 50 bars this pair crosses about every 25 bars, so 300 out-of-sample rows give
// roughly twelve reversals, well above the five trades Monte Carlo needs.
const Json kSpec = {{"family", "EMA crossover"}, {"params", {{"fast", 5}, {"slow", 20}}}};


// A daily value carries no date of its own: its date is first_day plus its index. Starting on 28
// February of a leap year makes index 1 the 29th and index 2 the 1st of March. JSON has no NaN, so
// that day keeps its row with a null return.
TEST(CandidateSplit, DailyRowsCarryTheDateAndANullForNonFiniteReturns) {
  metrics::DailyReturns daily;
  daily.first_day = series::day_number(series::make_timestamp(2024, 2, 28));
  daily.values = {0.01, std::numeric_limits<double>::quiet_NaN(), -0.5};
  const Json expected = Json::parse(R"([{"date": "2024-02-28", "return": 0.01},
                                        {"date": "2024-02-29", "return": null},
                                        {"date": "2024-03-01", "return": -0.5}])");
  EXPECT_TRUE(json::strictly_equal(daily_return_rows(daily), expected)) << json::dumps(daily_return_rows(daily));
}

TEST(CandidateEvaluation, ReportHoldsEveryPartInOrderAndRepeatsExactly) {
  // 1000 hourly bars at 0.7: in-sample rows 0..699, out-of-sample rows 700..999.
  const BarTable bars = testing::wave_bars(1000, 50.0);
  const BarView df = bars.view();
  const SearchConfig cfg = settings();
  const Json report = evaluate_candidate(df, testing::dataset(), cfg, kSpec);

  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"selected_strategy", "is_metrics", "oos_metrics", "monte_carlo",
                                                       "robustness", "is_daily_returns", "oos_daily_returns", "wfo"}));
  EXPECT_TRUE(json::strictly_equal(report["selected_strategy"], kSpec));
  EXPECT_EQ(report["monte_carlo"]["available"], true);
  // Seven keys is the flat form made by wfo_report, not the two-key anchored and rolling result of
  // wfo.
  EXPECT_EQ(keys_of(report["wfo"]).size(), 7U);

  // In sample: the in-sample rows alone, without warm-up.
  const BarView is_df = df.slice(0, 700);
  // The signals are computed from the slice itself, not cut from a whole-table series, so no later
  // row can take part in them.
  const auto is_sim = simulation::simulate_for_spec(is_df, kSpec, families::configured_signals(is_df, kSpec, cfg),
                                                    testing::dataset(), cfg);
  EXPECT_TRUE(json::strictly_equal(report["is_metrics"], scoring::json_metrics(is_sim.metrics)));
  EXPECT_EQ(report["is_daily_returns"].front()["date"], "2024-01-01");
  // Row 700 is 29 days and 4 hours after the start, 2024-01-30 04:00. Row 699 falls on the same
  // date, so the split lies inside a day.
  EXPECT_EQ(report["oos_daily_returns"].front()["date"], series::format_date(bars.datetime[700]));

  // The same out-of-sample metrics alone, and no prop screen without a prop filter.
  const Json oos_alone = evaluate_oos_metrics(df, testing::dataset(), cfg, kSpec);
  EXPECT_TRUE(json::strictly_equal(report["oos_metrics"], oos_alone));
  EXPECT_FALSE(report["oos_metrics"].contains("prop_rule_screen"));

  // The robustness verdict counts the anchored folds of the walk-forward result itself.
  const Json& checks = report["robustness"]["checks"];
  // Calling back() on an empty list is undefined, so the test has to stop here if there are no
  // checks.
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back()["id"], "wfo_positive_folds");
  // The fold count stands on both sides of the slash, so this also requires each tested fold to
  // count as positive: four folds must read 4/4.
  EXPECT_EQ(checks.back()["value"],
            std::to_string(report["wfo"]["folds"].size()) + "/" + std::to_string(report["wfo"]["folds"].size()));

  EXPECT_EQ(json::dumps(evaluate_candidate(df, testing::dataset(), cfg, kSpec)), json::dumps(report));
}

// Candidate reports are prepared on several service threads at once: side by side they must
// give the report a lone call gives.
TEST(CandidateEvaluation, ConcurrentCallsGiveTheSequentialReport) {
  const BarTable bars = testing::wave_bars(1000, 50.0);
  const SearchConfig cfg = settings();
  const std::string alone = json::dumps(evaluate_candidate(bars.view(), testing::dataset(), cfg, kSpec));
  // Sized before the threads start, because growing it later would move the strings they write to.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (auto& text : texts) {
    // The captured reference names the vector's element, so each thread writes its own slot; the
    // bars and settings are shared and only read.
    threads.emplace_back([&] { text = json::dumps(evaluate_candidate(bars.view(), testing::dataset(), cfg, kSpec)); });
  }
  // The texts may be read only after the joins, and destroying a thread that is still joinable
  // would end the program.
  for (auto& t : threads) t.join();
  for (const auto& text : texts) EXPECT_EQ(text, alone);
}

TEST(CandidateEvaluation, TheOutOfSampleRunStartsInThePositionHeldAtTheSplit) {
  // 999 bars at 0.7 split at row 699; the whole-table signal is warmed on the in-sample rows.
  const BarTable bars = testing::wave_bars(999, 50.0);
  const BarView df = bars.view();
  const SearchConfig cfg = settings();
  const series::Series full = families::configured_signals(df, kSpec, cfg);
  // A zero signal here would mean no position to carry over, and the comparison below would prove
  // nothing about the starting position.
  ASSERT_NE(full[698], 0.0);
  // The span covers rows 699 to 998, the same 300 rows as the slice, and borrows from full, which
  // must stay alive during the call. The signal of row 698, the last one before the split, becomes
  // the starting position.
  const auto expected = simulation::simulate_for_spec(df.slice(699, 999), kSpec,
                                                      std::span<const double>(full.data() + 699, 300),
                                                      testing::dataset(), cfg, {.initial_signal = full[698]});
  EXPECT_TRUE(json::strictly_equal(evaluate_oos_metrics(df, testing::dataset(), cfg, kSpec),
                                   scoring::json_metrics(expected.metrics)));
}

TEST(CandidateEvaluation, PropFilterAddsTheScreenLastAndFewTradesStillReport) {
  const BarTable wave = testing::wave_bars(1000, 50.0);
  SearchConfig cfg = settings();
  cfg.candidate_space = Json{{"prop_filter", {{"preset_id", "hs1"}}}};
  const Json screened = evaluate_candidate(wave.view(), testing::dataset(), cfg, kSpec);
  const Json& oos = screened["oos_metrics"];
  EXPECT_EQ(keys_of(oos).back(), "prop_rule_screen");
  EXPECT_TRUE(oos["prop_rule_screen"].contains("eligible"));
  // evaluate_oos_metrics never screens.
  EXPECT_FALSE(evaluate_oos_metrics(wave.view(), testing::dataset(), cfg, kSpec).contains("prop_rule_screen"));

  // A straight line trades once out of sample: the report is whole, Monte Carlo unavailable.
  const BarTable line = testing::line_bars(1000);
  const Json few = evaluate_candidate(line.view(), testing::dataset(), settings(), kSpec);
  const auto trades = few["oos_metrics"]["trades"].get<std::int64_t>();
  // The reason text below exists only under five trades, so a larger count must stop the test
  // first.
  ASSERT_LT(trades, 5);
  EXPECT_EQ(few["monte_carlo"]["reason"], "Only " + std::to_string(trades) + " OOS trades; at least 5 required");
  EXPECT_EQ(few["robustness"]["passed"], false);

  SearchConfig bad = settings();
  // A filter given as plain text instead of a mapping is refused with an error, not treated as no
  // filter.
  bad.candidate_space = Json{{"prop_filter", "strict"}};
  EXPECT_THROW(evaluate_candidate(wave.view(), testing::dataset(), bad, kSpec), InvalidValueError);
}

}  // namespace
}  // namespace torvik::validation
