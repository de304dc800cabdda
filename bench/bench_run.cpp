// The default research run on the sample data set: two years of generated gold-like minutes,
// M15 strategy bars, three islands of 75 over forty generations, Monte Carlo and walk-forward at
// their defaults, in the engine's worker processes. Reports the wall time of each stage and the
// peak proportional set size of the program and its workers together.
//
//   ./dev bench --benchmark_filter=Run     (one worker per core; TORVIK_ENGINE_WORKERS sets the count)
#include "engine/market/market.hpp"
#include "engine/run/driver.hpp"
#include "engine/series/memory.hpp"
#include "engine/workers/pool_factory.hpp"
#include "engine/workers/process_pool.hpp"
#include "engine/workers/shared_bars.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_processes.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace torvik;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTwoYearsOfMinutes = 104 * 5 * 23 * 60;

// The strategy bars and the minutes as `torvik-quarn run` holds them: in the shared file its
// workers map, the loaded tables freed.
struct SampleData {
  std::shared_ptr<const workers::RunBars> bars;
  DatasetInfo info;
  BarView df() const { return bars->df(); }
  BarView minutes() const { return *bars->execution(); }
};

// `rows` generated minutes in the terminal's export layout, loaded and resampled as a run does.
SampleData make_sample(std::size_t rows) {
  SampleData out;
  {
    testing::TempDir dir;
    const auto file = testing::write_price_file(dir.path() / "XAUUSD_M1.csv", {.rows = rows},
                                                testing::PriceFileLayout::Mt5Export);
    auto [minutes, info] = market::load_csv(file, "sample");
    const BarTable bars = market::resample_ohlc(minutes, "M15");
    out.bars = std::make_shared<const workers::RunBars>(bars.view(), minutes.view());
    out.info = std::move(info);
    out.info.timeframe = "M15";
  }
  series::return_free_memory();
  return out;
}

const SampleData& sample() {
  static const SampleData data = make_sample(kTwoYearsOfMinutes);
  return data;
}

