/*
 * Checks classification_leaderboards, which takes the bank's entries and returns the description
 * of the boards, the ranked genome ids per board, and definitions of the less common metrics. Each
 * board sorts by one field of oos_metrics in its own direction, leaves out entries without a
 * usable value, keeps bank order among equals and stops at 100 ids. The profit factor board is the
 * exception on missing values: with gains and trades they rank as infinite.
 */
#include "engine/scoring/leaderboards.hpp"

#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace torvik::scoring {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The metrics go under oos_metrics as given, so a test can also pass null there.
Json entry(const std::string& id, Json metrics) { return {{"genome_id", id}, {"oos_metrics", std::move(metrics)}}; }

// Returns a copy, because the classification it is taken from is a temporary that ends with this
// call.
Json board(const Json& entries, const char* key) { return classification_leaderboards(entries)["leaderboards"][key]; }

void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json::strictly_equal(actual, expected))
      << "actual   " << json::dumps(actual) << "\nexpected " << json::dumps(expected);
}

TEST(ClassificationLeaderboards, AnEmptyBankGivesEmptyBoardsWithTheFullDescription) {
  const Json c = classification_leaderboards(Json::array());
  // Stops the test on a wrong size, so that begin() below is not read from an empty object.
  ASSERT_EQ(c.size(), 3u);
  // Sorted by name, definitions would come first; filters in front shows that the keys keep the
  // order in which they were written.
  EXPECT_EQ(c.begin().key(), "filters");
  // This text is compared in full, order included. The key names a board under leaderboards and
  // the field names the metric it sorts by, so the two have to stay in step with the board names
  // used in the other tests.
  expect_json(c["filters"], Json::array({
      {{"key", "net_profit"}, {"label", "Net profit"}, {"field", "net_return_pct"}, {"direction", "desc"}, {"unit", "%"}},
      {{"key", "max_daily_dd"}, {"label", "Max daily drawdown"}, {"field", "max_daily_drawdown_pct"},
       {"direction", "asc"}, {"unit", "%"}},
      {{"key", "max_trailing_dd"}, {"label", "Max trailing drawdown"}, {"field", "max_trailing_drawdown_pct"},
       {"direction", "asc"}, {"unit", "%"}},
      {{"key", "sharpe"}, {"label", "Sharpe ratio"}, {"field", "sharpe_daily_annualized"}, {"direction", "desc"},
       {"unit", ""}},
      {{"key", "profit_factor"}, {"label", "Profit factor"}, {"field", "profit_factor"}, {"direction", "desc"},
       {"unit", ""}},
      {{"key", "consistency"}, {"label", "Consistency factor"}, {"field", "consistency_factor"},
       {"direction", "desc"}, {"unit", ""}},
  }));
  expect_json(c["leaderboards"], Json{{"net_profit", Json::array()}, {"max_daily_dd", Json::array()},
                                      {"max_trailing_dd", Json::array()}, {"sharpe", Json::array()},
                                      {"profit_factor", Json::array()}, {"consistency", Json::array()}});
  expect_json(c["definitions"],
              Json{{"max_daily_drawdown_pct", "Worst single-day loss (close to close) in the simulated window."},
                   {"max_trailing_drawdown_pct",
                    "Largest fall from the running equity high-water mark, in % of the starting balance."},
                   {"consistency_factor", "100 x (1 - share of net profit made on the best single day); higher "
                                          "means profit is spread over more days."}});
}

