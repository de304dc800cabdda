// The source reviewers on worst-shape sources at their size limits (48 KB of MQL5, 256 KB of
// Pine Script): blank-line runs before a failing directive, declarations left open, one long
// line of openers, deep nesting, thousands of inputs, includes and calls. One review per
// iteration on one thread; the budget is 5 ms per MQL5 review and 25 ms per Pine Script review.
#include "service/library/library.hpp"
#include "tests/service/library/worst_shapes.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace torvik::library;

void register_reviews() {
  static const auto mql5 = torvik::testing::mql5_worst_shapes(kMql5MaxSourceBytes);
  static const auto pine = torvik::testing::pine_worst_shapes(kPineMaxSourceBytes);
  for (const auto& [what, source] : mql5) {
    benchmark::RegisterBenchmark(("Mql5Review/" + what).c_str(), [&source = source](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(analyze_mql5_source("ea.mq5", source));
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    })->Unit(benchmark::kMillisecond);
  }
  for (const auto& [what, source] : pine) {
    benchmark::RegisterBenchmark(("PineReview/" + what).c_str(), [&source = source](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(analyze_pinescript_source("s.pine", source));
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    })->Unit(benchmark::kMillisecond);
  }
}

const int kRegistered = (register_reviews(), 0);

}  // namespace
