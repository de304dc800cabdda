/*
 * Runs the search driver without worker processes on one small data set and pins what a caller can
 * observe: the layout of the result, the order of the reports, where a cancellation takes hold,
 * and which settings are refused. Recorder supplies the callbacks and keeps what they receive,
 * while finished_run makes one complete run that several tests read, among them the cancellation
 * test, which takes its bank size from it. Tests that need another run build their own settings
 * and options. CountingFactory takes the place of a real pool factory and shows whether a run got
 * as far as asking for workers.
 */
#include "engine/run/driver.hpp"

#include "engine/errors/errors.hpp"
#include "tests/engine/run/run_data.hpp"
#include "tests/engine/run/run_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torvik::run {
namespace {

using fixtures::keys_of;
using fixtures::small_run_data;
using fixtures::small_run_settings;
using json::Json;

// Everything a run reports, in order.
struct Recorder {
  std::vector<search::Progress> progress;
  std::vector<Json> events;
  // The default never cancels. The check in options() reads this member at each poll, so a test
  // can replace it before the run starts.
  std::function<bool()> cancel_when = [] { return false; };

  // The callbacks hold a pointer to this Recorder, so it must stay alive and at the same address
  // until the run has ended.
  RunOptions options() {
    RunOptions o;
    o.execution_data = small_run_data().minutes.view();
    o.progress = [this](const search::Progress& p) { progress.push_back(p); };
    o.on_event = [this](const Json& e) { events.push_back(e); };
    o.cancel_check = [this] { return cancel_when(); };
    return o;
  }
  // Just consecutive repeats are folded: reports from stages a, a, b, a give a, b, a, so a return
  // to an earlier stage stays visible to the order checks.
  std::vector<std::string> progress_stages() const {
    std::vector<std::string> out;
    for (const auto& p : progress) {
      if (out.empty() || out.back() != p.stage) out.push_back(p.stage);
    }
    return out;
  }
  // "type/stage" of every event, consecutive repeats folded.
  std::vector<std::string> event_kinds() const {
    std::vector<std::string> out;
    for (const Json& e : events) {
      const std::string kind = e["type"].get<std::string>() + "/" + e["stage"].get<std::string>();
      if (out.empty() || out.back() != kind) out.push_back(kind);
    }
    return out;
  }
};

// Serves two purposes: the layout test expects this dump not to throw with allow_nan off, and the
// callback test compares two whole results through their text, key order included.
std::string strict_text(const Json& result) {
  json::DumpOptions strict;
  strict.allow_nan = false;
  strict.ensure_ascii = false;
  return json::dumps(result, strict);
}

// One default small run, made once: the tests below read it.
struct FinishedRun {
  Recorder recorder;
  // In-sample prop rules, which a research run does not apply: they stay in the caller's record.
  SearchConfig cfg = [] {
    SearchConfig c = small_run_settings();
    c.is_prop_rules = Json{{"target_pct", 8.0}};
    return c;
  }();
  Json result;
};

// The first caller pays for the run and later callers get the same object, const so that no test
// can alter what another reads. The record is allocated before the run starts because the
// recorder's callbacks point into it; moving the unique_ptr out of the lambda leaves that address
// unchanged.
const FinishedRun& finished_run() {
  static const std::unique_ptr<FinishedRun> run = [] {
    auto r = std::make_unique<FinishedRun>();
    r->result = run_search(small_run_data().bars.view(), small_run_data().info, r->cfg, r->recorder.options());
    return r;
  }();
  return *run;
}

// Keys are compared as vectors, so a key that moves fails just as a missing or added one does.
TEST(RunSearch, ResultHoldsItsKeysInOrderAndIsStrictJson) {
  const Json& result = finished_run().result;
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"dataset", "run", "selected_strategy", "is_metrics", "candidate_selection_warning",
                                      "oos_metrics", "prop_rule_screen", "monte_carlo", "is_daily_returns",
                                      "oos_daily_returns", "wfo", "candidate_leaderboard_oos", "classification",
                                      "robustness", "validation_summary", "selection_config", "pearson",
                                      "interpretation"}));
  EXPECT_EQ(keys_of(result["run"]),
            (std::vector<std::string>{
                "bar_count", "is_bars", "oos_bars", "is_start", "is_end", "oos_start", "oos_end", "split_fraction",
                "candidate_count", "candidate_space", "search_method", "genetic_search", "minimum_is_trades",
                "maximum_is_trades", "minimum_is_trades_met", "minimum_trade_fallback", "prop_rule_fallback",
                "best_is_trade_count", "ranking_metric", "candidate_bank_size", "timeline", "prop_rule_filter",
                "prop_rule_rejected_candidates", "candidate_bank_tiebreakers", "position_sizing", "point_size_used",
                "execution_costs", "exit_logic", "validation", "engine_version", "oos_screen_fallback",
                "min_is_trades", "max_is_trades", "no_grid", "no_martingale"}));
  EXPECT_EQ(keys_of(result["run"]["genetic_search"]),
            (std::vector<std::string>{"enabled", "islands", "population_per_island", "crossover_rate", "generations",
                                      "unique_candidates_evaluated"}));
  EXPECT_EQ(keys_of(result["run"]["validation"]),
            (std::vector<std::string>{"mc_iterations", "mc_seed", "mc_extra_slippage_points_per_trade",
                                      "wfo_requested_folds", "execution_mode", "tick_dataset",
                                      "execution_resolution"}));
  EXPECT_EQ(keys_of(result["validation_summary"]),
            (std::vector<std::string>{"bank_size", "bank_passed_oos_gates", "bank_passed_all_gates",
                                      "all_bank_members_validated", "selected_passed_all_gates",
                                      "prop_rule_rejected_candidates"}));
  EXPECT_EQ(keys_of(result["wfo"]),
            (std::vector<std::string>{"method", "requested_folds", "folds", "aggregate", "rolling_folds",
                                      "rolling_aggregate", "rolling_method"}));
  // For these two objects the number of keys is pinned but not their names, so adding a key means
  // raising the count here.
  EXPECT_EQ(result["selection_config"].size(), 34u);
  EXPECT_EQ(result["dataset"].size(), 20u);
  // Without this stop an empty leaderboard would pass the row checks below, as the loop would have
  // nothing to look at.
  ASSERT_FALSE(result["candidate_leaderboard_oos"].empty());
  for (const Json& row : result["candidate_leaderboard_oos"]) {
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"rank", "strategy", "genome_id", "oos_metrics", "is_metrics",
                                                      "is_equity", "validation_gates", "passed_all_validation_gates",
                                                      "oos_equity"}));
    EXPECT_LE(row["oos_equity"].size(), 48u);
  }
  EXPECT_EQ(result["run"]["candidate_bank_size"], result["candidate_leaderboard_oos"].size());
  EXPECT_EQ(result["run"]["engine_version"], "0.1.0");
  EXPECT_EQ(result["run"]["validation"]["execution_resolution"], "M1 OHLC");
  EXPECT_EQ(result["run"]["bar_count"], small_run_data().bars.size());
  EXPECT_NO_THROW(strict_text(result));
}

