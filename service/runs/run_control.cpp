// Following and steering a live run: its event stream, pause, resume and cancel by its owner,
// the safe checkpoint where a run acts on them, and the engine shutdown of the desktop shell.
//
// Control is cooperative: the routes set the run's flags and record intent; the run's own thread
// pauses or stops at its next checkpoint. The checkpoint's row writes are guarded by the status
// they leave, so a row another path has already finished is never written back.
#include "engine/errors/errors.hpp"
#include "engine/workers/governor.hpp"
#include "service/core/database.hpp"
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"
#include "service/web/http_error.hpp"

#include <cstdlib>

namespace torvik::service::runs {

using json::Json;
using web::HttpError;

namespace {

constexpr const char* kPausedText = "Paused at a safe checkpoint";
constexpr const char* kResumingText = "Resuming from the paused checkpoint";
constexpr const char* kNoWorkerText = "Cancelled: no active worker for this run (the server may have restarted)";

bool is_active(const std::string& status) { return status == "queued" || status == "running" || status == "paused"; }

Json status_event(const char* status) {
  Json e = Json::object();
  e["type"] = "status";
  e["status"] = status;
  return e;
}

Json two(const char* first, Json a, const char* second, Json b) {
  Json r = Json::object();
  r[first] = std::move(a);
  r[second] = std::move(b);
  return r;
}

// The row's status for the owner; 404 when the owner has no such run. The connection is closed
// before anything else happens.
std::string owned_status(const Config& config, const std::string& run_id, const std::string& owner) {
  const auto rows = db(config.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute("SELECT status FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
  });
  if (rows.empty()) throw HttpError(404, kRunNotFound);
  return rows[0].text("status");
}

}  // namespace

web::Response RunsService::run_events(const std::string& run_id, const std::string& owner, std::int64_t since) {
  const std::string status = owned_status(config_, run_id, owner);
  std::shared_ptr<void> slot = streams_.take(owner);
  if (!slot) throw HttpError(429, kTooManyStreams);
  return web::live_stream_response(
      event_stream(events_, run_id, std::max<std::int64_t>(0, since), status, std::move(slot), options_.stream),
      "text/event-stream");
}

Json RunsService::cancel_run(const std::string& run_id, const std::string& owner) {
  const std::string status = owned_status(config_, run_id, owner);
  if (!is_active(status)) return two("status", status, "cancelled", false);
  auto progress = maps_.progress(run_id);
  if (!progress) {
    Json p = Json::object();
    p["phase"] = "cancelled";
    p["percent"] = 0;
    p["message"] = kNoWorkerText;
    Json payload = Json::object();
    payload["run_id"] = run_id;
    payload["status"] = "cancelled";
    payload["progress"] = std::move(p);
    update_run(config_, run_id, "cancelled", payload);
    Json end = Json::object();
    end["type"] = "run_end";
    end["status"] = "cancelled";
    events_->push(run_id, end, true);
    return two("status", "cancelled", "cancelled", true);
  }
  if (auto cancel = maps_.cancel_event(run_id)) cancel->set();
  if (auto resume = maps_.resume_event(run_id)) resume->set();
  progress->merge(Json{{"status", "cancelling"}, {"updated_at", now()}});
  events_->push(run_id, status_event("cancelling"));
  // A run still waiting for the engine leaves the queue now and stops counting against the
  // limits; one the executor has just taken ends through its own cancelled start.
  if (executor_->withdraw(run_id)) end_before_start(run_id);
  return two("status", "cancelling", "cancelled", true);
}

Json RunsService::pause_run(const std::string& run_id, const std::string& owner) {
  const std::string status = owned_status(config_, run_id, owner);
  auto resume = maps_.resume_event(run_id);
  if (status != "running" || !resume) throw HttpError(409, kCannotPause);
  // The request is recorded before the run can see it: once the event is cleared the run may
  // pause at its next check at once, and its "paused" must not be overwritten by the request.
  auto progress = maps_.progress(run_id);
  if (progress) progress->merge(Json{{"status", "pause_requested"}, {"pause_requested", true}, {"updated_at", now()}});
  events_->push(run_id, status_event("pause_requested"));
  resume->clear();
  return two("status", "pause_requested", "paused", true);
}

Json RunsService::resume_run(const std::string& run_id, const std::string& owner) {
  const std::string status = owned_status(config_, run_id, owner);
  auto resume = maps_.resume_event(run_id);
  if ((status != "running" && status != "paused") || !resume) throw HttpError(409, kCannotResume);
  resume->set();
  auto progress = maps_.progress(run_id);
  if (progress) {
    progress->merge(Json{{"status", "resuming"},
                         {"pause_requested", false},
                         {"message", kResumingText},
                         {"updated_at", now()}});
  }
  events_->push(run_id, status_event("resuming"));
  return two("status", "resuming", "resumed", true);
}

int RunsService::shutdown_local_engine() {
  const auto cancels = maps_.cancel_events();
  for (const auto& [id, event] : cancels) event->set();
  for (const auto& [id, event] : maps_.resume_events()) event->set();
  for (const QueuedRun& waiting : executor_->withdraw_all()) {
    try {
      end_before_start(waiting.run_id);
    } catch (const std::exception&) {
      // Its row stays queued; the next start sees its cancel nowhere and runs it. Nothing better
      // is possible without the database.
    }
  }
  return static_cast<int>(cancels.size());
}

double RunsService::pause_limit() const {
  if (options_.pause_limit_seconds) return *options_.pause_limit_seconds;
  const double limit = workers::env_number("TORVIK_PAUSE_LIMIT_SECONDS", kDefaultPauseLimitSeconds);
  return limit > 0 ? limit : kDefaultPauseLimitSeconds;
}

void RunsService::check_pause_and_cancel(const std::string& run_id, const std::string& owner, ProgressRecord& progress,
                                         const std::string& message) {
  if (should_stop(run_id)) throw RunCancelled(kCancelledByUser);
  auto resume = maps_.resume_event(run_id);
  if (!resume || resume->is_set()) return;

  const std::string text = message.empty() ? std::string(kPausedText) : std::string(kPausedText) + " \u00b7 " + message;
  progress.merge(Json{{"status", "paused"}, {"message", text}, {"updated_at", now()}});
  db(config_.DB_PATH,
     [&](DatabaseConnection& c) { c.execute("UPDATE runs SET status='paused' WHERE id=? AND status='running'", {run_id}); });
  Json paused = status_event("paused");
  paused["message"] = text;
  events_->push(run_id, paused);

  const double limit = pause_limit();
  const auto since = std::chrono::steady_clock::now();
  while (!resume->wait_for(options_.pause_wait)) {
    if (should_stop(run_id)) throw RunCancelled(kCancelledByUser);
    const std::chrono::duration<double> held = std::chrono::steady_clock::now() - since;
    if (held.count() >= limit && executor_->others_waiting(owner)) throw RunCancelled(kCancelledAfterLongPause);
  }
  if (should_stop(run_id)) throw RunCancelled(kCancelledByUser);

  db(config_.DB_PATH,
     [&](DatabaseConnection& c) { c.execute("UPDATE runs SET status='running' WHERE id=? AND status='paused'", {run_id}); });
  Json back = Json::object();
  back["status"] = "running";
  if (!message.empty()) {
    back["message"] = message;
  } else {
    const Json kept = progress.value("message");
    back["message"] = kept.is_null() ? Json("") : kept;
  }
  back["updated_at"] = now();
  progress.merge(back);
  events_->push(run_id, status_event("running"));
}

}  // namespace torvik::service::runs
