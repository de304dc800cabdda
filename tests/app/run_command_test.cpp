// The run command as a user runs it: the built torvik-quarn on a generated price file.
#include "engine/json/json.hpp"
#include "tests/app/program_runs.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace torvik::app {
namespace {

namespace fs = std::filesystem;
using json::Json;

using program::Finished;
using program::read_file;
using program::run;
using program::Started;
using program::start;
using program::wait_exit;

// A small data set in the terminal's export layout and settings for a quick run.
class RunCommand : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one price file and must leave it and the
  // settings unchanged.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    data_ = testing::write_price_file(dir_->path() / "XAUUSD_M1.csv", {.rows = 20'000},
                                      testing::PriceFileLayout::Mt5Export);
    settings_ = dir_->path() / "settings.json";
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // program reads it.
    std::ofstream(settings_) << R"({"signal_timeframe": "M5", "genetic_islands": 1, "genetic_generations": 2,
                                    "mc_iterations": 200, "wfo_folds": 3, "min_is_trades": 10})";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The default for settings is evaluated at each call, so it gives the path that SetUpTestSuite
  // assigned, not the empty path settings_ starts with.
  std::vector<std::string> args(const fs::path& out, const fs::path& settings = settings_) const {
    return {"run", "--data", data_.string(), "--settings", settings.string(), "--out", out.string()};
  }
  fs::path write_settings(const std::string& name, const std::string& text) const {
    const fs::path file = dir_->path() / name;
    std::ofstream(file) << text;
    return file;
  }

  // Held by pointer so that the folder is made and given up with the suite rather than living as
  // long as the test program.
  static testing::TempDir* dir_;
  static fs::path data_, settings_;
};

testing::TempDir* RunCommand::dir_ = nullptr;
fs::path RunCommand::data_;
fs::path RunCommand::settings_;

