// The in-memory state the handlers share, lost with the process: the blocks subsystems build
// their state records from (a map whose single operations are atomic, a flag threads wait on, a
// first-come semaphore) and the registry of those records. A sequence that tests and then changes
// a record holds that record's own lock around it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <typeindex>
#include <typeinfo>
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

// The in-memory state of the subsystems: one record per subsystem, defined in the subsystem's own
// folder and made once while the service loads (emplace); handlers reach their own record by its
// type (get). The web core holds the records without knowing their insides. Records are only
// added while loading, so reading them afterwards needs no lock; each record guards itself.
class SubsystemStates {
 public:
  // Throws std::logic_error when a record of the type is already held.
  template <class State, class... Args>
  State& emplace(Args&&... args) {
    auto state = std::make_shared<State>(std::forward<Args>(args)...);
    if (!states_.emplace(std::type_index(typeid(State)), state).second) {
      throw std::logic_error(std::string("a second state record of ") + typeid(State).name());
    }
    return *state;
  }
  // Throws std::logic_error naming the type when no record of it is held.
  template <class State>
  State& get() const {
    auto it = states_.find(std::type_index(typeid(State)));
    if (it == states_.end()) throw std::logic_error(std::string("no state record of ") + typeid(State).name());
    return *static_cast<State*>(it->second.get());
  }
  template <class State>
  bool has() const {
    return states_.count(std::type_index(typeid(State))) > 0;
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace torvik::service::web
