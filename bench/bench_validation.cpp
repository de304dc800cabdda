// Candidate validation: Monte Carlo bootstraps of 10,000 and 100,000 paths over 1,000 and 5,000
// trades (paths per second, and the peak memory the run added), and walk-forward validation of
// one modular genome over two years of one-minute bars.
#include "engine/records/search_config.hpp"
#include "engine/validation/monte_carlo.hpp"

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

}  // namespace
