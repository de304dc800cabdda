/*
 * Settles how many workers a run gets from the environment setting, the CPU budget and the memory
 * cap, and wraps that number in a factory. The number is fixed when the factory is made, so the
 * count it reports and the pools it builds agree even if the environment changes later.
 */
#include "engine/workers/pool_factory.hpp"

#include "engine/workers/governor.hpp"
#include "engine/workers/limits_at_start.hpp"
#include "engine/workers/process_pool.hpp"
#include "engine/workers/shared_bars.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace torvik::workers {

WorkerSetting read_worker_setting(const char* value) {
  WorkerSetting s;
  if (!value || !*value) return s;
  s.text = value;
  s.requested = parse_python_int(s.text);
  s.invalid = !s.requested.has_value();
  return s;
}

int clamp_workers(std::int64_t n, int cpus) {
  // 8 processors give 32, 16 or more give 64. Raising cpus to 1 keeps the cap above the lower
  // bound, which std::clamp requires.
  const std::int64_t cap = std::min<std::int64_t>(64, 4 * std::int64_t{std::max(cpus, 1)});
  // Clamping happens in 64 bits, so a saturated request cannot wrap when narrowed to int.
  return static_cast<int>(std::clamp<std::int64_t>(n, 1, cap));
}

int run_worker_count(const WorkerSetting& setting, int budget, int cpus) {
  // A request bypasses the budget and the pool cap but not the clamp: 20 on 4 processors becomes
  // 16.
  return clamp_workers(setting.requested.value_or(std::min(budget, kRunPoolCap)), cpus);
}

int eval_worker_count(const WorkerSetting& setting, int budget, int cpus) {
  if (setting.requested) return clamp_workers(*setting.requested, cpus);
  // With 8 processors and a budget of 4 this is min(7, 8, 4) = 4.
  return clamp_workers(std::min({std::max(1, cpus - 1), kEvalPoolCap, budget}), cpus);
}

namespace {

WorkerSetting environment_setting(bool warn) {
  WorkerSetting s = read_worker_setting(std::getenv("TORVIK_ENGINE_WORKERS"));
  if (s.invalid && warn) {
    std::cerr << "torvik-quarn: TORVIK_ENGINE_WORKERS=\"" << s.text
              << "\" is not an integer; using the default worker count\n";
  }
  return s;
}

// A pool of `workers`, or null below two workers or on any failure to make it.
std::unique_ptr<search::TaskPool> guarded_pool(const search::PoolData& data, PoolKind kind, int workers,
                                                const RunBars* bars) {
  if (workers < 2) return nullptr;
  try {
    return std::make_unique<ProcessPool>(data, kind, workers, bars);
  } catch (const std::exception&) {
    // The constructor throws when, for example, no worker can be started; null makes that a slower
    // run instead of a failed one.
    return nullptr;
  }
}

}  // namespace

int worker_count() {
  // Passes false so that repeated queries do not print the warning again.
  return std::min(run_worker_count(environment_setting(false), worker_budget(), logical_cpus()), memory_worker_cap());
}

search::PoolFactory make_pool_factory(std::shared_ptr<const RunBars> bars) {
  const WorkerSetting setting = environment_setting(true);
  const int cpus = logical_cpus();
  const int budget = worker_budget();
  // Whatever the setting asks for, the workers fit in the memory budget.
  const int run_workers = std::min(run_worker_count(setting, budget, cpus), memory_worker_cap());

  search::PoolFactory f;
  f.worker_count = [run_workers] { return run_workers; };
  // The closure owns a share of the bars, which keeps the raw pointer valid during the call; the
  // pool duplicates the descriptor for itself.
  f.make_run_pool = [run_workers, bars = std::move(bars)](const search::PoolData& data) {
    return guarded_pool(data, PoolKind::Run, run_workers, bars.get());
  };
  return f;
}

}  // namespace torvik::workers
