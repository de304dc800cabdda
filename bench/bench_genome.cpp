// Entry signal of a three-block modular genome over 100,000 H1 bars: the cost every genome of
// every generation pays, since block signals recompute their indicators on each call.
#include "engine/genome/genome.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

using torvik::genome::Json;

// Holds the price columns in parallel, one entry per bar in each, and offers them to the genome
// functions through view().
struct WalkBars {
  torvik::series::Times datetime;
  torvik::series::Series open, high, low, close;

  // The fixed seed gives the same walk each time. The draws come in the order close, high, low,
  // and a bar opens at the close before it.
  explicit WalkBars(std::size_t n) {
    torvik::random::MersenneRandom rng(2024);
    double price = 1900.0;
    for (std::size_t i = 0; i < n; ++i) {
      double o = price, c = price + (rng.uniform() - 0.5) * 6.0;
      // The step is one hour in nanoseconds, counted from 0, without gaps for weekends.
      datetime.push_back(static_cast<std::int64_t>(i) * 3'600'000'000'000);
      open.push_back(o);
      close.push_back(c);
      high.push_back(std::max(o, c) + rng.uniform() * 2.0);
      low.push_back(std::min(o, c) - rng.uniform() * 2.0);
      price = c;
    }
  }
  // The initialiser goes by position, so the columns have to follow BarView's field order; the
  // last two are left empty.
  torvik::BarView view() const { return {datetime, open, high, low, close, {}, {}}; }
};

// The order of the entries matters to BM_BlockSignal, which picks them by index 0 to 2; a fourth
// block would need a wider range there.
Json make_spec() {
  Json entries = Json::array();
  entries.push_back({{"block", "ema_cross"}, {"params", {{"fast", 12}, {"slow", 60}, {"shift", 1}}}});
  entries.push_back({{"block", "adx_trend_filter"}, {"params", {{"period", 14}, {"min_adx", 22.0}, {"shift", 1}}}});
  entries.push_back({{"block", "supertrend_state"}, {"params", {{"atr_period", 10}, {"multiplier", 2.5}, {"shift", 1}}}});
  return Json{{"architecture", "modular_gp"}, {"entry_conditions", entries}};
}

void BM_EntrySignalThreeBlocks(benchmark::State& state) {
  const WalkBars bars(static_cast<std::size_t>(state.range(0)));
  const Json spec = make_spec();
  for (auto _ : state) {
    auto signal = torvik::genome::modular_gp_entry_signal(bars.view(), spec);
    benchmark::DoNotOptimize(signal.data());
  }
  // Counts bars, not blocks, so the rate is that of the whole three-block signal.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EntrySignalThreeBlocks)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_RandomGenomeAndChild(benchmark::State& state) {
  torvik::random::MersenneRandom rng(9);
  // Both parents draw from one generator, `a` first, so the seed fixes the whole sequence of
  // genomes.
  auto a = torvik::genome::modular_gp_random_spec(rng), b = torvik::genome::modular_gp_random_spec(rng);
  for (auto _ : state) {
    auto child = torvik::genome::modular_gp_child(rng, a, b, 0.7);
    benchmark::DoNotOptimize(child.entry_conditions.data());
    // The pair moves on by one generation: the younger parent becomes `a` and the child becomes
    // `b`. Each iteration thus breeds from new parents instead of repeating one case, and the
    // moves avoid copying the genomes.
    a = std::move(b);
    b = std::move(child);
  }
}
BENCHMARK(BM_RandomGenomeAndChild);

}  // namespace

namespace {

// Each block of the three-block genome alone, to see where the entry signal's time goes.
void BM_BlockSignal(benchmark::State& state) {
  const WalkBars bars(100'000);
  const Json spec = make_spec();
  // Looked up before the loop, so the timing covers the block's signal and not the search for its
  // name in the JSON. The reference stays valid because `spec` lives as long as the benchmark.
  const Json& condition = spec["entry_conditions"][static_cast<std::size_t>(state.range(0))];
  const std::string block = condition["block"].get<std::string>();
  // The label puts the block's name beside the bare index in the output.
  state.SetLabel(block);
  for (auto _ : state) {
    auto sig = torvik::genome::modular_gp_block_signal(bars.view(), block, condition["params"]);
    benchmark::DoNotOptimize(sig.long_ok.data());
  }
}
BENCHMARK(BM_BlockSignal)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
