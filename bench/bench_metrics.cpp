// Speed of the measures every simulated candidate gets: the core metrics with the daily series,
// the equity stability and system quality numbers, the rule statistics and the Sortino ratio,
// and the fitness read from them, on a result of one-minute steps with a few thousand trades.
#include "engine/metrics/rule_stats.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/search_config.hpp"
#include "engine/scoring/fitness.hpp"
#include "engine/series/time.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using torvik::metrics::SimResult;

// Minute steps of a 23-hour, five-day week; a trade every steps/trades steps, held for a third
// of that, with small deterministic returns while held.
SimResult minute_result(std::size_t steps, std::size_t trades) {
  SimResult r;
  r.reserve(steps, trades);
  auto t = torvik::series::make_timestamp(2020, 1, 6);
  const std::size_t spacing = steps / trades;
  const std::size_t hold = spacing / 3;
  double price = 1900.0;
  for (std::size_t i = 0; i < steps; ++i) {
    const bool held = i % spacing < hold;
    const double move = (static_cast<double>((i * 2654435761u) % 200) - 99.5) * 1e-6;
    r.returns.push_back(held ? move : 0.0);
    r.sizing_times.push_back(t);
    r.sizing_prices.push_back(price);
    price *= 1.0 + move;
    t += torvik::series::kNanosPerMinute;
    // Skip the daily hour off and the weekend.
    if (torvik::series::hour_of(t) == 23) t += 60 * torvik::series::kNanosPerMinute;
    if (torvik::series::weekday(t) == 5) t += 2 * torvik::series::kNanosPerDay;
  }
  for (std::size_t k = 0; k < trades; ++k) {
    const auto entry = static_cast<std::int64_t>(k * spacing);
    r.trade_intervals.push_back({entry, entry + static_cast<std::int64_t>(hold) - 1});
    r.trades.push_back((static_cast<double>((k * 40503u) % 100) - 45.0) * 1e-4);
  }
  return r;
}

void BM_FullMetrics(benchmark::State& state) {
  const SimResult base = minute_result(static_cast<std::size_t>(state.range(0)),
                                       static_cast<std::size_t>(state.range(1)));
  const torvik::SearchConfig cfg;
  std::vector<double> lots(base.trades.size(), 0.02);
  SimResult r = base;
  for (auto _ : state) {
    r.metrics = torvik::json::Json::object();
    torvik::metrics::attach_core_metrics(r, static_cast<std::size_t>(state.range(0)) / 3);
    r.metrics["stability_r2"] = torvik::metrics::gp_equity_stability_r2(r.returns);
    r.metrics["sqn"] = torvik::metrics::gp_sqn(r.trades);
    torvik::metrics::attach_rule_stats(r, cfg, lots, r.trades);
    torvik::metrics::add_sortino_metric(r);
    benchmark::DoNotOptimize(torvik::scoring::gp_fitness(r.metrics));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FullMetrics)->Args({1'000'000, 2'000})->Unit(benchmark::kMillisecond);

void BM_EquityStability(benchmark::State& state) {
  const SimResult r = minute_result(static_cast<std::size_t>(state.range(0)), 2'000);
  for (auto _ : state) benchmark::DoNotOptimize(torvik::metrics::gp_equity_stability_r2(r.returns));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EquityStability)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_CoreMetrics(benchmark::State& state) {
  SimResult r = minute_result(static_cast<std::size_t>(state.range(0)), 2'000);
  for (auto _ : state) {
    torvik::metrics::attach_core_metrics(r, 0);
    benchmark::DoNotOptimize(r.daily.values.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CoreMetrics)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
