/*
 * Checks the resource governor in three stages: tables of inputs for the functions that parse
 * settings and work out limits, calls in this process with environment variables set, and one run
 * against the machine's real control groups. The last stage starts a GovernorChild test as a
 * separate process, because applied limits act on the whole process that asks for them. The child
 * writes a report whose line order both sides share: the JSON result, the job's directories, the
 * join flag, then the control group listings. The parent reads it after the child has exited,
 * compares it with plan_limits and removes the groups.
 */
#include "engine/workers/governor.hpp"

#include "engine/workers/process_pool.hpp"
#include "tests/support/price_generator.hpp"

#include "tests/engine/workers/self_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace torvik::workers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Governor, NumbersReadLikePythonFloat) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The refused texts include forms that C's strtod would accept in whole or in part, such as
  // "0x10", "nan(1)" and "50%". Underscores count only between two digits, so "1_000.5" passes
  // while "1_.5" does not. Overflow gives infinity and underflow gives zero, neither being an
  // error.
  const Case cases[] = {
      {" 75 ", 75.0}, {"\t12.5\n", 12.5}, {"1_000.5", 1000.5}, {"1e3", 1000.0}, {"1E-2", 0.01},
      {"1.5e1_0", 1.5e10}, {".5", 0.5}, {"5.", 5.0}, {"-0", -0.0}, {"+7", 7.0}, {"inf", kInf},
      {"-Infinity", -kInf}, {"iNF", kInf}, {"1e999", kInf}, {"1e-999", 0.0},
      {"", std::nullopt}, {"   ", std::nullopt}, {"abc", std::nullopt}, {"1__0", std::nullopt},
      {"_1", std::nullopt}, {"1_", std::nullopt}, {"1_.5", std::nullopt}, {".", std::nullopt},
      {"e5", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt}, {"1 2", std::nullopt},
      {"nan(1)", std::nullopt}, {"infinit", std::nullopt}, {"50%", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_python_float(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      // -0.0 compares equal to 0.0, so only the sign bit shows that "-0" kept its sign.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want));
    }
  }
  // NaN is unequal even to itself, so these two texts cannot go through the table's equality
  // check.
  EXPECT_TRUE(std::isnan(*parse_python_float("NaN")));
  EXPECT_TRUE(std::isnan(*parse_python_float(" -nan ")));
}

TEST(Governor, IntegersReadLikePythonInt) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // A whole number too large for 64 bits is held at the nearest limit, not refused: twenty nines
  // give the int64 maximum. Text with a fraction or an exponent is no integer, even when its value
  // is whole, as in "1.0" and "4e1".
  const Case cases[] = {
      {"12", 12}, {" 12 ", 12}, {"-3", -3}, {"+4", 4}, {"0", 0}, {"1_000", 1000}, {"007", 7},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"", std::nullopt}, {"1.0", std::nullopt}, {"abc", std::nullopt}, {"0x10", std::nullopt},
      {"1 2", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"4e1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_python_int(c.text), c.want);
  }
}

TEST(Governor, DefaultMemoryAndWorkerBudget) {
  // Four fifths of the memory, rounded to one decimal: 15.8 * 0.8 = 12.64, which becomes 12.6.
  EXPECT_EQ(default_ram_gb_for(15.8), 12.6);
  EXPECT_EQ(default_ram_gb_for(1.0), 1.0);  // 0.8 is raised to 1
  EXPECT_EQ(default_ram_gb_for(4.0), 3.2);  // what unreadable memory gives
  EXPECT_EQ(default_ram_gb_for(64.0), 51.2);

  struct Case {
    double cpu;
    int cores;
    int want;
  };
  // The share is rounded down and then kept between one worker and the number of cores: 99.9 % of
  // 8 is 7.992, so 7, and 5 % of 8 is 0.4, raised to 1. Zero, negative and NaN percentages mean no
  // limit and give every core; a core count of 0 still gives one worker.
  const Case cases[] = {
      {50, 8, 4}, {5, 8, 1}, {250, 8, 8}, {100, 8, 8}, {99.9, 8, 7}, {0, 8, 8}, {-5, 8, 8},
      {std::nan(""), 8, 8}, {50, 0, 1}, {50, 1, 1}, {75, 16, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpu) + " % of " + std::to_string(c.cores));
    EXPECT_EQ(worker_budget_for(c.cpu, c.cores), c.want);
  }
  // These read the real machine, so only lower bounds hold everywhere.
  EXPECT_GE(worker_budget(), 1);
  EXPECT_GE(logical_cpus(), 1);
  EXPECT_GT(detected_total_ram_gb(), 0.0);
}

