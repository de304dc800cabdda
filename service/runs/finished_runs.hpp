// Inside a finished run: the candidate detail of any ranked candidate (rebuilt on the run's own
// data and settings, prepared in the background after each save and cached), removing a
// candidate from the bank, and the one-time conversion of a run stored by an earlier engine
// version to an out-of-sample bank.
//
// All engine work goes through one BuildPool: concurrent reads of one rank share one build, an
// owner has at most two on-demand builds at once, preparations yield to reads, and a new
// preparation of a run stops the older one at its next rank. Concurrent builds of one run share
// its parsed result and its loaded bars. Edits and the re-ranking's save of one run are
// serialised by a lock of the run, under which each reads the stored record again, so no save
// undoes another; a re-ranking whose in-sample list an edit changed ranks the new list again.
//
//   FinishedRuns finished(config, engine_evaluator(), rerank_lock);
//   finished.run_saved(id, owner);                   // after a completed result was stored
//   web::Response r = finished.candidate(id, owner, 2);
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/runs/build_pool.hpp"
#include "service/runs/candidate_cache.hpp"
#include "service/runs/candidate_evaluator.hpp"
#include "service/web/http.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace torvik::service::runs {

inline constexpr std::int64_t kCandidateReadRanks = 100;
// Uncached reads of one owner waiting for their builds (running or queued): more answer 429, so
// one owner's burst cannot hold every request thread of the service.
inline constexpr int kOwnerOpenReads = 8;
inline constexpr const char* kTooManyReads =
    "Too many candidate reports are being rebuilt for this account; retry once they have answered";
inline constexpr std::size_t kRerankedBankRows = 100;

inline constexpr const char* kBankEditWarning =
    "Candidates are ranked by OOS results; use fresh forward data to confirm a final strategy.";
inline constexpr const char* kRerankBankWarning =
    "Re-ranked the 100 candidates retained by the earlier run. That run did not save the other evaluated candidates, "
    "so they cannot be recovered; new runs rank all candidates they discover by OOS net profit.";
inline constexpr const char* kRerankSelectionWarning =
    "Candidates are ranked by net profit on this run's OOS period. Since this period was used for selection, confirm "
    "a final strategy on fresh forward data.";
inline constexpr const char* kRerankMetric =
    "OOS net profit descending among the saved legacy candidate bank; candidates omitted from the old artifact cannot "
    "be recovered";
inline constexpr const char* kRebuildFailed = "Could not rebuild the selected candidate report: ";

// How the candidate work of a service is set up; the defaults are the production ones.
struct FinishedRunsSetup {
  std::shared_ptr<CandidateEvaluator> evaluator;  // null: the engine's; shared, so the runs options copy
  int workers = 0;                                // 0: worker_budget()
  std::size_t cache_bytes = kCandidateCacheBytes;
};

// The candidate bank of a stored result: its out-of-sample bank when non-empty, else the
// in-sample list of an earlier engine version when non-empty, else null.
const json::Json* candidate_bank(const json::Json& result);
// A completed result of an earlier engine version: no out-of-sample bank, a non-empty
// in-sample list.
bool is_legacy_result(const json::Json& result);

struct RunSource;
class RunLocks;

class FinishedRuns {
 public:
  FinishedRuns(const Config& config, FinishedRunsSetup setup, std::mutex& rerank_lock);
  ~FinishedRuns();  // stops the pool
  FinishedRuns(const FinishedRuns&) = delete;
  FinishedRuns& operator=(const FinishedRuns&) = delete;

  // GET /api/runs/{run_id}/candidates/{rank}: the candidate detail as a JSON reply.
  web::Response candidate(const std::string& run_id, const std::string& owner, std::int64_t rank);
  // DELETE /api/runs/{run_id}/candidates/{rank}.
  json::Json remove_candidate(const std::string& run_id, const std::string& owner, std::int64_t rank);

  // A completed result of the run has been stored: the run's details are built again.
  void run_saved(const std::string& run_id, const std::string& owner);
  // The detail reply of a completed run: nothing when the record is no legacy result, else the
  // re-ranking's answer (the re-ranking starts on the first such read).
  std::optional<json::Json> legacy_detail(const std::string& run_id, const std::string& owner, const json::Json& record);
  // Under the re-ranking lock, inside the deletion's transaction: 409 while the run is re-ranked.
  void refuse_while_ranking(const std::string& run_id) const;
  // Under the re-ranking lock, after the deletion's commit.
  void forget_ranking(const std::string& run_id);
  // After a deletion: the run's details, its preparation and its version.
  void run_deleted(const std::string& run_id, const std::string& owner);

  // Uncached reads of the owner now waiting for a build.
  int open_reads(const std::string& owner) const;
  // The re-ranking state of a run, a copy; null when there is none.
  json::Json ranking_state(const std::string& run_id) const;
  CandidateCache& cache() { return cache_; }
  BuildPool& pool() { return *pool_; }
  // Called between an edit's read of the stored result and its save (tests).
  std::function<void()> before_edit_save = [] {};

 private:
  struct Preparation;

  std::shared_ptr<RunSource> source(const std::string& run_id, const std::string& owner, std::uint64_t version);
  std::shared_ptr<const CandidateEntry> build(const std::shared_ptr<RunSource>& src, std::int64_t rank);
  std::shared_ptr<const CandidateEntry> build_shared(const std::shared_ptr<RunSource>& src, std::int64_t rank,
                                                     bool on_demand);
  void prepare(const std::string& run_id, const std::string& owner);
  void rerank(const std::string& run_id, const std::string& owner);
  void set_ranking_state(const std::string& run_id, json::Json state);

  const Config& config_;
  std::shared_ptr<CandidateEvaluator> evaluator_;
  CandidateCache cache_;
  std::mutex& rerank_lock_;

  std::mutex sources_mutex_;
  struct SourceSlot {
    std::weak_ptr<RunSource> live;
    std::shared_future<std::shared_ptr<RunSource>> loading;  // valid while one reader loads it
  };
  std::map<std::tuple<std::string, std::string, std::uint64_t>, SourceSlot> sources_;
  struct Flight;
  mutable std::mutex flights_mutex_;
  std::map<std::string, int> open_reads_;  // per owner, under flights_mutex_
  std::map<std::tuple<std::string, std::string, std::int64_t>, std::shared_ptr<Flight>> flights_;
  std::mutex preparations_mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Preparation>> preparations_;
  std::unique_ptr<RunLocks> run_locks_;

  mutable std::mutex states_mutex_;
  std::map<std::string, std::shared_ptr<const json::Json>> states_;  // replaced whole

  std::atomic<bool> stopping_{false};  // a re-ranking ends at its next row
  std::unique_ptr<BuildPool> pool_;  // last: it stops first
};

}  // namespace torvik::service::runs
