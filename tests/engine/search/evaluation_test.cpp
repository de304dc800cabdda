// The work of one pool task: entry counting, the in-sample evaluation record in its three forms
// and the out-of-sample simulation that starts from the signal in force at the split.
#include "engine/search/evaluation.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/scoring/fitness.hpp"
#include "engine/search/search_records.hpp"
#include "engine/simulation/entry_point.hpp"
#include "tests/engine/search/pool_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvik::search {
namespace {

using namespace testing;

// Checks pool tasks against the same computation done step by step in the test: build the signal,
// simulate it, then compare metrics, returns and verdict with the record. The in-sample part
// covers the full record, the degenerate form and the error form; the out-of-sample part covers
// the signal carried over the split and the packed returns. Most tests share one table of 240 bars
// split at 160. The task functions put failures into the record as text, while oos_sim_local
// throws, and the tests use that difference to derive the expected error.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares whole documents, so an unexpected extra key fails as well as a wrong value, and prints
// both sides on a mismatch.
void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json::strictly_equal(actual, expected))
      << "actual   " << json::dumps(actual) << "\nexpected " << json::dumps(expected);
}

TEST(SignalEntries, CountsStartsAndFlipsNotHolds) {
  struct Case {
    std::vector<double> signal;
    std::int64_t entries;
  };
  // A bar is an entry when its value is non-zero and differs from the bar before, with the first
  // bar compared to flat. In the first case the entries are the opening 1, the -1 after the flat
  // bar and the final 1, so three; the repeated values are holds.
  const Case cases[] = {
      {{1, 1, 1, 0, -1, -1, 1}, 3}, {{1, -1}, 2}, {{}, 0}, {{0, 0, 0}, 0},
      {{kNaN, kNaN}, 2},  // a NaN differs from everything, itself included
      {{1, kNaN, 1}, 3},  {{-1, -1, 0, 0, -1}, 2},
      {{0, kNaN, 0, 0.5, 0.5, -0.5}, 3},  // a NaN after a flat row, a fractional signal
      {{-0.0, 0.0, -0.0}, 0},             // a negative zero is no entry
      {{kNaN}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.signal));
    EXPECT_EQ(signal_entries(c.signal), c.entries);
  }
}

// The pool data is built from the bars and the dataset information, so it must stay declared after
// both. The split at 160 leaves 80 bars out of sample.
struct SwingFixture {
  BarTable bars = bars_from_closes(swinging(240));
  DatasetInfo info = dataset();
  PoolData data = pool_data(bars, 160, info);
};

TEST(PoolEval, ModularGenomeRecordHoldsMetricsSketchVerdictAndFitness) {
  const SwingFixture f;
  const Json spec = modular_genome();
  const Json record = eval_record_json(pool_eval(f.data, spec));
  ASSERT_EQ(keys_of(record), (std::vector<std::string>{"metrics", "sketch", "is_prop_ok", "gp_fitness"}))
      << json::dumps(record);

  // The same computation in the calling process: signal on the in-sample bars, a flat start.
  const auto signal = families::configured_signals(f.data.is_df, spec, f.data.cfg);
  // The record would be the degenerate form with fewer entries, and without trades the comparisons
  // below would say little, so both are required before the record is compared.
  ASSERT_GE(signal_entries(signal), kMinSignalEntries);
  const auto sim = simulation::simulate_for_spec(f.data.is_df, spec, signal, f.info, f.data.cfg);
  ASSERT_GT(sim.trades.size(), 0u);
  EXPECT_EQ(json::dumps(record["metrics"]), json::dumps(sim.metrics));
  expect_json(record["sketch"], sketch_json(equity_sketch(sim.returns)));
  EXPECT_EQ(record["is_prop_ok"], true);
  // Exact equality is intended: the task and the test run the same computation on the same bars,
  // so even the last bit must agree.
  EXPECT_EQ(record["gp_fitness"].get<double>(), scoring::gp_fitness(sim.metrics, sim.returns, sim.trades));
}

