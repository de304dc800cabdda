// In-sample evaluation of random modular genomes on 1,000,000 one-minute bars, in the calling
// process and in pools of 1, 2, 4, 8 and all-cores worker processes. Reports evaluations per
// second, the scaling efficiency against that many in-process evaluators (rate / (workers x
// in-process rate)), the workers' processor time per evaluation against the calling process's,
// and the peak proportional set size of the parent and its workers together,
// with the part of it in shared memory next to the size of one copy of the bars: the workers
// share the one sealed copy, so that part does not grow with their number. The same efficiency
// and processor time for the default run's in-sample task (BM_PoolOnRunBars), and that task's
// same genomes on N threads of this process against N workers, in turns (BM_PoolAgainstThreads).
#include "bench/generated_gold.hpp"
#include "engine/families/families.hpp"
#include "engine/genome/genome.hpp"
#include "engine/market/resample.hpp"
#include "engine/random/search_random.hpp"
#include "engine/search/evaluation.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "engine/workers/governor.hpp"
#include "engine/workers/process_pool.hpp"
#include "tests/support/price_generator.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sched.h>
#include <span>
#include <utility>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using torvik::json::Json;
namespace search = torvik::search;
namespace workers = torvik::workers;

constexpr std::size_t kMinutes = 1'000'000;
constexpr int kGenomes = 64;

struct Setup {
  torvik::BarTable bars;
  torvik::DatasetInfo info;
  search::PoolData data;
  std::vector<Json> specs;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    out.bars = torvik::testing::generate_minute_bars({.rows = kMinutes});
    out.info = torvik::DatasetInfo{.name = "XAUUSD_M1.csv", .source = "bench", .rows = kMinutes, .start = "",
                                   .end = "", .timeframe = "M1", .symbols = {"XAUUSD"}, .volume_column = "volume",
                                   .volume_type = "tick", .spread_column = "spread", .spread_unit = "points",
                                   .inferred_point_size = 0.01, .point_size_source = "inferred",
                                   .duplicates_removed = 0, .invalid_rows_removed = 0, .missing_ohlc_cells = 0,
                                   .median_gap_seconds = 60.0, .gaps_over_3x_median = 0, .timezone = "",
                                   .sha256 = ""};
    const std::size_t split = kMinutes * 7 / 10;
    out.data.df = out.bars.view();
    out.data.is_df = out.data.df.slice(0, split);
    out.data.oos_df = out.data.df.slice(split, kMinutes);
    out.data.split = split;
    out.data.info = &out.info;
    torvik::random::MersenneRandom rng(73021);
    for (int k = 0; k < kGenomes; ++k) out.specs.push_back(torvik::families::genetic_random_spec(rng));
    return out;
  }();
  return s;
}

double bars_mb() {
  const auto& b = setup().bars;
  const double columns = 5.0 + (b.spread ? 1 : 0) + (b.volume ? 1 : 0);
  return columns * 8.0 * static_cast<double>(b.size()) / 1e6;
}

// One field of a process's proportional set size in MB ("Pss:" in all, "Pss_Shmem:" the part
// in shared memory, where the bars are); 0 when the process is gone.
double pss_mb(pid_t pid, const char* field = "Pss:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string key; in >> key;) {
    if (key == field) {
      double kb = 0;
      in >> kb;
      return kb / 1e3;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0.0;
}

// The fields of /proc/<pid>/stat after the command name (which is in parentheses and may hold
// spaces), numbered from 3 as proc(5) numbers them: fields[k - 3] is field k. Empty when the
// process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::vector<std::string> out;
  if (text.rfind(')') == std::string::npos) return out;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  for (std::string f; fields >> f;) out.push_back(f);
  return out;
}

