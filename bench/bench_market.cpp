// Loading a one-minute bar file and resampling it. The loader runs on files of 100,000, 1,000,000
// and 5,000,000 minutes (about 6, 60 and 300 MB of text) in both layouts, written once by the
// price generator into a temporary folder; the largest also with every row read on one thread.
//
// Every load starts on memory handed back to the system, so it pays for faulting in its columns
// at every size, as the first load of a program does. Besides the time, each load reports its peak memory as a multiple of the file's size, taken
// from one load before the timed ones:
//   peak_alloc_x_file  the high-water mark of the bytes allocated through operator new during
//                      the load, above what was allocated before it. Exact and repeatable
//                      whatever else runs on the machine; it does not see a mapped file.
//   peak_rss_x_file    the growth of the process's peak resident set during the load (freed heap
//                      memory handed back first, the peak reset through /proc/self/clear_refs).
//                      It counts the pages of a mapped file that the load touches, but it is
//                      coarser (whole pages, the allocator's own reuse).
#include "engine/market/bar_loader.hpp"
#include "engine/market/resample.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>

namespace {

// Bytes allocated through operator new now, and the highest value since the last reset.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_high{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto high = g_high.load(std::memory_order_relaxed);
  while (now > high && !g_high.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

void* checked_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

void* checked_aligned_alloc(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

void release(void* p) {
  note_free(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return checked_alloc(size); }
void* operator new[](std::size_t size) { return checked_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return checked_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return checked_aligned_alloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return checked_aligned_alloc(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

using torvik::testing::PriceFileLayout;
using torvik::testing::PriceGeneratorOptions;

constexpr std::size_t kResampleMinutes = 1'000'000;

// A generated price file of that many rows in that layout, written on first use.
const std::filesystem::path& price_file(PriceFileLayout layout, std::size_t rows) {
  static torvik::testing::TempDir dir;
  static std::map<std::pair<int, std::size_t>, std::filesystem::path> files;
  auto& file = files[{static_cast<int>(layout), rows}];
  if (file.empty()) {
    const bool mt5 = layout == PriceFileLayout::Mt5Export;
    const auto name = std::string("XAUUSD_M1_") + (mt5 ? "MT5_" : "CSV_") + std::to_string(rows) + ".csv";
    file = torvik::testing::write_price_file(dir.path() / name, PriceGeneratorOptions{.rows = rows}, layout);
  }
  return file;
}

// One value of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1 where there is none.
std::int64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return -1;
}

struct Peaks {
  double alloc = 0;  // bytes
  double rss = -1;   // bytes, -1 when the system cannot reset its peak
};

Peaks measure_one_load(const std::filesystem::path& path, const torvik::series::StreamOptions& stream) {
  malloc_trim(0);
  bool rss_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const auto rss_before = status_bytes("VmRSS");
  const auto live_before = g_live.load();
  g_high.store(live_before);
  {
    auto loaded = torvik::market::load_csv(path, {}, torvik::market::ReadMode::Auto, stream);
    benchmark::DoNotOptimize(loaded);
  }
  Peaks peaks;
  peaks.alloc = static_cast<double>(g_high.load() - live_before);
  const auto rss_high = status_bytes("VmHWM");
  if (rss_reset && rss_before >= 0 && rss_high >= 0) peaks.rss = static_cast<double>(rss_high - rss_before);
  return peaks;
}

void load(benchmark::State& state, PriceFileLayout layout, const torvik::series::StreamOptions& stream = {}) {
  const auto& path = price_file(layout, static_cast<std::size_t>(state.range(0)));
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  const Peaks peaks = measure_one_load(path, stream);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto loaded = torvik::market::load_csv(path, {}, torvik::market::ReadMode::Auto, stream);
    rows = loaded.first.size();
    benchmark::DoNotOptimize(loaded);
    // Each load starts on memory handed back to the system, as a program's first load does;
    // otherwise columns small enough for the heap would be reused in place and larger ones not.
    state.PauseTiming();
    { const auto gone = std::move(loaded); }
    malloc_trim(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes * state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(rows) * state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_alloc_x_file"] = peaks.alloc / static_cast<double>(bytes);
  if (peaks.rss >= 0) state.counters["peak_rss_x_file"] = peaks.rss / static_cast<double>(bytes);
}

void BM_LoadCsvTerminalExport(benchmark::State& state) { load(state, PriceFileLayout::Mt5Export); }
void BM_LoadCsvPlain(benchmark::State& state) { load(state, PriceFileLayout::PlainCsv); }
// The same loads with every row read on the calling thread.
void BM_LoadCsvTerminalExportOneThread(benchmark::State& state) {
  load(state, PriceFileLayout::Mt5Export, {.threads = 1});
}
void BM_LoadCsvPlainOneThread(benchmark::State& state) { load(state, PriceFileLayout::PlainCsv, {.threads = 1}); }

void resample(benchmark::State& state, const char* timeframe) {
  static const torvik::BarTable minutes = torvik::testing::generate_minute_bars({.rows = kResampleMinutes});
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

// A load reads on several threads, so its rates are taken over wall time.
BENCHMARK(BM_LoadCsvTerminalExport)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCsvPlain)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCsvTerminalExportOneThread)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCsvPlainOneThread)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResampleH1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleM5)->Unit(benchmark::kMillisecond);
