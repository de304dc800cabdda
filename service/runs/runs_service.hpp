// The runs service of one loaded service: admission of run requests, their execution one at a
// time, and the saved runs of each owner. Held among the application's subsystem records.
//
//   auto& runs = app.states().emplace<RunsService>(app.config(), engine_driver());
//   json::Json reply = runs.create_run(request, "local");   // {"run_id", "status": "queued", "progress"}
//   runs.pause_run(id, "local");                            // {"status": "pause_requested", "paused": true}
//   web::Response stream = runs.run_events(id, "local", 0); // the live event stream
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/runs/driver.hpp"
#include "service/runs/event_buffers.hpp"
#include "service/runs/event_stream.hpp"
#include "service/runs/executor.hpp"
#include "service/runs/run_samples.hpp"
#include "service/runs/run_state.hpp"
#include "service/web/http.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
inline constexpr const char* kCancelledAfterLongPause = "Run cancelled after a long pause while other runs waited";
inline constexpr const char* kCannotPause = "Only a running job can be paused in this app session";
inline constexpr const char* kCannotResume =
    "This run cannot be resumed; only an active or paused job in this app session can continue";
// How long a run may stay paused while another owner's run waits for the engine, unless
// TORVIK_PAUSE_LIMIT_SECONDS says otherwise (read when the pause begins).
inline constexpr double kDefaultPauseLimitSeconds = 1800;

// What the service's live side runs on; every member has the real default.
struct RunsOptions {
  std::function<double()> wall_clock;     // seconds since the epoch: heartbeat cadence, record stamps
  std::optional<SampleProbes> probes;     // the heartbeat's readings (system_probes())
  StreamTiming stream;                    // the live stream's wait and keep-alive
  std::chrono::milliseconds pause_wait{250};  // a paused run's wait between cancel checks
  std::optional<double> pause_limit_seconds;  // in place of TORVIK_PAUSE_LIMIT_SECONDS
};

class RunsService {
 public:
  RunsService(const Config& config, std::unique_ptr<RunDriver> driver, RunsOptions options = {});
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

  // GET /api/runs/{run_id}/events: 404 for a run the owner does not have, 429 kTooManyStreams
  // when the owner or the service has every stream place taken, else the stream from `since`.
  web::Response run_events(const std::string& run_id, const std::string& owner, std::int64_t since);
  // POST /api/runs/{run_id}/cancel, /pause and /resume (HttpError 404, 409 on a refusal).
  // Cancelling a run that waits for the engine ends it at once as cancelled before its start.
  json::Json cancel_run(const std::string& run_id, const std::string& owner);
  json::Json pause_run(const std::string& run_id, const std::string& owner);
  json::Json resume_run(const std::string& run_id, const std::string& owner);
  // Sets every run's cancel and resume events and ends every waiting run as cancelled before
  // its start, so none comes back at the next start; answers how many runs held a cancel event.
  // Does not wait for the executing run, which stops at its next checkpoint.
  int shutdown_local_engine();

  // The safe checkpoint of a run's thread: raises RunCancelled when the run is cancelled;
  // blocks while a pause is requested (the row and the progress record say "paused") until a
  // resume or a cancel, or until the pause has lasted its limit while another owner's run
  // waits (RunCancelled kCancelledAfterLongPause).
  void check_pause_and_cancel(const std::string& run_id, const std::string& owner, ProgressRecord& progress,
                              const std::string& message);

  // One admitted run from its slot to its outcome (the executor's work).
  void execute_run(const QueuedRun& run);
  // Stops the executor: the executing run stops at its next checkpoint and keeps its row active,
  // which the next start-up records as failed; waiting runs stay queued for the next start.
  void stop();

  RunMaps& maps() { return maps_; }
  const RunMaps& maps() const { return maps_; }
  RunExecutor& executor() { return *executor_; }
  RunEvents& events() { return *events_; }
  const StreamSlots& streams() const { return streams_; }

 private:
  void execute_admitted(const QueuedRun& run, const std::shared_ptr<ProgressRecord>& progress);
  // The record of a run cancelled before it started, its closing event, its records gone.
  void end_before_start(const std::string& run_id);
  bool should_stop(const std::string& run_id) const;
  double now() const { return options_.wall_clock(); }
  double pause_limit() const;

  const Config& config_;
  std::unique_ptr<RunDriver> driver_;
  RunsOptions options_;
  std::shared_ptr<RunEvents> events_;
  SystemSampler sampler_;
  StreamSlots streams_;
  RunMaps maps_;
  std::atomic<bool> stopping_{false};
  std::counting_semaphore<kAdmissionLoads> loads_{kAdmissionLoads};
  // Taken before the database write lock by run deletion (the re-ranking of legacy runs shares it).
  std::mutex rerank_lock_;
  std::unique_ptr<RunExecutor> executor_;  // last: it stops first
};

}  // namespace torvik::service::runs
