// Loading a one-minute bar file and resampling it: 1,000,000 minutes (about 60 MB of text),
// written once by the price generator into a temporary folder.
#include "engine/market/bar_loader.hpp"
#include "engine/market/resample.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

using torvik::testing::PriceFileLayout;
using torvik::testing::PriceGeneratorOptions;

constexpr std::size_t kMinutes = 1'000'000;

const PriceGeneratorOptions& options() {
  static const PriceGeneratorOptions o{.rows = kMinutes};
  return o;
}

const std::filesystem::path& price_file(PriceFileLayout layout) {
  static torvik::testing::TempDir dir;
  static const auto mt5 = torvik::testing::write_price_file(dir.path() / "XAUUSD_M1_MT5.csv", options(),
                                                            PriceFileLayout::Mt5Export);
  static const auto plain = torvik::testing::write_price_file(dir.path() / "XAUUSD_M1_CSV.csv", options(),
                                                              PriceFileLayout::PlainCsv);
  return layout == PriceFileLayout::Mt5Export ? mt5 : plain;
}

void load(benchmark::State& state, PriceFileLayout layout) {
  const auto& path = price_file(layout);
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto loaded = torvik::market::load_csv(path);
    rows = loaded.first.size();
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(bytes * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(rows) * state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LoadCsvTerminalExport(benchmark::State& state) { load(state, PriceFileLayout::Mt5Export); }
void BM_LoadCsvPlain(benchmark::State& state) { load(state, PriceFileLayout::PlainCsv); }

void resample(benchmark::State& state, const char* timeframe) {
  static const torvik::BarTable minutes = torvik::testing::generate_minute_bars(options());
  std::size_t bars = 0;
  for (auto _ : state) {
    auto out = torvik::market::resample_ohlc(minutes, timeframe);
    bars = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(minutes.size()) * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(minutes.size() * (sizeof(std::int64_t) + 6 * sizeof(double))) *
                          state.iterations());
  state.counters["bars_out"] = static_cast<double>(bars);
}

void BM_ResampleH1(benchmark::State& state) { resample(state, "H1"); }
void BM_ResampleM5(benchmark::State& state) { resample(state, "M5"); }

}  // namespace

BENCHMARK(BM_LoadCsvTerminalExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCsvPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleH1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleM5)->Unit(benchmark::kMillisecond);
