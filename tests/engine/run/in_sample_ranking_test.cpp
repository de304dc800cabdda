#include "engine/run/in_sample_ranking.hpp"

#include "engine/run/bank_validation.hpp"
#include "engine/search/search_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace torvik::run {
namespace {

using json::Json;
using search::RankedRow;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RankedRow row(double score, const char* name, Json metrics) {
  return {score, Json{{"family", name}, {"params", Json::object()}}, std::move(metrics)};
}

Json m(double net, double dd, Json trades) {
  return {{"net_return_pct", net}, {"max_drawdown_pct", dd}, {"trades", std::move(trades)}};
}

std::vector<std::string> names(const std::vector<RankedRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.spec["family"].get<std::string>());
  return out;
}

TEST(RunInSampleRanking, SortsStablyKeepsQualifiedRowsAndCountsTradesOfAll) {
  const InSampleRanking r = rank_in_sample({row(1.0, "a", m(1, -1, 20)), row(-1e9, "b", m(5, -1, 90.7)),
                                            row(3.0, "c", m(2, -1, 30)), row(1.0, "d", m(1, -1, 25)),
                                            row(kNaN, "e", m(1, -1, 10))});
  EXPECT_EQ(names(r.all_ranked), (std::vector<std::string>{"c", "a", "d", "b", "e"}));
  EXPECT_EQ(names(r.ranked), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(r.best_trade_count, 90);  // a rejected row counts, its real count cut to a whole one
  EXPECT_FALSE(r.minimum_trade_fallback);
}

TEST(RunInSampleRanking, WithoutAQualifiedRowEveryRowIsRescoredWithoutATradeMinimum) {
  const InSampleRanking r =
      rank_in_sample({row(-1e9, "few", m(2.0, -4.0, 3)), row(-1e9, "loss", m(-1.0, -1.0, 40)),
                      row(-1e9, "empty", Json::object()), row(-1e9, "better", m(8.0, -2.0, 1))});
  EXPECT_TRUE(r.minimum_trade_fallback);
  // 8 / 2 = 4, 2 / 4 = 0.5, -1 / 1 - 5 = -6; metrics without a net return cannot be scored.
  EXPECT_EQ(names(r.ranked), (std::vector<std::string>{"better", "few", "loss", "empty"}));
  EXPECT_DOUBLE_EQ(r.ranked[0].score, 4.0);
  EXPECT_DOUBLE_EQ(r.ranked[2].score, -6.0);
  EXPECT_EQ(r.ranked[3].score, -1e9);
  EXPECT_EQ(r.best_trade_count, 40);
  EXPECT_TRUE(rank_in_sample({}).ranked.empty());
}

TEST(RunBankValidation, InSampleMetricsByIdDropTheScreenAndTakeTheLaterRow) {
  RankedRow first = row(1.0, "a", {{"net_return_pct", 1.0}, {"prop_rule_screen", {{"eligible", true}}}});
  RankedRow again = row(2.0, "a", {{"net_return_pct", kNaN}, {"trades", 4}});
  const Json by_id = in_sample_metrics_by_id({first, again, row(0.5, "b", nullptr)});
  const std::string id = search::genome_id(first.spec);
  EXPECT_TRUE(json::strictly_equal(by_id[id], Json{{"net_return_pct", nullptr}, {"trades", 4}}));
  EXPECT_TRUE(by_id[search::genome_id(row(0, "b", nullptr).spec)].empty());
}

TEST(RunBankValidation, SelectsTheFirstPassingMemberElseTheFirst) {
  auto rows = [](std::vector<bool> passed) {
    std::vector<Json> out;
    for (bool p : passed) out.push_back({{"passed", p}});
    return out;
  };
  EXPECT_EQ(select_member(rows({false, true, false, false, true})), 1u);
  EXPECT_EQ(select_member(rows({false, false})), 0u);
  EXPECT_EQ(select_member(rows({true})), 0u);
}

}  // namespace
}  // namespace torvik::run