TEST(Governor, LimitsAsTheControlGroupFilesTakeThem) {
  struct Case {
    double cpu, ram;
    std::optional<std::int64_t> quota, bytes;
  };
  const std::int64_t gib = 1073741824;
  // Quotas are microseconds of processor time per period of 100000: 50 % of 8 processors is 4,
  // hence 400000, and the 10 % floor gives 0.8 of a processor, hence 80000. Each limit is switched
  // off on its own, by zero or NaN, and then has no value at all.
  const Case cases[] = {
      {50, 12.6, 400000, static_cast<std::int64_t>(12.6 * 1073741824.0)},
      {5, 0.5, 80000, gib},          // the 10 % floor and the 1 GiB floor
      {250, 100, 800000, 64 * gib},  // every processor; the 64 GiB ceiling
      {0, 8, std::nullopt, 8 * gib},
      {50, 0, 400000, std::nullopt},
      {std::nan(""), std::nan(""), std::nullopt, std::nullopt},
      {50, 12.7, 400000, static_cast<std::int64_t>(12.7 * 1073741824.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpu) + " % / " + std::to_string(c.ram) + " GiB");
    const LimitPlan plan = plan_limits(c.cpu, c.ram, 8);
    EXPECT_EQ(plan.cpu_quota_us, c.quota);
    EXPECT_EQ(plan.memory_bytes, c.bytes);
  }
}

// Sets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the setenv below may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty optional means the variable was not set, which the destructor restores by unsetting it;
  // a variable that was set to "" comes back as "".
  std::optional<std::string> old_;
};

TEST(Governor, BothLimitsOffMakesNoJobAndLeavesTheEnvironment) {
  ScopedEnv cpu("TORVIK_MAX_CPU_PERCENT", "0");
  // The spaces show that the setting goes through the same tolerant number parsing as the table
  // above.
  ScopedEnv ram("TORVIK_MAX_RAM_GB", " -1 ");
  ScopedEnv job("TORVIK_ENGINE_JOB", "as-before");
  EXPECT_EQ(json::dumps(apply_resource_limits()), R"({"applied": false})");
  EXPECT_STREQ(std::getenv("TORVIK_ENGINE_JOB"), "as-before");
}

TEST(Governor, JoiningWithoutAJobTouchesNothing) {
  {
    ScopedEnv job("TORVIK_ENGINE_JOB", nullptr);
    EXPECT_FALSE(join_engine_job());
  }
  {
    ScopedEnv job("TORVIK_ENGINE_JOB", "");
    EXPECT_FALSE(join_engine_job());
  }
  torvik::testing::TempDir dir;
  // The path string is a temporary, which is enough because setenv copies the value before the
  // declaration ends.
  ScopedEnv job("TORVIK_ENGINE_JOB", (dir.path() / "no-such-group").c_str());
  EXPECT_FALSE(join_engine_job());
}

