// How many workers the engine uses and which pools it makes: a filled search::PoolFactory.
//
// The count comes from TORVIK_ENGINE_WORKERS when it holds an integer, else from the resource
// governor's budget (at most 10). It is read once per factory, that is once per research run:
// a text that is no integer counts as unset and is reported once on standard error, never as a
// failure at the first task. Every count is clamped to 1..min(64, 4 x logical processors), and
// with fewer than two workers no pool is made at all, so nothing runs outside the budget. The
// memory budget caps every count too (memory_worker_cap, about 70 MB a worker).
#pragma once

#include "engine/search/task_pool.hpp"

#include <memory>
#include <optional>
#include <string>

namespace torvik::workers {

inline constexpr int kRunPoolCap = 10;   // the run and stream pools, without the variable
inline constexpr int kEvalPoolCap = 8;   // the search's own pool, without the variable

// The worker setting as read: the requested count, or nullopt (unset, empty or not an integer;
// `invalid` tells the last).
struct WorkerSetting {
  std::optional<std::int64_t> requested;
  bool invalid = false;
  std::string text;
};
WorkerSetting read_worker_setting(const char* value);

// 1..min(64, 4 x cpus).
int clamp_workers(std::int64_t n, int cpus);
// The run and stream pools' count: the setting, or min(budget, 10); clamped.
int run_worker_count(const WorkerSetting& setting, int budget, int cpus);
// The search's own pool: the setting, or min(max(1, cpus - 1), 8, budget); clamped.
int eval_worker_count(const WorkerSetting& setting, int budget, int cpus);

// The engine's worker count for this machine and environment (what the service shows).
int worker_count();

class RunBars;

// The factory of one run: reads TORVIK_ENGINE_WORKERS and the budget now, once. Each maker
// answers null (work in process) below two workers or when the pool cannot be made. Given the
// run's bars already shared (`bars`, kept alive by the factory), a pool over them hands their
// file to its workers instead of writing the bars again.
search::PoolFactory make_pool_factory(std::shared_ptr<const RunBars> bars = nullptr);

}  // namespace torvik::workers