TEST_F(RunCommand, WritesTheResultAndSummarisesTheSelectedStrategy) {
  // The test does not create "results", so the program has to. A folder of its own also lets the
  // count at the end expect exactly one entry.
  const fs::path out = dir_->path() / "results" / "first.json";
  const Finished f = run(dir_->path(), args(out));
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_TRUE(fs::exists(out));
  const Json result = json::parse(read_file(out));
  // Counts the top-level keys of the result; adding or removing one means changing this number.
  EXPECT_EQ(result.size(), 18u);
  std::string selected_id;
  // The result names the selected strategy, while the summary prints its genome id, so the id is
  // looked up in the leaderboard row with the same strategy.
  for (const Json& row : result["candidate_leaderboard_oos"]) {
    if (row["strategy"] == result["selected_strategy"]) selected_id = row["genome_id"].get<std::string>();
  }
  // An empty id would let the next check pass on the fixed words alone.
  ASSERT_FALSE(selected_id.empty());
  EXPECT_NE(f.out.find("Selected strategy: Modular GP Strategy " + selected_id), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("Result written to " + out.string()), std::string::npos) << f.out;
  for (const char* line : {"In sample:", "Out of sample:", "Monte Carlo:", "Walk-forward:", "Gates:"}) {
    EXPECT_NE(f.out.find(line), std::string::npos) << line;
  }
  // Output that is not a terminal gets plain lines, one per stage at least.
  for (const char* stage : {"[population_init]", "[is_search]", "[oos_ranking]", "[monte_carlo]", "[validation]"}) {
    EXPECT_NE(f.err.find(stage), std::string::npos) << stage;
  }
  // Nothing but the result is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

// The one-worker run sets the reference, and the runs with two and four workers must match it byte
// for byte. Anything in the result file that depends on timing or on the order workers finish
// would fail here.
TEST_F(RunCommand, TheResultFileIsTheSameWhateverTheNumberOfWorkers) {
  std::string first;
  for (const char* workers : {"1", "2", "4"}) {
    SCOPED_TRACE(workers);
    const fs::path out = dir_->path() / (std::string("workers") + workers + ".json");
    const Finished f = run(dir_->path(), args(out), {{"TORVIK_ENGINE_WORKERS", workers}});
    ASSERT_EQ(f.status, 0) << f.err;
    const std::string text = read_file(out);
    if (first.empty()) {
      first = text;
    } else {
      // Comparing inside EXPECT_TRUE keeps a failure to this one message; EXPECT_EQ would print
      // both files.
      EXPECT_TRUE(text == first) << "the result differs with " << workers << " workers";
    }
  }
}

// Status 1 stands for input the program read and refused, status 2 for a command line it could not
// accept. Each case also expects a telling part of the message on standard error and no result
// file.
TEST_F(RunCommand, RefusedSettingsAndUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // The cases that pass --out share this path, so a file written by one would also fail the cases
  // after it.
  const fs::path out = dir_->path() / "refused.json";
  const fs::path bad_key = write_settings("bad_key.json", R"({"genetic_islandz": 2})");
  // Zero lies just below the lowest accepted value, 1, and the message must name the setting, both
  // bounds and the value given.
  const fs::path out_of_bounds = write_settings("bounds.json", R"({"genetic_islands": 0})");
  const fs::path not_json = write_settings("broken.json", R"({"genetic_islands": )");
  // Each key here is a known setting; it is the combination that is refused. Risking 0.5 percent
  // of 1000 leaves 5 to lose over a stop of 1000 pips, or 0.005 per pip.
  const fs::path small_account = write_settings(
      "account.json", R"({"exit_mode": "fixed_sl_tp", "sizing_mode": "risk_percent", "stop_loss_pips": 1000,
                          "account_balance": 1000, "risk_per_trade_pct": 0.5})");
  const std::vector<Case> cases = {
      {"unknown key", args(out, bad_key), 1, "Unknown setting genetic_islandz"},
      {"out of bounds", args(out, out_of_bounds), 1, "Setting genetic_islands must be between 1 and 20, got 0"},
      {"not JSON", args(out, not_json), 1, "is not valid JSON"},
      {"engine refusal", args(out, small_account), 1, "The account is too small for this stop loss"},
      {"no data", {"run", "--out", out.string()}, 2, "--data is required"},
      {"unknown option", {"run", "--data", data_.string(), "--fast"}, 2, "usage: torvik-quarn run"},
      {"missing file", {"run", "--data", (dir_->path() / "none.csv").string(), "--out", out.string()}, 1,
       "CSV not found"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since all of them run through the same three checks.
    SCOPED_TRACE(c.name);
    const Finished f = run(dir_->path(), c.arguments);
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(RunCommand, InterruptCancelsCleanly) {
  const fs::path out = dir_->path() / "interrupted.json";
  // Sixty generations on two islands, against two on one in the shared settings, keep the search
  // running long enough for the signal to arrive during it.
  const fs::path longer = write_settings("longer.json", R"({"signal_timeframe": "M5", "genetic_islands": 2,
                                                            "genetic_generations": 60})");
  // Unlike run, start returns while the program is still working and leaves its output files in
  // place, so the loop below can read standard error as it grows.
  const Started s = start(dir_->path(), args(out, longer), {{"TORVIK_ENGINE_WORKERS", "2"}});
  // Wait until the search is under way, then press Ctrl-C: the terminal signals the whole
  // process group, the workers included.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Seeing the stage line also proves that the child is past setpgid, so the group that kill
  // addresses by -s.pid exists. The deadline only ends the wait; a program that never reached the
  // search is left to the checks below.
  while (read_file(s.err).find("[is_search]") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-s.pid, SIGINT);
  // 130 is 128 + 2, the number of SIGINT.
  EXPECT_EQ(wait_exit(s.pid), 130);
  // wait_exit also gives 130 for a program killed outright by SIGINT, so this message is what
  // shows that it caught the signal and ended by itself.
  EXPECT_NE(read_file(s.err).find("Run cancelled"), std::string::npos) << read_file(s.err);
  EXPECT_FALSE(fs::exists(out));
  // Looks for the name anywhere in each entry, so a partial file such as "interrupted.json.tmp"
  // fails the test as well.
  for (const auto& entry : fs::directory_iterator(dir_->path())) {
    EXPECT_EQ(entry.path().filename().string().find("interrupted.json"), std::string::npos) << entry.path();
  }
  // Comes after wait_exit has collected the program itself, so it concerns workers that outlive
  // their parent.
  EXPECT_TRUE(testing::no_workers_left(s.pid, 10.0));
}

}  // namespace
}  // namespace torvik::app
