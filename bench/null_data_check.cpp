// The null-data check: the default research run on driftless random walks, where no strategy
// has an edge. For each walk (one-second Gaussian steps, one-minute bars in the terminal's
// export layout with a 20-point spread, loaded like any price file) it prints the selected
// strategy's out-of-sample profit factor and net return, the Monte Carlo median return and the
// validation gates it passed, as a Markdown table. An honest engine finds nothing here: out-of-
// sample profit factors near or below 1, and all gates passed rarely if ever.
//
//   null_data_check [--walks 10] [--first-seed 1] [--minutes 717600]
//   (TORVIK_ENGINE_WORKERS sets the worker count; 4 unless set)
#include "engine/json/json.hpp"
#include "engine/market/market.hpp"
#include "engine/run/driver.hpp"
#include "engine/run/settings_file.hpp"
#include "engine/workers/pool_factory.hpp"
#include "engine/workers/process_pool.hpp"
#include "tests/support/random_walk.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace torvik;

// Two years of weekdays, 23 hours a day: the sample data set's length.
constexpr std::size_t kTwoYearsOfMinutes = 104 * 5 * 23 * 60;

std::string number(const json::Json& v, int decimals) {
  if (!v.is_number()) return v.is_null() ? "null" : json::dumps(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v.get<double>());
  return buf;
}

struct Row {
  std::string text;
  bool all_passed = false;
};

// Per gate id: bank members that passed it, and bank members that had it, over every walk.
std::map<std::string, std::pair<int, int>> g_bank_gates;

Row check_walk(std::uint64_t seed, std::size_t minutes, const search::PoolFactory& pools) {
  testing::TempDir dir;
  const testing::RandomWalk walk = testing::generate_random_walk({.seed = seed, .minutes = minutes});
  const auto file = testing::write_random_walk_file(dir.path() / "XAUUSD_M1.csv", walk);
  run::RunSettings settings;  // every setting at its default
  auto [bars_m1, info] = market::load_csv(file);
  BarTable bars = market::resample_ohlc(bars_m1, settings.signal_timeframe);
  info.timeframe = settings.signal_timeframe;
  run::RunOptions options;
  options.execution_data = bars_m1.view();
  options.pools = &pools;
  const json::Json result = run::run_search(bars.view(), info, settings.cfg, options);

  const json::Json& oos = result["oos_metrics"];
  const json::Json& checks = result["robustness"]["checks"];
  int passed = 0;
  std::string failed;
  for (const json::Json& gate : checks) {
    if (gate["passed"] == true) {
      ++passed;
    } else {
      failed += (failed.empty() ? "" : ", ") + gate["id"].get<std::string>();
    }
  }
  const json::Json& mc = result["monte_carlo"];
  const json::Json median = mc.value("available", false) ? mc["net_return_pct_percentiles"]["50"] : json::Json(nullptr);
  const json::Json& strategy = result["selected_strategy"];
  std::string order = strategy.contains("order_type") ? strategy["order_type"].value("block", std::string()) : "";
  if (order.rfind("order_", 0) == 0) order = order.substr(6);

  // The bank's median out-of-sample profit factor (the bank holds the candidates the
  // out-of-sample screen let through), how many of its members passed every gate (the run
  // selects the first of them), and which gates its members pass.
  std::vector<double> bank_pf;
  int bank_all_passed = 0;
  const json::Json& bank = result["candidate_leaderboard_oos"];
  for (const json::Json& member : bank) {
    const json::Json& pf = member["oos_metrics"]["profit_factor"];
    if (pf.is_number()) bank_pf.push_back(pf.get<double>());
    bank_all_passed += member["passed_all_validation_gates"] == true ? 1 : 0;
    for (const json::Json& gate : member["validation_gates"]) {
      auto& [passed_count, seen] = g_bank_gates[gate["id"].get<std::string>()];
      passed_count += gate["passed"] == true ? 1 : 0;
      ++seen;
    }
  }
  json::Json bank_median = nullptr;
  if (!bank_pf.empty()) {
    std::sort(bank_pf.begin(), bank_pf.end());
    bank_median = bank_pf[bank_pf.size() / 2];
  }

  std::ostringstream row;
  row << "| " << seed << " | " << (order.empty() ? strategy.value("family", std::string("?")) : order) << " | "
      << number(result["is_metrics"]["profit_factor"], 2) << " | " << number(bank_median, 2) << " | "
      << bank_all_passed << "/" << bank.size() << " | "
      << oos.value("trades", json::Json(0)).get<std::int64_t>() << " | " << number(oos["profit_factor"], 2) << " | "
      << number(oos["net_return_pct"], 2) << " | " << number(median, 2) << " | " << passed << "/" << checks.size()
      << " | " << (failed.empty() ? "none" : failed) << " |";
  return {row.str(), result["robustness"]["passed"] == true};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t walks = 10;
  std::uint64_t first_seed = 1;
  std::size_t minutes = kTwoYearsOfMinutes;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string_view flag = argv[k];
    const unsigned long long value = std::strtoull(argv[k + 1], nullptr, 10);
    if (flag == "--walks") {
      walks = value;
    } else if (flag == "--first-seed") {
      first_seed = value;
    } else if (flag == "--minutes") {
      minutes = value;
    } else {
      std::cerr << "unknown argument " << flag << "\n";
      return 2;
    }
  }
  workers::set_worker_program(TORVIK_QUARN_EXE);
  if (std::getenv("TORVIK_ENGINE_WORKERS") == nullptr) ::setenv("TORVIK_ENGINE_WORKERS", "4", 1);
  const search::PoolFactory pools = workers::make_pool_factory();

  std::cout << "| walk | entry order | IS profit factor | bank median OOS profit factor | bank members passing all "
               "gates | OOS trades | OOS profit factor | OOS net return % | MC median return % | gates passed | gates "
               "failed |\n"
               "|---|---|---|---|---|---|---|---|---|---|---|\n"
            << std::flush;
  int all_passed = 0;
  for (std::size_t w = 0; w < walks; ++w) {
    const auto start = std::chrono::steady_clock::now();
    const Row row = check_walk(first_seed + w, minutes, pools);
    all_passed += row.all_passed ? 1 : 0;
    std::cout << row.text << std::endl;
    std::cerr << "walk " << first_seed + w << ": "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
  }
  std::cout << "\nAll gates passed on " << all_passed << " of " << walks << " walks.\n\n"
            << "| gate | bank members passing it, all walks |\n|---|---|\n";
  for (const auto& [id, counts] : g_bank_gates) {
    std::cout << "| " << id << " | " << counts.first << "/" << counts.second << " |\n";
  }
  return 0;
}