TEST(PoolEval, FamilySpecificationGetsNoFitness) {
  const SwingFixture f;
  const Json record = eval_record_json(pool_eval(f.data, ema_family()));
  // For a family specification the gp_fitness key is absent, not present with a null value.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"metrics", "sketch", "is_prop_ok"})) << json::dumps(record);
}

TEST(PoolEval, FewerThanThreeEntriesAreDegenerateAndNotSimulated) {
  // Up, down, up: the crossover state enters three times; up, down: twice.
  for (const auto& [legs, degenerate] : {std::pair{3u, false}, std::pair{2u, true}}) {
    SCOPED_TRACE(legs);
    const BarTable bars = bars_from_closes(legs_of(legs, 20));
    const DatasetInfo info = dataset();
    // Splitting at the end of the table puts all bars in sample, so every entry of the generated
    // legs counts.
    PoolData data = pool_data(bars, bars.size(), info);
    const Json spec = ema_family();
    // Pins the entry count on each side of the limit: three entries are simulated, two give the
    // degenerate form. If the bar generator changed, this would fail first and show that the test
    // no longer covers the boundary.
    ASSERT_EQ(signal_entries(families::configured_signals(data.is_df, spec, data.cfg)), degenerate ? 2 : 3);
    const Json record = eval_record_json(pool_eval(data, spec));
    if (degenerate) {
      expect_json(record, Json{{"degenerate", true}});
    } else {
      EXPECT_TRUE(record.contains("metrics")) << json::dumps(record);
    }
  }
  const SwingFixture f;
  expect_json(eval_record_json(pool_eval(f.data, modular_genome(false))), Json{{"degenerate", true}});
}

TEST(PoolEval, PropVerdictFollowsTheInSampleRules) {
  SwingFixture f;
  // An empty rule object sets no condition, so the verdict is true. The settings are changed
  // between calls on one fixture, since each evaluation reads them from the data it is given.
  f.data.cfg.is_prop_rules = Json::object();
  EXPECT_TRUE(pool_eval(f.data, modular_genome()).is_prop_ok);
  // A profit target no ten days of bars reach.
  f.data.cfg.is_prop_rules = Json{{"target_pct", 100}};
  EXPECT_FALSE(pool_eval(f.data, modular_genome()).is_prop_ok);
}

TEST(PoolEval, EveryFailureBecomesTheErrorForm) {
  const SwingFixture f;
  const TickTable ticks;
  struct Case {
    const char* name;
    PoolData data;
    Json spec;
    std::string error;
  };
  PoolData bad_zone = f.data;
  // Each failure case changes its own copy of the pool data, so one case's broken setting does not
  // reach another. The tick table is held by pointer and must outlive the cases.
  bad_zone.cfg.data_timezone = "Mars/Olympus";
  PoolData with_ticks = f.data;
  with_ticks.tick_data = &ticks;
  PoolData no_info = f.data;
  no_info.info = nullptr;
  Json missing_params = modular_genome();
  missing_params["entry_conditions"][0]["params"].erase("fast");
  const Case cases[] = {
      {"settings", bad_zone, modular_genome(),
       "DataValidationError: Choose a valid IANA timezone for the dataset timestamps"},
      {"simulator refusal", with_ticks, modular_genome(),
       "DataValidationError: Modular GP strategies currently support OHLC/M1 simulation only; turn off tick-level "
       "execution validation to evaluate this architecture."},
      {"unknown block", f.data, modular_genome(true, "nope"), "InvalidValueError: Unknown modular_gp entry block: nope"},
      {"missing key", f.data, missing_params, "MissingKeyError: fast"},
      {"no dataset info", no_info, modular_genome(), "InvalidValueError: The pool data holds no dataset information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling pool_eval without a guard is part of the check: an exception leaving it would fail
    // the test. The record then holds the error text alone, with no partial metrics.
    const Json record = eval_record_json(pool_eval(c.data, c.spec));
    expect_json(record, Json{{"error", c.error}});
  }
}

TEST(ErrorText, NamesTheKindOfEveryFailure) {
  struct Case {
    // An exception pointer keeps the thrown type. Storing the errors as plain std::exception
    // values would slice them and lose the kind that the text has to name.
    std::exception_ptr error;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(DataValidationError("bad data")), "DataValidationError: bad data"},
      {std::make_exception_ptr(InvalidValueError("bad value")), "InvalidValueError: bad value"},
      {std::make_exception_ptr(TypeMismatchError("bad type")), "TypeMismatchError: bad type"},
      {std::make_exception_ptr(RunCancelled()), "RunCancelled: Run cancelled by user"},
      {std::make_exception_ptr(EngineError("other")), "EngineError: other"},
      {std::make_exception_ptr(std::invalid_argument("arg")), "ValueError: arg"},
      {std::make_exception_ptr(std::runtime_error("boom")), "RuntimeError: boom"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(error_text(e), c.text);
    }
  }
  try {
    // Reading a number as text makes the JSON library throw its own exception, which is reported
    // as TypeError, apart from the engine's TypeMismatchError.
    Json(1).get<std::string>();
  } catch (const std::exception& e) {
    EXPECT_EQ(error_kind(e), "TypeError");
  }
}

