// The island genetic search: settings refused before any work, one evaluation per distinct
// genome, the callback sequence of a search, cancellation before a genome, and the same events,
// progress, bank and result with no pool, with pools of any size that finish in any order and
// fail now and then, and with the bank taking its batches beside the search.
#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/search/bank.hpp"
#include "engine/search/event_order.hpp"
#include "engine/search/genetic_search.hpp"
#include "engine/search/search_records.hpp"
#include "tests/engine/search/fake_pool.hpp"
#include "tests/engine/search/pool_fixtures.hpp"
#include "tests/support/price_generator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace torvik::search {
namespace {

using json::Json;
using testing::FakePool;
using testing::FakePoolOptions;

const std::vector<std::string> kModular = {std::string(genome::MODULAR_GP_FAMILY_LABEL)};

// One search and everything it showed: every callback in order, the bank and the result.
struct Outcome {
  // Progress and events go into one list, so comparing two searches also catches a progress report
  // that has moved to the other side of an event.
  std::vector<std::string> calls;  // progress, events and hand-overs, as text
  std::string bank;
  std::string ranked;
  std::string sketches;
  std::int64_t unique = 0;
  // Counted beside the set of ids below: a genome announced twice raises this count but not the
  // size of the set, so the two being equal means no genome was announced twice.
  std::size_t candidate_events = 0;
  std::set<std::string> candidate_ids;
  std::size_t pool_tasks = 0;       // tasks the pools were given
  GeneticSearchResult::Redraws redraws;
  std::set<std::string> ranked_ids;  // the ids of the ranked genomes
  std::size_t misnamed = 0;          // progress reports whose genome id is not their strategy's
};

// Shared ground for the tests of the search. run() carries out one complete search in a given Way
// and flattens what it showed into an Outcome of strings and counts, so two searches can be
// compared for exact equality. The tests that need other callbacks, seeds or data build their
// environment themselves and call genetic_search() directly.
class GeneticSearchTest : public ::testing::Test {
 protected:
  // The bars and dataset description are made once for the suite and reused by its searches, so
  // two runs differ in their settings and pool and not in their data. They are raw pointers freed
  // in TearDownTestSuite().
  static void SetUpTestSuite() {
    torvik::testing::PriceGeneratorOptions options;
    options.rows = 20'000;
    bars_ = new BarTable(torvik::testing::generate_minute_bars(options));
    info_ = new DatasetInfo(testing::dataset());
  }
  static void TearDownTestSuite() {
    delete bars_;
    delete info_;
  }

  // Two islands of 75, the smallest population the settings check accepts. A search plans islands
  // x population x generations evaluations, so three generations give the 2 x 75 x 3 = 450 that
  // the progress texts are checked against.
  static SearchConfig settings(std::int64_t generations) {
    SearchConfig cfg;
    cfg.genetic_islands = 2;
    cfg.genetic_population = 75;
    cfg.genetic_generations = generations;
    cfg.slippage_points = 0.0;
    cfg.sizing_mode = "notional";
    cfg.min_is_trades = 5;
    return cfg;
  }