double pss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string key; in >> key;) {
    if (key == "Pss:") {
      double kb = 0;
      in >> kb;
      return kb / 1e3;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0.0;
}

// The processor time a process has used so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command name, which is in parentheses and may hold spaces: utime and stime
  // are the 12th and 13th of them.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0.0;
  for (int k = 1; k <= 13 && fields >> field; ++k) {
    if (k == 12 || k == 13) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Samples the memory of this process and its workers until stopped; keeps the peak, and the
// processor time each worker was last seen to have used.
class MemorySampler {
 public:
  MemorySampler() : thread_([this] {
      while (!stop_) {
        const double own = pss_mb(::getpid());
        if (own > own_peak_) own_peak_ = own;
        double total = own;
        for (pid_t w : testing::worker_processes_of(::getpid())) {
          total += pss_mb(w);
          const double cpu = cpu_seconds(w);
          std::lock_guard lock(cpu_mutex_);
          worker_cpu_[w] = std::max(worker_cpu_[w], cpu);
        }
        current_ = total;
        if (total > peak_) peak_ = total;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }) {}
  ~MemorySampler() {
    stop_ = true;
    thread_.join();
  }
  double peak() const { return peak_; }
  double current() const { return current_; }
  double own_peak() const { return own_peak_; }
  // The processor time of every worker seen so far, live workers read now.
  double worker_cpu() {
    std::lock_guard lock(cpu_mutex_);
    for (pid_t w : testing::worker_processes_of(::getpid())) worker_cpu_[w] = std::max(worker_cpu_[w], cpu_seconds(w));
    double sum = 0.0;
    for (const auto& [pid, cpu] : worker_cpu_) sum += cpu;
    return sum;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0.0};
  std::atomic<double> current_{0.0};
  std::atomic<double> own_peak_{0.0};  // the program alone, without its workers
  std::mutex cpu_mutex_;
  std::map<pid_t, double> worker_cpu_;
  std::thread thread_;
};

// The run pool as the factory makes it, kept in sight so that its timing can be read per stage.
class WatchedPool final : public search::TaskPool {
 public:
  explicit WatchedPool(std::unique_ptr<workers::ProcessPool> pool, workers::ProcessPool::Timing& last)
      : pool_(std::move(pool)), last_(last) {}
  ~WatchedPool() override { shutdown(); }
  std::unique_ptr<search::TaskFuture<search::EvalRecord>> submit_eval(const json::Json& spec) override {
    return pool_->submit_eval(spec);
  }
  std::unique_ptr<search::TaskFuture<search::EvalRecord>> submit_eval_urgent(const json::Json& spec) override {
    return pool_->submit_eval_urgent(spec);
  }
  std::unique_ptr<search::TaskFuture<search::EvalRecord>> submit_eval_with_verdict(const json::Json& spec, bool urgent) override {
    return pool_->submit_eval_with_verdict(spec, urgent);
  }
  std::unique_ptr<search::TaskFuture<search::OosRecord>> submit_oos(const json::Json& spec) override {
    return pool_->submit_oos(spec);
  }
  std::unique_ptr<search::TaskFuture<search::WfoRecord>> submit_wfo(const json::Json& spec) override {
    return pool_->submit_wfo(spec);
  }
  void shutdown() override {
    pool_->shutdown();
    last_ = pool_->timing();
  }
  int max_workers() const override { return pool_->max_workers(); }
  workers::ProcessPool::Timing timing() const { return pool_->timing(); }

 private:
  std::unique_ptr<workers::ProcessPool> pool_;
  workers::ProcessPool::Timing& last_;
};

// The stage a progress report belongs to in the timing table.
std::string timed_stage(const std::string& stage) {
  if (stage == "population_init" || stage == "is_search") return "is_search";
  return stage;
}

void run_default(benchmark::State& state, const SampleData& data);

void BM_DefaultRun(benchmark::State& state) { run_default(state, sample()); }

// The same run on one, two, four and eight years of minutes: wall time and peak memory per
// doubling (the fitted growth is reported as the complexity of the row count).
void BM_RunByYears(benchmark::State& state) {
  const auto years = static_cast<std::size_t>(state.range(0));
  const SampleData data = make_sample(kTwoYearsOfMinutes / 2 * years);
  run_default(state, data);
  state.counters["years"] = static_cast<double>(years);
  state.counters["minute_rows"] = static_cast<double>(data.minutes().size());
  state.counters["peak_kib_per_row"] = state.counters["peak_pss_mb"] * 1e6 / 1024.0 / static_cast<double>(data.minutes().size());
  state.SetComplexityN(static_cast<std::int64_t>(data.minutes().size()));
}

void run_default(benchmark::State& state, const SampleData& data) {
  workers::set_worker_program(TORVIK_QUARN_EXE);
  // The benchmark measures the run on the whole machine: one worker per core unless
  // TORVIK_ENGINE_WORKERS says otherwise (the program's own default is its CPU budget).
  if (std::getenv("TORVIK_ENGINE_WORKERS") == nullptr) {
    ::setenv("TORVIK_ENGINE_WORKERS", std::to_string(std::max(1u, std::thread::hardware_concurrency())).c_str(), 1);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> stage_peak;  // the largest sample seen while a stage reported
  std::map<std::string, double> worker_seconds;  // processor time of the workers per stage
  std::map<std::string, double> pool_busy, pool_idle, pool_starved;  // the pool's own timing per stage
  double run_tasks = 0.0, run_sent = 0.0, run_taken = 0.0;  // the pool's tasks and their frames
  double peak = 0.0;
  double own_peak = 0.0;
  for (auto _ : state) {
    SearchConfig cfg;  // the defaults: 3 islands of 75, 40 generations
    search::PoolFactory pools = workers::make_pool_factory(data.bars);
    WatchedPool* watched = nullptr;
    workers::ProcessPool::Timing last_timing;
    const int pool_workers = pools.worker_count();
    if (pool_workers >= 2) {
      pools.make_run_pool = [&](const search::PoolData& pool_data) -> std::unique_ptr<search::TaskPool> {
        auto pool = std::make_unique<WatchedPool>(
            std::make_unique<workers::ProcessPool>(pool_data, workers::PoolKind::Run, pool_workers, data.bars.get()),
            last_timing);
        watched = pool.get();
        return pool;
      };
    }
    workers::ProcessPool::Timing stage_timing;
    const auto pool_timing = [&] { return watched != nullptr ? watched->timing() : last_timing; };
    const auto add_timing = [&](const std::string& name, const workers::ProcessPool::Timing& now) {
      pool_busy[name] += now.busy_seconds - stage_timing.busy_seconds;
      pool_idle[name] += now.idle_seconds - stage_timing.idle_seconds;
      pool_starved[name] += now.starved_seconds - stage_timing.starved_seconds;
      stage_timing = now;
    };
    std::string stage = "checks";
    auto stage_start = Clock::now();
    run::RunOptions options;
    options.execution_data = data.minutes();
    options.pools = &pools;
    MemorySampler sampler;
    double stage_cpu = 0.0;
    options.progress = [&](const search::Progress& p) {
      const std::string now_stage = timed_stage(p.stage);
      stage_peak[now_stage] = std::max(stage_peak[now_stage], sampler.current());
      if (now_stage == stage) return;
      const auto now = Clock::now();
      seconds[stage] += std::chrono::duration<double>(now - stage_start).count();
      const double cpu = sampler.worker_cpu();
      worker_seconds[stage] += cpu - stage_cpu;
      stage_cpu = cpu;
      add_timing(stage, pool_timing());
      stage = now_stage;
      stage_start = now;
    };
    const auto start = Clock::now();
    benchmark::DoNotOptimize(run::run_search(data.df(), data.info, cfg, options));
    const auto end = Clock::now();
    seconds[stage] += std::chrono::duration<double>(end - stage_start).count();
    seconds["total"] += std::chrono::duration<double>(end - start).count();
    worker_seconds[stage] += sampler.worker_cpu() - stage_cpu;
    add_timing(stage, last_timing);
    run_tasks += static_cast<double>(last_timing.tasks);
    run_sent += static_cast<double>(last_timing.task_bytes);
    run_taken += static_cast<double>(last_timing.record_bytes);
    peak = std::max(peak, sampler.peak());
    own_peak = std::max(own_peak, sampler.own_peak());
  }
  const auto n = static_cast<double>(state.iterations());
  for (const auto& [name, s] : seconds) state.counters[name + "_s"] = s / n;
  for (const auto& [name, mb] : stage_peak) state.counters[name + "_mb"] = mb;
  state.counters["peak_pss_mb"] = peak;
  state.counters["program_peak_pss_mb"] = own_peak;
  state.counters["workers"] = workers::worker_count();
  // How busy the workers were in the search: their processor time over the stage's wall time of
  // every worker (1: never idle).
  const double search_wall = seconds["is_search"] * static_cast<double>(workers::worker_count());
  if (search_wall > 0.0) state.counters["is_search_worker_busy"] = worker_seconds["is_search"] / n / search_wall;
  // The pool's own account of the search: the share of its workers' time spent on tasks, and the
  // share spent waiting with nothing queued.
  const double pool_is = pool_busy["is_search"] + pool_idle["is_search"];
  if (pool_is > 0.0) {
    state.counters["is_search_pool_busy"] = pool_busy["is_search"] / pool_is;
    state.counters["is_search_pool_starved"] = pool_starved["is_search"] / pool_is;
  }
  double after_busy = 0.0, after_idle = 0.0;
  for (const auto& [name, s] : pool_busy) {
    if (name != "is_search" && name != "checks") after_busy += s / n;
  }
  for (const auto& [name, s] : pool_idle) {
    if (name != "is_search" && name != "checks") after_idle += s / n;
  }
  // What crossed the workers' sockets in one run: what a run on other machines would send.
  state.counters["pool_tasks"] = run_tasks / n;
  state.counters["sent_mb"] = run_sent / n / 1e6;
  state.counters["received_mb"] = run_taken / n / 1e6;
  state.counters["after_search_pool_busy_s"] = after_busy;
  state.counters["after_search_pool_idle_s"] = after_idle;
  state.counters["worker_cpu_s"] = [&] {
    double sum = 0.0;
    for (const auto& [name, s] : worker_seconds) sum += s;
    return sum / n;
  }();
}
BENCHMARK(BM_DefaultRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RunByYears)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace
