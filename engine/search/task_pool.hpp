// Worker pools as the genetic search and the out-of-sample stream see them.
//
// Nothing here knows about processes: engine/workers provides pools of fresh worker processes
// behind TaskPool and fills a PoolFactory; the run driver makes the one pool of a run through
// it, and a stage given no pool does the same work in the calling process. Every draw and decision stays with the
// caller; a pool only evaluates or simulates one strategy specification per task, and its
// records are taken in the caller's order through the futures it keeps.
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/search/packed_returns.hpp"
#include "engine/simulation/simulation_cache.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace torvik::search {

// What every worker of one pool receives once, when it starts. The views point into tables
// that outlive the pool (in a worker: into the shared read-only copy of the bars).
struct PoolData {
  BarView df;                               // the whole strategy bar table of the run
  BarView is_df;                            // rows [0, split)
  BarView oos_df;                           // rows [split, end)
  std::size_t split = 0;
  const DatasetInfo* info = nullptr;
  SearchConfig cfg;                         // the settings as they were when the pool was made
  const TickTable* tick_data = nullptr;
  std::optional<BarView> execution_data;    // one-minute bars to replay on
  // The work simulations on these tables share, when one thread alone uses this data (a worker
  // process); null elsewhere.
  simulation::SimulationCache* cache = nullptr;
};

// A run's pool data: the whole table cut at `split` into its in-sample and out-of-sample parts,
// with the run's settings as they are now. Ticks and execution bars are left for the caller.
inline PoolData split_pool_data(const BarView& df, std::size_t split, const DatasetInfo& info,
                                const SearchConfig& cfg) {
  PoolData data;
  data.df = df;
  data.is_df = df.slice(0, split);
  data.oos_df = df.slice(split, df.size());
  data.split = split;
  data.info = &info;
  data.cfg = cfg;
  return data;
}

// The answer of one in-sample evaluation task (pool_eval in evaluation.hpp): an evaluated
// genome, one whose signal has too few entries (`degenerate`, nothing else set), or the error
// text ("KindName: message") of a failure inside the worker.
struct EvalRecord {
  bool degenerate = false;
  std::string error;
  json::Json metrics = json::Json::object();
  json::Json sketch = json::Json::array();   // the in-sample equity sketch
  bool is_prop_ok = true;                    // the in-sample prop screen's verdict
  std::optional<double> gp_fitness;          // modular genomes only
  // An evaluation the caller can take: neither degenerate nor failed.
  bool evaluated() const { return !degenerate && error.empty(); }
};

// The answer of one out-of-sample task: the simulation, or the error text
// ("KindName: message") of a failure inside the worker. A task answers the simulation's per-unit
// returns packed in `returns` (sim->returns is then empty): a strategy is flat most of the time,
// and a record carries every out-of-sample minute.
struct OosRecord {
  std::optional<metrics::SimResult> sim;
  std::string error;
  std::optional<PackedReturns> returns = std::nullopt;
};

// The answer of one walk-forward task: the report of one specification on the pool's whole
// table (as validation's wfo gives it with the pool's ticks and execution bars), or the error
// text ("KindName: message") of a failure inside the worker.
struct WfoRecord {
  json::Json report;
  std::string error;
};

// Raised by TaskFuture::wait when the task did not run to a record: its worker died, the pool
// broke down, or the task was cancelled. Callers then compute the item in the calling process.
class TaskFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called between the short slices of a wait; it raises (RunCancelled) to stop waiting.
using CancelPoll = std::function<void()>;

template <class Record>
class TaskFuture {
 public:
  virtual ~TaskFuture() = default;
  // The task's record; no time limit. `poll`, when given, is called every few milliseconds
  // while waiting and whatever it raises propagates (the task is left to the pool).
  virtual Record wait(const CancelPoll& poll = {}) = 0;
  // Takes effect only for a task that has not started; true when it was cancelled.
  virtual bool cancel() = 0;
  // False while the task's record is certainly still on its way (wait would block); a future
  // that cannot tell answers true.
  virtual bool ready() const { return true; }
  // How long the task ran on its worker, once its record is ready; 0 when not known.
  virtual double run_seconds() const { return 0.0; }
  // For an evaluation sent with its verdict (TaskPool::submit_eval_with_verdict): whether the
  // genome is degenerate, as soon as the worker knows, before the record; `poll` as in wait.
  // Nothing when the task gives no verdict or ended without one (its record, or failure, is
  // then ready).
  virtual std::optional<bool> wait_verdict(const CancelPoll& poll = {}) {
    (void)poll;
    return std::nullopt;
  }
};

class TaskPool {
 public:
  virtual ~TaskPool() = default;
  // The in-sample evaluation record of `spec` on the pool's in-sample bars (see evaluation.hpp).
  virtual std::unique_ptr<TaskFuture<EvalRecord>> submit_eval(const json::Json& spec) = 0;
  // The same, taken ahead of every queued task: the caller will wait for it before anything else.
  virtual std::unique_ptr<TaskFuture<EvalRecord>> submit_eval_urgent(const json::Json& spec) {
    return submit_eval(spec);
  }
  // An evaluation (`urgent`: as submit_eval_urgent) whose future may also tell its verdict
  // before its record (TaskFuture::wait_verdict).
  virtual std::unique_ptr<TaskFuture<EvalRecord>> submit_eval_with_verdict(const json::Json& spec, bool urgent) {
    return urgent ? submit_eval_urgent(spec) : submit_eval(spec);
  }
  // The out-of-sample simulation of `spec` as pool_eval_oos answers it (see evaluation.hpp).
  virtual std::unique_ptr<TaskFuture<OosRecord>> submit_oos(const json::Json& spec) = 0;
  // The walk-forward report of `spec` (WfoRecord); null when the pool takes no such task and the
  // caller computes the report itself.
  virtual std::unique_ptr<TaskFuture<WfoRecord>> submit_wfo(const json::Json& spec) {
    (void)spec;
    return nullptr;
  }
  // Without waiting for running tasks; every queued task is cancelled. Safe to call twice.
  virtual void shutdown() = 0;
  virtual int max_workers() const = 0;
};

// How the engine makes the pool of a run. A member left empty means "no pool": the work runs in
// the calling process.
struct PoolFactory {
  // The engine's worker count; may raise when TORVIK_ENGINE_WORKERS is not an integer.
  std::function<int()> worker_count;
  // The run pool every stage shares; null when the run works in process.
  std::function<std::unique_ptr<TaskPool>(const PoolData&)> make_run_pool;
};

}  // namespace torvik::search
