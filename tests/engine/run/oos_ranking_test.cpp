/*
 * Drives the out-of-sample ranking along its two roads: the stream road, which simulates the
 * ranked rows on the bars after the split, and the bank road, which takes rows that are already
 * simulated. RankingCase holds the split data, a set of generated genomes and the recorded
 * callbacks; each test passes its inputs() and env() to rank_out_of_sample and compares the
 * returned bank and flags with the events sent. The tests also cover the two fallbacks, in which
 * rows that failed a screen are returned with a warning, and the error raised when there are no
 * rows.
 */
#include "engine/run/oos_ranking.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/genome/genome.hpp"
#include "engine/random/search_random.hpp"
#include "engine/run/split.hpp"
#include "engine/search/evaluation.hpp"
#include "tests/engine/run/run_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::run {
namespace {

using fixtures::small_run_data;
using json::Json;

// The run's data as the stream and the bank see it, for settings `cfg`.
struct RankingCase {
  SearchConfig cfg = fixtures::small_run_settings();
  search::PoolData data;
  std::vector<search::RankedRow> ranked;
  std::vector<search::Progress> progress;
  std::vector<Json> events;

  // The in-sample part is [0, split) and the out-of-sample part [split, size), so no bar is in
  // both. The views and the info pointer refer to the shared run data, and this case holds no bars
  // of its own.
  explicit RankingCase(std::size_t genomes = 24) {
    const auto& d = small_run_data();
    const std::size_t split = in_sample_split(d.bars.size(), cfg.is_fraction);
    data.df = d.bars.view();
    data.is_df = data.df.slice(0, split);
    data.oos_df = data.df.slice(split, d.bars.size());
    data.split = split;
    data.info = &d.info;
    data.cfg = cfg;
    data.execution_data = d.minutes.view();
    // The fixed seed gives the same genomes on each run. The tests depend on the mix: with 24 of
    // them some must fail the net screen and some must pass.
    random::MersenneRandom rng(7);
    for (std::size_t k = 0; k < genomes; ++k) {
      // Every row has the same score and no metrics, so the order of the resulting bank can come
      // from the out-of-sample results alone.
      ranked.push_back({1.0, families::genetic_random_spec(rng, genome::MODULAR_GP_FAMILY_LABEL), Json::object()});
    }
  }
  // By default there are no filters and the prop filter is null, which leaves the net return as
  // the one screen and puts no prop_rule_screen into the metrics.
  OosRankingInputs inputs(Json oos_filters = Json::object(), Json prop_filter = nullptr) {
    OosRankingInputs in;
    in.oos_filters = std::move(oos_filters);
    in.prop_filter = std::move(prop_filter);
    return in;
  }
  // The callbacks point to this case, which must outlive the run. The data is copied into the
  // environment, so a test can change it there, as the bank road test does with info, without
  // touching the case.
  search::RunEnvironment env() {
    search::RunEnvironment e;
    e.data = data;
    e.callbacks.progress = [this](const search::Progress& p) { progress.push_back(p); };
    e.callbacks.on_event = [this](const Json& ev) { events.push_back(ev); };
    return e;
  }
};

double net_of(const search::OosRow& row) { return row.metrics["net_return_pct"].get<double>(); }

// An unused bank state selects the stream road. Each ranked row gives one event and one progress
// report in ranking order, whether it passes or not, so the two records can be read side by side
// by index.
TEST(RunOosRanking, StreamRoadScreensLikeTheBankAndRanksWhatPasses) {
  RankingCase s;
  const OosRanking r = rank_out_of_sample(s.ranked, search::BankState{}, s.inputs(), s.env());
  ASSERT_EQ(s.events.size(), s.ranked.size());
  ASSERT_EQ(s.progress.size(), s.ranked.size());
  std::size_t excluded = 0;
  for (std::size_t k = 0; k < s.events.size(); ++k) {
    const Json& e = s.events[k];
    const std::string position = std::to_string(k + 1) + "/" + std::to_string(s.ranked.size());
    EXPECT_EQ(e["index"], k + 1);
    EXPECT_EQ(e["total"], s.ranked.size());
    EXPECT_EQ(s.progress[k].stage, "oos_ranking");
    if (e["qualified"] == false) {
      ++excluded;
      EXPECT_EQ(e["rejection"], "net_negative");
      EXPECT_EQ(s.progress[k].message, "Excluded candidate " + position + ": OOS screen failed (net_negative)");
    } else {
      EXPECT_TRUE(e["rejection"].is_null());
      EXPECT_EQ(s.progress[k].message, "Ranked OOS net profit for candidate " + position);
    }
  }
  // Both outcomes must occur, or one branch of the loop above and the checks on the bank below
  // would prove nothing.
  ASSERT_GT(excluded, 0u);
  ASSERT_FALSE(r.candidate_bank.empty());
  EXPECT_EQ(r.candidate_bank.size() + excluded, s.ranked.size());
  for (std::size_t k = 0; k < r.candidate_bank.size(); ++k) {
    // The bound is strict: a net return of exactly zero is excluded as well, although the
    // rejection is named net_negative.
    EXPECT_GT(net_of(r.candidate_bank[k]), 0.0);
    EXPECT_TRUE(r.candidate_bank[k].sim.has_value());
    EXPECT_FALSE(r.candidate_bank[k].metrics.contains("prop_rule_screen"));
    if (k > 0) {
      EXPECT_GE(net_of(r.candidate_bank[k - 1]), net_of(r.candidate_bank[k]));
    }
  }
  EXPECT_FALSE(r.prop_fallback);
  EXPECT_FALSE(r.oos_screen_fallback);
  EXPECT_FALSE(r.fallback_warning.has_value());
}

TEST(RunOosRanking, WhenTheScreenExcludesEveryCandidateItsBestRowsAreShownWithAWarning) {
  RankingCase s;
  // No candidate can make this many trades in the small window, so every row fails one screen or
  // the other. Losing rows still report net_negative, because the net screen comes before the
  // filters.
  const Json filters = {{"min_trades", 100000}};
  const OosRanking r = rank_out_of_sample(s.ranked, search::BankState{}, s.inputs(filters), s.env());
  EXPECT_TRUE(r.oos_screen_fallback);
  EXPECT_FALSE(r.prop_fallback);
  // In the fallback the bank holds all the rows that were just excluded, so its size says nothing
  // about how many qualified; oos_screen_fallback must be read with it.
  EXPECT_EQ(r.candidate_bank.size(), s.ranked.size());
  for (const Json& e : s.events) {
    EXPECT_EQ(e["qualified"], false);
    EXPECT_TRUE(e["rejection"] == "net_negative" || e["rejection"] == "oos_min_trades") << e["rejection"];
  }
  const std::string total = std::to_string(s.ranked.size());
  EXPECT_EQ(*r.fallback_warning, "No candidate passed the out-of-sample screen (" + total + " of " + total +
                                     " had a net return at or below zero or failed an out-of-sample filter). The "
                                     "top candidates by out-of-sample net profit are shown as diagnostics only; "
                                     "none of them is a qualified candidate. Review the out-of-sample filters and "
                                     "the data window.");
}

TEST(RunOosRanking, PropFallbackCountsTheCandidatesScreened) {
  RankingCase s;
  // A profit target no candidate of a few days reaches.
  const Json rules = {{"target_pct", 90.0}};
  const OosRanking r = rank_out_of_sample(s.ranked, search::BankState{}, s.inputs(Json::object(), rules), s.env());
  ASSERT_TRUE(r.prop_fallback);
  std::int64_t screened = 0;
  for (const Json& e : s.events) {
    if (e["rejection"] == "prop_rules") {
      ++screened;
      EXPECT_FALSE(e["violations"].empty());
    }
  }
  // Rows lost to the net screen never reach the prop rules and are not counted. If 10 of 24
  // candidates lost money, the count would be 14 and the warning would say 14 of 14, not 24 of 24.
  EXPECT_EQ(r.prop_rejected, screened);
  EXPECT_LT(screened, static_cast<std::int64_t>(s.ranked.size()));  // the net screen came first
  const std::string n = std::to_string(screened);
  const std::string head = "No candidate passed the selected prop-firm rule screen (" + n + " of " + n + " breached it).";
  EXPECT_EQ(r.fallback_warning->substr(0, head.size()), head);
  // Each returned row carries its own failed verdict, so a reader of the bank can tell a fallback
  // row from an eligible one.
  for (const search::OosRow& row : r.candidate_bank) EXPECT_EQ(row.metrics["prop_rule_screen"]["eligible"], false);
}

TEST(RunOosRanking, BankRoadAnnouncesTheBankAndSimulatesNothing) {
  RankingCase s;
  // Rows of the stream road become a fed bank; the bank road must not simulate them again.
  const OosRanking streamed = rank_out_of_sample(s.ranked, search::BankState{}, s.inputs(), s.env());
  search::BankState bank;
  bank.used = true;
  bank.bank = streamed.candidate_bank;
  // The bank is handed over in reverse, so that matching the streamed order below shows the bank
  // road sorts the rows itself and does not just pass them on.
  std::reverse(bank.bank.begin(), bank.bank.end());
  // The streamed call filled both records; without clearing them the counts and positions below
  // would mix the two calls.
  s.events.clear();
  s.progress.clear();
  search::RunEnvironment env = s.env();
  env.data.info = nullptr;  // any simulation would fail here
  const OosRanking r = rank_out_of_sample(s.ranked, bank, s.inputs(), env);
  const std::size_t n = bank.bank.size();
  ASSERT_EQ(r.candidate_bank.size(), n);
  ASSERT_EQ(s.progress.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(s.progress[k].message, "Leaderboard member " + std::to_string(k + 1) + "/" + std::to_string(n));
    EXPECT_EQ(s.events[k]["qualified"], true);
    EXPECT_TRUE(s.events[k]["violations"].empty());
    EXPECT_EQ(r.candidate_bank[k].spec, streamed.candidate_bank[k].spec);
  }
}

// The road depends on whether the bank has rows, not just on its used flag: a used but empty bank
// still simulates all six candidates. With no ranked rows either, the call throws instead of
// returning an empty bank.
TEST(RunOosRanking, AFedButEmptyBankTakesTheStreamRoadAndNothingLeftIsAnError) {
  RankingCase s(6);
  search::BankState used;
  used.used = true;
  EXPECT_NO_THROW(rank_out_of_sample(s.ranked, used, s.inputs(), s.env()));
  EXPECT_EQ(s.events.size(), 6u);
  try {
    rank_out_of_sample({}, used, s.inputs(), s.env());
    ADD_FAILURE() << "an empty ranking was accepted";
  } catch (const DataValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "No discovered candidate passed the selected prop-firm rule screen. Choose None or review the "
                 "selected rule thresholds and dataset.");
  }
}

}  // namespace
}  // namespace torvik::run
