#include "engine/workers/pool_factory.hpp"

#include "engine/workers/governor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace torvik::workers {
namespace {

TEST(WorkerCount, SettingBudgetAndClamp) {
  struct Case {
    const char* env;  // nullptr: unset
    int budget, cpus;
    int run, eval;
  };
  const Case cases[] = {
      {nullptr, 4, 8, 4, 4},     // the budget decides
      {nullptr, 16, 16, 10, 8},  // at most 10 and 8 without the variable
      {"", 4, 8, 4, 4},          // empty is unset
      {"abc", 4, 8, 4, 4},       // not an integer: unset, not an error
      {"1.0", 4, 8, 4, 4},
      {"12", 4, 8, 12, 12},      // the variable is not capped at 10 ...
      {" 12 ", 4, 8, 12, 12},
      {"1000", 4, 8, 32, 32},    // ... but at 4 x the processors
      {"1000", 40, 40, 64, 64},  // and at 64
      {"1", 4, 8, 1, 1},
      {"0", 4, 8, 1, 1},         // at least 1: no pool, work in process
      {"-3", 4, 8, 1, 1},
      {nullptr, 1, 8, 1, 1},     // a budget of one worker never gets a pool of seven
      {nullptr, 8, 2, 8, 1},     // two processors leave one for the search's own pool
      {nullptr, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " budget " + std::to_string(c.budget) + " cpus " +
                 std::to_string(c.cpus));
    const WorkerSetting s = read_worker_setting(c.env);
    EXPECT_EQ(run_worker_count(s, c.budget, c.cpus), c.run);
    EXPECT_EQ(eval_worker_count(s, c.budget, c.cpus), c.eval);
  }
  EXPECT_TRUE(read_worker_setting("abc").invalid);
  EXPECT_FALSE(read_worker_setting("").invalid);
  EXPECT_FALSE(read_worker_setting(nullptr).invalid);
}

TEST(WorkerCount, FactoryReadsTheVariableOnceAndMakesNoPoolBelowTwo) {
  ::setenv("TORVIK_ENGINE_WORKERS", "1", 1);
  search::PoolFactory f = make_pool_factory();
  ::setenv("TORVIK_ENGINE_WORKERS", "6", 1);  // a change during the run does not reach it
  EXPECT_EQ(f.worker_count(), 1);
  search::PoolData data;
  EXPECT_EQ(f.make_run_pool(data), nullptr);

  ::setenv("TORVIK_ENGINE_WORKERS", "abc", 1);
  ::testing::internal::CaptureStderr();
  search::PoolFactory g = make_pool_factory();
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("\"abc\""), std::string::npos) << warning;
  EXPECT_EQ(g.worker_count(), run_worker_count({}, worker_budget(), logical_cpus()));
  ::unsetenv("TORVIK_ENGINE_WORKERS");
}

}  // namespace
}  // namespace torvik::workers