// The caller's record has no preset after the run while the result names one, so the filled-in
// settings must live in the run's own copy and not be written back.
TEST(RunSearch, TheCallersSettingsAreInputOnlyAndTheResultShowsTheEffectiveOnes) {
  const FinishedRun& run = finished_run();
  EXPECT_EQ(run.cfg.is_prop_rules, (Json{{"target_pct", 8.0}}));
  EXPECT_FALSE(run.cfg.space().contains("preset"));
  EXPECT_EQ(run.result["run"]["candidate_space"]["preset"], "xauusd_auto");
  // The in-sample sketches come back from the search: every member has its equity.
  ASSERT_FALSE(run.result["candidate_leaderboard_oos"].empty());
  for (const Json& row : run.result["candidate_leaderboard_oos"]) EXPECT_FALSE(row["is_equity"].is_null());
}

// The lists are checked from both ends and the middle is left open, because the number of search
// generations and bank updates reported there is not fixed by this test.
TEST(RunSearch, ProgressAndEventsFollowTheStagesInOrder) {
  const Recorder& r = finished_run().recorder;
  const auto stages = r.progress_stages();
  // Must stop the test on a short list: the tail is built from end() - 4, which would point before
  // the first element. The check for seven event kinds below guards its own tail in the same way.
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(stages.front(), "population_init");
  EXPECT_EQ(stages[1], "is_search");
  // The search may interleave with the bank; the validation stages come once each, in order.
  const std::vector<std::string> tail(stages.end() - 4, stages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"oos_ranking", "monte_carlo", "wfo_anchored", "validation"}));
  const search::Progress& last = r.progress.back();
  EXPECT_EQ(last.current, last.total);
  EXPECT_FALSE(last.detail.has_value());

  const auto kinds = r.event_kinds();
  ASSERT_GE(kinds.size(), 7u);
  EXPECT_EQ(kinds.front(), "generation_start/is_search");
  const std::vector<std::string> end(kinds.end() - 7, kinds.end());
  EXPECT_EQ(end, (std::vector<std::string>{"candidate/oos_ranking", "stage_start/monte_carlo",
                                           "stage_complete/monte_carlo", "stage_start/wfo", "stage_complete/wfo",
                                           "selected/validation", "validation/validation"}));
  const Json& bank = finished_run().result["candidate_leaderboard_oos"];
  EXPECT_EQ(r.events.back()["bank_size"], bank.size());
  // The Monte Carlo and walk-forward reports come once per bank member, ranked 1..n.
  std::int64_t mc = 0;
  for (const auto& p : r.progress) {
    if (p.stage == "monte_carlo") {
      // The counter goes up before it is compared, so the reports must read 1, 2, 3 and so on; a
      // gap, a repeat or a swap fails. The total is then held against the bank size, which catches
      // a member left out at the end.
      EXPECT_EQ(p.current, ++mc);
    }
  }
  EXPECT_EQ(mc, static_cast<std::int64_t>(bank.size()));
}