// ---- out of sample ---------------------------------------------------------------------

TEST(OosSimulation, StartsFromTheWholeTableSignalAtTheSplit) {
  const SwingFixture f;
  const Json spec = ema_family();
  const auto full = families::configured_signals(f.data.df, spec, f.data.cfg);
  // Without an open position here, the carried and the flat start would be the same simulation and
  // the inequality below could not hold.
  ASSERT_NE(full[f.data.split - 1], 0.0);  // a position is open when the in-sample part ends

  // The signal is computed over the whole table and cut at the split, so indicators have their
  // history on the first out-of-sample bar. The value on bar 159 goes in as the initial signal,
  // telling the simulator which position was in force before bar 160.
  const auto expected = simulation::simulate_for_spec(
      f.data.oos_df, spec, std::span<const double>(full).subspan(f.data.split), f.info, f.data.cfg,
      {.initial_signal = full[f.data.split - 1]});
  const auto flat_start = simulation::simulate_for_spec(
      f.data.oos_df, spec, std::span<const double>(full).subspan(f.data.split), f.info, f.data.cfg);
  const metrics::SimResult sim = oos_sim_local(f.data, spec);
  EXPECT_EQ(sim.returns, expected.returns);
  // Shows that the carried signal matters: a simulation starting flat on the same bars gives other
  // returns.
  EXPECT_NE(sim.returns, flat_start.returns);
  EXPECT_EQ(json::dumps(sim.metrics), json::dumps(expected.metrics));

  const OosRecord record = pool_eval_oos(f.data, spec);
  ASSERT_TRUE(record.sim.has_value()) << record.error;
  EXPECT_TRUE(record.error.empty());
  // The task answers the returns packed, bit for bit the same once unpacked.
  ASSERT_TRUE(record.returns.has_value());
  // The returns travel only in packed form beside the simulation, whose own vector is left empty,
  // so a consumer must unpack them from the record.
  EXPECT_TRUE(record.sim->returns.empty());
  EXPECT_EQ(unpack_returns(*record.returns), sim.returns);
  EXPECT_EQ(json::dumps(record.sim->metrics), json::dumps(sim.metrics));
}

TEST(OosSimulation, SplitZeroStartsFlatOnTheWholeTable) {
  const SwingFixture f;
  // With the split at zero no bar precedes the out-of-sample part, so there is no signal to carry
  // over and the start is flat.
  const PoolData data = pool_data(f.bars, 0, f.info);
  const Json spec = ema_family();
  const auto full = families::configured_signals(data.df, spec, data.cfg);
  const auto expected = simulation::simulate_for_spec(data.df, spec, full, f.info, data.cfg);
  EXPECT_EQ(oos_sim_local(data, spec).returns, expected.returns);
}

