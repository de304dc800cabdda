// What a research run tells its caller: progress messages and details, event records with their
// keys in order, and the cancellation points.
#include "engine/errors/errors.hpp"
#include "engine/search/events.hpp"
#include "engine/search/progress.hpp"
#include "engine/search/run_callbacks.hpp"
#include "engine/search/search_records.hpp"
#include "tests/engine/search/pool_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace torvik::search {
namespace {

using namespace testing;
using Keys = std::vector<std::string>;

// Calls the builders of progress messages and event records with hand-made inputs and compares the
// results with exact texts, ordered key lists and single values. The input records hold the
// addresses of genomes, metrics and equity curves, so each test keeps these as locals that outlive
// the calls. Many values are checked through dumped JSON, which pins key order, number layout and
// the null that stands for a non-finite number. The last test drives the cancellation check with
// callbacks that count how often they are asked.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The two bytes are the UTF-8 form of the middle dot, with a blank on each side, as the messages
// place it between their parts.
const std::string kDot = " \xC2\xB7 ";

Json family_spec(int fast) { return Json{{"family", "EMA crossover"}, {"params", {{"fast", fast}, {"slow", 50}}}}; }

// ---- progress ----------------------------------------------------------------------------

TEST(ProgressReports, StagesCarryTheirPositionAndMessage) {
  const Json genome = modular_genome();
  const Json metrics = {{"net_return_pct", 1.5}};
  // In the fill phase the message counts the parent pool, 37 of 100, in place of the generation.
  // The best fitness is a real score, but the hall-of-fame value of -1e9 lies below the validity
  // floor and must read as words.
  SearchProgress fill{.in_fill = true, .parent_pool_count = 37, .generation = 0, .generation_total = 40,
                      .island = 2, .island_total = 3, .current = 0, .total = 9000,
                      .scope = search_scope({"Modular GP Strategy"}), .island_best = 3.14159,
                      .island_hof_fitness = -1e9, .genome = &genome, .fitness = 3.14159, .metrics = &metrics};
  SearchProgress bred = fill;
  bred.in_fill = false;
  bred.generation = 2;
  bred.current = 455;
  // One name is shown as itself, as in the fill case, while two names shrink to a count, "2
  // families".
  bred.scope = search_scope({"EMA crossover", "RSI mean reversion"});
  bred.island_best = -0.5;
  bred.island_hof_fitness = 4.0;
  struct Case {
    Progress p;
    std::string stage;
    std::int64_t current, total;
    std::string message;
    bool detail;
  };
  // In the first case 3 islands of 75 genomes over 40 generations give the total of 9000, and an
  // empty island list still yields a detail. Validation reports 12 of 12 as its position because
  // the stage is over; the 3 that passed appear only in the message.
  const Case cases[] = {
      {population_init_progress(40, 3, 75, {}), "population_init", 0, 9000,
       "Initialized 3 islands" + kDot + "75 genomes each" + kDot + "40 generations queued", true},
      {is_search_progress(fill), "is_search", 0, 9000,
       "Parent fill 37/100 qualified IS genomes" + kDot + "island 2/3" + kDot + "Modular GP Strategy" + kDot +
           "IS fitness +3.14" + kDot + "island hall-of-fame no valid candidate yet",
       true},
      {is_search_progress(bred), "is_search", 455, 9000,
       "Genetic generation 2/40" + kDot + "island 2/3" + kDot + "2 families" + kDot + "IS fitness -0.50" + kDot +
           "island hall-of-fame +4.00",
       true},
      {oos_ranking_progress(OosRankingStep::BankMember, 4, 12), "oos_ranking", 4, 12, "Leaderboard member 4/12", false},
      {oos_ranking_progress(OosRankingStep::Ranked, 5, 120), "oos_ranking", 5, 120,
       "Ranked OOS net profit for candidate 5/120", false},
      {oos_ranking_progress(OosRankingStep::Excluded, 6, 120), "oos_ranking", 6, 120,
       "Excluded candidate 6/120: prop-rule screen failed", false},
      {monte_carlo_progress(2, 12, 10000), "monte_carlo", 2, 12, "Monte Carlo candidate 2/12" + kDot + "10,000 paths",
       false},
      {monte_carlo_progress(1, 1, 100), "monte_carlo", 1, 1, "Monte Carlo candidate 1/1" + kDot + "100 paths", false},
      // The requested fold count, even where the walk-forward test clamps it.
      {wfo_progress(3, 12, 12), "wfo_anchored", 3, 12, "Walk-forward candidate 3/12" + kDot + "12 folds", false},
      {validation_progress(3, 12), "validation", 12, 12, "Validation gates complete: 3/12 candidates passed all gates",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.p.stage, c.stage);
    EXPECT_EQ(c.p.current, c.current);
    EXPECT_EQ(c.p.total, c.total);
    EXPECT_EQ(c.p.message, c.message);
    EXPECT_EQ(c.p.detail.has_value(), c.detail);
  }
}

TEST(ProgressReports, NumberTexts) {
  // Commas start at the fourth digit, so 999 stays bare and 1000 becomes 1,000. The sign is not
  // counted as a digit: -45000 gives -45,000.
  const std::pair<std::int64_t, const char*> grouped[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {100000, "100,000"}, {1234567, "1,234,567"}, {-45000, "-45,000"}};
  for (const auto& [n, text] : grouped) EXPECT_EQ(grouped_integer(n), text);
  // Zero takes a plus sign. A score of exactly -1e8 is already invalid, and NaN shares its
  // wording, so neither shows up as a number.
  const std::pair<double, const char*> labels[] = {
      {3.14159, "+3.14"}, {-0.5, "-0.50"}, {0.0, "+0.00"}, {0.125, "+0.12"},  // exact tie to even
      {-1e8, "no valid candidate yet"}, {kNaN, "no valid candidate yet"}};
  for (const auto& [v, text] : labels) EXPECT_EQ(fitness_label(v), text);
}

TEST(ProgressReports, PopulationDetailListsAtMost32GenomesPerIsland) {
  std::vector<std::vector<Json>> islands(2);
  for (int i = 0; i < 40; ++i) islands[0].push_back(family_spec(i));
  islands[1] = {family_spec(7)};
  // The size of 40 per island is passed separately from the lists, so total_genomes is 2 x 40 =
  // 80, although the lists hold 41.
  const Progress p = population_init_progress(5, 2, 40, islands);
  const Json& d = *p.detail;
  EXPECT_EQ(keys_of(d), (Keys{"generation", "generation_total", "island_total", "population_per_island",
                              "total_genomes", "tested_candidates", "validated_candidates", "island_populations"}));
  EXPECT_EQ(json::dumps(Json::array({d["generation"], d["generation_total"], d["island_total"],
                                     d["population_per_island"], d["total_genomes"], d["tested_candidates"],
                                     d["validated_candidates"]})),
            "[0, 5, 2, 40, 80, 0, 0]");
  const Json& first = d["island_populations"][0];
  EXPECT_EQ(keys_of(first), (Keys{"island", "count", "sample_count", "genomes"}));
  EXPECT_EQ(first["island"], 1);
  EXPECT_EQ(first["count"], 40);
  EXPECT_EQ(first["sample_count"], 32);
  ASSERT_EQ(first["genomes"].size(), 32u);
  // fast ran from 0 upward, so finding fast 31 at element 31 fits a sample made of the first 32
  // genomes in order. An entry holds just the id and the family, without params.
  EXPECT_EQ(json::dumps(first["genomes"][31]),
            json::dumps(Json{{"id", genome_id(family_spec(31))}, {"family", "EMA crossover"}}));
  EXPECT_EQ(d["island_populations"][1]["sample_count"], 1);
}

TEST(ProgressReports, SearchDetailKeysAndStorableValues) {
  const Json genome = modular_genome();
  const Json metrics = {{"net_return_pct", 1.5}, {"sharpe_daily_annualized", kNaN}};
  // The parent pool count is left at its default, yet the detail still has both parent pool keys,
  // so its shape does not depend on the phase.
  const SearchProgress s{.generation = 3, .generation_total = 40, .island = 1, .island_total = 3,
                         .current = 10, .total = 9000, .scope = "Modular GP Strategy", .island_best = 2.0,
                         .island_hof_fitness = 2.5, .genome = &genome, .fitness = kNaN, .metrics = &metrics,
                         .tested = 250, .validated = 120};
  // The detail is copied because the progress object is a temporary; a reference into it would
  // dangle after this statement.
  const Json d = *is_search_progress(s).detail;
  EXPECT_EQ(keys_of(d), (Keys{"generation", "generation_total", "island", "island_total", "genome_id", "fitness",
                              "island_hof_fitness", "strategy", "metrics", "tested_candidates",
                              "validated_candidates", "parent_pool_count", "parent_pool_target"}));
  EXPECT_EQ(d["genome_id"], genome_id(genome));
  EXPECT_EQ(d["fitness"].get<double>(), -1e9);  // a NaN score is never shown, nor replaced by null
  EXPECT_EQ(d["island_hof_fitness"].get<double>(), 2.5);
  EXPECT_TRUE(json::strictly_equal(d["strategy"], genome));
  // JSON has no NaN, so the value turns to null while its key stays in place.
  EXPECT_EQ(json::dumps(d["metrics"]), R"({"net_return_pct": 1.5, "sharpe_daily_annualized": null})");
  EXPECT_EQ(d["parent_pool_target"], 100);
}

// ---- events ------------------------------------------------------------------------------

TEST(Events, GenerationStart) {
  const Json e = generation_start_event(0, true, 40, 375);
  EXPECT_EQ(json::dumps(e),
            R"({"type": "generation_start", "stage": "is_search", "generation": 0, "fill": true, )"
            R"("generation_total": 40, "tested": 375})");
}

TEST(Events, InSampleCandidate) {
  const Json genome = modular_genome();
  const Json metrics = {{"net_return_pct", -2.0}, {"profit_factor", kNaN}};
  // The in-sample event passes this curve through unchanged, whereas the out-of-sample event is
  // given bar returns and builds the curve from them.
  const Json equity = Json::array({0.5, -2.0});
  IsCandidate c{.generation = 2, .generation_total = 40, .island = 3, .island_total = 3, .genome = &genome,
                .fitness = -1e9, .qualified = false, .rejection = "prop_rules", .metrics = &metrics,
                .equity = &equity, .tested = 12};
  const Json e = is_candidate_event(c);
  EXPECT_EQ(keys_of(e), (Keys{"type", "stage", "generation", "generation_total", "island", "island_total",
                              "genome_id", "family", "params", "architecture", "fitness", "qualified", "rejection",
                              "metrics", "equity", "tested"}));
  EXPECT_EQ(e["type"], "candidate");
  EXPECT_EQ(e["stage"], "is_search");
  EXPECT_EQ(e["genome_id"], genome_id(genome));
  EXPECT_EQ(e["family"], "Modular GP Strategy");
  EXPECT_TRUE(json::strictly_equal(e["params"], genome["params"]));
  EXPECT_EQ(e["architecture"], "modular_gp");
  // The rejected score becomes null here, unlike in the progress detail, where it stays -1e9.
  EXPECT_TRUE(e["fitness"].is_null());
  EXPECT_EQ(e["rejection"], "prop_rules");
  EXPECT_EQ(json::dumps(e["metrics"]), R"({"net_return_pct": -2.0, "profit_factor": null})");
  EXPECT_EQ(json::dumps(e["equity"]), "[0.5, -2.0]");

  // A family specification has no architecture; a valid fitness is shown.
  const Json family = family_spec(9);
  // Only the pointer changes, so family must live until the last call that reads c.
  c.genome = &family;
  c.fitness = 2.75;
  c.qualified = true;
  c.rejection.reset();
  const Json f = is_candidate_event(c);
  EXPECT_TRUE(f["architecture"].is_null());
  EXPECT_EQ(f["fitness"].get<double>(), 2.75);
  EXPECT_TRUE(f["rejection"].is_null());
  // Infinity lies above the floor, so a check against the floor alone would let it through; it has
  // no JSON form and must come out as null.
  c.fitness = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(is_candidate_event(c)["fitness"].is_null());
}

TEST(Events, BankUpdate) {
  const Json rejections = {{"net_negative", 4}, {"oos_profit_factor", 1}};
  const Json first = {{"net_return_pct", 12.5}, {"trades", 30}};
  EXPECT_EQ(json::dumps(bank_update_event(17, 2, &first, rejections)),
            R"({"type": "bank_update", "stage": "is_search", "bank_size": 17, "replaced": 2, )"
            R"("best_oos_net_pct": 12.5, "oos_rejections": {"net_negative": 4, "oos_profit_factor": 1}})");
  // Without metrics to read, the best value is null and the rejection tally is an empty object, so
  // both keys are still there.
  EXPECT_EQ(json::dumps(bank_update_event(0, 0, nullptr, Json::object())),
            R"({"type": "bank_update", "stage": "is_search", "bank_size": 0, "replaced": 0, )"
            R"("best_oos_net_pct": null, "oos_rejections": {}})");
  const Json without_net = {{"trades", 30}};
  EXPECT_TRUE(bank_update_event(1, 0, &without_net, Json::object())["best_oos_net_pct"].is_null());
}

TEST(Events, OutOfSampleCandidate) {
  const Json genome = modular_genome();
  // The screen result sits between two other metrics, so the check below shows that it is cut out
  // without disturbing their order.
  const Json metrics = {{"net_return_pct", 3.0},
                        {"prop_rule_screen", {{"eligible", false}, {"violations", {"daily loss"}}}},
                        {"trades", 9}};
  const Json violations = Json::array({"daily loss"});
  // 100 bars are more than the 64 points of a default sketch, so the event's curve must come out
  // thinned.
  const std::vector<double> returns(100, 0.001);
  OosCandidate c{.index = 4, .total = 80, .spec = &genome, .qualified = false, .violations = &violations,
                 .metrics = &metrics, .returns = returns};
  const Json e = oos_candidate_event(c);
  EXPECT_EQ(keys_of(e), (Keys{"type", "stage", "index", "total", "genome_id", "family", "params", "architecture",
                              "qualified", "rejection", "violations", "metrics", "equity"}));
  EXPECT_EQ(e["stage"], "oos_ranking");
  EXPECT_EQ(e["rejection"], "prop_rules");
  EXPECT_EQ(json::dumps(e["violations"]), R"(["daily loss"])");
  EXPECT_EQ(json::dumps(e["metrics"]), R"({"net_return_pct": 3.0, "trades": 9})");
  EXPECT_EQ(e["equity"].size(), 64u);

  c.qualified = true;
  c.violations = nullptr;  // no screen was made
  const Json q = oos_candidate_event(c);
  EXPECT_TRUE(q["rejection"].is_null());
  // A null pointer gives an empty list, not null, so the value is a list with or without a screen.
  EXPECT_EQ(json::dumps(q["violations"]), "[]");
}

TEST(Events, ValidationPhases) {
  EXPECT_EQ(json::dumps(stage_start_event(ValidationPhase::MonteCarlo, 12)),
            R"({"type": "stage_start", "stage": "monte_carlo", "total": 12})");
  // The event names this stage wfo, while the progress messages call it wfo_anchored; code that
  // matches the two needs both names.
  EXPECT_EQ(json::dumps(stage_start_event(ValidationPhase::WalkForward, 12)),
            R"({"type": "stage_start", "stage": "wfo", "total": 12})");
  // The count stays a plain integer here; grouping with commas belongs to the progress text.
  EXPECT_EQ(json::dumps(monte_carlo_complete_event(true, 1000, 12)),
            R"({"type": "stage_complete", "stage": "monte_carlo", "available": true, "iterations": 1000, )"
            R"("candidates_validated": 12})");
  EXPECT_EQ(json::dumps(wfo_complete_event(12)),
            R"({"type": "stage_complete", "stage": "wfo", "candidates_validated": 12})");
}

TEST(Events, SelectedAndValidation) {
  const Json spec = family_spec(12);
  const Json metrics = {{"net_return_pct", 8.0}, {"sharpe_daily_annualized", kNaN}, {"prop_rule_screen", {{"eligible", true}}}};
  // Growth runs 1.01, then 1.01 x 0.98 = 0.9898, which the event shows as 1.0 and -1.02 percent.
  const std::vector<double> returns = {0.01, -0.02};
  const Json s = selected_event(spec, 12, 3, metrics, returns, true);
  EXPECT_EQ(keys_of(s), (Keys{"type", "stage", "genome_id", "family", "params", "bank_size", "prop_rejected", "metrics",
                              "equity", "passed_all_gates"}));
  // The id is spliced in by a call, so this check does not fix the hash itself. The NaN ratio
  // turns to null and the prop screen is left out, as in the out-of-sample event.
  EXPECT_EQ(json::dumps(s), R"({"type": "selected", "stage": "validation", "genome_id": ")" + genome_id(spec) +
                                R"(", "family": "EMA crossover", "params": {"fast": 12, "slow": 50}, "bank_size": 12, )"
                                R"("prop_rejected": 3, "metrics": {"net_return_pct": 8.0, "sharpe_daily_annualized": )"
                                R"(null}, "equity": [1.0, -1.02], "passed_all_gates": true})");

  const Json checks = Json::array({Json{{"id", "oos_profit_factor"}, {"passed", true}}});
  // The single count 5 fills both bank_passed keys, and it stands apart from the verdict on this
  // one specification, which is false.
  const Json v = validation_event(spec, false, checks, 12, 5);
  EXPECT_EQ(json::dumps(v), R"({"type": "validation", "stage": "validation", "genome_id": ")" + genome_id(spec) +
                                R"(", "passed": false, "checks": [{"id": "oos_profit_factor", "passed": true}], )"
                                R"("bank_size": 12, "bank_passed_oos_gates": 5, "bank_passed_all_gates": 5})");
}

