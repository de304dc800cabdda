// A pool of worker processes behind search::TaskPool.
//
// Each worker is a fresh process of the program's own executable started in worker mode
// (worker_process.hpp), connected by a socket pair; the pool's bar tables reach all of them
// through one sealed shared memory file, the settings, provenance and ticks through the first
// frame. The parent keeps the queue and sends a task to an idle worker, and an in-sample
// evaluation to a busy worker as well while more tasks are queued than there are workers, so
// that it starts that one as soon as it has sent its record. Cancelling a queued task is
// removing it; a task sent cannot be cancelled. A worker that dies loses the tasks it holds
// (at most two): their waits fail with TaskFailed, the worker is replaced, and a pool whose
// workers keep dying is marked broken (later submissions fail, the caller works in process).
// Shutdown never waits: queued tasks are cancelled, busy workers are killed, idle ones exit at
// end of file, and a reaper collects every exit.
#pragma once

#include "engine/search/task_pool.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace torvik::workers {

// Which initialiser the workers run: the run and stream pools' workers enter the engine job
// first, the evaluation pool's do not.
enum class PoolKind : std::uint8_t { Eval = 1, Run = 2, Stream = 3 };

// The executable started as a worker: this program's own (/proc/self/exe) unless set. Tests
// and benchmarks, which are other programs, set the path of the built torvik-quarn.
void set_worker_program(std::string path);
std::string worker_program();

// Consecutive worker deaths, without a task completed in between, that break a pool.
inline constexpr int kDeathsBeforeBroken = 3;

class RunBars;

class ProcessPool final : public search::TaskPool {
 public:
  // Starts `workers` (at least 1) worker processes. The workers map `bars`'s file when it
  // serves `data` (the run's bars, already shared), else a shared bar file written now. Throws
  // EngineError when the shared bar file cannot be made or no worker can be started.
  ProcessPool(const search::PoolData& data, PoolKind kind, int workers, const RunBars* bars = nullptr);
  ~ProcessPool() override;
  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;

  std::unique_ptr<search::TaskFuture<search::EvalRecord>> submit_eval(const json::Json& spec) override;
  std::unique_ptr<search::TaskFuture<search::EvalRecord>> submit_eval_urgent(const json::Json& spec) override;
  std::unique_ptr<search::TaskFuture<search::EvalRecord>> submit_eval_with_verdict(const json::Json& spec, bool urgent) override;
  std::unique_ptr<search::TaskFuture<search::OosRecord>> submit_oos(const json::Json& spec) override;
  std::unique_ptr<search::TaskFuture<search::WfoRecord>> submit_wfo(const json::Json& spec) override;
  void shutdown() override;
  int max_workers() const override;

  // What the pool knows of its live workers (for the heartbeat and the tests).
  struct WorkerStatus {
    pid_t pid = 0;
    bool ready = false;  // initialised
    bool busy = false;   // running a task
    int tasks = 0;       // sent to it and not yet answered: the one it runs and one sent ahead
  };
  std::vector<WorkerStatus> workers() const;
  bool broken() const;

  // Where the workers' time went since they started, summed over workers: running tasks, and
  // idle once ready; `starved_seconds` is the part of the idle time when nothing was queued
  // (the caller had no work ready), the rest is the dispatcher's own latency. With the bytes of
  // the Task frames sent and the Result frames taken for the `tasks` completed.
  struct Timing {
    double busy_seconds = 0.0;
    double idle_seconds = 0.0;
    double starved_seconds = 0.0;
    std::uint64_t tasks = 0;
    std::uint64_t task_bytes = 0;
    std::uint64_t record_bytes = 0;
  };
  Timing timing() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace torvik::workers
