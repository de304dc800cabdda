// Runs with pools of worker processes: the same result as in process, and no worker left behind
// by a cancelled run.
#include "engine/errors/errors.hpp"
#include "engine/run/driver.hpp"
#include "engine/workers/pool_factory.hpp"
#include "engine/workers/process_pool.hpp"
#include "engine/workers/shared_bars.hpp"
#include "tests/engine/run/run_data.hpp"
#include "tests/support/worker_processes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace torvik::run {
namespace {

using fixtures::small_run_data;
using fixtures::small_run_settings;
using json::Json;

// A factory for `workers` workers of the built program.
search::PoolFactory pools_of(const char* workers) {
  workers::set_worker_program(TORVIK_QUARN_EXE);
  ::setenv("TORVIK_ENGINE_WORKERS", workers, 1);
  search::PoolFactory f = workers::make_pool_factory();
  ::unsetenv("TORVIK_ENGINE_WORKERS");
  return f;
}

std::string text(const Json& v) { return json::dumps(v); }

TEST(RunSearchWithPools, GivesTheInProcessResult) {
  SearchConfig alone = small_run_settings();
  RunOptions in_process;
  in_process.execution_data = small_run_data().minutes.view();
  const Json expected = run_search(small_run_data().bars.view(), small_run_data().info, alone, in_process);

  const search::PoolFactory pools = pools_of("3");
  SearchConfig cfg = small_run_settings();
  RunOptions options = in_process;
  options.pools = &pools;
  EXPECT_EQ(text(run_search(small_run_data().bars.view(), small_run_data().info, cfg, options)), text(expected));
  EXPECT_TRUE(testing::no_workers_left(::getpid(), 10.0));
}

// A run over its bars read from the shared file (the program's own copies freed, as the run
// command does) gives the result of a run over those copies: with the pool handed that file,
// with a pool that cannot start (the run works in process on the mapping), and with no pool.
// The factory keeps the file alive for the run after its maker let go of it.
TEST(RunSearchWithPools, ARunOverItsSharedBarsGivesTheResultOfItsOwnCopies) {
  SearchConfig alone = small_run_settings();
  RunOptions in_process;
  in_process.execution_data = small_run_data().minutes.view();
  const std::string expected =
      text(run_search(small_run_data().bars.view(), small_run_data().info, alone, in_process));

  struct Case {
    const char* what;
    const char* workers;
    std::string program;
  };
  const Case cases[] = {{"a pool of three", "3", TORVIK_QUARN_EXE},
                        {"a pool whose workers cannot start", "2", "/nonexistent/torvik-quarn"},
                        {"no pool", "1", TORVIK_QUARN_EXE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto shared = std::make_shared<const workers::RunBars>(small_run_data().bars.view(), small_run_data().minutes.view());
    const BarView df = shared->df();
    RunOptions options;
    options.execution_data = shared->execution();
    ::setenv("TORVIK_ENGINE_WORKERS", c.workers, 1);
    const search::PoolFactory pools = workers::make_pool_factory(std::move(shared));
    ::unsetenv("TORVIK_ENGINE_WORKERS");
    workers::set_worker_program(c.program);
    options.pools = &pools;
    SearchConfig cfg = small_run_settings();
    EXPECT_EQ(text(run_search(df, small_run_data().info, cfg, options)), expected);
    EXPECT_TRUE(testing::no_workers_left(::getpid(), 10.0));
  }
  workers::set_worker_program(TORVIK_QUARN_EXE);
}

// Everything a run reports, in order, as text.
struct Recorder {
  std::vector<std::string> lines;
  void watch(RunOptions& options) {
    options.progress = [this](const search::Progress& p) {
      lines.push_back("progress " + p.stage + " " + std::to_string(p.current) + "/" + std::to_string(p.total) + " " +
                      p.message + " " + (p.detail ? text(*p.detail) : std::string("-")));
    };
    options.on_event = [this](const Json& e) { lines.push_back("event " + text(e)); };
  }
};

// With a pool the bank's updates run beside the search; what the run reports and its order stay
// those of a run in process. Four generations hand two batches to the bank, the first one while
// the search goes on.
TEST(RunSearchWithPools, ReportsTheInProcessEventsInTheirOrder) {
  SearchConfig alone = small_run_settings();
  alone.genetic_generations = 4;
  RunOptions in_process;
  in_process.execution_data = small_run_data().minutes.view();
  Recorder expected;
  expected.watch(in_process);
  const Json expected_result = run_search(small_run_data().bars.view(), small_run_data().info, alone, in_process);
  const auto bank_updates = std::count_if(expected.lines.begin(), expected.lines.end(), [](const std::string& l) {
    return l.rfind("event ", 0) == 0 && l.find("\"bank_update\"") != std::string::npos;
  });
  ASSERT_EQ(bank_updates, 2);

  const search::PoolFactory pools = pools_of("3");
  SearchConfig cfg = small_run_settings();
  cfg.genetic_generations = 4;
  RunOptions options;
  options.execution_data = small_run_data().minutes.view();
  options.pools = &pools;
  Recorder got;
  got.watch(options);
  EXPECT_EQ(text(run_search(small_run_data().bars.view(), small_run_data().info, cfg, options)), text(expected_result));
  ASSERT_EQ(got.lines.size(), expected.lines.size());
  for (std::size_t k = 0; k < got.lines.size(); ++k) ASSERT_EQ(got.lines[k], expected.lines[k]) << "report " << k;
  EXPECT_TRUE(testing::no_workers_left(::getpid(), 10.0));
}

TEST(RunSearchWithPools, ACancelledRunLeavesNoWorker) {
  struct Case {
    const char* after_stage;
    const char* message;
  };
  for (const Case& c : {Case{"is_search", "Run cancelled by user"},
                        Case{"monte_carlo", "Run cancelled during "},
                        Case{"wfo_anchored", "Run cancelled during walk-forward validation"}}) {
    SCOPED_TRACE(c.after_stage);
    const search::PoolFactory pools = pools_of("2");
    bool seen = false;
    RunOptions options;
    options.execution_data = small_run_data().minutes.view();
    options.pools = &pools;
    options.progress = [&](const search::Progress& p) { seen = seen || p.stage == c.after_stage; };
    options.cancel_check = [&] { return seen; };
    SearchConfig cfg = small_run_settings();
    try {
      run_search(small_run_data().bars.view(), small_run_data().info, cfg, options);
      ADD_FAILURE() << "not cancelled";
    } catch (const RunCancelled& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_TRUE(testing::no_workers_left(::getpid(), 10.0));
  }
}

}  // namespace
}  // namespace torvik::run