TEST(ClassificationLeaderboards, RanksStablyInBothDirectionsAndLeavesOutMissingValues) {
  struct Case {
    const char* board;
    const char* field;
    std::vector<Json> values;  // candidates c0, c1, ... in bank order
    std::vector<std::string> expected;
  };
  // Equal values keep bank order in both directions: 5, 8, 5 gives c1, c0, c2 on a descending
  // board, and the two 2.0 drawdowns give c1 before c2 on an ascending one. Null and NaN are left
  // out, while infinities are ranked: plus infinity comes last when ascending and first when
  // descending. A 0 is a value and ranks between 35.5 and -2.0.
  const Case cases[] = {
      {"net_profit", "net_return_pct", {5.0, 8.0, 5.0}, {"c1", "c0", "c2"}},
      {"max_daily_dd", "max_daily_drawdown_pct", {1.2, 0.4, nullptr}, {"c1", "c0"}},
      {"max_trailing_dd", "max_trailing_drawdown_pct", {kInf, 2.0, 2.0, 0.5}, {"c3", "c1", "c2", "c0"}},
      {"sharpe", "sharpe_daily_annualized", {nullptr, -1.0, 2.5}, {"c2", "c1"}},
      {"consistency", "consistency_factor", {kNaN, 0, 35.5, -2.0}, {"c2", "c1", "c3"}},
      {"net_profit", "net_return_pct", {-kInf, 1.0, kInf}, {"c2", "c1", "c0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    Json entries = Json::array();
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      // An entry carries just the one metric of its case, and its id is its position in the bank,
      // so the expected ids show directly how ties were settled.
      entries.push_back(entry("c" + std::to_string(i), {{c.field, c.values[i]}}));
    }
    Json expected = Json::array();
    for (const std::string& id : c.expected) expected.push_back(id);
    expect_json(board(entries, c.board), expected);
  }
}

TEST(ClassificationLeaderboards, AMissingProfitFactorWithGainsAndTradesRanksAsInfinite) {
  // Three entries count as infinite and go ahead of the 9.0 that stands first in the bank, in bank
  // order among themselves. The rest have no usable profit factor: no_trades and absent_trades
  // lack a trade, while loss and nan_net lack a gain.
  const Json entries = Json::array({
      entry("nine", {{"profit_factor", 9.0}, {"net_return_pct", 4.0}, {"trades", 12}}),
      entry("only_wins", {{"profit_factor", nullptr}, {"net_return_pct", 3.0}, {"trades", 4}}),
      entry("no_trades", {{"profit_factor", nullptr}, {"net_return_pct", 3.0}, {"trades", 0}}),
      entry("loss", {{"profit_factor", nullptr}, {"net_return_pct", -1.0}, {"trades", 4}}),
      entry("absent_trades", {{"profit_factor", nullptr}, {"net_return_pct", 3.0}}),
      entry("also_only_wins", {{"net_return_pct", 0.5}, {"trades", 1}}),
      // NaN in memory reads as the null it becomes when stored.
      entry("nan_wins", {{"profit_factor", kNaN}, {"net_return_pct", 2.0}, {"trades", 3}}),
      entry("nan_net", {{"profit_factor", nullptr}, {"net_return_pct", kNaN}, {"trades", 3}}),
  });
  expect_json(board(entries, "profit_factor"), Json::array({"only_wins", "also_only_wins", "nan_wins", "nine"}));
}

TEST(ClassificationLeaderboards, CandidatesWithoutMetricsAreOnNoBoard) {
  const Json entries = Json::array({
      entry("null", nullptr),
      entry("empty", Json::object()),
      {{"genome_id", "absent"}},
      entry("full", {{"net_return_pct", 1.0}, {"max_daily_drawdown_pct", 1.0}, {"max_trailing_drawdown_pct", 1.0},
                     {"sharpe_daily_annualized", 1.0}, {"profit_factor", 1.0}, {"consistency_factor", 1.0}}),
  });
  // Kept in a named variable because the loop walks items() of it; calling items() on a temporary
  // in the loop header could leave the loop with a destroyed object.
  const Json boards = classification_leaderboards(entries)["leaderboards"];
  for (const auto& [key, ids] : boards.items()) {
    SCOPED_TRACE(key);
    expect_json(ids, Json::array({"full"}));
  }
}

TEST(ClassificationLeaderboards, EveryBoardHoldsAtMostAHundredIdsBestFirst) {
  Json entries = Json::array();
  // Values run from 0 to 149 and match the number in the id. A descending board therefore keeps
  // g149 down to g50, and an ascending one g0 up to g99; 50 ids fall off either way.
  for (int i = 0; i < 150; ++i) {
    const double v = static_cast<double>(i);
    entries.push_back(entry("g" + std::to_string(i),
                            {{"net_return_pct", v}, {"max_daily_drawdown_pct", v}, {"max_trailing_drawdown_pct", v},
                             {"sharpe_daily_annualized", v}, {"profit_factor", v}, {"consistency_factor", v},
                             {"trades", 10}}));
  }
  const Json boards = classification_leaderboards(entries)["leaderboards"];
  for (const auto& [key, ids] : boards.items()) {
    SCOPED_TRACE(key);
    // Has to be fatal, as front() and back() must not be called on an empty array.
    ASSERT_EQ(ids.size(), 100u);
    // Drawdowns are the two boards where a smaller value is better.
    const bool ascending = key == "max_daily_dd" || key == "max_trailing_dd";
    EXPECT_EQ(ids.front(), ascending ? "g0" : "g149");
    EXPECT_EQ(ids.back(), ascending ? "g99" : "g50");
  }
}

TEST(ClassificationLeaderboards, AGenomeIdIsRequiredOnlyOnceTheEntryReachesABoard) {
  // The null metric keeps this entry off the boards, so its missing genome_id is not looked up.
  // With a sharpe of 1.5 the entry is ranked, and the same gap throws.
  const Json unranked = Json::array({Json{{"oos_metrics", {{"sharpe_daily_annualized", nullptr}}}}});
  EXPECT_NO_THROW(classification_leaderboards(unranked));
  const Json ranked = Json::array({Json{{"oos_metrics", {{"sharpe_daily_annualized", 1.5}}}}});
  EXPECT_THROW(classification_leaderboards(ranked), MissingKeyError);
  // Text is not converted here, not even "5"; a metric that is neither a number nor missing ends
  // the whole call, not just its entry.
  EXPECT_THROW(classification_leaderboards(Json::array({entry("text", {{"net_return_pct", "5"}})})),
               TypeMismatchError);
}

}  // namespace
}  // namespace torvik::scoring
