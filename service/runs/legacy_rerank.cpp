// The one-time conversion of a run stored by an earlier engine version: its saved in-sample
// candidates ranked again by out-of-sample net profit, the best one evaluated in full, and the
// stored result rewritten. Its state is shown by the run detail while it works.
#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "service/core/database.hpp"
#include "service/core/errors.hpp"
#include "service/core/schema.hpp"
#include "service/runs/finished_runs.hpp"
#include "service/runs/run_locks.hpp"
#include "service/runs/run_source.hpp"
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"
#include "service/web/http_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace torvik::service::runs {

using json::Json;
using web::HttpError;

namespace {

constexpr const char* kNothingToRebuild =
    "This saved run does not contain candidate specifications and settings required to rebuild OOS metrics.";
constexpr const char* kNoneRecalculated = "No saved candidate could be recalculated.";

// Builds the progress record that legacy_detail shows to the client. The percent is a Json so that
// whole steps such as 0 or 98 stay integers while row progress is a decimal.
Json state(const char* status, const char* phase, std::int64_t current, std::int64_t total, Json percent,
           std::string message) {
  Json s = Json::object();
  s["status"] = status;
  s["phase"] = phase;
  s["current"] = current;
  s["total"] = total;
  s["percent"] = std::move(percent);
  s["message"] = std::move(message);
  return s;
}

// 100 x current / max(total, 1) rounded to one decimal.
double row_percent(std::int64_t current, std::int64_t total) {
  // Rounds by printing and parsing back: 2 of 3 rows gives 66.666..., printed as "66.7" and
  // returned as 66.7.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", 100.0 * static_cast<double>(current) /
                                               static_cast<double>(std::max<std::int64_t>(total, 1)));
  return std::strtod(text, nullptr);
}

// The sort key of a re-ranked row: net return, drawdown, trades. An absent or null metric counts
// as minus infinity (trades as 0).
struct RankKey {
  double net, drawdown;
  std::int64_t trades;
};
RankKey rank_key(const Json& row) {
  const Json& m = json::value_or_null(row, "oos_metrics");
  const auto real = [&](const char* k) {
    const Json& v = json::value_or_null(m, k);
    // Minus infinity puts a row without this metric behind every row that has a finite one,
    // instead of dropping it.
    return v.is_number() ? v.get<double>() : -std::numeric_limits<double>::infinity();
  };
  const Json& t = json::value_or_null(m, "trades");
  std::int64_t trades = 0;
  // A finite decimal count is cut to its whole part, so 12.9 counts as 12; the finite test comes
  // first because converting an infinity or NaN to an integer is undefined.
  if (t.is_number_integer()) trades = t.get<std::int64_t>();
  else if (t.is_number() && std::isfinite(t.get<double>())) trades = static_cast<std::int64_t>(t.get<double>());
  return RankKey{real("net_return_pct"), real("max_drawdown_pct"), trades};
}
// Larger values win at each step, and a later field decides only when the earlier ones are equal.
// With equal net return, a drawdown of -5 ranks before -12.
bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.net != b.net) return a.net > b.net;
  if (a.drawdown != b.drawdown) return a.drawdown > b.drawdown;
  return a.trades > b.trades;
}

// One unit of background work.
class Once final : public BackgroundWork {
 public:
  explicit Once(std::function<void()> work) : work_(std::move(work)) {}
  // Hands the work out on the first call and an empty function afterwards; taken_ is what marks it
  // as used, since the moved-from function says nothing reliable.
  std::function<void()> next() override {
    if (taken_) return {};
    taken_ = true;
    return std::move(work_);
  }
  bool done() const override { return taken_; }

 private:
  std::function<void()> work_;
  bool taken_ = false;
};

}  // namespace

Json FinishedRuns::ranking_state(const std::string& run_id) const {
  // The record is copied under the lock, so the caller can read it while the re-ranking replaces
  // the stored one.
  std::lock_guard lock(states_mutex_);
  auto at = states_.find(run_id);
  return at == states_.end() ? Json() : *at->second;
}

void FinishedRuns::set_ranking_state(const std::string& run_id, Json next) {
  auto record = std::make_shared<const Json>(std::move(next));
  std::lock_guard lock(states_mutex_);
  auto at = states_.find(run_id);
  if (at != states_.end()) at->second = std::move(record);  // a deleted run's state stays gone
}

