// The runs service of one loaded service: admission of run requests, their execution one at a
// time, and the saved runs of each owner. Held among the application's subsystem records.
//
//   auto& runs = app.states().emplace<RunsService>(app.config(), engine_driver());
//   json::Json reply = runs.create_run(request, "local");   // {"run_id", "status": "queued", "progress"}
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/runs/driver.hpp"
#include "service/runs/executor.hpp"
#include "service/runs/finished_runs.hpp"
#include "service/runs/run_state.hpp"
#include "service/web/http.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

namespace torvik::service::runs {

// Admission limits: active runs (queued, running, paused) in the whole database and per owner.
inline constexpr int kMaxActiveRuns = 5;
inline constexpr int kMaxActiveRunsPerOwner = 2;
// Admissions that load a dataset file at the same time.
inline constexpr std::ptrdiff_t kAdmissionLoads = 2;
// The newest runs the run list shows.
inline constexpr int kListedRuns = 100;
inline constexpr double kHeartbeatSeconds = 2.0;

inline constexpr const char* kQueueFull = "Research queue is full. Wait for an active run to finish.";
inline constexpr const char* kRunNotFound = "Run not found";
inline constexpr const char* kCancelledByUser = "Run cancelled by user";

class RunsService {
 public:
  RunsService(const Config& config, std::unique_ptr<RunDriver> driver, RunEventSink events = {},
              FinishedRunsSetup finished = {});
  ~RunsService();  // stop()

  // POST /api/runs with a validated request (HttpError on a refusal).
  json::Json create_run(json::Json request, const std::string& owner);
  // Queues again the queued runs a previous process left with their request, oldest first;
  // answers how many.
  std::size_t resume_queued_runs();

  json::Json list_runs(const std::string& owner) const;
  json::Json get_run(const std::string& run_id, const std::string& owner) const;
  json::Json delete_run(const std::string& run_id, const std::string& owner);
  web::Response download_run(const std::string& run_id, const std::string& owner) const;

  // One admitted run from its slot to its outcome (the executor's work).
  void execute_run(const QueuedRun& run);
  // Stops the executor: the executing run stops at its next checkpoint and keeps its row active,
  // which the next start-up records as failed; waiting runs stay queued for the next start.
  void stop();

  RunMaps& maps() { return maps_; }
  const RunMaps& maps() const { return maps_; }
  RunExecutor& executor() { return *executor_; }
  FinishedRuns& finished() { return *finished_; }
  // Called while an admission holds one of its load places, before the file is read (tests).
  std::function<void()> while_loading = [] {};

 private:
  void execute_admitted(const QueuedRun& run, const std::shared_ptr<ProgressRecord>& progress);
  bool should_stop(const std::string& run_id) const;
  void checkpoint(const std::string& run_id) const;

  const Config& config_;
  std::unique_ptr<RunDriver> driver_;
  RunEventSink events_;
  RunMaps maps_;
  std::atomic<bool> stopping_{false};
  std::counting_semaphore<kAdmissionLoads> loads_{kAdmissionLoads};
  // Taken before the database write lock by run deletion (the re-ranking of legacy runs shares it).
  std::mutex rerank_lock_;
  std::unique_ptr<FinishedRuns> finished_;  // candidate details and re-rankings of completed runs
  std::unique_ptr<RunExecutor> executor_;  // last: it stops first
};

}  // namespace torvik::service::runs
