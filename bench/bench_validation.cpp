// Candidate validation: Monte Carlo bootstraps of 10,000 and 100,000 paths over 1,000 and 5,000
// trades (paths per second, and the peak memory the run added), and walk-forward validation of
// one modular genome over two years of one-minute bars (H1 signals, fills replayed on minutes),
// and of a bank of genomes one after another, with and without the work of the windows shared.
#include "engine/families/families.hpp"
#include "engine/market/resample.hpp"
#include "engine/random/search_random.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/validation/monte_carlo.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "engine/validation/walk_forward.hpp"
#include "tests/support/price_generator.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using torvik::SearchConfig;

// Resident-set peak of this process in kB, after the kernel was asked to reset it.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
// One "Name:  value kB" entry of /proc/self/status (VmHWM is the peak, VmRSS the present).
long status_kb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == name + ":") {
      status >> value;
      return value;
    }
    status.ignore(256, '\n');
  }
  return 0;
}

std::vector<double> trade_returns(std::size_t n) {
  std::vector<double> trades(n);
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  for (auto& t : trades) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    t = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.48) * 0.02;
  }
  return trades;
}

void BM_MonteCarlo(benchmark::State& state) {
  const auto iterations = state.range(0);
  const auto trades = trade_returns(static_cast<std::size_t>(state.range(1)));
  SearchConfig cfg;
  cfg.mc_iterations = iterations;
  const long base = status_kb("VmRSS");
  reset_peak_rss();
  for (auto _ : state) {
    benchmark::DoNotOptimize(torvik::validation::monte_carlo(trades, cfg, 2000.0, 0.01));
  }
  state.counters["paths_per_s"] =
      benchmark::Counter(static_cast<double>(iterations * static_cast<std::int64_t>(state.iterations())),
                         benchmark::Counter::kIsRate);
  state.counters["peak_added_MB"] = static_cast<double>(status_kb("VmHWM") - base) / 1024.0;
}
BENCHMARK(BM_MonteCarlo)
    ->ArgNames({"paths", "trades"})
    ->Args({10'000, 1'000})
    ->Args({10'000, 5'000})
    ->Args({100'000, 1'000})
    ->Args({100'000, 5'000})
    ->Unit(benchmark::kMillisecond);

// Two years of weekday minutes (about 720,000 bars), their H1 strategy bars, and a random
// modular genome that trades on them.
struct History {
  torvik::BarTable minutes;
  torvik::BarTable hours;
};
const History& history() {
  static const History h = [] {
    History out;
    out.minutes = torvik::testing::generate_minute_bars({.rows = 720'000});
    out.hours = torvik::market::resample_ohlc(out.minutes, "H1");
    return out;
  }();
  return h;
}

torvik::DatasetInfo minute_info() {
  return torvik::DatasetInfo{.name = "XAUUSD_M1.csv", .source = "bench", .rows = 0, .start = "", .end = "",
                             .timeframe = "H1", .symbols = {"XAUUSD"}, .volume_column = "volume",
                             .volume_type = "tick", .spread_column = "spread", .spread_unit = "points",
                             .inferred_point_size = 0.01, .point_size_source = "", .duplicates_removed = 0,
                             .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = 60.0,
                             .gaps_over_3x_median = 0, .timezone = "", .sha256 = ""};
}

void BM_WalkForwardTwoYearsOfMinutes(benchmark::State& state) {
  const History& h = history();
  const torvik::BarView hours = h.hours.view();
  const torvik::BarView minutes = h.minutes.view();
  torvik::random::MersenneRandom rng(7);
  const torvik::json::Json genome = torvik::families::genetic_random_spec(rng);
  const SearchConfig cfg;
  std::int64_t tested = 0;
  for (auto _ : state) {
    const auto result = torvik::validation::wfo(hours, minute_info(), std::span(&genome, 1), cfg,
                                                {.progress = {}, .tick_data = nullptr, .execution_data = &minutes});
    tested = static_cast<std::int64_t>(result["anchored"]["folds"].size() + result["rolling"]["folds"].size());
    benchmark::DoNotOptimize(result);
  }
  state.counters["tested_folds"] = static_cast<double>(tested);
  state.counters["minutes"] = static_cast<double>(minutes.size());
}
BENCHMARK(BM_WalkForwardTwoYearsOfMinutes)->Unit(benchmark::kMillisecond);

// Sixteen random genomes walked forward one after another, as a run's validation does with its
// bank; `shared` 1 gives them one simulation cache and one kept result, 2 the kept result alone.
void BM_WalkForwardBank(benchmark::State& state) {
  const History& h = history();
  const torvik::BarView hours = h.hours.view();
  const torvik::BarView minutes = h.minutes.view();
  torvik::random::MersenneRandom rng(11);
  std::vector<torvik::json::Json> bank;
  for (int i = 0; i < 16; ++i) bank.push_back(torvik::families::genetic_random_spec(rng));
  const SearchConfig cfg;
  const bool shared = state.range(0) == 1;
  const bool kept = state.range(0) != 0;
  std::int64_t tested = 0;
  for (auto _ : state) {
    torvik::simulation::SimulationCache cache(torvik::simulation::kWorkerIndicatorColumnBytes);
    torvik::metrics::SimResult scratch;
    tested = 0;
    for (const auto& genome : bank) {
      const auto result = torvik::validation::wfo(hours, minute_info(), std::span(&genome, 1), cfg,
                                                  {.progress = {}, .tick_data = nullptr, .execution_data = &minutes,
                                                   .cache = shared ? &cache : nullptr,
                                                   .scratch = kept ? &scratch : nullptr});
      tested += static_cast<std::int64_t>(result["anchored"]["folds"].size() + result["rolling"]["folds"].size());
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["tested_folds"] = static_cast<double>(tested);
  state.counters["members"] = static_cast<double>(bank.size());
}
BENCHMARK(BM_WalkForwardBank)->ArgName("shared")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
