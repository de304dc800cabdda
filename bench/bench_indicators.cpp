// Every indicator over one million synthetic bars: these run for every genome of every generation.
#include "bench/indicator_bars.hpp"
#include "engine/indicators/indicators.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using torvik::indicators::Series;

// The length of each input column, used to turn iterations into a bars-per-second rate. It has to
// match what indicator_bars() returns, or the reported rate is wrong while the times still look
// right.
constexpr std::size_t kBars = torvik::bench::kIndicatorBars;
using Bars = torvik::bench::IndicatorBars;

// Shared body of the benchmarks below: f takes the bars and returns one indicator's output.
template <class F>
void run(benchmark::State& state, F f) {
  // Fetched before the timed loop, so building the bars is not part of the measurement.
  const Bars& b = torvik::bench::indicator_bars();
  for (auto _ : state) {
    // The result lives inside the loop body, so each iteration also pays for releasing it, as a
    // caller that drops the series would.
    auto result = f(b);
    // Without this the compiler could drop a calculation whose result is not read.
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBars));
}

namespace ind = torvik::indicators;

void BM_ema(benchmark::State& s) { run(s, [](const Bars& b) { return ind::ema(b.close, 20); }); }
void BM_sma(benchmark::State& s) { run(s, [](const Bars& b) { return ind::sma(b.close, 20); }); }
void BM_rsi(benchmark::State& s) { run(s, [](const Bars& b) { return ind::rsi(b.close, 14); }); }
void BM_macd(benchmark::State& s) {
  run(s, [](const Bars& b) { return ind::macd(b.close, 12, 26, 9); });
}
void BM_stochastic(benchmark::State& s) {
  run(s, [](const Bars& b) { return ind::stochastic(b.high, b.low, b.close, 14, 3); });
}
void BM_bollinger(benchmark::State& s) {
  run(s, [](const Bars& b) { return ind::bollinger(b.close, 20, 2.0); });
}
void BM_atr(benchmark::State& s) {
  run(s, [](const Bars& b) { return ind::atr(b.high, b.low, b.close, 14); });
}
void BM_dmi_adx(benchmark::State& s) {
  run(s, [](const Bars& b) { return ind::dmi_adx(b.high, b.low, b.close, 14); });
}
void BM_supertrend_direction(benchmark::State& s) {
  // Periods and multipliers are fixed literals here, so timings stay comparable between runs.
  run(s, [](const Bars& b) { return ind::supertrend_direction(b.high, b.low, b.close, 10, 3.0); });
}

BENCHMARK(BM_ema)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rsi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_macd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stochastic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bollinger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_atr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dmi_adx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_supertrend_direction)->Unit(benchmark::kMillisecond);

}  // namespace
