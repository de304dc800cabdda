// The execution of one admitted run: load and resample, the settings, the driver with its
// callbacks, the stored result, and the outcome (completed, cancelled or failed).
#include "engine/errors/errors.hpp"
#include "engine/market/bar_loader.hpp"
#include "engine/market/resample.hpp"
#include "engine/run/run_progress.hpp"
#include "service/core/folders.hpp"
#include "service/core/schema.hpp"
#include "service/runs/run_request.hpp"
#include "service/runs/run_samples.hpp"
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"

#include <optional>

namespace torvik::service::runs {

using json::Json;

namespace {

constexpr const char* kNeedsMinutes = "M1 OHLC data is required for the selected execution model";

// The outcomes share this base, and the callers add their own members, such as the error or the
// candidate count.
Json run_end(const char* status) {
  Json e = Json::object();
  e["type"] = "run_end";
  e["status"] = status;
  return e;
}

// What a checkpoint after an engine event says: its message, else its type, else nothing.
std::string checkpoint_message(const Json& event) {
  for (const char* key : {"message", "type"}) {
    auto it = event.find(key);
    // An empty or non-string value is passed over: {"message": "", "type": "candidate"} gives
    // "candidate".
    if (it != event.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return "";
}

Json member_or_null(const Json& record, const char* key) {
  // Accepting a non-object lets lookups be chained: if the result has no "run", the summary is
  // null and its counts come out null too, without an error.
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

}  // namespace

// True for a stop of the whole service as well as a cancel of this one run; the cancel handler
// below tells the two apart by stopping_.
bool RunsService::should_stop(const std::string& run_id) const { return stopping_ || maps_.is_cancelled(run_id); }

// Ends a run that was cancelled while still queued. The row is written first, then the live
// progress, then the closing event, so a reader told of the end finds the stored status already
// changed. If the write fails, the in-memory entries are dropped, no event is sent and the error
// goes to the caller.
void RunsService::end_before_start(const std::string& id) {
  Json progress = Json::object();
  progress["phase"] = "cancelled";
  progress["percent"] = 0;
  progress["message"] = "Cancelled before worker started";
  Json payload = Json::object();
  payload["run_id"] = id;
  payload["status"] = "cancelled";
  payload["progress"] = progress;
  try {
    update_run(config_, id, "cancelled", payload);
  } catch (...) {
    sampler_.forget(id);
    maps_.remove(id);
    throw;
  }
  if (auto live = maps_.progress(id)) live->merge(progress);
  events_->push(id, run_end("cancelled"), true);
  sampler_.forget(id);
  maps_.remove(id);
}

void RunsService::execute_run(const QueuedRun& run) {
  const std::string& id = run.run_id;
  if (maps_.is_cancelled(id)) {
    end_before_start(id);
    return;
  }
  auto progress = maps_.progress(id);
  // Unlike the cancelled path, which tolerates a missing progress record, an admitted run cannot
  // go on without one, since every later step merges into it.
  if (!progress) throw std::logic_error("run " + id + " has no progress record");
  execute_admitted(run, progress);
}

// Runs the search and records its outcome. The inner try turns a cancel or an error into a stored
// status and a closing event; the outer one catches what fails while that outcome is being
// recorded, drops the run's in-memory entries and rethrows. The entries are therefore released on
// every way out.
void RunsService::execute_admitted(const QueuedRun& run, const std::shared_ptr<ProgressRecord>& progress) {
  const std::string& id = run.run_id;
  const Json& request = run.request;
  try {
    try {
      db(config_.DB_PATH, [&](DatabaseConnection& c) { c.execute("UPDATE runs SET status='running' WHERE id=?", {id}); });
      const std::string dataset = request.at("dataset").get<std::string>();
      const std::filesystem::path path = dataset_path(config_, dataset, run.owner);
      std::pair<BarTable, DatasetInfo> loaded;
      try {
        // The stored result names the dataset as its source, never the server's path of the file.
        loaded = market::load_csv(path, dataset);
      } catch (const DataValidationError& e) {
        // This text ends up in the run's stored error and its closing event, so the dataset's name
        // has to replace the file path here.
        throw DataValidationError(without_path(e.what(), path.string(), dataset));
      }
      auto& [minutes, info] = loaded;
      // A missing timeframe counts as an empty string and is refused like any other that is not
      // M1.
      if (info.timeframe.value_or("") != "M1") throw DataValidationError(kNeedsMinutes);
      const std::string timeframe = request.at("signal_timeframe").get<std::string>();
      const BarTable bars = market::resample_ohlc(minutes, timeframe);
      // Relabelled only after the check above, so that info describes the resampled bars given to
      // the driver; the minutes are passed separately and stay as loaded.
      info.timeframe = timeframe;

      Json started = Json::object();
      started["phase"] = "is_search";
      started["percent"] = 3;
      started["message"] = "Validated M1 history; building strategy bars and replaying M1 execution";
      started["updated_at"] = now();
      progress->merge(started);

      const SearchConfig cfg = search_config_for(request);
      std::optional<double> heartbeat;  // the first engine event always brings one

      Json start = Json::object();
      start["type"] = "run_start";
      start["stage"] = "is_search";
      start["dataset"] = dataset;
      start["signal_timeframe"] = timeframe;
      start["islands"] = request.at("genetic_islands");
      start["population"] = request.at("genetic_population");
      start["generations"] = request.at("genetic_generations");
      start["candidate_space"] = request.at("candidate_space");
      start["min_is_trades"] = cfg.min_is_trades;
      start["mc_seed"] = request.at("mc_seed");
      start["mc_iterations"] = request.at("mc_iterations");
      start["wfo_folds"] = request.at("wfo_folds");
      start["price"] = price_overview(bars.view(), request.at("is_fraction").get<double>());
      // Pushed before the driver starts, so this record precedes all engine events of the run in
      // the buffer.
      events_->push(id, start);

      search::RunCallbacks callbacks;
      callbacks.progress = [&](const search::Progress& p) {
        // The checkpoint comes first: if it throws, this step is never merged into the progress.
        check_pause_and_cancel(id, run.owner, *progress, p.message);
        Json step = Json::object();
        step["phase"] = p.stage;
        step["percent"] = run::run_percent(p.stage, p.current, p.total);
        step["current"] = p.current;
        step["total"] = p.total;
        step["message"] = p.message;
        step["updated_at"] = now();
        if (p.detail && p.detail->is_object()) {
          // Copied last, so a detail member with the same name as one set above replaces it.
          for (auto it = p.detail->begin(); it != p.detail->end(); ++it) step[it.key()] = it.value();
        }
        progress->merge(step);
      };
      callbacks.on_event = [&](const Json& event) {
        // The event is buffered before the checkpoint below, so readers still get it when that
        // checkpoint ends the run.
        events_->push(id, event);
        const double at = now();
        // No timer drives heartbeats: one is sent only when an engine event arrives and at least
        // kHeartbeatSeconds have passed since the last, so a quiet engine sends none.
        if (!heartbeat || at - *heartbeat >= kHeartbeatSeconds) {
          heartbeat = at;
          Json beat = Json::object();
          beat["type"] = "heartbeat";
          beat.update(sampler_.sample(id));
          events_->push(id, beat);
        }
        check_pause_and_cancel(id, run.owner, *progress, checkpoint_message(event));
      };
      callbacks.cancel_check = [&] { return should_stop(id); };

      // The callbacks capture locals by reference, so they are valid only while this call runs.
      Json result = driver_->run(bars.view(), info, cfg, minutes.view(), callbacks);
      Json done = Json::object();
      done["phase"] = "complete";
      done["percent"] = 100;
      done["message"] = "Research pipeline completed";
      result["run_id"] = id;
      result["created_at_utc"] = progress->value("created_at_utc");
      result["status"] = "completed";
      result["progress"] = done;
      // Serialized after the run's id, status and progress are set, so the stored text includes
      // them.
      const std::string text = stored_json(result);
      // Storing comes before the live progress and the closing event. If it throws, nobody has
      // been told the run completed, and the handler below records it as failed.
      persist_run_result(config_, id, result, "UPDATE runs SET status='completed', result_json=? WHERE id=?", {text, id});
      progress->merge(done);
      Json end = run_end("completed");
      const Json summary = member_or_null(result, "run");
      end["candidate_count"] = member_or_null(summary, "candidate_count");
      end["bank_size"] = member_or_null(summary, "candidate_bank_size");
      events_->push(id, end, true);
    } catch (const RunCancelled& e) {
      Json snapshot = progress->snapshot();
      // Starting from the snapshot keeps the members not overwritten here, such as the percent
      // reached when the run stopped.
      snapshot["phase"] = "cancelled";
      // The engine's own texts say where it stopped; the record says who stopped it.
      snapshot["message"] = std::string(e.what()) == kCancelledAfterLongPause ? kCancelledAfterLongPause : kCancelledByUser;
      // A run stopped by the service's own stop keeps its active row: the next start records it
      // as interrupted.
      if (!stopping_) {
        Json payload = Json::object();
        payload["run_id"] = id;
        payload["status"] = "cancelled";
        payload["progress"] = snapshot;
        update_run(config_, id, "cancelled", payload);
      }
      progress->merge(snapshot);
      // Sent even when a service stop left the row untouched, so that open streams get their end.
      events_->push(id, run_end("cancelled"), true);
    } catch (const std::exception& e) {
      const std::string text = e.what();
      Json snapshot = progress->snapshot();
      snapshot["phase"] = "failed";
      snapshot["message"] = text;
      Json payload = Json::object();
      payload["run_id"] = id;
      payload["status"] = "failed";
      payload["error"] = text;
      payload["progress"] = snapshot;
      // If this write throws, the outer handler cleans up and no closing event is pushed.
      update_run(config_, id, "failed", payload);
      progress->merge(snapshot);
      Json end = run_end("failed");
      end["error"] = text;
      events_->push(id, end, true);
    }
  } catch (...) {
    sampler_.forget(id);
    maps_.remove(id);
    throw;
  }
  // Released last, once the outcome is stored and announced, because the callbacks use the sampler
  // and the cancel flag throughout the run.
  sampler_.forget(id);
  maps_.remove(id);
}

}  // namespace torvik::service::runs