// Processor time (user and system) a process has used so far, in milliseconds.
double cpu_ms(pid_t pid) {
  const auto f = stat_fields(pid);
  if (f.size() < 13) return 0.0;
  return (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One task per worker, each waited for, so that every worker has started and mapped the bars
// before a pass is timed; the specifications are taken in turn.
void warm_up(workers::ProcessPool& pool, int n, std::span<const Json> specs) {
  std::vector<std::unique_ptr<search::TaskFuture<search::EvalRecord>>> warm;
  for (int k = 0; k < n; ++k) warm.push_back(pool.submit_eval(specs[static_cast<std::size_t>(k) % specs.size()]));
  for (auto& f : warm) f->wait();
}

// Evaluations per second of one evaluator in this process, measured once.
double in_process_rate() {
  static const double rate = [] {
    const auto& s = setup();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& spec : s.specs) benchmark::DoNotOptimize(search::pool_eval(s.data, spec));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(s.specs.size()) / took.count();
  }();
  return rate;
}

void BM_InProcess(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    for (const auto& spec : s.specs) benchmark::DoNotOptimize(search::pool_eval(s.data, spec));
  }
  state.counters["evals_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * s.specs.size()),
                                                     benchmark::Counter::kIsRate);
  state.counters["pss_mb"] = pss_mb(::getpid());
  state.counters["bars_mb"] = bars_mb();
}
BENCHMARK(BM_InProcess)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Pool(benchmark::State& state) {
  workers::set_worker_program(TORVIK_QUARN_EXE);
  const auto& s = setup();
  const int n = static_cast<int>(state.range(0));
  const double baseline = in_process_rate();
  workers::ProcessPool pool(s.data, workers::PoolKind::Eval, n);
  // Every worker started and initialised before the clock runs.
  warm_up(pool, n, s.specs);

  double peak = 0.0;
  double shared = 0.0;
  double worker_cpu = 0.0;
  for (const auto& w : pool.workers()) worker_cpu -= cpu_ms(w.pid);
  double seconds = 0.0;
  std::int64_t evaluated = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<search::TaskFuture<search::EvalRecord>>> futures;
    for (const auto& spec : s.specs) futures.push_back(pool.submit_eval(spec));
    for (std::size_t k = 0; k < futures.size(); ++k) {
      benchmark::DoNotOptimize(futures[k]->wait());
      if (k == futures.size() / 2) {
        double total = pss_mb(::getpid());
        double shmem = 0.0;
        for (const auto& w : pool.workers()) {
          total += pss_mb(w.pid);
          shmem += pss_mb(w.pid, "Pss_Shmem:");
        }
        if (total > peak) {
          peak = total;
          shared = shmem;
        }
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    evaluated += static_cast<std::int64_t>(futures.size());
  }
  for (const auto& w : pool.workers()) worker_cpu += cpu_ms(w.pid);
  const double rate = static_cast<double>(evaluated) / seconds;
  state.counters["workers"] = n;
  state.counters["evals_per_s"] = rate;
  state.counters["efficiency"] = rate / (n * baseline);
  // Processor time per evaluation in the workers against the calling process: 1.0 means the
  // pool costs no processor time of its own, and a shortfall in efficiency is processors that
  // were not free.
  state.counters["cpu_per_eval_ratio"] = worker_cpu / static_cast<double>(evaluated) / (1000.0 / baseline);
  state.counters["peak_pss_mb"] = peak;
  state.counters["shared_bars_pss_mb"] = shared;  // stays one copy of the bars for any count
  state.counters["bars_mb"] = bars_mb();
}
BENCHMARK(BM_Pool)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(workers::logical_cpus())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The default run's in-sample task: two years of minutes replayed under M15 strategy bars, fresh
// modular genomes (none is evaluated twice). The machine's speed drifts within minutes, so the
// in-process rate that a pool's is held against is taken just before and just after each pool
// pass, in a cache of a worker's size.
struct RunSetup {
  torvik::BarTable minutes;
  torvik::BarTable bars;
  torvik::DatasetInfo info;
  search::PoolData data;
  std::vector<Json> specs;
};

const RunSetup& run_setup() {
  static const RunSetup& s = *[] {
    auto* made = new RunSetup;  // its views point into it: kept where it was made
    RunSetup& out = *made;
    out.minutes = torvik::testing::generate_minute_bars({.rows = torvik::bench::kTwoYearsOfMinutes});
    out.bars = torvik::market::resample_ohlc(out.minutes, "M15");
    out.info = torvik::bench::generated_gold_info("M15");
    const std::size_t split = out.bars.size() * 7 / 10;
    out.data.df = out.bars.view();
    out.data.is_df = out.data.df.slice(0, split);
    out.data.oos_df = out.data.df.slice(split, out.bars.size());
    out.data.split = split;
    out.data.info = &out.info;
    out.data.execution_data = out.minutes.view();
    torvik::random::MersenneRandom rng(73021);
    for (int k = 0; k < 4096; ++k) out.specs.push_back(torvik::genome::to_json(torvik::genome::modular_gp_random_spec(rng)));
    return made;
  }();
  return s;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_PoolOnRunBars(benchmark::State& state) {
  workers::set_worker_program(TORVIK_QUARN_EXE);
  const RunSetup& s = run_setup();
  const int n = static_cast<int>(state.range(0));
  torvik::simulation::SimulationCache cache{torvik::simulation::kWorkerIndicatorColumnBytes};
  search::PoolData here = s.data;
  here.cache = &cache;
  constexpr std::size_t kHere = 96;         // genomes of each in-process pass
  constexpr std::size_t kPoolPass = 1024;   // genomes of each pool pass
  std::size_t next = 0;                     // the first genome not yet evaluated
  double here_seconds = 0.0, here_cpu = 0.0, here_count = 0.0;
  const auto in_process = [&] {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = thread_cpu_seconds();
    for (std::size_t k = 0; k < kHere; ++k) benchmark::DoNotOptimize(search::pool_eval(here, s.specs[next++]));
    here_cpu += thread_cpu_seconds() - cpu;
    here_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    here_count += static_cast<double>(kHere);
  };
  workers::ProcessPool pool(s.data, workers::PoolKind::Eval, n);
  warm_up(pool, n, std::span<const Json>(s.specs).last(static_cast<std::size_t>(n)));
  double pool_seconds = 0.0, worker_cpu = 0.0, evaluated = 0.0;
  for (auto _ : state) {
    in_process();
    for (const auto& w : pool.workers()) worker_cpu -= cpu_ms(w.pid) / 1000.0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<search::TaskFuture<search::EvalRecord>>> futures;
    for (std::size_t k = 0; k < kPoolPass; ++k) futures.push_back(pool.submit_eval(s.specs[next++]));
    for (auto& f : futures) benchmark::DoNotOptimize(f->wait());
    pool_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& w : pool.workers()) worker_cpu += cpu_ms(w.pid) / 1000.0;
    evaluated += static_cast<double>(futures.size());
    in_process();
  }
  const double here_rate = here_count / here_seconds;
  state.counters["workers"] = n;
  state.counters["evals_per_s"] = evaluated / pool_seconds;
  state.counters["in_process_evals_per_s"] = here_rate;
  state.counters["efficiency"] = evaluated / pool_seconds / (n * here_rate);
  state.counters["cpu_per_eval_ratio"] = (worker_cpu / evaluated) / (here_cpu / here_count);
}
BENCHMARK(BM_PoolOnRunBars)
    ->Arg(1)
    ->Arg(8)
    ->Arg(workers::logical_cpus())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same genomes on N threads of this process and through N workers, in turns: what the pool
// loses against evaluators that run beside each other in one address space, on identical work
// and in the same minutes. Each thread has a cache of a worker's size, as each worker does.
// Also the minor page faults and context switches per genome on each side.
struct SideCounts {
  double seconds = 0.0, faults = 0.0, switches = 0.0;
};

SideCounts proc_counts(pid_t pid) {
  SideCounts c;
  const auto f = stat_fields(pid);
  if (f.size() > 10 - 3) c.faults = std::stod(f[10 - 3]);  // minor faults
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      c.switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return c;
}

void BM_PoolAgainstThreads(benchmark::State& state) {
  workers::set_worker_program(TORVIK_QUARN_EXE);
  const RunSetup& s = run_setup();
  const int n = static_cast<int>(state.range(0));
  constexpr std::size_t kPass = 768;
  std::vector<std::unique_ptr<torvik::simulation::SimulationCache>> caches;
  for (int t = 0; t < n; ++t) {
    caches.push_back(std::make_unique<torvik::simulation::SimulationCache>(torvik::simulation::kWorkerIndicatorColumnBytes));
  }
  workers::ProcessPool pool(s.data, workers::PoolKind::Eval, n);
  warm_up(pool, n, std::span<const Json>(s.specs).last(static_cast<std::size_t>(n)));
  SideCounts threads_total, pool_total;
  double evaluated_each = 0.0;
  std::size_t first = 0;
  bool threads_first = true;
  const auto on_threads = [&](std::size_t from) {
    std::atomic<std::size_t> next{from};
    std::vector<SideCounts> each(static_cast<std::size_t>(n));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int t = 0; t < n; ++t) {
      team.emplace_back([&, t] {
        search::PoolData here = s.data;
        here.cache = caches[static_cast<std::size_t>(t)].get();
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        for (std::size_t k; (k = next.fetch_add(1)) < from + kPass;) benchmark::DoNotOptimize(search::pool_eval(here, s.specs[k]));
        ::getrusage(RUSAGE_THREAD, &after);
        auto& c = each[static_cast<std::size_t>(t)];
        c.faults = static_cast<double>(after.ru_minflt - before.ru_minflt);
        c.switches = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw);
      });
    }
    for (auto& t : team) t.join();
    threads_total.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& c : each) {
      threads_total.faults += c.faults;
      threads_total.switches += c.switches;
    }
  };
  const auto on_pool = [&](std::size_t from) {
    std::vector<SideCounts> before;
    for (const auto& w : pool.workers()) before.push_back(proc_counts(w.pid));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<search::TaskFuture<search::EvalRecord>>> futures;
    for (std::size_t k = from; k < from + kPass; ++k) futures.push_back(pool.submit_eval(s.specs[k]));
    for (auto& f : futures) benchmark::DoNotOptimize(f->wait());
    pool_total.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t i = 0;
    for (const auto& w : pool.workers()) {
      const SideCounts now = proc_counts(w.pid);
      pool_total.faults += now.faults - before[i].faults;
      pool_total.switches += now.switches - before[i].switches;
      ++i;
    }
  };
  for (auto _ : state) {
    if (first + kPass > s.specs.size() - static_cast<std::size_t>(n)) first = 0;
    if (threads_first) {
      on_threads(first);
      on_pool(first);
    } else {
      on_pool(first);
      on_threads(first);
    }
    threads_first = !threads_first;
    first += kPass;
    evaluated_each += static_cast<double>(kPass);
  }
  state.counters["workers"] = n;
  state.counters["pool_evals_per_s"] = evaluated_each / pool_total.seconds;
  state.counters["thread_evals_per_s"] = evaluated_each / threads_total.seconds;
  state.counters["pool_over_threads"] = threads_total.seconds / pool_total.seconds;
  state.counters["pool_faults_per_eval"] = pool_total.faults / evaluated_each;
  state.counters["thread_faults_per_eval"] = threads_total.faults / evaluated_each;
  state.counters["pool_switches_per_eval"] = pool_total.switches / evaluated_each;
  state.counters["thread_switches_per_eval"] = threads_total.switches / evaluated_each;
}
BENCHMARK(BM_PoolAgainstThreads)
    ->Arg(1)
    ->Arg(8)
    ->Arg(workers::logical_cpus())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();

