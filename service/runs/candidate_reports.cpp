// Candidate details: the shared sources and builds, the read and edit routes, and the background
// preparation of a run's ranks.
#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/workers/governor.hpp"
#include "service/core/database.hpp"
#include "service/core/schema.hpp"
#include "service/runs/finished_runs.hpp"
#include "service/runs/run_locks.hpp"
#include "service/runs/run_source.hpp"
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"
#include "service/web/http_error.hpp"

#include <future>
#include <system_error>

namespace torvik::service::runs {

using json::Json;
using web::HttpError;

namespace {

constexpr const char* kRankNotInTop = "Candidate rank is not in this run's top 100";
constexpr const char* kNoSettings = "This older run does not include the settings needed to recalculate candidate reports";
constexpr const char* kNotCompleted = "Candidate reports are available after the run completes";

// A null pointer, a value of another type and an empty list all count as no list.
bool non_empty_list(const Json* v) { return v && v->is_array() && !v->empty(); }

bool has_settings(const Json& result) {
  const Json* s = json::find(result, "selection_config");
  return s && json::is_truthy(*s);
}

// The failure of a rebuild as its reply: data, file, value and missing-key errors are 422 with
// the error's text; anything else passes unchanged.
[[noreturn]] void raise_rebuild_failure() {
  // Rethrows the exception being handled, so it must be called from inside a catch block; with
  // none active, the bare throw ends the program. HttpError comes first to keep its own status.
  try {
    throw;
  } catch (const HttpError&) {
    throw;
  } catch (const MissingKeyError& e) {
    throw HttpError(422, std::string(kRebuildFailed) + "'" + e.key() + "'");
  } catch (const InvalidValueError& e) {
    throw HttpError(422, std::string(kRebuildFailed) + e.what());
  } catch (const TypeMismatchError& e) {
    throw HttpError(422, std::string(kRebuildFailed) + e.what());
  } catch (const std::system_error& e) {
    throw HttpError(422, std::string(kRebuildFailed) + e.what());
  }
}

}  // namespace

// The out-of-sample list wins whenever it has rows. The result points into the given record, so it
// is valid only while that record lives unchanged; null means neither list has rows.
const Json* candidate_bank(const Json& result) {
  if (const Json* oos = json::find(result, "candidate_leaderboard_oos"); non_empty_list(oos)) return oos;
  if (const Json* is = json::find(result, "candidate_leaderboard_is_only"); non_empty_list(is)) return is;
  return nullptr;
}

// True in exactly the case where candidate_bank falls back to the second list.
bool is_legacy_result(const Json& result) {
  return !non_empty_list(json::find(result, "candidate_leaderboard_oos")) &&
         non_empty_list(json::find(result, "candidate_leaderboard_is_only"));
}

// ---- builds ----------------------------------------------------------------------------------

struct FinishedRuns::Flight {
  std::uint64_t version = 0;
  std::promise<std::shared_ptr<const CandidateEntry>> promise;
  // Shared, so several readers can wait for one build and get the same entry or the same
  // exception. It must stay below the promise it is made from.
  std::shared_future<std::shared_ptr<const CandidateEntry>> future = promise.get_future().share();
};

// The ranks of one run built in the background, one unit per rank; a newer preparation of the
// run stops it before its next rank.
struct FinishedRuns::Preparation final : BackgroundWork {
  Preparation(FinishedRuns& f, std::string id, std::string who) : finished(f), run_id(std::move(id)), owner(std::move(who)) {}

  // The first unit loads the source, and nothing is handed out while that runs. Afterwards each
  // call gives one rank, so several threads may build ranks of the same run together. With 3 ranks
  // the units are the load, then 1, 2 and 3.
  std::function<void()> next() override {
    std::lock_guard lock(mutex);
    if (stopped) return {};
    if (!loaded) {
      if (loading) return {};
      loading = true;
      return [self = self_ref()] { self->load(); };
    }
    if (next_rank > ranks) return {};
    const std::int64_t rank = next_rank++;
    ++outstanding;
    return [self = self_ref(), rank] { self->build(rank); };
  }
  // Means that nothing is left to hand out, not that the builds have ended: the pool may drop the
  // item while its last ranks still run, and their closures keep it alive.
  bool done() const override {
    std::lock_guard lock(mutex);
    return stopped || (loaded && next_rank > ranks);
  }
  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
  }

