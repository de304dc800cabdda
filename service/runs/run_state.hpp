// The in-memory state of the runs service, lost with the process: per active run its progress
// record, its cancel event and its resume event (the live event buffers are event_buffers.hpp).
// Every single map operation and every merge into one progress record is atomic; snapshots are
// copies.
#pragma once

#include "engine/json/json.hpp"
#include "service/web/state.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

class RunMaps {
 public:
  // The records of a newly admitted run: its progress (queued, with the creation time), a clear
  // cancel event and a set resume event.
  std::shared_ptr<ProgressRecord> open(const std::string& run_id, const std::string& created_at);
  // Removes the run's progress, cancel and resume entries; a missing entry is no error.
  void remove(const std::string& run_id);

  std::shared_ptr<ProgressRecord> progress(const std::string& run_id) const;
  std::shared_ptr<web::Event> cancel_event(const std::string& run_id) const;
  // Set: the run may go on; cleared: a pause is requested.
  std::shared_ptr<web::Event> resume_event(const std::string& run_id) const;
  std::vector<std::pair<std::string, std::shared_ptr<web::Event>>> cancel_events() const { return cancel_.items(); }
  std::vector<std::pair<std::string, std::shared_ptr<web::Event>>> resume_events() const { return pause_.items(); }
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