// The cores this process may run on, split in two halves: the "driver node" and the "worker
// node" of the socket benchmark below.
std::pair<std::string, std::string> two_core_sets() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  if (cpus.size() < 2) return {"0", "0"};
  const auto list = [](std::span<const int> part) {
    std::string out;
    for (int c : part) {
      if (!out.empty()) out += ',';
      out += std::to_string(c);
    }
    return out;
  };
  const std::size_t half = cpus.size() / 2;
  return {list(std::span<const int>(cpus).first(half)), list(std::span<const int>(cpus).subspan(half))};
}

// The worker protocol over its socket between this process, pinned to one half of the cores,
// and one worker process pinned to the other half, as a driver and a node worker on two
// machines would be: tasks are sent one at a time, so each is a full round trip. Reports the
// bytes of one task and its record and the time per round trip: for an in-sample evaluation
// (next to the same evaluation's time in this process) and for a task the worker refuses at
// once (the bare round trip), and the bytes of one out-of-sample record, which carries every
// out-of-sample minute of the strategy's returns.
void BM_SocketRoundTrip(benchmark::State& state) {
  const auto& s = setup();
  const auto [driver_cores, node_cores] = two_core_sets();
  cpu_set_t own;
  CPU_ZERO(&own);
  std::istringstream driver_list(driver_cores);
  for (std::string c; std::getline(driver_list, c, ',');) CPU_SET(std::stoi(c), &own);
  cpu_set_t before;
  ::sched_getaffinity(0, sizeof before, &before);
  ::sched_setaffinity(0, sizeof own, &own);
  // The worker starts through a launcher that pins it and then becomes the worker program.
  const auto dir = std::filesystem::temp_directory_path() / ("torvik-bench-node-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto launcher = dir / "node-worker";
  {
    std::ofstream out(launcher);
    out << "#!/bin/sh\nexec taskset -c " << node_cores << " " << TORVIK_QUARN_EXE << " \"$@\"\n";
  }
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  workers::set_worker_program(launcher.string());

  constexpr int kTrips = 64;
  double eval_trip_s = 0.0, eval_here_s = 0.0, refused_trip_s = 0.0, oos_record_bytes = 0.0;
  workers::ProcessPool::Timing eval_timing;
  {
    workers::ProcessPool pool(s.data, workers::PoolKind::Eval, 1);
    const Json refused = Json{{"family", "No Such Family"}, {"params", Json::object()}};
    pool.submit_eval(refused)->wait();  // started and initialised before the clock runs
    for (auto _ : state) {
      const auto timed = [&](const Json& spec) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pool.submit_eval(spec)->wait());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      };
      for (int k = 0; k < kTrips; ++k) refused_trip_s += timed(refused);
      const auto before_evals = pool.timing();
      double evals_s = 0.0, here_s = 0.0;
      for (int k = 0; k < kTrips; ++k) {
        const Json& spec = s.specs[static_cast<std::size_t>(k) % s.specs.size()];
        evals_s += timed(spec);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(search::pool_eval(s.data, spec));
        here_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      eval_trip_s += evals_s;
      eval_here_s += here_s;
      const auto after_evals = pool.timing();
      eval_timing.tasks += after_evals.tasks - before_evals.tasks;
      eval_timing.task_bytes += after_evals.task_bytes - before_evals.task_bytes;
      eval_timing.record_bytes += after_evals.record_bytes - before_evals.record_bytes;
      const auto before_oos = pool.timing();
      for (int k = 0; k < 8; ++k) benchmark::DoNotOptimize(pool.submit_oos(s.specs[static_cast<std::size_t>(k)])->wait());
      oos_record_bytes += static_cast<double>(pool.timing().record_bytes - before_oos.record_bytes) / 8.0;
    }
  }
  ::sched_setaffinity(0, sizeof before, &before);
  std::filesystem::remove_all(dir);
  const auto n = static_cast<double>(state.iterations());
  const auto tasks = static_cast<double>(std::max<std::uint64_t>(1, eval_timing.tasks));
  state.counters["task_bytes"] = static_cast<double>(eval_timing.task_bytes) / tasks;
  state.counters["eval_record_bytes"] = static_cast<double>(eval_timing.record_bytes) / tasks;
  state.counters["oos_record_bytes"] = oos_record_bytes / n;
  state.counters["refused_round_trip_us"] = refused_trip_s / (n * kTrips) * 1e6;
  state.counters["eval_round_trip_ms"] = eval_trip_s / (n * kTrips) * 1e3;
  state.counters["eval_here_ms"] = eval_here_s / (n * kTrips) * 1e3;
}
BENCHMARK(BM_SocketRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
