/*
 * Holds the live progress and the two control events of each opened run, shared between threads.
 * Opening fills three maps under the run id, and lookups hand out shared pointers, or null for an
 * unknown id. Removal only drops the maps' references, so a thread still holding a record or event
 * can go on using it.
 */
#include "service/runs/run_state.hpp"

namespace torvik::service::runs {

using json::Json;

void ProgressRecord::merge(const Json& members) {
  std::lock_guard lock(mutex_);
  for (auto it = members.begin(); it != members.end(); ++it) record_[it.key()] = it.value();
}

Json ProgressRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

Json ProgressRecord::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = record_.find(key);
  return it == record_.end() ? Json() : *it;
}

Json queued_progress() {
  Json p = Json::object();
  p["phase"] = "queued";
  p["percent"] = 0;
  p["message"] = "Waiting for local worker";
  return p;
}

// The three entries are set one after another, not as one step: a reader in between can find the
// progress record but no cancel event, and is_cancelled then answers false.
std::shared_ptr<ProgressRecord> RunMaps::open(const std::string& run_id, const std::string& created_at) {
  Json initial = queued_progress();
  initial["created_at_utc"] = created_at;
  auto record = std::make_shared<ProgressRecord>(std::move(initial));
  progress_.set(run_id, record);
  cancel_.set(run_id, std::make_shared<web::Event>());
  auto resume = std::make_shared<web::Event>();
  // A cleared event means a pause is requested, so a new run has to start with it set.
  resume->set();
  pause_.set(run_id, resume);
  return record;
}

void RunMaps::remove(const std::string& run_id) {
  progress_.erase(run_id);
  cancel_.erase(run_id);
  pause_.erase(run_id);
}

std::shared_ptr<ProgressRecord> RunMaps::progress(const std::string& run_id) const {
  return progress_.get(run_id).value_or(nullptr);
}

std::shared_ptr<web::Event> RunMaps::cancel_event(const std::string& run_id) const {
  return cancel_.get(run_id).value_or(nullptr);
}

std::shared_ptr<web::Event> RunMaps::resume_event(const std::string& run_id) const {
  return pause_.get(run_id).value_or(nullptr);
}

bool RunMaps::is_cancelled(const std::string& run_id) const {
  auto event = cancel_event(run_id);
  return event && event->is_set();
}

}  // namespace torvik::service::runs