  // The object holds itself weakly, so it is not kept alive by its own member; the units hold it
  // strongly. prepare() must set the pointer before the pool sees the object.
  std::shared_ptr<Preparation> self_ref() { return self.lock(); }

  void load() {
    std::shared_ptr<RunSource> src;
    std::int64_t n = 0;
    try {
      // The version is taken before the row is read, so a save in between leaves the source with
      // the older number and its entries are refused.
      src = finished.source(run_id, owner, finished.cache_.version(run_id));
      const Json* bank = candidate_bank(src->result);
      n = bank ? std::min<std::int64_t>(static_cast<std::int64_t>(bank->size()), kCandidateReadRanks) : 0;
      // Without settings each build would be refused, so no rank is offered.
      if (!has_settings(src->result)) n = 0;
    } catch (...) {
      // a run that has gone or cannot be read is not prepared
    }
    {
      std::lock_guard lock(mutex);
      source = n > 0 ? src : nullptr;
      ranks = n;
      loaded = true;
    }
    if (n > 0) {
      // Called after the mutex is released. The pool takes its own lock first and this mutex
      // inside next(), so the opposite order here could deadlock.
      finished.pool_->wake();
    } else {
      finish();
    }
  }

  // A stop does not interrupt a rank already being built; it makes later ones skip the work while
  // still counting themselves as ended.
  void build(std::int64_t rank) {
    std::shared_ptr<RunSource> src;
    {
      std::lock_guard lock(mutex);
      src = stopped ? nullptr : source;
    }
    if (src && !finished.cache_.find(run_id, owner, rank)) {
      try {
        finished.build_shared(src, rank, false);
      } catch (...) {
        // the rank stays uncached; a read builds it and answers the failure
      }
    }
    bool last = false;
    {
      std::lock_guard lock(mutex);
      // Two ranks can end in either order, so the last is the one that brings the count to zero
      // with no rank left to hand out. It lets go of the parsed result, which is large to keep.
      last = --outstanding == 0 && (stopped || next_rank > ranks);
      if (last) source.reset();
    }
    if (last) finish();
  }

  // Leaves the run's slot unless a newer preparation holds it.
  void finish() {
    std::lock_guard lock(finished.preparations_mutex_);
    auto at = finished.preparations_.find({run_id, owner});
    if (at != finished.preparations_.end() && at->second.get() == this) finished.preparations_.erase(at);
  }

  // Held by reference, so the owner must outlive the units; its destructor stops the pool for this
  // reason.
  FinishedRuns& finished;
  const std::string run_id, owner;
  std::weak_ptr<Preparation> self;
  mutable std::mutex mutex;
  bool stopped = false, loading = false, loaded = false;
  // The next rank to hand out, counted from 1, the number of ranks to build, and the ranks handed
  // out but not yet ended.
  std::int64_t next_rank = 1, ranks = 0, outstanding = 0;
  std::shared_ptr<RunSource> source;
};

FinishedRuns::FinishedRuns(const Config& config, FinishedRunsSetup setup, std::mutex& rerank_lock)
    : config_(config),
      evaluator_(setup.evaluator ? std::move(setup.evaluator) : engine_evaluator()),
      cache_(setup.cache_bytes),
      rerank_lock_(rerank_lock),
      run_locks_(std::make_unique<RunLocks>()),
      pool_(std::make_unique<BuildPool>(setup.workers > 0 ? setup.workers : workers::worker_budget())) {}

FinishedRuns::~FinishedRuns() {
  stopping_ = true;
  // Waits for running units before the members are destroyed, since those units use the cache, the
  // maps and the locks.
  pool_->stop();
}

