// What the tests of finished runs share: an evaluator that answers from the strategy itself
// (counting, and held on request), and stored results written straight into the database and
// the results folder.
#pragma once

#include "service/core/database.hpp"
#include "service/core/schema.hpp"
#include "service/runs/candidate_evaluator.hpp"
#include "service/runs/run_store.hpp"
#include "tests/service/runs/in_process.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace torvik::service::runs::testing {

// A strategy row of a bank: the strategy carries the out-of-sample metrics its re-ranking finds.
inline Json strategy(int n, Json oos = Json::object()) {
  return Json{{"family", "ema_cross"}, {"params", {{"n", n}}}, {"oos", std::move(oos)}};
}

// report(): the eight keys with the strategy as the selection and its number in the metrics;
// oos_metrics(): the strategy's "oos" member. Counts evaluations, the most at once, and holds
// every evaluation while `held` is set.
class CountingEvaluator final : public CandidateEvaluator {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0, oos = 0, running = 0, peak = 0;
    bool held = false;
    int passes = 0;  // evaluations let through while held
    std::vector<Json> specs;  // of reports, in order

    void hold(int let_through = 0) {
      std::lock_guard lock(mutex);
      held = true;
      passes = let_through;
    }
    // Lets `n` more evaluations through while held.
    void let_through(int n) {
      std::lock_guard lock(mutex);
      passes += n;
      changed.notify_all();
    }
    void release() {
      std::lock_guard lock(mutex);
      held = false;
      changed.notify_all();
    }
    // Waits until `n` evaluations are running (held).
    bool wait_running(int n, std::chrono::milliseconds limit = 20s) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, limit, [&] { return running >= n; });
    }
    int report_count() {
      std::lock_guard lock(mutex);
      return reports;
    }
    int oos_count() {
      std::lock_guard lock(mutex);
      return oos;
    }
  };

  explicit CountingEvaluator(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Json report(const BarView& bars, const DatasetInfo&, const SearchConfig&, const Json& spec, const BarView&) override {
    enter();
    {
      std::lock_guard lock(state_->mutex);
      ++state_->reports;
      state_->specs.push_back(spec);
    }
    const Json n = spec.at("params").at("n");
    Json out = Json::object();
    out["selected_strategy"] = spec;
    out["is_metrics"] = Json{{"net_return_pct", n}, {"bars", bars.size()}};
    out["oos_metrics"] = Json{{"net_return_pct", n}, {"trades", 3}};
    out["monte_carlo"] = Json{{"paths", 100}};
    out["robustness"] = Json{{"verdict", "rebuilt"}};
    out["is_daily_returns"] = Json::array();
    out["oos_daily_returns"] = Json::array({Json{{"date", "2024-02-01"}, {"return", n}}});
    out["wfo"] = Json{{"rolling_folds", Json::array()}};
    leave();
    return out;
  }

  Json oos_metrics(const BarView&, const DatasetInfo&, const SearchConfig&, const Json& spec, const BarView&) override {
    enter();
    {
      std::lock_guard lock(state_->mutex);
      ++state_->oos;
    }
    leave();
    return spec.value("oos", Json::object());
  }

 private:
  void enter() {
    std::unique_lock lock(state_->mutex);
    ++state_->running;
    state_->peak = std::max(state_->peak, state_->running);
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->held || state_->passes > 0; });
    if (state_->held) --state_->passes;
  }
  void leave() {
    std::lock_guard lock(state_->mutex);
    --state_->running;
    state_->changed.notify_all();
  }
  std::shared_ptr<State> state_;
};

// A scripted service whose candidate work uses the counting evaluator.
struct FinishedService {
  std::shared_ptr<CountingEvaluator::State> evaluations = std::make_shared<CountingEvaluator::State>();
  std::unique_ptr<ScriptedService> s;

  explicit FinishedService(int workers = 3, std::size_t cache_bytes = kCandidateCacheBytes) {
    RunsOptions options;
    options.finished.evaluator = std::make_unique<CountingEvaluator>(evaluations);
    options.finished.workers = workers;
    options.finished.cache_bytes = cache_bytes;
    s = std::make_unique<ScriptedService>(std::move(options));
  }
  ~FinishedService() { evaluations->release(); }
  ScriptedService* operator->() const { return s.get(); }
  FinishedRuns& finished() const { return s->runs().finished(); }
};

// A completed result of the current engine with `rows` bank rows (strategies 1..rows).
inline Json completed_result(int rows, const std::string& dataset = "XAUUSD_M1.csv") {
  Json bank = Json::array();
  for (int i = 1; i <= rows; ++i) bank.push_back(Json{{"rank", i}, {"strategy", strategy(i)}, {"oos_net", 10.0 - i}});
  return Json{{"dataset", {{"name", dataset}, {"timeframe", "M15"}}},
              {"run", {{"candidate_count", 300}, {"candidate_bank_size", rows}}},
              {"selected_strategy", strategy(1)},
              {"is_metrics", {{"net_return_pct", 1}}},
              {"candidate_selection_warning", "the run's own warning"},
              {"oos_metrics", {{"net_return_pct", 1}}},
              {"candidate_leaderboard_oos", bank},
              {"validation_summary", {{"bank_size", rows}}},
              {"selection_config", {{"is_fraction", 0.7}, {"mc_iterations", 100}}},
              {"interpretation", "Zürich ✓"}};
}

// A result of an earlier engine version: an in-sample list and no out-of-sample bank.
inline Json legacy_result(const std::vector<Json>& strategies) {
  Json list = Json::array();
  int rank = 0;
  for (const Json& s : strategies) list.push_back(Json{{"rank", ++rank}, {"strategy", s}});
  Json r = completed_result(0);
  r.erase("candidate_leaderboard_oos");
  r["candidate_leaderboard_is_only"] = list;
  return r;
}

// Writes a run row (and for a completed run its result file) with the service's four keys.
inline std::string stored_run(const ScriptedService& s, Json result, const std::string& owner = "local",
                              const std::string& status = "completed") {
  const std::string id = new_run_id();
  result["run_id"] = id;
  result["created_at_utc"] = "2026-01-01T00:00:00Z";
  result["status"] = status;
  result["progress"] = Json{{"phase", "complete"}, {"percent", 100}};
  db(s.db_path(), [&](DatabaseConnection& c) {
    c.execute("INSERT INTO runs (id, created_at, dataset, status, result_json, owner_email) VALUES (?,?,?,?,?,?)",
              {id, std::string("2026-01-01T00:00:00Z"), std::string("XAUUSD_M1.csv"), status, stored_json(result), owner});
  });
  if (status == "completed") write_file(s.results() / (id + ".json"), stored_json(result));
  return id;
}

inline Json stored_result(const ScriptedService& s, const std::string& id) {
  return db(s.db_path(), [&](DatabaseConnection& c) {
    const auto rows = c.execute("SELECT result_json FROM runs WHERE id=?", {id});
    return rows.empty() ? Json() : json::parse(rows[0].text("result_json"));
  });
}

inline std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Polls until `done` holds; false after the time.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

}  // namespace torvik::service::runs::testing
