/*
 * Checks what the memory setting does to the number of workers and what the user is told when
 * limits do not take effect. The cap is tested first as a plain function, then through the pool
 * factory with both environment variables set. The warning test passes hand-made results of
 * applying the limits, so it needs no control groups.
 */
#include "engine/workers/limits_at_start.hpp"
#include "engine/workers/governor.hpp"
#include "engine/workers/pool_factory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace torvik::workers {
namespace {

TEST(MemoryWorkerCap, AboutSeventyMegabytesAWorker) {
  struct Case {
    double ram_gb;
    int cap;
  };
  // No cap is the largest int, so taking the minimum with it leaves a requested count unchanged.
  constexpr int kNone = std::numeric_limits<int>::max();
  // The quotient is rounded down: 0.2 GiB is 204.8 MiB, and 204.8 / 70 = 2.9 gives 2.
  const Case cases[] = {
      {1.0, 14},      // 1024 MiB / 70 MiB = 14.6
      {0.2, 2},
      {0.01, 1},      // never below one worker
      {18.4, 269},
      {0.0, kNone},   // switched off
      {-1.0, kNone},
      {std::numeric_limits<double>::quiet_NaN(), kNone},
      {std::numeric_limits<double>::infinity(), kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ram_gb);
    EXPECT_EQ(memory_worker_cap(c.ram_gb), c.cap);
  }
}

// Sixty workers asked for in a budget of 1 GiB get fourteen, in every pool the factory makes.
TEST(MemoryWorkerCap, TheFactoryKeepsTheRequestedCountInsideTheBudget) {
  ::setenv("TORVIK_ENGINE_WORKERS", "60", 1);
  ::setenv("TORVIK_MAX_RAM_GB", "1", 1);
  const search::PoolFactory f = make_pool_factory();
  // The minimum is needed because on a machine with few processors the clamp may be lower than
  // fourteen. This call must come before the variables are unset, whereas the factory below is
  // asked afterwards and must still hold the count it was made with.
  EXPECT_EQ(worker_count(), std::min(14, clamp_workers(60, logical_cpus())));
  ::unsetenv("TORVIK_MAX_RAM_GB");
  ::unsetenv("TORVIK_ENGINE_WORKERS");
  EXPECT_EQ(f.worker_count(), std::min(14, clamp_workers(60, logical_cpus())));
}

TEST(ResourceLimitsWarning, OneLineOnlyForASettingThatIsSetAndNotApplied) {
  const json::Json applied = {{"applied", true}, {"cpu_percent", 20.0}, {"ram_gb", 4.0}};
  const json::Json refused = {{"applied", false}, {"cpu_percent", 20.0}, {"ram_gb", 4.0}};
  // This error text reappears in brackets in the expected warnings; a result without an error,
  // such as refused, gets general wording instead.
  const json::Json failed = {{"applied", false}, {"error", "no control group hierarchy offers the cpu or memory controller"}};
  const json::Json off = {{"applied", false}};
  struct Case {
    const char* what;
    json::Json result;
    const char *cpu, *ram;
    std::string warning;  // empty: none
  };
  // A setting that is not a number is reported even when the limits were applied, since the user's
  // value was not the one used. Zero and negative values switch a limit off on purpose, so they
  // stay silent although nothing was applied. When both kinds of complaint occur they share one
  // line, joined by a semicolon.
  const Case cases[] = {
      {"applied", applied, "20", "4", ""},
      {"defaults that cannot be applied", failed, nullptr, nullptr, ""},
      {"empty settings are unset", failed, "", "", ""},
      {"both switched off", off, "0", "-1", ""},
      {"refused", refused, "20", nullptr,
       "torvik-quarn: warning: TORVIK_MAX_CPU_PERCENT=20 cannot be applied (the system refused the control group or "
       "its limits), so the program runs without that limit"},
      {"failed, both set", failed, "20", "4",
       "torvik-quarn: warning: TORVIK_MAX_CPU_PERCENT=20 and TORVIK_MAX_RAM_GB=4 cannot be applied (no control group "
       "hierarchy offers the cpu or memory controller), so the program runs without that limit"},
      {"not a number", applied, nullptr, "lots",
       "torvik-quarn: warning: TORVIK_MAX_RAM_GB=\"lots\" is not a number, so its default applies"},
      {"not a number and refused", failed, "abc", "4",
       "torvik-quarn: warning: TORVIK_MAX_CPU_PERCENT=\"abc\" is not a number, so its default applies; "
       "TORVIK_MAX_RAM_GB=4 cannot be applied (no control group hierarchy offers the cpu or memory controller), so "
       "the program runs without that limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings are passed as raw text, so the warning repeats what the user wrote, 20 and not
    // the 20.0 of the result.
    const auto warning = resource_limits_warning(c.result, c.cpu, c.ram);
    EXPECT_EQ(warning.value_or(""), c.warning);
  }
}

}  // namespace
}  // namespace torvik::workers
