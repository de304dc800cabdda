// The process-wide state the handlers share, made once when the service is loaded and lost with
// the process. Every single operation on a map is atomic; a sequence that tests and then changes
// a guarded structure holds its named lock (RUN_EVENTS_LOCK for RUN_EVENTS, ...) around it.
#pragma once

#include "engine/json/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace torvik::service::web {

// A map whose single operations are atomic.
template <class Key, class Value>
class SharedMap {
 public:
  void set(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    map_[key] = std::move(value);
  }
  std::optional<Value> get(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? std::nullopt : std::optional<Value>(it->second);
  }
  bool contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return map_.count(key) > 0;
  }
  bool erase(const Key& key) {
    std::lock_guard lock(mutex_);
    return map_.erase(key) > 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }
  std::vector<std::pair<Key, Value>> items() const {
    std::lock_guard lock(mutex_);
    return {map_.begin(), map_.end()};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, Value> map_;
};

// A flag threads can wait on (set, clear, test, wait).
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when the flag was set within the time.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// A semaphore that admits waiters in the order they came.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(int capacity) : free_(capacity) {}
  void acquire();
  void release();
  // Threads waiting in acquire().
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int free_;
  std::uint64_t next_ticket_ = 0, serving_ = 0;
};

struct EventBuffer {
  std::int64_t seq = 0;
  std::deque<json::Json> items;  // the newest RUN_EVENTS_MAX events
  bool closed = false;
};

struct DesktopSession {
  std::string email, remote_cookie, remote_csrf, csrf_hash;
};

using EventPtr = std::shared_ptr<Event>;

struct ProcessState {
  SharedMap<std::string, json::Json> RUN_PROGRESS;
  SharedMap<std::string, EventPtr> RUN_CANCEL;
  SharedMap<std::string, EventPtr> RUN_PAUSE;  // set: the run may proceed; cleared: pause requested
  SharedMap<std::string, json::Json> RUN_OOS_RERANK;
  std::mutex RUN_OOS_RERANK_LOCK;
  FifoSemaphore RUN_SEMAPHORE{1};
  SharedMap<std::tuple<std::string, std::string, std::int64_t>, json::Json> CANDIDATE_REPORT_CACHE;
  SharedMap<std::string, std::shared_ptr<EventBuffer>> RUN_EVENTS;
  std::mutex RUN_EVENTS_LOCK;
  static constexpr std::size_t RUN_EVENTS_MAX = 4000;
  static constexpr std::size_t RUN_EVENTS_KEEP_RUNS = 6;
  SharedMap<std::string, std::pair<double, double>> HEARTBEAT_STATE;  // wall-clock and CPU seconds
  SharedMap<std::string, std::vector<double>> AUTH_ATTEMPTS;
  std::mutex AUTH_LOCK;
  SharedMap<std::string, DesktopSession> DESKTOP_REMOTE_SESSIONS;
  std::mutex DESKTOP_REMOTE_LOCK;
  SharedMap<std::string, json::Json> AI_DOWNLOAD_JOBS;
  SharedMap<std::string, json::Json> AI_IMPORT_JOBS;
  static constexpr std::int64_t MAX_GGUF_BYTES = 21474836480;
  SharedMap<std::string, json::Json> MT5_AUTO_JOBS;
  static constexpr const char* SAMPLE_DATASET_NAME = "XAUUSD_M1_202511170100_202611132259.csv";
  std::string SAMPLE_DATASET_URL;
  std::string SAMPLE_DATASET_SHA256;
  static constexpr std::int64_t SAMPLE_DATASET_MAX_BYTES = 62914560;
  json::Json sample_dl = {{"state", "idle"}, {"received", 0}, {"total", 0}, {"error", ""}};
  std::mutex sample_dl_lock;
};

}  // namespace torvik::service::web