// A worker answers task after task on one thread: each record is what its task gives alone, in
// whatever order modular genomes, family specifications and failures come, with the worker's
// cache or without, sized on an account or not.
TEST(OosSimulation, TasksInTurnAnswerWhatEachGivesAlone) {
  const SwingFixture f;
  const std::vector<Json> specs = {modular_genome(),     ema_family(),
                                   modular_genome(false), modular_genome(true, "price_vs_ema"),  // lacks its period
                                   ema_family(2, 9),     modular_genome()};
  std::size_t traded = 0;
  for (const char* sizing : {"notional", "risk_percent"}) {
    for (const bool cached : {false, true}) {
      // Each pairing of sizing and caching starts with an empty cache that lives through both
      // rounds, so the second round meets what the first left behind. The pool data only points to
      // it, so it must outlive the tasks.
      simulation::SimulationCache cache;
      PoolData data = f.data;
      data.cfg.sizing_mode = sizing;
      data.cache = cached ? &cache : nullptr;
      for (int round = 0; round < 2; ++round) {
        for (const Json& spec : specs) {
          SCOPED_TRACE(std::string(sizing) + (cached ? ", cached" : "") + ", round " + std::to_string(round) + ": " +
                       json::dumps(spec));
          const OosRecord record = pool_eval_oos(data, spec);
          std::optional<metrics::SimResult> alone;
          try {
            // The direct call throws where the task records an error, so its exception supplies
            // the expected text. After a failure there is no simulation to compare, and the loop
            // goes on to the next specification.
            alone = oos_sim_local(data, spec);
          } catch (const std::exception& e) {
            EXPECT_EQ(record.error, error_text(e));
            EXPECT_FALSE(record.sim.has_value());
            continue;
          }
          ASSERT_TRUE(record.sim.has_value()) << record.error;
          ASSERT_TRUE(record.returns.has_value());
          EXPECT_EQ(unpack_returns(*record.returns), alone->returns);
          EXPECT_EQ(record.sim->trades, alone->trades);
          EXPECT_EQ(record.sim->daily, alone->daily);
          EXPECT_EQ(json::dumps(record.sim->metrics), json::dumps(alone->metrics));
          EXPECT_EQ(json::dumps(record.sim->extras), json::dumps(alone->extras));
          // What no out-of-sample consumer reads is not carried.
          EXPECT_TRUE(record.sim->returns.empty());
          EXPECT_TRUE(record.sim->trade_intervals.empty());
          EXPECT_TRUE(record.sim->unit_times().empty());
          EXPECT_FALSE(record.sim->trade_sl_distances.has_value());
          traded += alone->trades.empty() ? 0 : 1;
        }
      }
    }
  }
  // Guards against agreement on empty results: of the 48 tasks, more than eight must have traded.
  EXPECT_GT(traded, 8u);
}

TEST(OosSimulation, TaskAnswersFailuresAsErrorText) {
  SwingFixture f;
  PoolData mismatched = f.data;
  // The split at 160 of 240 bars calls for 80 out-of-sample bars. Giving only 10 breaks that rule,
  // and the message names all three numbers.
  mismatched.oos_df = f.data.df.slice(0, 10);
  const OosRecord bad_split = pool_eval_oos(mismatched, ema_family());
  EXPECT_FALSE(bad_split.sim.has_value());
  EXPECT_EQ(bad_split.error, "InvalidValueError: Out-of-sample split 160 does not fit 240 bars with 10 "
                             "out-of-sample bars");
  // The same mismatch leaves the direct function as an exception, so a caller outside the task
  // must handle it.
  EXPECT_THROW(oos_sim_local(mismatched, ema_family()), InvalidValueError);

  f.data.cfg.data_timezone = "Mars/Olympus";
  EXPECT_EQ(pool_eval_oos(f.data, ema_family()).error,
            "DataValidationError: Choose a valid IANA timezone for the dataset timestamps");
}

}  // namespace
}  // namespace torvik::search