std::shared_ptr<RunSource> FinishedRuns::source(const std::string& run_id, const std::string& owner,
                                                std::uint64_t version) {
  // The version is part of the key, so a reader after a save does not join the load of an older
  // result.
  const auto key = std::make_tuple(run_id, owner, version);
  std::promise<std::shared_ptr<RunSource>> promise;
  std::shared_future<std::shared_ptr<RunSource>> pending;
  {
    std::lock_guard lock(sources_mutex_);
    // Sources nobody uses any more leave the map.
    if (sources_.size() > 64) {
      // A slot that is still loading has no live source yet, so it must be spared even though its
      // pointer counts as expired.
      std::erase_if(sources_, [](const auto& item) { return item.second.live.expired() && !item.second.loading.valid(); });
    }
    SourceSlot& slot = sources_[key];
    if (auto live = slot.live.lock()) return live;
    if (slot.loading.valid()) {
      pending = slot.loading;
    } else {
      slot.loading = promise.get_future().share();
    }
  }
  // One reader loads the row; concurrent misses of the run wait for its parsed copy.
  if (pending.valid()) return pending.get();
  try {
    const auto rows = db(config_.DB_PATH, [&](DatabaseConnection& c) {
      return c.execute("SELECT status,result_json FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
    });
    if (rows.empty()) throw HttpError(404, kRunNotFound);
    if (rows[0].text("status") != "completed") throw HttpError(409, kNotCompleted);
    auto src = std::make_shared<RunSource>();
    src->run_id = run_id;
    src->owner = owner;
    src->version = version;
    src->result = json::parse(rows[0].text("result_json"));
    {
      std::lock_guard lock(sources_mutex_);
      SourceSlot& slot = sources_[key];
      // The slot does not keep the source alive: it is shared while somebody uses it and read
      // again afterwards.
      slot.live = src;
      slot.loading = {};
    }
    promise.set_value(src);
    return src;
  } catch (...) {
    {
      std::lock_guard lock(sources_mutex_);
      // Clearing the slot lets the next caller try again, so a failure reaches those already
      // waiting but is not kept.
      sources_[key].loading = {};
    }
    promise.set_exception(std::current_exception());
    throw;
  }
}

std::shared_ptr<const CandidateEntry> FinishedRuns::build(const std::shared_ptr<RunSource>& src, std::int64_t rank) {
  const Json* bank = candidate_bank(src->result);
  const std::int64_t size = bank ? static_cast<std::int64_t>(bank->size()) : 0;
  // candidate() makes the same checks to refuse early; background builds come here without passing
  // through it.
  if (rank < 1 || rank > size || rank > kCandidateReadRanks) throw HttpError(404, kRankNotInTop);
  if (!has_settings(src->result)) throw HttpError(409, kNoSettings);
  Json report;
  try {
    // Loading the data sits inside the try as well, so a missing or unreadable file gets the same
    // kind of reply as a failed evaluation.
    const auto data = src->data(config_);
    // Ranks count from 1 and the list from 0, so rank 1 reads element 0.
    const Json& spec = json::require((*bank)[static_cast<std::size_t>(rank - 1)], "strategy");
    report = evaluator_->report(data->bars.view(), data->info, data->cfg, spec, data->minutes.view());
  } catch (...) {
    raise_rebuild_failure();
  }
  auto entry = std::make_shared<CandidateEntry>();
  entry->run = src->encoded(cache_);
  entry->report = encode_members(report);
  entry->rank = rank;
  // The result is ignored on purpose: if the run was saved meanwhile, the cache refuses the entry,
  // but the readers waiting for this build still get it.
  cache_.store(src->run_id, src->owner, rank, src->version, entry);
  return entry;
}

std::shared_ptr<const CandidateEntry> FinishedRuns::build_shared(const std::shared_ptr<RunSource>& src,
                                                                 std::int64_t rank, bool on_demand) {
  const auto key = std::make_tuple(src->run_id, src->owner, rank);
  std::shared_ptr<Flight> flight;
  bool mine = false;
  {
    std::lock_guard lock(flights_mutex_);
    auto at = flights_.find(key);
    // A build of another version is not joined, as it would give the reader a different bank; the
    // new flight takes its place in the map.
    if (at != flights_.end() && at->second->version == src->version) {
      if (!on_demand) return nullptr;  // a read builds it already
      flight = at->second;
    } else {
      // A build that landed after this reader missed the cache stored its entry before it left
      // the flights, so a reader finding no flight looks once more before building again.
      if (on_demand) {
        if (auto hit = cache_.find(src->run_id, src->owner, rank)) return hit;
      }
      // Checked only when a new build is needed, so joining a running build or finding a cached
      // entry costs the owner no place.
      if (on_demand && open_reads_[src->owner] >= kOwnerOpenReads) throw HttpError(429, kTooManyReads);
      if (on_demand) ++open_reads_[src->owner];
      flight = std::make_shared<Flight>();
      flight->version = src->version;
      flights_[key] = flight;
      mine = true;
    }
  }
  if (mine) {
    // Runs once per flight, from the work or from the cancel, and undoes what was registered
    // above. The comparison matters when a newer version has replaced this flight: erasing by key
    // alone would remove the newer one.
    auto land = [this, key, flight, on_demand, owner = src->owner] {
      std::lock_guard lock(flights_mutex_);
      auto here = flights_.find(key);
      if (here != flights_.end() && here->second == flight) flights_.erase(here);
      if (on_demand && --open_reads_[owner] <= 0) open_reads_.erase(owner);
    };
    auto work = [this, src, rank, flight, land] {
      try {
        // A failure goes into the promise instead of leaving the unit, so each waiting reader gets
        // it, including one that joined a background build.
        flight->promise.set_value(build(src, rank));
      } catch (...) {
        flight->promise.set_exception(std::current_exception());
      }
      land();
    };
    if (!on_demand) {
      // Background builds already run on a pool thread, so the work is done right here; queueing
      // it and waiting would tie up that thread.
      work();
      return nullptr;
    }
    auto cancel = [flight, land] {
      flight->promise.set_exception(std::make_exception_ptr(HttpError(503, "The service is stopping")));
      land();
    };
    // A pool that has stopped calls neither function, so the flight is ended here and the get()
    // below throws the 503 instead of waiting forever.
    if (!pool_->read(src->owner, work, cancel)) cancel();
  }
  // Blocks until the build lands, so an on-demand call must not come from a pool thread: with a
  // single worker it would wait for itself.
  return flight->future.get();
}

// Counts builds started by this owner's reads, queued or running; reads that joined another build
// are not in it.
int FinishedRuns::open_reads(const std::string& owner) const {
  std::lock_guard lock(flights_mutex_);
  auto at = open_reads_.find(owner);
  return at == open_reads_.end() ? 0 : at->second;
}

web::Response FinishedRuns::candidate(const std::string& run_id, const std::string& owner, std::int64_t rank) {
  // A hit answers without touching the database; the version check inside find() keeps out results
  // from before a save.
  if (auto hit = cache_.find(run_id, owner, rank)) return web::text_response(detail_text(*hit), "application/json");
  const auto src = source(run_id, owner, cache_.version(run_id));
  // The builder's own refusals answer without engine work.
  const Json* bank = candidate_bank(src->result);
  const std::int64_t size = bank ? static_cast<std::int64_t>(bank->size()) : 0;
  if (rank < 1 || rank > size || rank > kCandidateReadRanks) throw HttpError(404, kRankNotInTop);
  if (!has_settings(src->result)) throw HttpError(409, kNoSettings);
  const auto entry = build_shared(src, rank, true);
  return web::text_response(detail_text(*entry), "application/json");
}

Json FinishedRuns::remove_candidate(const std::string& run_id, const std::string& owner, std::int64_t rank) {
  // Held to the end, so two edits of one run follow each other. Without it both could read the
  // same bank, and the later save would bring back the candidate the first had removed.
  const auto serial = run_locks_->lock(run_id);
  const auto rows = db(config_.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute("SELECT status,result_json FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
  });
  if (rows.empty()) throw HttpError(404, kRunNotFound);
  if (rows[0].text("status") != "completed") throw HttpError(409, "Candidates can only be removed from a completed run");
  Json record = json::parse(rows[0].text("result_json"));
  if (!record.is_object()) throw HttpError(409, "Candidates can only be removed from a completed run");
  // The same preference as candidate_bank, so the rank means the same row here as in the detail
  // route. With neither list filled, the bank is empty and any rank gets the 404.
  const char* key = non_empty_list(json::find(record, "candidate_leaderboard_oos")) ? "candidate_leaderboard_oos"
                                                                                    : "candidate_leaderboard_is_only";
  const Json* stored = json::find(record, key);
  Json bank = stored && stored->is_array() ? *stored : Json::array();
  if (rank < 1 || rank > static_cast<std::int64_t>(bank.size())) {
    throw HttpError(404, "Candidate not found in this run's databank");
  }
  // Copied before the erase, because the reply returns the strategy of the removed row.
  const Json removed = bank[static_cast<std::size_t>(rank - 1)];
  bank.erase(bank.begin() + (rank - 1));
  std::int64_t position = 0;
  for (Json& row : bank) {
    ++position;
    // Ranks stay gapless: removing rank 2 of 4 leaves rows 1, 3 and 4, which become 1, 2 and 3. A
    // row that is not an object keeps its place but gets no number.
    if (row.is_object()) row["rank"] = position;
  }
  // Taken before the bank is moved into the record.
  const std::size_t remaining = bank.size();
  record[key] = std::move(bank);
  if (!record.contains("run") || !record["run"].is_object()) record["run"] = Json::object();
  record["run"]["candidate_bank_size"] = remaining;
  if (std::string_view(key) == "candidate_leaderboard_oos") record["candidate_selection_warning"] = kBankEditWarning;

  before_edit_save();
  persist_run_result(config_, run_id, record,
                     "UPDATE runs SET result_json=? WHERE id=? AND owner_email=? AND status='completed'",
                     {stored_json(record), run_id, owner});
  // Must follow the save. Raised earlier, a reader could pair the new version with the old row,
  // and its entry would then pass as current.
  cache_.raise(run_id, owner);
  // Comes after the raise, so the new preparation loads under the new version.
  prepare(run_id, owner);

  Json reply = Json::object();
  reply["deleted"] = true;
  reply["removed_rank"] = rank;
  reply["remaining"] = remaining;
  const Json* strategy = json::find(removed, "strategy");
  reply["removed_strategy"] = strategy ? *strategy : Json();
  return reply;
}

void FinishedRuns::prepare(const std::string& run_id, const std::string& owner) {
  auto p = std::make_shared<Preparation>(*this, run_id, owner);
  p->self = p;
  {
    std::lock_guard lock(preparations_mutex_);
    auto& slot = preparations_[{run_id, owner}];
    // The older preparation hands out no further ranks; its running ones end, and finish() then
    // leaves the slot alone because another object holds it.
    if (slot) slot->stop();
    slot = p;
  }
  // Outside the lock, so preparations_mutex_ is not held while the pool's lock is taken.
  pool_->background(p);
}

void FinishedRuns::run_saved(const std::string& run_id, const std::string& owner) {
  cache_.raise(run_id, owner);
  prepare(run_id, owner);
}

void FinishedRuns::run_deleted(const std::string& run_id, const std::string& owner) {
  // Raising the version also covers builds still running: they may finish, but their entries are
  // refused.
  cache_.raise(run_id, owner);
  std::lock_guard lock(preparations_mutex_);
  auto at = preparations_.find({run_id, owner});
  if (at != preparations_.end()) {
    // Stopped without a successor, so the remaining ranks of the deleted run are not built.
    at->second->stop();
    preparations_.erase(at);
  }
}

}  // namespace torvik::service::runs