// ---- cancellation ------------------------------------------------------------------------

TEST(Cancellation, EachPointRaisesItsMessageOnlyWhenAsked) {
  const std::pair<CancelPoint, const char*> points[] = {
      {CancelPoint::Genome, "Run cancelled by user"},
      {CancelPoint::StreamItem, "Run cancelled by user"},
      {CancelPoint::MonteCarlo, "Run cancelled during Monte Carlo validation"},
      {CancelPoint::WalkForward, "Run cancelled during walk-forward validation"},
  };
  int asked = 0;
  const CancelCheck never = [&] { ++asked; return false; };
  const CancelCheck now = [&] { ++asked; return true; };
  for (const auto& [point, message] : points) {
    SCOPED_TRACE(message);
    // An empty check means that nobody can cancel, so it has to pass without raising anything.
    EXPECT_NO_THROW(check_cancelled(CancelCheck{}, point));
    EXPECT_NO_THROW(check_cancelled(never, point));
    // A try block is used because the message is compared too. Handlers are tried in order: with
    // InvalidValueError first, a RunCancelled derived from it would land there and fail.
    try {
      check_cancelled(now, point);
      ADD_FAILURE() << "expected RunCancelled";
    } catch (const InvalidValueError&) {
      ADD_FAILURE() << "a cancellation is no invalid value";
    } catch (const RunCancelled& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // Four points times two callbacks make 8 calls: each callback is asked once per point, and the
  // empty check adds nothing.
  EXPECT_EQ(asked, 8);
}

}  // namespace
}  // namespace torvik::search
