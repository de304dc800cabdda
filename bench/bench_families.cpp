// Family signals and the session filter over a year of hourly bars, and the check of a candidate
// space whose grids reach half a million combinations before the count refuses them.
#include "engine/families/families.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/time.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

using torvik::json::Json;

// Builds n bars as a random walk from a fixed seed, so every run sees the same prices. Each bar
// opens at the previous close, and a draw of 0.75 moves the close by (0.75 - 0.5) * 6 = 1.5.
torvik::BarTable hourly_walk(std::size_t n) {
  torvik::random::MersenneRandom rng(17);
  torvik::BarTable t;
  double c = 2000;
  const auto start = torvik::series::make_timestamp(2023, 1, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double open = c;
    c += (rng.uniform() - 0.5) * 6;
    // Times are nanoseconds, one hour apart with no weekend gap, so the 8760 bars used below cover
    // 365 full days.
    t.datetime.push_back(start + static_cast<std::int64_t>(i) * 3600 * torvik::series::kNanosPerSecond);
    t.open.push_back(open);
    t.close.push_back(c);
    // The high is drawn before the low from the same generator; swapping the two lines would
    // change every later bar. Starting from the larger and smaller of open and close keeps both
    // inside the bar's range.
    t.high.push_back(std::max(open, c) + rng.uniform() * 2);
    t.low.push_back(std::min(open, c) - rng.uniform() * 2);
  }
  return t;
}

void BM_SignalsAllTemplates(benchmark::State& state) {
  const auto bars = hourly_walk(static_cast<std::size_t>(state.range(0)));
  std::vector<Json> specs;
  // The specs are built ahead of the timed loop, so the conversion of template parameters to JSON
  // is not measured.
  for (const auto& tpl : torvik::families::XAUUSD_TEMPLATES) {
    specs.push_back(Json{{"family", tpl.family}, {"params", tpl.params_json()}});
  }
  for (auto _ : state) {
    for (const auto& s : specs) benchmark::DoNotOptimize(torvik::families::signals(bars.view(), s));
  }
  // One item is one bar under one template, so the rate stays comparable when templates are added.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(specs.size()) * state.range(0));
}
BENCHMARK(BM_SignalsAllTemplates)->Arg(8760);

void BM_ConfiguredSignalsWithEveryFilter(benchmark::State& state) {
  const auto bars = hourly_walk(static_cast<std::size_t>(state.range(0)));
  const Json spec = {{"family", "EMA crossover"}, {"params", {{"fast", 12}, {"slow", 40}}}};
  torvik::SearchConfig cfg;
  cfg.session_filter = "london,new_york,asia";
  cfg.data_timezone = "Europe/Berlin";
  cfg.skip_monday_open = true;
  cfg.friday_flat_hour = 20;
  for (auto _ : state) benchmark::DoNotOptimize(torvik::families::configured_signals(bars.view(), spec, cfg));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConfiguredSignalsWithEveryFilter)->Arg(8760);

void BM_CandidateSpaceRefusedByCount(benchmark::State& state) {
  // The two EMA ranges alone, roughly 500 by 1000 values, account for the half million
  // combinations.
  const Json space = {{"ema_fast", {2, 500, 1}}, {"ema_slow", {3, 1000, 1}}, {"rsi_period", {2, 500, 1}},
                      {"rsi_lower", {1, 49, 1}}, {"rsi_upper", {51, 99, 1}}};
  for (auto _ : state) {
    // The refusal is the expected outcome, so throwing and catching it is part of the measured
    // time. Any other type of exception leaves the benchmark.
    try {
      torvik::families::candidate_specs(space);
    } catch (const torvik::InvalidValueError&) {
    }
  }
}
BENCHMARK(BM_CandidateSpaceRefusedByCount);

}  // namespace
