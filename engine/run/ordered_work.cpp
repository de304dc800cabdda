/*
 * Jobs claim indexes under one mutex, compute without holding it and store each outcome in the
 * slot of that index. take() moves the window forward, waits for its slot and moves the result
 * out, so results leave in the caller's order whatever order they finish in.
 */
#include "engine/run/ordered_work.hpp"

#include <algorithm>

namespace torvik::run {

OrderedWork::OrderedWork(std::size_t count, int threads, Task task)
    : task_(std::move(task)),
      slots_(count),
      thread_count_(std::min<std::size_t>(count, threads > 1 ? static_cast<std::size_t>(threads) : 0)) {}

OrderedWork::~OrderedWork() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  // The jobs use this object's members, so it must not go away before the last one has left
  // worker().
  running_.wait();
}

void OrderedWork::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // With 4 threads and item 0 asked for, items 0 to 11 may start; asking for item 1 opens item
    // 12.
    room_.wait(lock, [&] { return stop_ || next_ >= slots_.size() || next_ < asked_ + kAheadPerThread * thread_count_; });
    if (stop_ || next_ >= slots_.size()) return;
    const std::size_t i = next_++;
    lock.unlock();
    Slot result;
    try {
      result.value = task_(i);
    } catch (...) {
      result.error = std::current_exception();
    }
    result.done = true;
    lock.lock();
    slots_[i] = std::move(result);
    ready_.notify_all();
  }
}

json::Json OrderedWork::take(std::size_t i) {
  if (thread_count_ == 0) return task_(i);
  std::unique_lock<std::mutex> lock(mutex_);
  // Nothing runs before the first item is asked for.
  if (!started_) {
    started_ = true;
    for (std::size_t k = 0; k < thread_count_; ++k) {
      running_.add();
      search::WorkThreads::shared().post([this] {
        worker();
        running_.remove();
      });
    }
  }
  asked_ = std::max(asked_, i);
  room_.notify_all();
  ready_.wait(lock, [&] { return slots_[i].done; });
  Slot slot = std::move(slots_[i]);
  if (slot.error) std::rethrow_exception(slot.error);
  return std::move(*slot.value);
}

}  // namespace torvik::run