// Starts the conversion on the first read of a legacy record and answers later reads from its
// state. A failed state also counts as present, so the run is not ranked again until
// forget_ranking erases the entry.
std::optional<Json> FinishedRuns::legacy_detail(const std::string& run_id, const std::string& owner, const Json& record) {
  if (!is_legacy_result(record)) return std::nullopt;
  bool start = false;
  {
    // The re-ranking lock is taken first, then the state lock. A deletion checks under the same
    // re-ranking lock, so no conversion can start between its check and its commit.
    std::lock_guard lock(rerank_lock_);
    std::lock_guard states(states_mutex_);
    if (!states_.contains(run_id)) {
      const auto total = static_cast<std::int64_t>(record.at("candidate_leaderboard_is_only").size());
      states_[run_id] = std::make_shared<const Json>(
          state("ranking", "starting", 0, total, 0, "Preparing OOS metrics for saved candidates"));
      start = true;
    }
  }
  // Queued after both locks are released; the state entry made above already keeps a second reader
  // from queueing the same work.
  if (start) pool_->background(std::make_shared<Once>([this, run_id, owner] { rerank(run_id, owner); }));
  const Json now = ranking_state(run_id);
  const std::string status = now.is_object() ? now.value("status", "") : "";
  Json reply = Json::object();
  if (status == "complete") {
    // The record passed in was read before the conversion finished and still has the old form, so
    // the converted one is read from the database.
    const auto rows = db(config_.DB_PATH, [&](DatabaseConnection& c) {
      return c.execute("SELECT result_json FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
    });
    if (rows.empty()) throw HttpError(404, kRunNotFound);
    return json::parse(rows[0].text("result_json"));
  }
  reply["run_id"] = run_id;
  if (status == "failed") {
    reply["status"] = "ranking_failed";
    reply["error"] = now.value("message", "");
  } else {
    reply["status"] = "ranking_oos";
    reply["progress"] = now;
  }
  return reply;
}

void FinishedRuns::refuse_while_ranking(const std::string& run_id) const {
  const Json now = ranking_state(run_id);
  if (now.is_object() && now.value("status", "") == "ranking") {
    throw HttpError(409, "Wait for candidate recalculation to finish before deleting this run");
  }
}

void FinishedRuns::forget_ranking(const std::string& run_id) {
  std::lock_guard lock(states_mutex_);
  states_.erase(run_id);
}

// Runs on the build pool. It ranks the saved strategies without the run's lock, then takes that
// lock to compare and save, and starts over when the in-sample list has changed meanwhile.
// Failures end up in the state, where the next detail read reports them.
void FinishedRuns::rerank(const std::string& run_id, const std::string& owner) {
  const auto fail = [&](const std::string& message) {
    Json failed = ranking_state(run_id);
    // No state means the run was deleted, so there is nothing left to mark as failed.
    if (!failed.is_object()) return;
    failed["status"] = "failed";
    failed["phase"] = "failed";
    failed["message"] = message;
    set_ranking_state(run_id, std::move(failed));
  };
  const auto stored = [&] {
    const auto rows = db(config_.DB_PATH, [&](DatabaseConnection& c) {
      return c.execute("SELECT result_json FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
    });
    if (rows.empty()) throw HttpError(404, kRunNotFound);
    return json::parse(rows[0].text("result_json"));
  };
  // A missing or non-array list reads as empty, which ends in the nothing-to-rebuild failure
  // below.
  const auto in_sample = [](const Json& record) {
    const Json* listed = json::find(record, "candidate_leaderboard_is_only");
    return listed && listed->is_array() ? *listed : Json::array();
  };
  try {
    // The stored record as it is now: an edit may have come between the detail read and here.
    Json result = stored();
    std::optional<RunData> data;
    while (true) {
      const Json old = in_sample(result);
      const Json* settings = json::find(result, "selection_config");
      if (old.empty() || !settings || !json::is_truthy(*settings)) {
        fail(kNothingToRebuild);
        return;
      }
      // Loaded on the first pass only; a repeated pass ranks the edited list on the same bars and
      // settings.
      if (!data) data.emplace(load_run_data(config_, result, owner));
      const auto total = static_cast<std::int64_t>(old.size());
      std::vector<Json> ranked;
      for (std::int64_t i = 0; i < total; ++i) {
        if (stopping_) return;  // the service stops; the run is converted on a later start
        const Json& strategy = json::value_or_null(old[static_cast<std::size_t>(i)], "strategy");
        // An entry without a strategy object cannot be evaluated and is left out of the bank.
        if (!strategy.is_object()) continue;
        Json row = Json::object();
        row["rank"] = 0;
        row["strategy"] = strategy;
        row["oos_metrics"] =
            evaluator_->oos_metrics(data->bars.view(), data->info, data->cfg, strategy, data->minutes.view());
        ranked.push_back(std::move(row));
        // Counts positions in the saved list, not ranked rows: if the third of ten entries is
        // skipped, progress goes from 2 to 4.
        const std::int64_t current = i + 1;
        set_ranking_state(run_id, state("ranking", "oos_ranking", current, total, row_percent(current, total),
                                        "Recalculating OOS net profit for saved candidate " + std::to_string(current) +
                                            "/" + std::to_string(total)));
      }
      if (ranked.empty()) {
        fail(kNoneRecalculated);
        return;
      }
      // Sorts keys paired with row indexes, so each Json row is moved once, into its final place.
      // The sort is stable: rows with equal keys keep their saved order.
      std::vector<std::pair<RankKey, std::size_t>> order;
      for (std::size_t k = 0; k < ranked.size(); ++k) order.emplace_back(rank_key(ranked[k]), k);
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return ranks_before(a.first, b.first); });
      Json bank = Json::array();
      // Ranks start at 1 and stop at the cap: of 120 ranked rows, the best 100 are kept as ranks 1
      // to 100.
      for (std::size_t k = 0; k < order.size() && k < kRerankedBankRows; ++k) {
        Json row = std::move(ranked[order[k].second]);
        row["rank"] = static_cast<std::int64_t>(k + 1);
        bank.push_back(std::move(row));
      }
      set_ranking_state(run_id, state("ranking", "selected_report", 0, 1, 98,
                                      "Building detailed report for the highest OOS net-profit strategy"));
      // The full report is built before the run's lock is taken, so edits of this run do not wait
      // for it.
      const Json report =
          evaluator_->report(data->bars.view(), data->info, data->cfg, bank[0]["strategy"], data->minutes.view());

      // Saved under the run's lock on the record as it is then, unless an edit changed the
      // in-sample list meanwhile: then that list is ranked again.
      const auto serial = run_locks_->lock(run_id);
      Json now = stored();
      // Compared with the list this pass ranked. On a difference the fresh record becomes the
      // input, and leaving the scope releases the lock before the next pass. Other changes in the
      // record are kept, because the save below builds on it.
      if (!json::strictly_equal(in_sample(now), old)) {
        result = std::move(now);
        continue;
      }
      // Report fields replace those of the same name, and the record's remaining fields stay. The
      // bank fields are set afterwards, so they win over anything the report holds under those
      // names.
      for (auto it = report.begin(); it != report.end(); ++it) now[it.key()] = it.value();
      now["candidate_rank"] = 1;
      now["candidate_leaderboard_oos"] = std::move(bank);
      now["candidate_bank_warning"] = kRerankBankWarning;
      now["candidate_selection_warning"] = kRerankSelectionWarning;
      if (!now.contains("run") || !now["run"].is_object()) now["run"] = Json::object();
      now["run"]["ranking_metric"] = kRerankMetric;
      now["status"] = "completed";
      // The condition on owner and completed status keeps the update from touching a row that no
      // longer matches.
      persist_run_result(config_, run_id, now,
                         "UPDATE runs SET result_json=? WHERE id=? AND owner_email=? AND status='completed'",
                         {stored_json(now), run_id, owner});
      cache_.raise(run_id, owner);
      prepare(run_id, owner);
      // Set last: once legacy_detail sees "complete" it reads the stored row, which must already
      // hold the converted result.
      set_ranking_state(run_id,
                        state("complete", "complete", total, total, 100, "Saved candidate bank ranked by OOS net profit"));
      return;
    }
  } catch (const HttpError& e) {
    fail(std::to_string(e.status()) + ": " + e.detail());
  } catch (const InvalidInputError& e) {
    fail(std::string("400: ") + e.what());  // as its reply would read
  } catch (const MissingKeyError& e) {
    fail("'" + e.key() + "'");
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

}  // namespace torvik::service::runs
