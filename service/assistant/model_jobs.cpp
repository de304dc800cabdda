/*
 * Keeps job records in memory under one lock. start() reserves a running slot and stores the first
 * record, workers merge changes through update(), and readers get copies. The first final status
 * frees the slot and puts the job in the queue of finished ones, from which the oldest are
 * dropped.
 */
#include "service/assistant/model_jobs.hpp"

#include "service/core/crypto.hpp"

namespace torvik::service::assistant {

std::string new_job_id() {
  std::string bytes = random_bytes(16);
  // Sets the version and variant bits: 0xFF in byte 6 becomes 0x4F, and 0xFF in byte 8 becomes
  // 0xBF.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  return to_hex(bytes);
}

std::optional<std::string> JobMap::start(json::Json first_record) {
  std::lock_guard lock(mutex_);
  if (running_ >= max_running_) return std::nullopt;
  std::string id = new_job_id();
  first_record["id"] = id;
  json::Json record = json::Json::object();
  // Set first so that the id leads the record; the loop then sets it again to the same value.
  record["id"] = id;
  for (auto& [key, value] : first_record.items()) record[key] = value;
  records_[id] = std::move(record);
  ++running_;
  return id;
}

void JobMap::update(const std::string& id, const json::Json& members) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  const std::string before = it->second.value("status", "");
  for (const auto& [key, value] : members.items()) it->second[key] = value;
  const std::string after = it->second.value("status", "");
  const auto final = [](const std::string& s) { return s == "complete" || s == "failed"; };
  // Counts the change into a final status once; a second "failed" or "complete" must not free
  // another slot.
  if (!final(before) && final(after)) {
    --running_;
    finished_.push_back(id);
    while (finished_.size() > kKeptFinishedJobs) {
      records_.erase(finished_.front());
      finished_.pop_front();
    }
  }
}

std::optional<json::Json> JobMap::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

int JobMap::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace torvik::service::assistant
