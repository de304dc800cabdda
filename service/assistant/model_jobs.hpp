// The job records of model downloads and imports: a map per kind from job id to record, each
// change made in one step and each read a whole copy under the map's lock. A map runs at most
// `max_running` jobs at once and keeps the last 100 finished records; older ones are forgotten.
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace torvik::service::assistant {

inline constexpr int kMaxRunningDownloads = 2;
inline constexpr int kMaxRunningImports = 1;
inline constexpr std::size_t kKeptFinishedJobs = 100;

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_job_id();

class JobMap {
 public:
  explicit JobMap(int max_running) : max_running_(max_running) {}

  // Stores the record under a new id and answers the id, or nothing when `max_running` jobs are
  // still running.
  std::optional<std::string> start(json::Json first_record);
  // Sets the members in one step (in their order; new members are appended). A status of
  // "complete" or "failed" ends the job.
  void update(const std::string& id, const json::Json& members);
  std::optional<json::Json> get(const std::string& id) const;
  int running() const;

 private:
  mutable std::mutex mutex_;
  int max_running_;
  int running_ = 0;
  std::map<std::string, json::Json> records_;
  std::deque<std::string> finished_;
};

}  // namespace torvik::service::assistant
