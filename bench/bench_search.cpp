// The cost of the genetic search: in-sample evaluation of one genome (entry signal, simulation
// replayed on the minutes, fitness) on two years of generated gold-like minutes with H1 strategy
// bars and 70 % in sample, the same evaluation on several threads at once, and a whole search at
// the default settings (three islands of 75 over 40 generations) in the calling process. Reports
// genomes per second.
#include "bench/generated_gold.hpp"
#include "engine/genome/genome.hpp"
#include "engine/market/resample.hpp"
#include "engine/random/search_random.hpp"
#include "engine/search/evaluation.hpp"
#include "engine/search/genetic_search.hpp"
#include "engine/search/search_records.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "tests/support/price_generator.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using torvik::json::Json;

struct Market {
  torvik::BarTable minutes;
  torvik::BarTable hours;
  torvik::DatasetInfo info;
  torvik::search::PoolData data;
};

// The market's views point into its own tables: it is filled where it stays.
void fill_market(Market& out, const char* timeframe) {
  torvik::testing::PriceGeneratorOptions options;
  options.rows = torvik::bench::kTwoYearsOfMinutes;
  out.minutes = torvik::testing::generate_minute_bars(options);
  out.hours = torvik::market::resample_ohlc(out.minutes, timeframe);
  out.info = torvik::bench::generated_gold_info(timeframe);
  const std::size_t split = static_cast<std::size_t>(static_cast<double>(out.hours.size()) * 0.7);
  auto& d = out.data;
  d.df = out.hours.view();
  d.is_df = d.df.slice(0, split);
  d.oos_df = d.df.slice(split, d.df.size());
  d.split = split;
  d.info = &out.info;
  d.execution_data = out.minutes.view();
}

const Market& market() {
  static const Market& m = *[] {
    auto* made = new Market;  // kept for the process's life
    fill_market(*made, "H1");
    return made;
  }();
  return m;
}

// The default run's strategy bars.
const Market& market_m15() {
  static const Market& m = *[] {
    auto* made = new Market;
    fill_market(*made, "M15");
    return made;
  }();
  return m;
}

// One genome evaluated in sample, as a worker does it; a fresh genome each time from a fixed
// stream of 64.
void BM_EvaluateGenomeInSample(benchmark::State& state) {
  const Market& m = market();
  torvik::random::MersenneRandom rng(73021);
  std::vector<Json> genomes;
  for (int i = 0; i < 64; ++i) genomes.push_back(torvik::genome::to_json(torvik::genome::modular_gp_random_spec(rng)));
  std::size_t k = 0;
  for (auto _ : state) {
    torvik::search::EvalRecord record = torvik::search::pool_eval(m.data, genomes[k++ % genomes.size()]);
    benchmark::DoNotOptimize(record);
  }
  state.counters["genomes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  state.counters["is_minutes"] = static_cast<double>(m.minutes.size()) * 0.7;
}
BENCHMARK(BM_EvaluateGenomeInSample)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same evaluation with the default run's M15 strategy bars on 1, 8 and 15 threads at once, each with a cache of its own as a worker
// process has, over the one copy of the bars the workers share. The time per genome on one
// thread against that on N says how far the machine lets N workers run as fast as one: what
// the run's scaling efficiency can reach at most, whatever the pool does.
void BM_EvaluateGenomeAtOnce(benchmark::State& state) {
  const Market& m = market_m15();
  torvik::simulation::SimulationCache cache{torvik::simulation::kWorkerIndicatorColumnBytes};
  torvik::search::PoolData data = m.data;
  data.cache = &cache;
  // Fresh genomes, a stream of its own per thread, as the workers of a run meet them.
  torvik::random::MersenneRandom rng(73021 + static_cast<std::int64_t>(state.thread_index()));
  std::vector<Json> genomes;
  for (int i = 0; i < 2048; ++i) genomes.push_back(torvik::genome::to_json(torvik::genome::modular_gp_random_spec(rng)));
  std::size_t k = 0;
  std::size_t degenerate = 0;
  for (auto _ : state) {
    torvik::search::EvalRecord record = torvik::search::pool_eval(data, genomes[k++ % genomes.size()]);
    degenerate += record.degenerate ? 1 : 0;
    benchmark::DoNotOptimize(record);
  }
  torvik::search::release_evaluation_scratch();
  state.counters["degenerate_share"] = benchmark::Counter(static_cast<double>(degenerate) / static_cast<double>(k),
                                                          benchmark::Counter::kAvgThreads);
  state.counters["genomes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateGenomeAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0)->Threads(1)->Threads(8)->Threads(15);

// The key of a bred genome: the search makes one for every genome it meets (children, redraws,
// migrants), on the coordinator's path between two generations.
void BM_GenomeKey(benchmark::State& state) {
  torvik::random::MersenneRandom rng(11);
  std::vector<Json> genomes;
  for (int i = 0; i < 64; ++i) genomes.push_back(torvik::genome::to_json(torvik::genome::modular_gp_random_spec(rng)));
  std::size_t k = 0;
  for (auto _ : state) {
    std::string key = torvik::search::genome_key(genomes[k++ % genomes.size()]);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_GenomeKey);

// A whole search at the default settings on one core.
void BM_WholeSearchDefaultSettings(benchmark::State& state) {
  const Market& m = market();
  std::int64_t unique = 0;
  for (auto _ : state) {
    torvik::search::RunEnvironment env;
    env.data = m.data;
    env.data.cfg = torvik::SearchConfig{};
    torvik::search::GeneticSearchInputs in;
    in.allowed_families = {std::string(torvik::genome::MODULAR_GP_FAMILY_LABEL)};
    unique = torvik::search::genetic_search(in, env).unique_evaluated;
  }
  state.counters["unique_genomes"] = static_cast<double>(unique);
  state.counters["genomes_per_s"] =
      benchmark::Counter(static_cast<double>(unique * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeSearchDefaultSettings)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
