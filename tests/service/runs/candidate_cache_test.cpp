// The cache of candidate details on its own: the byte bound with one copy of a run's result per
// run, least recently used out, stores of an old version dropped, and the reply text.
#include "service/runs/candidate_cache.hpp"
#include "service/web/http.hpp"

#include <gtest/gtest.h>

namespace torvik::service::runs {
namespace {

using json::Json;

std::shared_ptr<const CandidateEntry> entry(const std::shared_ptr<const EncodedMembers>& run, std::int64_t rank,
                                            std::size_t report_chars = 100) {
  auto e = std::make_shared<CandidateEntry>();
  e->run = run;
  e->report = encode_members(Json{{"selected_strategy", std::string(report_chars, 'r')}});
  e->rank = rank;
  return e;
}

std::shared_ptr<const EncodedMembers> run_of(std::size_t chars) {
  return std::make_shared<const EncodedMembers>(encode_members(Json{{"dataset", std::string(chars, 'd')}}));
}

TEST(CandidateCache, TheBoundCountsEachRunOnceAndEvictsTheLeastRecentlyUsed) {
  const auto a = run_of(1000), b = run_of(1000);
  const std::size_t report = entry(a, 1)->report.bytes;
  // Room for both runs and four reports.
  CandidateCache cache(a->bytes + b->bytes + 4 * report);
  ASSERT_TRUE(cache.store("a", "ann", 1, 0, entry(a, 1)));
  ASSERT_TRUE(cache.store("a", "ann", 2, 0, entry(a, 2)));
  EXPECT_EQ(cache.bytes(), a->bytes + 2 * report);  // the run's result once for both ranks
  ASSERT_TRUE(cache.store("b", "bob", 1, 0, entry(b, 1)));
  ASSERT_TRUE(cache.store("b", "bob", 2, 0, entry(b, 2)));
  EXPECT_EQ(cache.entries(), 4u);
  ASSERT_TRUE(cache.find("a", "ann", 1));  // now the most recently used
  ASSERT_TRUE(cache.store("b", "bob", 3, 0, entry(b, 3)));
  EXPECT_EQ(cache.entries(), 4u);
  EXPECT_FALSE(cache.find("a", "ann", 2));  // the least recently used went
  EXPECT_TRUE(cache.find("a", "ann", 1));
  EXPECT_LE(cache.bytes(), cache.capacity());
  // A third run needs the room of a whole run: every rank of the older one goes, and its
  // result with the last of them.
  const auto c = run_of(1000);
  ASSERT_TRUE(cache.store("c", "cy", 1, 0, entry(c, 1)));
  EXPECT_TRUE(cache.find("a", "ann", 1));
  EXPECT_FALSE(cache.find("b", "bob", 3));
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.bytes(), a->bytes + c->bytes + 2 * report);
  // An entry larger than the whole bound is not kept, and takes nothing out.
  EXPECT_FALSE(cache.store("d", "dee", 1, 0, entry(run_of(1000), 1, cache.capacity())));
  EXPECT_EQ(cache.entries(), 2u);
}

TEST(CandidateCache, AStoreOfAnOlderVersionIsDroppedAndARaiseEmptiesTheRun) {
  CandidateCache cache;
  const auto a = run_of(10);
  const std::uint64_t v = cache.version("a");
  ASSERT_TRUE(cache.store("a", "ann", 1, v, entry(a, 1)));
  ASSERT_TRUE(cache.store("a", "other", 1, v, entry(a, 1)));
  ASSERT_TRUE(cache.store("b", "ann", 1, cache.version("b"), entry(a, 1)));
  cache.raise("a", "ann");
  EXPECT_FALSE(cache.find("a", "ann", 1));
  EXPECT_TRUE(cache.find("b", "ann", 1));
  EXPECT_FALSE(cache.store("a", "ann", 2, v, entry(a, 2)));  // built before the raise
  EXPECT_TRUE(cache.store("a", "ann", 2, cache.version("a"), entry(a, 2)));
  EXPECT_EQ(cache.run_members("a", "ann", cache.version("a")), a);
  EXPECT_EQ(cache.run_members("a", "ann", v), nullptr);
}

TEST(CandidateCache, TheReplyLaysTheReportOverTheRunInItsOrder) {
  struct Case {
    const char* name;
    const char* run;
    const char* expected;
  };
  const char* const warning =
      "\"Candidates are ranked by net profit on this run's OOS period. Since this OOS period was used for ranking and "
      "selection, it is not an untouched validation set; confirm a final strategy on fresh forward data.\"";
  const Case cases[] = {
      {"in place, the rest after, the rank last", R"({"a":1,"oos_metrics":{"x":1},"candidate_selection_warning":"w","b":"Zü"})",
       R"({"a":1,"oos_metrics":{"n":2},"candidate_selection_warning":W,"b":"Zü","selected_strategy":{"f":"s"},"candidate_rank":3})"},
      {"a stored rank in its place, no stored warning", R"({"candidate_rank":1,"selected_strategy":null})",
       R"({"candidate_rank":3,"selected_strategy":{"f":"s"},"oos_metrics":{"n":2},"candidate_selection_warning":W})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateEntry e;
    e.run = std::make_shared<const EncodedMembers>(encode_members(Json::parse(c.run)));
    e.report = encode_members(Json{{"selected_strategy", {{"f", "s"}}}, {"oos_metrics", {{"n", 2}}}});
    e.rank = 3;
    std::string expected = c.expected;
    expected.replace(expected.find('W'), 1, warning);
    EXPECT_EQ(detail_text(e), expected);
    EXPECT_EQ(detail_text(e), web::json_text(Json::parse(expected)));
  }
}

}  // namespace
}  // namespace torvik::service::runs