// The shared run had all callbacks set and also in-sample prop rules on top of the same settings.
// Equal texts therefore show that neither the reporting nor those rules leave a trace in the
// result.
TEST(RunSearch, CallbacksDoNotChangeTheResult) {
  SearchConfig cfg = small_run_settings();
  RunOptions quiet;
  quiet.execution_data = small_run_data().minutes.view();
  const Json result = run_search(small_run_data().bars.view(), small_run_data().info, cfg, quiet);
  EXPECT_EQ(strict_text(result), strict_text(finished_run().result));
}

// Cancellation is polled, not immediate: the check turns true once the named stage has been
// reported, and the run goes on to its next poll. The message tells which poll that was, so each
// case pins a place in the run as well as a text.
TEST(RunSearch, CancellationStopsAtTheNextPointOfEachStage) {
  struct Case {
    const char* after_stage;  // cancel once this progress stage has been reported
    const char* message;
  };
  const std::size_t bank = finished_run().result["candidate_leaderboard_oos"].size();
  std::vector<Case> cases = {{"population_init", "Run cancelled by user"},
                             {"is_search", "Run cancelled by user"},
                             // The bank road polls nothing: the next point is the first Monte Carlo test.
                             {"oos_ranking", "Run cancelled during Monte Carlo validation"},
                             {"wfo_anchored", "Run cancelled during walk-forward validation"}};
  // With a single member no second Monte Carlo test follows the first report, so the run would not
  // stop with this message. The walk-forward case is skipped below for the same reason.
  if (bank > 1) cases.push_back({"monte_carlo", "Run cancelled during Monte Carlo validation"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_stage);
    Recorder r;
    // The whole record is searched, not just its last entry, so the answer stays true when other
    // stages are reported before the next poll. The recorder is captured by reference because its
    // progress grows during the run.
    r.cancel_when = [&r, stage = std::string(c.after_stage)] {
      for (const auto& p : r.progress) {
        if (p.stage == stage) return true;
      }
      return false;
    };
    SearchConfig cfg = small_run_settings();
    if (std::string(c.after_stage) == "wfo_anchored" && bank < 2) continue;
    try {
      run_search(small_run_data().bars.view(), small_run_data().info, cfg, r.options());
      ADD_FAILURE() << "not cancelled";
    } catch (const RunCancelled& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A cancelled run has already sent events, but its last one must not be the selection or the
    // closing validation, which would tell a listener that the run had finished.
    ASSERT_FALSE(r.events.empty());
    EXPECT_NE(r.events.back()["type"], "selected");
    EXPECT_NE(r.events.back()["type"], "validation");
  }
}

// A factory that records whether a pool was asked for and makes none.
struct CountingFactory {
  int run_pools = 0;
  // The factory's lambda points to this object, which must outlive it. A null pool is a valid
  // answer: the last run of the test below gets one and still completes.
  search::PoolFactory factory() {
    search::PoolFactory f;
    f.make_run_pool = [this](const search::PoolData&) -> std::unique_ptr<search::TaskPool> {
      ++run_pools;
      return nullptr;
    };
    return f;
  }
};

// Each entry spoils one thing in otherwise accepted settings. The pool count and the empty records
// show that the checks come before any work; a check moved behind the start of the pool or the
// first report would fail here.
TEST(RunSearch, ARefusedRunStartsNoPoolAndSendsNothing) {
  const std::vector<std::function<void(SearchConfig&)>> refusals = {
      [](SearchConfig& c) { c.is_fraction = 0.95; },
      [](SearchConfig& c) { c.mc_iterations = 5; },
      [](SearchConfig& c) { c.exit_unit_size = -1.0; },
      [](SearchConfig& c) { c.commission_bps = 5000; },
      [](SearchConfig& c) { c.candidate_space = Json{{"validation_gates", {{"min_oos_profit_factor", "high"}}}}; },
      [](SearchConfig& c) { c.candidate_space = Json{{"prop_filter", "hs1"}}; },
      [](SearchConfig& c) { c.candidate_space = Json{{"preset", "grid"}}; },
      [](SearchConfig& c) { c.candidate_space = Json{{"preset", "custom"}}; },
      [](SearchConfig& c) { c.genetic_population = 80 + 1; },
      [](SearchConfig& c) { c.genetic_islands = 0; },
  };
  for (std::size_t k = 0; k < refusals.size(); ++k) {
    SCOPED_TRACE(k);
    CountingFactory counting;
    const search::PoolFactory factory = counting.factory();
    Recorder r;
    RunOptions options = r.options();
    options.pools = &factory;
    SearchConfig cfg = small_run_settings();
    refusals[k](cfg);
    try {
      run_search(small_run_data().bars.view(), small_run_data().info, cfg, options);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      // The exact text is pinned for the grid preset alone; for the others the exception type is
      // enough. An entry without a preset reads as an empty string and skips the comparison.
      if (cfg.space().value("preset", "") == "grid") {
        EXPECT_STREQ(e.what(), "Unknown research preset");
      }
    }
    EXPECT_EQ(counting.run_pools, 0);
    EXPECT_TRUE(r.progress.empty());
    EXPECT_TRUE(r.events.empty());
  }
  // A run that passes the checks asks for its pool once.
  CountingFactory counting;
  const search::PoolFactory factory = counting.factory();
  SearchConfig cfg = small_run_settings();
  RunOptions options;
  options.execution_data = small_run_data().minutes.view();
  options.pools = &factory;
  run_search(small_run_data().bars.view(), small_run_data().info, cfg, options);
  EXPECT_EQ(counting.run_pools, 1);
}

}  // namespace
}  // namespace torvik::run
