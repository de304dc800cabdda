// Run creation: the checks of a run request in their order, the admission under the database
// write lock, and the hand-over to the executor.
#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/market/bar_loader.hpp"
#include "service/core/folders.hpp"
#include "service/core/log.hpp"
#include "service/core/schema.hpp"
#include "service/runs/run_request.hpp"
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"
#include "service/web/http_error.hpp"

#include <iostream>

namespace torvik::service::runs {

using json::Json;
using web::HttpError;

namespace {

// Paused runs count as active, so pausing a run does not free a place for another.
constexpr const char* kActiveCount = "SELECT COUNT(*) AS n FROM runs WHERE status IN ('queued','running','paused')";
constexpr const char* kOwnerActiveCount =
    "SELECT COUNT(*) AS n FROM runs WHERE owner_email=? AND status IN ('queued','running','paused')";

// Full means at the limit, not past it: the run that would exceed either limit is the one refused.
// COUNT yields one row even for an empty table, so [0] exists. create_run asks twice, first as a
// cheap early answer and then under the write lock.
bool queue_full(DatabaseConnection& c, const std::string& owner) {
  const std::int64_t overall = c.execute(kActiveCount)[0].integer("n");
  const std::int64_t own = c.execute(kOwnerActiveCount, {owner})[0].integer("n");
  return overall >= kMaxActiveRuns || own >= kMaxActiveRunsPerOwner;
}

// Gives a load place back on every exit.
class LoadPlace {
 public:
  // Blocks while all places are taken, so requests beyond kAdmissionLoads wait here instead of
  // being refused.
  explicit LoadPlace(std::counting_semaphore<kAdmissionLoads>& places) : places_(places) { places_.acquire(); }
  ~LoadPlace() { places_.release(); }
  // A copy would release the same place a second time.
  LoadPlace(const LoadPlace&) = delete;
  LoadPlace& operator=(const LoadPlace&) = delete;

 private:
  std::counting_semaphore<kAdmissionLoads>& places_;
};

// Fills only what the caller left unset, so a given clock or set of probes stays in use. The
// constructor relies on it, because it dereferences options_.probes.
RunsOptions with_defaults(RunsOptions options) {
  if (!options.wall_clock) options.wall_clock = epoch_seconds;
  if (!options.probes) options.probes = system_probes();
  return options;
}

}  // namespace

// Members initialise in declaration order, so options_ must be declared before events_ and
// sampler_, which read it. The executor's callback captures this object, which is why the
// destructor stops the executor before the members go.
RunsService::RunsService(const Config& config, std::unique_ptr<RunDriver> driver, RunsOptions options)
    : config_(config), driver_(std::move(driver)), options_(with_defaults(std::move(options))),
      events_(std::make_shared<RunEvents>(options_.wall_clock)), sampler_(*options_.probes),
      executor_(std::make_unique<RunExecutor>([this](const QueuedRun& run) { execute_run(run); })) {}

RunsService::~RunsService() { stop(); }

// The flag goes up before the executor is stopped, so work that looks at it during the stop
// already sees it. The destructor calls this again after an explicit stop, so the executor has to
// accept a second call.
void RunsService::stop() {
  stopping_ = true;
  executor_->stop();
}

Json RunsService::create_run(Json request, const std::string& owner) {
  // The completed space is written back, so the check below, the stored request and the queued run
  // see the same one.
  request["candidate_space"] = with_default_preset(request.at("candidate_space"));
  try {
    // Called for its exceptions alone; the specs it returns are dropped.
    families::candidate_specs(request.at("candidate_space"));
  } catch (const InvalidValueError& e) {
    throw HttpError(422, e.what());
  } catch (const TypeMismatchError& e) {
    throw HttpError(422, e.what());
  } catch (const MissingKeyError& e) {
    throw HttpError(422, e.what());
  }

  const std::string dataset = request.at("dataset").get<std::string>();
  const std::filesystem::path path = dataset_path(config_, dataset, owner);
  std::error_code ec;
  // With the error code overload a path that cannot be examined gives false and the 404, not an
  // exception.
  if (!std::filesystem::is_regular_file(path, ec)) throw HttpError(404, "Dataset not found");

  // A full queue answers before any file is read; the counts are taken again with the INSERT.
  if (db(config_.DB_PATH, [&](DatabaseConnection& c) { return queue_full(c, owner); })) throw HttpError(429, kQueueFull);
  {
    // The place is held for this block only, so it is free again before the write lock is asked
    // for.
    LoadPlace place(loads_);
    try {
      // The bars are read to check the file and then dropped; the queued run carries the request,
      // not the data. A file without a timeframe counts as not M1.
      const auto loaded = market::load_csv(path);
      if (loaded.second.timeframe.value_or("") != "M1") {
        throw HttpError(422,
                        "Select an M1 OHLC dataset for the chosen instrument; strategy signals can run on M1, M15, or H1");
      }
    } catch (const DataValidationError& e) {
      throw HttpError(422, without_path(e.what(), path.string(), dataset));
    }
  }

  const std::string id = new_run_id();
  const std::string created = utc_now_text();
  Json reply = Json::object();
  reply["run_id"] = id;
  reply["status"] = "queued";
  reply["progress"] = queued_progress();

  // Between the first count and this one other requests may have been admitted. With one free
  // place and two requests, both pass the early check, but the second to get the lock sees the
  // first one's row and returns false.
  const bool admitted = db_immediate(config_.DB_PATH, [&](DatabaseConnection& c) {
    if (queue_full(c, owner)) return false;
    // The reply itself is the first result_json, so the row holds the queued state from the start.
    c.execute(
        "INSERT INTO runs(id, created_at, dataset, status, result_json, owner_email, request_json) "
        "VALUES(?,?,?,?,?,?,?)",
        {id, created, dataset, std::string("queued"), stored_json(reply), owner, stored_json(request)});
    return true;
  });
  if (!admitted) throw HttpError(429, kQueueFull);

  // Only an admitted run gets its in-memory records and its event buffer.
  maps_.open(id, created);
  events_->open(id);
  // Submitted last, because the run may start at once and needs its records and event buffer.
  // Should the process end after the insert but before this line, the row is still queued and
  // resume_queued_runs finds it.
  executor_->submit(QueuedRun{id, std::move(request), owner});
  return reply;
}

// Meant to finish before create_run takes requests: a row inserted just before this query could
// otherwise be submitted from both places. The number returned leaves out the runs marked failed
// here.
std::size_t RunsService::resume_queued_runs() {
  const auto rows = db(config_.DB_PATH, [](DatabaseConnection& c) {
    return c.execute(
        "SELECT id, created_at, owner_email, request_json FROM runs WHERE status='queued' AND request_json IS NOT NULL "
        "ORDER BY created_at, rowid");
  });
  std::size_t queued = 0;
  for (const auto& row : rows) {
    const std::string id = row.text("id");
    Json request;
    // A request that cannot be read fails its own run and the loop goes on, so one bad row does
    // not keep later runs from the queue.
    try {
      request = json::parse(row.text("request_json"));
      if (!request.is_object()) throw InvalidValueError("the kept request is not an object");
    } catch (const std::exception& e) {
      log_line(std::cerr, "run " + id + " cannot be queued again: " + e.what());
      update_run(config_, id, "failed", interrupted_run_record(id));
      continue;
    }
    maps_.open(id, row.text("created_at"));
    events_->open(id);
    executor_->submit(QueuedRun{id, std::move(request), row.text("owner_email")});
    ++queued;
  }
  return queued;
}

}  // namespace torvik::service::runs