  // The fixture's data gets the test's own settings in place of those pool_data() came with. A
  // FakePool copies this whole value, so a pool built from it evaluates under the same settings as
  // a search without one.
  static PoolData data(const SearchConfig& cfg) {
    PoolData d = testing::pool_data(*bars_, 14'000, *info_);
    d.cfg = cfg;
    return d;
  }

  // The environment only borrows the pool, so the caller has to keep it alive until the search has
  // returned. No callbacks are set here.
  static RunEnvironment environment(const SearchConfig& cfg, TaskPool* pool = nullptr) {
    RunEnvironment env;
    env.data = data(cfg);
    env.pool = pool;
    return env;
  }

  // Beside: a shared pool, and the bank takes its batches on a thread beside the search.
  enum class Pools { None, Shared, Beside };
  // The tables below fill this by position, and a row may stop early and take the defaults. In
  // {name, Shared, 8, true, false, false, true} the flags are callbacks on, faults off, costs off
  // and verdicts on. A new field belongs at the end, or the existing rows change meaning without
  // an error.
  struct Way {
    const char* name;
    Pools pools;
    int workers;
    bool callbacks;
    bool faults;  // error records and failed waits now and then
    bool costs = false;  // tasks tell unequal running times (bred islands go dearest first)
    bool verdicts = false;  // evaluations tell their verdict before their record
    int islands = 2;
  };

  // `refuse_from`: the pool refuses this submission and every later one.
  // `never_ready`: tasks whose record the search cannot see ready before it waits for it.
  static Outcome run(const Way& way, std::int64_t generations, const std::vector<std::string>& families = kModular,
                     std::optional<std::size_t> refuse_from = std::nullopt,
                     std::function<bool(std::size_t)> never_ready = {}) {
    SearchConfig cfg = settings(generations);
    cfg.genetic_islands = way.islands;
    RunEnvironment env = environment(cfg);
    // The seed depends on the number of workers, so pools of different size also pick queued tasks
    // differently: 2 workers start from 19 and 8 from 25.
    FakePoolOptions options = FakePoolOptions::of(way.workers, 17 + static_cast<std::uint64_t>(way.workers));
    options.refuse_from = refuse_from;
    options.never_ready = std::move(never_ready);
    if (way.faults) {
      // Tasks 3, 10, 17 and so on answer an error record, and tasks 5, 16, 27 and so on fail their
      // wait. Task 38 meets both conditions (38 % 7 = 3, 38 % 11 = 5); its wait then throws,
      // because the pool marks the task as failed whatever its record holds.
      options.error_record = [](std::size_t n) { return n % 7 == 3; };
      options.wait_fails = [](std::size_t n) { return n % 11 == 5; };
    }
    options.verdicts = way.verdicts;
    // The claimed times run from 1 to 13 ms with neighbours far from sorted: task 0 says 1 ms,
    // task 1 says 3 ms (7919 % 13 = 2), task 6 says 13 ms and task 7 says 2 ms. The tasks do not
    // really take this long; only the answer of run_seconds() changes.
    if (way.costs) options.run_seconds = [](std::size_t n) { return static_cast<double>((n * 7919) % 13 + 1) * 1e-3; };
    std::unique_ptr<FakePool> shared;
    // Declared before the bank and the event order, so it is destroyed after them. With
    // Pools::None the pointer stays null and the search evaluates without a pool.
    if (way.pools != Pools::None) shared = std::make_unique<FakePool>(env.data, options);
    env.pool = shared.get();

    Outcome out;
    RunCallbacks callbacks;
    if (way.callbacks) {
      callbacks.progress = [&](const Progress& p) {
        out.calls.push_back(p.stage + " " + std::to_string(p.current) + "/" + std::to_string(p.total) + " " +
                            p.message + " " + (p.detail ? json::dumps(*p.detail) : "-"));
        // A report that carries a strategy must carry the id of that same strategy. Mismatches are
        // counted rather than asserted, so the test can check both of its searches at the end.
        if (p.detail && p.detail->contains("strategy") && (*p.detail)["strategy"].is_object() &&
            (*p.detail)["genome_id"] != genome_id((*p.detail)["strategy"])) {
          ++out.misnamed;
        }
      };
      callbacks.on_event = [&](const Json& e) {
        out.calls.push_back(json::dumps(e));
        if (e["type"] == "candidate") {
          ++out.candidate_events;
          out.candidate_ids.insert(e["genome_id"].get<std::string>());
        }
      };
      // Never cancels, but gives the search a check to poll, so the polling paths run as they
      // would in a cancellable run.
      callbacks.cancel_check = [] { return false; };
    }
    CandidateBank bank(env, BankInputs{});
    // The order stands between the search and the recording callbacks: the search reports through
    // order.callbacks() and hands its batches to the same object, which passes them to the bank.
    // Giving the search the recording callbacks directly would bypass it. The last argument
    // decides whether the bank works beside the search.
    EventOrder order(
        callbacks,
        [&bank](const std::vector<Json>& batch, const CancelCheck& cancel) { return bank.update_quietly(batch, cancel); },
        way.pools == Pools::Beside);
    env.callbacks = order.callbacks();

    GeneticSearchInputs in;
    in.allowed_families = families;
    in.on_batch = [&](std::vector<Json> batch) { order.hand_over(std::move(batch)); };
    const GeneticSearchResult result = genetic_search(in, env);
    // This has to come before the bank is read below: with Pools::Beside a batch may still be in
    // work on the other thread when genetic_search() returns.
    order.finish();
    out.unique = result.unique_evaluated;
    Json ranked = Json::array();
    for (const auto& row : result.ranked) ranked.push_back({row.score, row.spec, row.metrics});
    out.ranked = json::dumps(ranked);
    Json banked = Json::array();
    for (const auto& row : bank.state().bank) banked.push_back({row.spec, row.metrics});
    // The accepted rows and the rejections are joined by a space, so an untouched bank reads "[]
    // {}", the text the tests compare with.
    out.bank = json::dumps(banked) + " " + json::dumps(bank.state().oos_rejections);
    out.sketches = json::dumps(result.is_sketches);
    if (shared) out.pool_tasks += shared->log().submitted;
    out.redraws = result.redraws;
    for (const auto& row : result.ranked) out.ranked_ids.insert(genome_id(row.spec));
    return out;
  }

  static BarTable* bars_;
  static DatasetInfo* info_;
};

BarTable* GeneticSearchTest::bars_ = nullptr;
DatasetInfo* GeneticSearchTest::info_ = nullptr;

// The search without a pool sets the expected outcome, and each other way must reproduce it
// exactly. This holds for the ways with faults too: an error record or a failed wait must leave no
// trace in the events, the bank or the ranking.
TEST_F(GeneticSearchTest, TheSameSearchWhateverEvaluatesItAndInWhateverOrder) {
  const Way reference{"no pool, callbacks", Pools::None, 1, true, false};
  const Outcome expected = run(reference, 3);
  // One generation holds 2 x 75 = 150 genomes, so the search must have gone past one generation's
  // worth of distinct genomes before comparing it says much.
  ASSERT_GT(expected.unique, 150);
  EXPECT_EQ(expected.candidate_events, static_cast<std::size_t>(expected.unique));
  EXPECT_EQ(expected.candidate_ids.size(), static_cast<std::size_t>(expected.unique));  // one evaluation each
  // Guards against an empty comparison: if nothing reached the bank, the equal banks below would
  // prove nothing.
  EXPECT_NE(expected.bank, "[] {}");
  const Way ways[] = {
      {"no pool, no callbacks", Pools::None, 1, false, false},
      {"shared pool of 1", Pools::Shared, 1, true, false},
      {"shared pool of 2", Pools::Shared, 2, true, false},
      {"shared pool of 8", Pools::Shared, 8, true, false},
      {"shared pool of 8 without callbacks", Pools::Shared, 8, false, false},
      {"shared pool of 8 with faults", Pools::Shared, 8, true, true},
      {"shared pool of 8, tasks of unequal cost", Pools::Shared, 8, true, false, true},
      {"shared pool of 8 telling verdicts", Pools::Shared, 8, true, false, false, true},
      {"shared pool of 3 telling verdicts, with faults", Pools::Shared, 3, true, true, false, true},
      {"shared pool of 2, the bank beside", Pools::Beside, 2, true, false},
      {"shared pool of 8 with faults, the bank beside", Pools::Beside, 8, true, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const Outcome got = run(way, 3);
    if (way.callbacks) {
      // The sizes are settled first because the loop indexes both lists. Comparing call by call
      // then stops at the first difference and names its position. Ways without callbacks record
      // no calls, so only their final results are compared.
      ASSERT_EQ(got.calls.size(), expected.calls.size());
      for (std::size_t k = 0; k < got.calls.size(); ++k) ASSERT_EQ(got.calls[k], expected.calls[k]) << "call " << k;
    }
    EXPECT_EQ(got.bank, expected.bank);
    EXPECT_EQ(got.ranked, expected.ranked);
    EXPECT_EQ(got.sketches, expected.sketches);
    EXPECT_EQ(got.unique, expected.unique);
    // Shows that the pool was really used, and not passed over by a search that would give the
    // same result without it.
    EXPECT_EQ(got.pool_tasks > 0, way.pools != Pools::None);
  }

  // With three islands the next generation's first two are bred while the last one's records
  // are on their way, the second with the first one's migrant.
  const Outcome three = run({"no pool, three islands", Pools::None, 1, true, false, false, false, 3}, 3);
  // The last field is the island count. The second row also sets costs, so faults and unequal
  // running times are tried together.
  const Way pooled[] = {
      {"shared pool of 4 telling verdicts, three islands", Pools::Shared, 4, true, false, false, true, 3},
      {"shared pool of 8 with faults, three islands", Pools::Shared, 8, true, true, true, false, 3},
  };
  for (const auto& way : pooled) {
    SCOPED_TRACE(way.name);
    const Outcome got = run(way, 3);
    EXPECT_EQ(got.calls, three.calls);
    EXPECT_EQ(got.ranked, three.ranked);
    EXPECT_EQ(got.sketches, three.sketches);
    EXPECT_EQ(got.bank, three.bank);
  }
}

// Redraws of degenerate genomes are drawn ahead and evaluated by the pool; one that is not the
// generator's very next draw (another family's turn, a pool that stopped taking tasks, a record
// that failed) is drawn in place, one whose record is still on its way is tested here and its
// record taken later, and every search equals the one that draws all in place.
TEST_F(GeneticSearchTest, RedrawsDrawnAheadOrInPlaceGiveTheSameSearch) {
  const std::vector<std::string> mixed = {std::string(genome::MODULAR_GP_FAMILY_LABEL), "EMA crossover"};
  // These make ready() answer false even when the record is there; wait() still returns it. The
  // search therefore has to go on without the record and collect it later.
  const auto every_task = [](std::size_t) { return true; };
  const auto every_third_task = [](std::size_t n) { return n % 3 == 0; };
  // The family list is held by pointer, so it must outlive the table. `some_in_place` tells
  // whether the pooled search is expected to draw any redraw in place as well.
  struct Case {
    const char* name;
    const std::vector<std::string>* families;
    Way way;
    std::optional<std::size_t> refuse_from;
    bool some_in_place;
    std::function<bool(std::size_t)> never_ready = {};
  };
  // A limit of 300 lets tasks 0 to 299 through. The refused submission is not counted, so the next
  // one is number 300 again and is refused too: the pool does not recover.
  const Case cases[] = {
      {"one family", &kModular, {"pool of 4", Pools::Shared, 4, true, false}, std::nullopt, false},
      {"two families taking turns", &mixed, {"pool of 4", Pools::Shared, 4, true, false}, std::nullopt, true},
      {"a pool that stops taking tasks", &kModular, {"pool of 4", Pools::Shared, 4, true, false}, 300, true},
      {"failed records", &kModular, {"pool of 8 with faults", Pools::Shared, 8, true, true}, std::nullopt, false},
      {"records on their way", &kModular, {"pool of 4", Pools::Shared, 4, true, false}, std::nullopt, false,
       every_task},
      {"some records on their way, some failed", &mixed, {"pool of 8 with faults", Pools::Shared, 8, true, true},
       std::nullopt, true, every_third_task},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is run afresh for each case because the cases differ in their families. It has
    // no pool, so none of its redraws can be drawn ahead.
    const Outcome expected = run({"no pool", Pools::None, 1, true, false}, 2, *c.families);
    EXPECT_EQ(expected.redraws.ahead, 0);
    // Enough degenerate genomes have to come up for the comparison to exercise redraws at all.
    ASSERT_GT(expected.redraws.in_place, 20);
    const Outcome got = run(c.way, 2, *c.families, c.refuse_from, c.never_ready);
    EXPECT_GT(got.redraws.ahead, 0);
    EXPECT_GT(got.redraws.sent_ahead, 0);
    EXPECT_EQ(got.redraws.in_place > 0, c.some_in_place);
    if (c.never_ready) {
      EXPECT_GT(got.redraws.tested_here, 0);
      // Redraws tested here are a part of those taken ahead, not a third kind, which is why they
      // are missing from the sum below.
      EXPECT_LE(got.redraws.tested_here, got.redraws.ahead);
    }
    // Taking a redraw ahead may change where it is drawn but not how many there are: if the
    // reference made 50 in place and the pooled search took 45 ahead, exactly 5 must remain in
    // place.
    EXPECT_EQ(got.redraws.ahead + got.redraws.in_place, expected.redraws.in_place);
    ASSERT_EQ(got.calls.size(), expected.calls.size());
    for (std::size_t k = 0; k < got.calls.size(); ++k) ASSERT_EQ(got.calls[k], expected.calls[k]) << "call " << k;
    EXPECT_EQ(got.ranked, expected.ranked);
    EXPECT_EQ(got.sketches, expected.sketches);
    EXPECT_EQ(got.bank, expected.bank);
    // Every candidate event and progress report names its own genome.
    EXPECT_EQ(got.candidate_ids, got.ranked_ids);
    EXPECT_EQ(expected.misnamed + got.misnamed, 0u);
  }
}

// Each case spoils one thing in settings that are otherwise accepted, and expects the exact
// message with no callback called and no task submitted.
TEST_F(GeneticSearchTest, SettingsOutOfRangeAreRefusedBeforeAnyWork) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SearchConfig&, std::vector<std::string>&);
    const char* message;
  };
  // The values sit just outside the limits. Populations 70 and 155 are multiples of 5 out of
  // range, while 77 is in range but off the step. NaN has its own case because its ordered
  // comparisons are false, so a test for "below the minimum or above the maximum" would let it
  // through.
  const Case cases[] = {
      {"islands 0", [](SearchConfig& c, auto&) { c.genetic_islands = 0; }, "Genetic islands must be between 1 and 20"},
      {"islands 21", [](SearchConfig& c, auto&) { c.genetic_islands = 21; }, "Genetic islands must be between 1 and 20"},
      {"population 70", [](SearchConfig& c, auto&) { c.genetic_population = 70; },
       "Population per island must be from 75 to 150 in steps of 5"},
      {"population 77", [](SearchConfig& c, auto&) { c.genetic_population = 77; },
       "Population per island must be from 75 to 150 in steps of 5"},
      {"population 155", [](SearchConfig& c, auto&) { c.genetic_population = 155; },
       "Population per island must be from 75 to 150 in steps of 5"},
      {"crossover 0.09", [](SearchConfig& c, auto&) { c.genetic_crossover_rate = 0.09; },
       "Crossover rate must be between 10% and 95%"},
      {"crossover NaN", [](SearchConfig& c, auto&) { c.genetic_crossover_rate = std::nan(""); },
       "Crossover rate must be between 10% and 95%"},
      {"generations 0", [](SearchConfig& c, auto&) { c.genetic_generations = 0; },
       "Genetic generations must be between 1 and 60"},
      {"generations 61", [](SearchConfig& c, auto&) { c.genetic_generations = 61; },
       "Genetic generations must be between 1 and 60"},
      {"no family", [](SearchConfig&, auto& f) { f.clear(); },
       "Genetic search needs one or more supported candidate families"},
      {"an unsupported family", [](SearchConfig&, auto& f) { f.push_back("Martingale"); },
       "Genetic search needs one or more supported candidate families"},
      {"custom ranges as a list",
       [](SearchConfig& c, auto&) { c.candidate_space = {{"preset", "custom"}, {"family_ranges", Json::array()}}; },
       "Custom family parameter ranges must be an object"},
      {"blocks as a list", [](SearchConfig& c, auto&) { c.candidate_space = {{"modular_gp_blocks", Json::array()}}; },
       "modular_gp_blocks must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchConfig cfg = settings(2);
    std::vector<std::string> families = kModular;
    c.change(cfg, families);
    FakePool pool(data(cfg), FakePoolOptions::of(4));
    RunEnvironment env = environment(cfg, &pool);
    bool called = false;
    GeneticSearchInputs in;
    in.allowed_families = families;
    env.callbacks.progress = [&](const Progress&) { called = true; };
    // The assignment is also the return value: a poll is recorded and at the same time asks for
    // cancellation, so a search that wrongly began would not run on.
    env.callbacks.cancel_check = [&] { return called = true; };
    try {
      genetic_search(in, env);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
      // The handler would also catch a class derived from InvalidValueError, so this makes sure
      // the refusal is not reported as a data validation error.
      EXPECT_EQ(dynamic_cast<const DataValidationError*>(&e), nullptr);
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(pool.log().submitted, 0u);  // no genome reached the pool
  }
  // Accepted bounds, and custom ranges as a list are ignored under another preset.
  for (auto [population, rate] : {std::pair{80, 0.1}, std::pair{150, 0.95}}) {
    // These cover the upper population limit and both ends of the crossover rate. The lowest
    // population, 75, is already accepted in the searches that use settings() unchanged.
    SearchConfig cfg = settings(1);
    cfg.genetic_population = population;
    cfg.genetic_crossover_rate = rate;
    cfg.candidate_space = {{"preset", "modular_gp"}, {"family_ranges", Json::array()}};
    EXPECT_NO_THROW(check_genetic_settings(cfg, kModular));
  }
}

TEST_F(GeneticSearchTest, TheCallbacksOfASearchComeInTheirOrder) {
  const Outcome out = run({"no pool", Pools::None, 1, true, false}, 3);
  ASSERT_FALSE(out.calls.empty());
  // rfind() with position 0 can only match at the start, so this is a prefix test. The prefix runs
  // into the detail's JSON, so the order of its first keys is fixed as well.
  EXPECT_EQ(out.calls.front().rfind("population_init 0/450 Initialized 2 islands \u00b7 75 genomes each \u00b7 3 "
                                    "generations queued {\"generation\": 0, \"generation_total\": 3, ",
                                    0),
            0u);
  std::vector<std::string> passes;
  std::size_t bank_updates = 0, last_progress = 0;
  for (std::size_t k = 0; k < out.calls.size(); ++k) {
    const std::string& c = out.calls[k];
    // The generation number is kept as text for each pass that starts, in order. Recognising an
    // event by its first characters relies on "type" being the first key written.
    if (c.rfind("{\"type\": \"generation_start\"", 0) == 0) passes.push_back(json::parse(c)["generation"].dump());
    if (c.rfind("{\"type\": \"bank_update\"", 0) == 0) {
      ++bank_updates;
      EXPECT_EQ(passes.back(), "2");  // after the second bred generation
    }
    if (c.rfind("is_search ", 0) == 0) last_progress = k;
  }
  // Three entries are needed for the bred generations and at least one more for the parent fill;
  // without this the iterator arithmetic below could step before the start.
  ASSERT_GE(passes.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(passes.end() - 3, passes.end()), (std::vector<std::string>{"1", "2", "3"}));
  for (std::size_t p = 0; p + 3 < passes.size(); ++p) EXPECT_EQ(passes[p], "0");  // the parent fill
  EXPECT_EQ(bank_updates, 1u);
  // The last progress report must reach the full total of 450, on the last island of the last
  // generation, even though genomes seen before are not evaluated again.
  EXPECT_EQ(out.calls[last_progress].rfind("is_search 450/450 Genetic generation 3/3 \u00b7 island 2/2 \u00b7 "
                                           "Modular GP Strategy \u00b7 IS fitness ",
                                           0),
            0u);
}

// The bank's batch comes after the second bred generation, as the test above shows, so a search of
// one generation must leave the bank empty with no rejections.
TEST_F(GeneticSearchTest, OneGenerationHandsNothingOver) {
  const Outcome out = run({"no pool", Pools::None, 1, true, false}, 1);
  EXPECT_EQ(out.bank, "[] {}");
}

TEST_F(GeneticSearchTest, ASeedInEveryIslandIsEvaluatedOnce) {
  SearchConfig cfg = settings(1);
  const Json seed = testing::modular_genome();
  std::map<std::string, int> events_of_seed;
  RunEnvironment env = environment(cfg);
  GeneticSearchInputs in;
  in.allowed_families = kModular;
  in.seed_specs = {seed, seed, seed};  // the third is beyond the islands
  env.callbacks.on_event = [&](const Json& e) {
    if (e["type"] == "candidate") ++events_of_seed[e["genome_id"].get<std::string>()];
  };
  const GeneticSearchResult result = genetic_search(in, env);
  // Indexing the map gives 0 for an id that was not seen, so a seed that was never evaluated fails
  // here as plainly as one evaluated twice.
  EXPECT_EQ(events_of_seed[genome_id(seed)], 1);
  // No evaluated genome may be lost from the ranking or listed twice, and each ranked genome has
  // its in-sample sketch.
  EXPECT_EQ(result.unique_evaluated, static_cast<std::int64_t>(result.ranked.size()));
  EXPECT_TRUE(result.is_sketches.contains(genome_id(seed)));
  EXPECT_EQ(result.is_sketches.size(), result.ranked.size());
  EXPECT_EQ(to_json(env.cfg()), to_json(cfg));  // the settings are read, never written
  for (std::size_t k = 1; k < result.ranked.size(); ++k) EXPECT_GE(result.ranked[k - 1].score, result.ranked[k].score);
}

TEST_F(GeneticSearchTest, CancellationBeforeAGenomeStopsTheSearchAndLeavesThePoolToTheRun) {
  for (const bool with_pool : {false, true}) {
    SCOPED_TRACE(with_pool ? "the run's pool" : "no pool");
    SearchConfig cfg = settings(2);
    // Built in both rounds. In the round without a pool it is not given to the search, and the
    // last check makes sure that it stayed unused.
    FakePool shared(data(cfg), FakePoolOptions::of(2));
    RunEnvironment env = environment(cfg, with_pool ? &shared : nullptr);
    // Counts progress reports, not calls of the cancel check: cancellation is asked for once 40
    // reports have been made, which ties the stopping point to the search's work rather than to
    // time.
    int polls = 0;
    GeneticSearchInputs in;
    in.allowed_families = kModular;
    std::size_t candidates = 0;
    env.callbacks.on_event = [&](const Json& e) { candidates += e["type"] == "candidate"; };
    env.callbacks.progress = [&](const Progress&) { ++polls; };
    env.callbacks.cancel_check = [&] { return polls >= 40; };
    try {
      genetic_search(in, env);
      ADD_FAILURE() << "not cancelled";
    } catch (const RunCancelled& e) {
      EXPECT_STREQ(e.what(), "Run cancelled by user");
    }
    EXPECT_LE(candidates, 40u);
    // The search must not shut down a pool it was lent. Only shutdown() raises this count; the
    // pool's destructor stops it without counting.
    EXPECT_EQ(shared.log().shutdowns, 0);
    EXPECT_EQ(shared.log().submitted > 0, with_pool);
  }
}

TEST_F(GeneticSearchTest, AParentFillThatFindsTooFewQualifiedGenomesGivesUp) {
  const BarTable small = testing::bars_from_closes(testing::swinging(60));
  SearchConfig cfg = settings(1);
  cfg.genetic_islands = 1;
  // No genome can reach a net profit of 1e9 percent on these bars, so none qualifies and the
  // parent fill has to end by its own limit on cycles.
  cfg.candidate_space = {{"is_filters", {{"net_profit_pct", {{"enabled", true}, {"value", 1e9}}}}}};
  // Built by hand because environment() would bring in the fixture's long table; with 60 bars the
  // 200 cycles stay short.
  RunEnvironment env;
  env.data = testing::pool_data(small, small.size(), *info_);
  env.data.cfg = cfg;
  GeneticSearchInputs in;
  in.allowed_families = kModular;
  try {
    genetic_search(in, env);
    ADD_FAILURE() << "no failure";
  } catch (const InvalidValueError& e) {
    // The whole message is compared, including the count of 0 qualified genomes, which shows that
    // the filter rejected them all.
    EXPECT_STREQ(e.what(),
                 "Genetic parent fill stopped after 200 cycles with only 0 of 100 qualified IS genomes. Broaden the "
                 "selected families or relax the optional IS filters.");
  }
}

}  // namespace
}  // namespace torvik::search
