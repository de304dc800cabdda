// The rolling mean, the stochastic (%K and its mean %D) and the Bollinger bands next to TA-Lib's
// SMA, STOCHF and BBANDS, in one run on the same bars and periods. TA-Lib is a comparison only: this program is built when TORVIK_TALIB_DIR
// points at a build made by bench/build_talib.sh.
//
// Both sides make fresh columns of the input's length with the warm-up rows missing. Ours are the
// engine's Series (zero-filled vectors, as its callers get them); TA-Lib writes behind its
// lookback into uninitialised buffers, the cheapest a C caller can give it, so the comparison
// leans towards TA-Lib. TA-Lib's SMA is a plain running sum and its deviation is E[x^2] - E[x]^2, so its
// values drift from an exact computation; the counter `max_rel_diff` shows how far the two sides
// are apart after the warm-up.
#include "bench/indicator_bars.hpp"
#include "engine/indicators/indicators.hpp"

#include <benchmark/benchmark.h>
#include <ta_libc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace {

using torvik::indicators::Series;
namespace ind = torvik::indicators;

constexpr double kDeviations = 2.0;

void check(TA_RetCode code, const char* function) {
  if (code != TA_SUCCESS) throw std::runtime_error(std::string(function) + " failed: " + std::to_string(code));
}

// An uninitialised column of n values whose first `lookback` rows are missing; TA-Lib fills the
// rest.
struct Column {
  std::unique_ptr<double[]> values;
  std::size_t size;

  Column(std::size_t n, int lookback) : values(new double[n]), size(n) {
    std::fill_n(values.get(), std::min<std::size_t>(static_cast<std::size_t>(lookback), n),
                torvik::series::kNaN);
  }
  std::span<const double> view() const { return {values.get(), size}; }
};

Column talib_sma(const Series& close, int period) {
  const int lookback = TA_SMA_Lookback(period);
  Column out(close.size(), lookback);
  int begin = 0, count = 0;
  check(TA_SMA(0, static_cast<int>(close.size()) - 1, close.data(), period, &begin, &count,
               out.values.get() + lookback),
        "TA_SMA");
  return out;
}

struct Bands {
  Column upper, mid, lower;
};

Bands talib_bbands(const Series& close, int period) {
  const int lookback = TA_BBANDS_Lookback(period, kDeviations, kDeviations, TA_MAType_SMA);
  const std::size_t n = close.size();
  Bands out{Column(n, lookback), Column(n, lookback), Column(n, lookback)};
  int begin = 0, count = 0;
  check(TA_BBANDS(0, static_cast<int>(n) - 1, close.data(), period, kDeviations, kDeviations,
                  TA_MAType_SMA, &begin, &count, out.upper.values.get() + lookback,
                  out.mid.values.get() + lookback, out.lower.values.get() + lookback),
        "TA_BBANDS");
  return out;
}

struct FastStochastic {
  Column k, d;
};

FastStochastic talib_stochf(const torvik::bench::IndicatorBars& b, int k_period, int d_period) {
  const int lookback = TA_STOCHF_Lookback(k_period, d_period, TA_MAType_SMA);
  const std::size_t n = b.close.size();
  FastStochastic out{Column(n, lookback), Column(n, lookback)};
  int begin = 0, count = 0;
  check(TA_STOCHF(0, static_cast<int>(n) - 1, b.high.data(), b.low.data(), b.close.data(), k_period,
                  d_period, TA_MAType_SMA, &begin, &count, out.k.values.get() + lookback,
                  out.d.values.get() + lookback),
        "TA_STOCHF");
  return out;
}

double max_relative_difference(std::span<const double> a, std::span<const double> b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) continue;
    const double scale = std::max(std::abs(a[i]), std::abs(b[i]));
    if (scale > 0.0) worst = std::max(worst, std::abs(a[i] - b[i]) / scale);
  }
  return worst;
}

template <class F>
void run(benchmark::State& state, F f) {
  const auto& close = torvik::bench::indicator_bars().close;
  const int period = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto result = f(close, period);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.counters["per_bar"] = benchmark::Counter(
      static_cast<double>(torvik::bench::kIndicatorBars),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_sma_torvik(benchmark::State& s) { run(s, [](const Series& c, int p) { return ind::sma(c, p); }); }
void BM_sma_talib(benchmark::State& s) {
  run(s, [](const Series& c, int p) { return talib_sma(c, p); });
  const auto& close = torvik::bench::indicator_bars().close;
  const int p = static_cast<int>(s.range(0));
  s.counters["max_rel_diff"] = max_relative_difference(ind::sma(close, p), talib_sma(close, p).view());
}
void BM_bollinger_torvik(benchmark::State& s) {
  run(s, [](const Series& c, int p) { return ind::bollinger(c, p, kDeviations); });
}
void BM_bollinger_talib(benchmark::State& s) {
  run(s, [](const Series& c, int p) { return talib_bbands(c, p); });
  const auto& close = torvik::bench::indicator_bars().close;
  const int p = static_cast<int>(s.range(0));
  const ind::Bollinger ours = ind::bollinger(close, p, kDeviations);
  const Bands theirs = talib_bbands(close, p);
  // The upper band carries the deviation; the middle band is the SMA above.
  s.counters["max_rel_diff"] = max_relative_difference(ours.upper, theirs.upper.view());
}

// The stochastic with a %K period of 14 and a %D period of range(0).
template <class F>
void run_bars(benchmark::State& state, F f) {
  const auto& bars = torvik::bench::indicator_bars();
  const int d_period = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto result = f(bars, d_period);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.counters["per_bar"] = benchmark::Counter(
      static_cast<double>(torvik::bench::kIndicatorBars),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr int kStochasticK = 14;

void BM_stochastic_torvik(benchmark::State& s) {
  run_bars(s, [](const torvik::bench::IndicatorBars& b, int d) {
    return ind::stochastic(b.high, b.low, b.close, kStochasticK, d);
  });
}
void BM_stochastic_talib(benchmark::State& s) {
  run_bars(s, [](const torvik::bench::IndicatorBars& b, int d) { return talib_stochf(b, kStochasticK, d); });
  const auto& b = torvik::bench::indicator_bars();
  const int d = static_cast<int>(s.range(0));
  // %D carries the window mean; %K is the same ratio on both sides.
  s.counters["max_rel_diff"] = max_relative_difference(
      ind::stochastic(b.high, b.low, b.close, kStochasticK, d).d, talib_stochf(b, kStochasticK, d).d.view());
}

// Side by side: ours then TA-Lib's, at each period.
BENCHMARK(BM_sma_torvik)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sma_talib)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stochastic_torvik)->Arg(3)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stochastic_talib)->Arg(3)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bollinger_torvik)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bollinger_talib)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