// A file that cannot be opened reads as an empty string; the tests below rely on this to probe for
// control group files that may not exist.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The child's side of the next test: applies the limits to itself and reports.
TEST(GovernorChild, DISABLED_ApplyAndReport) {
  const char* out = std::getenv("TORVIK_TEST_GOVERNOR_OUT");
  if (!out) GTEST_SKIP() << "runs only as the child of Governor.AppliesLimitsOrReportsWhyNot";
  const json::Json result = apply_resource_limits();
  // Read after the limits are applied, so that the report carries the value in force from then on.
  const char* job = std::getenv("TORVIK_ENGINE_JOB");
  const bool joined = join_engine_job();
  // The groups of this process and of one worker of each kind of pool started after it.
  std::string groups = read_file("/proc/self/cgroup");
  set_worker_program(TORVIK_QUARN_EXE);
  const BarTable bars = torvik::testing::generate_minute_bars({.rows = 200});
  search::PoolData data;
  data.df = bars.view();
  data.is_df = data.df.slice(0, 140);
  data.oos_df = data.df.slice(140, 200);
  data.split = 140;
  for (PoolKind kind : {PoolKind::Run, PoolKind::Eval}) {
    ProcessPool pool(data, kind, 1);
    pid_t pid = 0;
    // Waits about five seconds at most for the worker to be ready. If it never is, pid stays 0,
    // /proc/0/cgroup reads as empty, and the parent's count of group names comes out short. The
    // listing has to be read inside the loop body, while the pool still keeps its worker alive.
    for (int k = 0; k < 5000 && pid == 0; ++k) {
      const auto ws = pool.workers();
      if (!ws.empty() && ws[0].ready) pid = ws[0].pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    groups += "worker\n" + read_file("/proc/" + std::to_string(pid) + "/cgroup");
  }
  // The listings go last because they span many lines; the first three fields take exactly one
  // line each, even when the job is empty.
  std::ofstream(out) << json::dumps(result) << "\n" << (job ? job : "") << "\n" << joined << "\n" << groups;
}

// The child has ended; its workers may take a moment longer to leave the group.
void remove_group(const std::string& dir) {
  // A group that still holds a process refuses removal with EBUSY, so only that error is retried,
  // for about five seconds. Success or another error, such as a missing directory, ends the loop.
  for (int k = 0; k < 500 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Where the machine lets us (root with writable control groups) the limits land in the group
// files and the process runs inside the group; elsewhere the result says so in one of its
// three shapes and nothing else changes.
TEST(Governor, AppliesLimitsOrReportsWhyNot) {
  torvik::testing::TempDir dir;
  const std::string out = (dir.path() / "report").string();
  const pid_t child = testing::start_self("GovernorChild.DISABLED_ApplyAndReport",
                                          {{"TORVIK_TEST_GOVERNOR_OUT", out},
                                           {"TORVIK_MAX_CPU_PERCENT", "50"},
                                           {"TORVIK_MAX_RAM_GB", "2"}});
  // Waiting for the exit first means the report is complete when it is read.
  ASSERT_EQ(testing::wait_exit(child), 0);
  std::istringstream report(read_file(out));
  std::string result_line, job, joined;
  std::getline(report, result_line);
  std::getline(report, job);
  std::getline(report, joined);
  std::string groups;
  for (std::string line; std::getline(report, line);) groups += line + "\n";
  const json::Json result = json::parse(result_line);
  ASSERT_TRUE(result.is_object());
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  // The group's name ends in the child's pid, so the parent can work it out without asking the
  // child.
  const std::string name = "torvik-quarn-engine-" + std::to_string(child);

  if (result["applied"].get<bool>()) {
    EXPECT_EQ(keys, (std::vector<std::string>{"applied", "cpu_percent", "ram_gb"}));
    EXPECT_EQ(result["cpu_percent"], 50.0);
    EXPECT_EQ(result["ram_gb"], 2.0);
    EXPECT_EQ(joined, "1");
    // The launcher and the workers of both kinds of pool, which inherit the group or join it.
    std::size_t in_job = 0;
    for (auto at = groups.find(name); at != std::string::npos; at = groups.find(name, at + 1)) ++in_job;
    // The job lists its directories separated by colons, one more than there are colons. Each of
    // the three processes should name the group once per directory: with separate cpu and memory
    // directories that makes 3 * 2 = 6, with a single one 3.
    EXPECT_EQ(in_job, 3 * (std::count(job.begin(), job.end(), ':') + 1)) << groups;
    const LimitPlan plan = plan_limits(50, 2, logical_cpus());
    bool saw_cpu = false, saw_memory = false;
    std::stringstream dirs(job);
    for (std::string d; std::getline(dirs, d, ':');) {
      EXPECT_NE(d.find(name), std::string::npos) << d;
      // Which files exist depends on the control group version: cpu.cfs_quota_us and
      // memory.limit_in_bytes belong to version 1, cpu.max and memory.max to version 2. Absent
      // ones read as empty and are skipped, and the two flags make sure that each limit was found
      // somewhere.
      if (const auto quota = read_file(d + "/cpu.cfs_quota_us"); !quota.empty()) {
        EXPECT_EQ(std::stoll(quota), *plan.cpu_quota_us);
        saw_cpu = true;
      }
      if (const auto limit = read_file(d + "/memory.limit_in_bytes"); !limit.empty()) {
        // The kernel keeps memory limits in whole pages; 2 GiB is a multiple of the page size, so
        // it reads back exactly.
        EXPECT_EQ(std::stoll(limit), *plan.memory_bytes);
        saw_memory = true;
      }
      if (const auto max = read_file(d + "/cpu.max"); !max.empty()) {
        // Version 2 keeps quota and period together in one line, so the whole text is compared.
        EXPECT_EQ(max, std::to_string(*plan.cpu_quota_us) + " 100000\n");
        saw_cpu = true;
      }
      if (const auto max = read_file(d + "/memory.max"); !max.empty()) {
        EXPECT_EQ(std::stoll(max), *plan.memory_bytes);
        saw_memory = true;
      }
      remove_group(d);
    }
    EXPECT_TRUE(saw_cpu && saw_memory) << job;
  } else {
    // The three shapes are a bare refusal, limits that were worked out but not applied, and an
    // error with its reason. The error text must not be empty.
    const bool alone = keys == std::vector<std::string>{"applied"};
    const bool tried = keys == std::vector<std::string>{"applied", "cpu_percent", "ram_gb"};
    const bool failed = keys == std::vector<std::string>{"applied", "error"};
    EXPECT_TRUE(alone || tried || failed) << result_line;
    if (failed) {
      EXPECT_FALSE(result["error"].get<std::string>().empty());
    }
    std::stringstream dirs(job);
    // Groups may have been named before the attempt failed, so any listed are removed here too; an
    // empty job gives no iterations.
    for (std::string d; std::getline(dirs, d, ':');) remove_group(d);
  }
}

}  // namespace
}  // namespace torvik::workers
