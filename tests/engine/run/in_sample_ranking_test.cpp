/*
 * Checks the in-sample ranking and the steps of bank validation that use its rows, on rows written
 * by hand so that order and scores can be worked out on paper. rank_in_sample turns the rows into
 * one sorted list whose first part is the qualified rows, or rescores them all when none
 * qualifies. The members' metrics are then looked up in those rows by the genome id of their spec,
 * either directly or through RowsAside, which empties the ranking first. The last test covers the
 * choice of the selected member.
 */
#include "engine/run/in_sample_ranking.hpp"

#include "engine/run/bank_validation.hpp"
#include "engine/run/rows_aside.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/search_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <span>

namespace torvik::run {
namespace {

using json::Json;
using search::RankedRow;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The family name is the one part of the spec that varies, so two rows with the same name count as
// the same genome and share an id.
RankedRow row(double score, const char* name, Json metrics) {
  return {score, Json{{"family", name}, {"params", Json::object()}}, std::move(metrics)};
}

// trades is a Json value so that a case can pass a whole count or a real one such as 90.7.
Json m(double net, double dd, Json trades) {
  return {{"net_return_pct", net}, {"max_drawdown_pct", dd}, {"trades", std::move(trades)}};
}

std::vector<std::string> names(std::span<const RankedRow> rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.spec["family"].get<std::string>());
  return out;
}

// A score of -1e9 marks a rejected row. The scores sort to 3, 1, 1, -1e9, NaN: a stays before d
// because they tie and came in that order, and the NaN row goes last, behind the rejected one. The
// qualified part ends before the first rejected row.
TEST(RunInSampleRanking, SortsStablyKeepsQualifiedRowsAndCountsTradesOfAll) {
  const InSampleRanking r = rank_in_sample({row(1.0, "a", m(1, -1, 20)), row(-1e9, "b", m(5, -1, 90.7)),
                                            row(3.0, "c", m(2, -1, 30)), row(1.0, "d", m(1, -1, 25)),
                                            row(kNaN, "e", m(1, -1, 10))});
  EXPECT_EQ(names(r.all_ranked), (std::vector<std::string>{"c", "a", "d", "b", "e"}));
  EXPECT_EQ(names(r.ranked()), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(r.best_trade_count, 90);  // a rejected row counts, its real count cut to a whole one
  EXPECT_FALSE(r.minimum_trade_fallback);
}

// All four rows carry the reject score, so there is no qualified part to return. After rescoring,
// ranked() covers every row, even the one that keeps -1e9. The trade count of 40 comes from the
// row named loss, as it is a maximum over all rows and not the count of the best one.
TEST(RunInSampleRanking, WithoutAQualifiedRowEveryRowIsRescoredWithoutATradeMinimum) {
  const InSampleRanking r =
      rank_in_sample({row(-1e9, "few", m(2.0, -4.0, 3)), row(-1e9, "loss", m(-1.0, -1.0, 40)),
                      row(-1e9, "empty", Json::object()), row(-1e9, "better", m(8.0, -2.0, 1))});
  EXPECT_TRUE(r.minimum_trade_fallback);
  // 8 / 2 = 4, 2 / 4 = 0.5, -1 / 1 - 5 = -6; metrics without a net return cannot be scored.
  EXPECT_EQ(names(r.ranked()), (std::vector<std::string>{"better", "few", "loss", "empty"}));
  EXPECT_DOUBLE_EQ(r.ranked()[0].score, 4.0);
  EXPECT_DOUBLE_EQ(r.ranked()[2].score, -6.0);
  EXPECT_EQ(r.ranked()[3].score, -1e9);
  EXPECT_EQ(r.best_trade_count, 40);
  EXPECT_TRUE(rank_in_sample({}).ranked().empty());
}

// Both rows named a have one id, and the later one replaces the whole entry instead of being
// merged into it. Its NaN is stored as null, and a row with null metrics still gets an entry, an
// empty one.
TEST(RunBankValidation, InSampleMetricsByIdDropTheScreenAndTakeTheLaterRow) {
  RankedRow first = row(1.0, "a", {{"net_return_pct", 1.0}, {"prop_rule_screen", {{"eligible", true}}}});
  RankedRow again = row(2.0, "a", {{"net_return_pct", kNaN}, {"trades", 4}});
  const Json by_id = in_sample_metrics_by_id({first, again, row(0.5, "b", nullptr)});
  const std::string id = search::genome_id(first.spec);
  EXPECT_TRUE(json::strictly_equal(by_id[id], Json{{"net_return_pct", nullptr}, {"trades", 4}}));
  EXPECT_TRUE(by_id[search::genome_id(row(0, "b", nullptr).spec)].empty());
}

// The qualified rows are the first rows of the one sorted list, not a second copy of them; once
// released, the counts and the fallback flag the result reads stay.
TEST(RunInSampleRanking, QualifiedRowsAreThePrefixOfAllRowsAndOutliveNothingButTheCounts) {
  InSampleRanking r = rank_in_sample({row(2.0, "a", m(1, -1, 12)), row(-1e9, "b", m(1, -1, 70)), row(5.0, "c", m(1, -1, 3))});
  ASSERT_EQ(r.ranked().size(), 2u);
  // Equal addresses show that ranked() is a view into all_ranked. A view taken before
  // release_rows() must not be used after it.
  EXPECT_EQ(r.ranked().data(), r.all_ranked.data());
  r.release_rows();
  EXPECT_TRUE(r.all_ranked.empty());
  EXPECT_TRUE(r.ranked().empty());
  EXPECT_EQ(r.best_trade_count, 70);
  EXPECT_FALSE(r.minimum_trade_fallback);

  InSampleRanking fallback = rank_in_sample({row(-1e9, "x", m(1, -1, 9))});
  fallback.release_rows();
  EXPECT_TRUE(fallback.minimum_trade_fallback);
  EXPECT_TRUE(fallback.ranked().empty());
}

// Only the members' ids are kept, each from the last row with that id, exactly as in the map of
// every row.
TEST(RunBankValidation, InSampleMetricsOfTheMembersAreThoseOfTheMapOfEveryRow) {
  // Genome a appears at index 0 and again at index 2 with other metrics. A member built from
  // rows[0] must therefore get the net return of 4.0 from the later row, not the 1.0 of the row it
  // was made from.
  const std::vector<RankedRow> rows = {
      row(3.0, "a", {{"net_return_pct", 1.0}, {"prop_rule_screen", {{"eligible", true}}}}),
      row(2.0, "b", {{"net_return_pct", 2.0}}), row(1.5, "a", {{"net_return_pct", 4.0}, {"trades", 8}}),
      row(1.0, "c", nullptr), row(0.5, "d", {{"net_return_pct", 5.0}})};
  const Json every = in_sample_metrics_by_id(rows);
  auto member = [](const RankedRow& r) {
    search::OosRow out;
    out.spec = r.spec;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<search::OosRow> members;
  };
  const Case cases[] = {{"none", {}},
                        {"a twice-evaluated genome and one without metrics", {member(rows[0]), member(rows[3])}},
                        {"a member no row has", {member(rows[1]), member(row(0, "zz", nullptr))}},
                        {"every genome", {member(rows[4]), member(rows[2]), member(rows[1]), member(rows[3])}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json some = in_sample_metrics_by_id(rows, c.members);
    std::size_t known = 0;
    for (const search::OosRow& m : c.members) {
      const std::string id = search::genome_id(m.spec);
      ASSERT_EQ(some.contains(id), every.contains(id)) << id;
      if (!every.contains(id)) continue;
      ++known;
      EXPECT_TRUE(json::strictly_equal(some[id], every[id])) << id;
    }
    // The loop checks just the ids of the members, so this count is what catches extra ids. In the
    // case with zz one member is known and one is not, and the size must be 1.
    EXPECT_EQ(some.size(), known);
  }
}

// Taken aside, the rows leave the ranking at once (its counts stay) and the members' metrics
// made on the work thread are those made here; the ranking's fallback rows count too.
TEST(RunBankValidation, RowsTakenAsideGiveTheMembersMetricsAndLeaveTheCounts) {
  const std::vector<RankedRow> rows = {row(2.0, "a", m(1, -1, 12)), row(-1e9, "b", m(3, -1, 70)),
                                       row(1.0, "a", m(4, -2, 20))};
  std::vector<search::OosRow> members(2);
  members[0].spec = rows[0].spec;
  members[1].spec = rows[1].spec;
  // The reference is made on this thread from the same rows. Genome a takes its later row, with a
  // net return of 4 and 20 trades.
  const Json expected = in_sample_metrics_by_id(rows, members);

  InSampleRanking is = rank_in_sample(rows);
  {
    RowsAside aside(is, members);
    EXPECT_TRUE(is.all_ranked.empty());
    EXPECT_TRUE(is.ranked().empty());
    EXPECT_EQ(is.best_trade_count, 70);
    EXPECT_TRUE(json::strictly_equal(aside.metrics_by_id(), expected));
  }
  InSampleRanking fallback = rank_in_sample({row(-1e9, "x", m(1, -1, 9))});
  ASSERT_TRUE(fallback.minimum_trade_fallback);
  RowsAside aside(fallback, members);
  EXPECT_TRUE(fallback.ranked().empty());
  EXPECT_TRUE(aside.metrics_by_id().empty());  // no member among its rows
}

// With passes at index 1 and 4 the first one wins. When none passes, index 0 is returned, so the
// result alone does not tell whether the member passed.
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
