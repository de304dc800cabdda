// The in-memory state of the runs service, lost with the process: per active run its progress
// record, its cancel event and its resume event, and the hook through which run events reach the
// live event buffers. Every single map operation and every merge into one progress record is
// atomic; snapshots are copies.
#pragma once

#include "engine/json/json.hpp"
#include "service/web/state.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace torvik::service::runs {

// The live progress of one active run: a key/value record that writers merge into and never
// replace, shared by the executor and the route handlers.
class ProgressRecord {
 public:
  explicit ProgressRecord(json::Json initial = json::Json::object()) : record_(std::move(initial)) {}
  // Sets each member of `members` in turn (a new key goes last, an existing one keeps its place).
  void merge(const json::Json& members);
  json::Json snapshot() const;
  json::Json value(const std::string& key) const;  // null when absent

 private:
  mutable std::mutex mutex_;
  json::Json record_;
};

// Where the executor's events go. Until live buffers exist a push finds no buffer, which the
// executor ignores; `close` follows the run-end event.
struct RunEventSink {
  std::function<void(const std::string& run_id)> open = [](const std::string&) {};
  std::function<void(const std::string& run_id, const json::Json& event)> push = [](const std::string&,
                                                                                     const json::Json&) {};
  std::function<void(const std::string& run_id)> remove = [](const std::string&) {};
};

class RunMaps {
 public:
  // The records of a newly admitted run: its progress (queued, with the creation time), a clear
  // cancel event and a set resume event.
  std::shared_ptr<ProgressRecord> open(const std::string& run_id, const std::string& created_at);
  // Removes the run's progress, cancel and resume entries; a missing entry is no error.
  void remove(const std::string& run_id);

  std::shared_ptr<ProgressRecord> progress(const std::string& run_id) const;
  std::shared_ptr<web::Event> cancel_event(const std::string& run_id) const;
  // True only while the run has a cancel event and it is set.
  bool is_cancelled(const std::string& run_id) const;
  bool has(const std::string& run_id) const { return progress_.contains(run_id); }

 private:
  web::SharedMap<std::string, std::shared_ptr<ProgressRecord>> progress_;
  web::SharedMap<std::string, std::shared_ptr<web::Event>> cancel_;
  web::SharedMap<std::string, std::shared_ptr<web::Event>> pause_;
};

// The queued progress of a run: {"phase": "queued", "percent": 0, "message": ...}.
json::Json queued_progress();

}  // namespace torvik::service::runs
