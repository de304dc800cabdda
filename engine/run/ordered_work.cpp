#include "engine/run/ordered_work.hpp"

#include <algorithm>

namespace torvik::run {

OrderedWork::OrderedWork(std::size_t count, int threads, Task task) : task_(std::move(task)), slots_(count) {
  const std::size_t n = std::min<std::size_t>(count, threads > 1 ? static_cast<std::size_t>(threads) : 0);
  threads_.reserve(n);
  for (std::size_t k = 0; k < n; ++k) threads_.emplace_back([this] { worker(); });
}

OrderedWork::~OrderedWork() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
}

void OrderedWork::worker() {
  while (!stop_) {
    const std::size_t i = next_.fetch_add(1);
    if (i >= slots_.size()) return;
    Slot result;
    try {
      result.value = task_(i);
    } catch (...) {
      result.error = std::current_exception();
    }
    result.done = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[i] = std::move(result);
    }
    ready_.notify_all();
  }
}

json::Json OrderedWork::take(std::size_t i) {
  if (threads_.empty()) return task_(i);
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return slots_[i].done; });
  Slot slot = std::move(slots_[i]);
  if (slot.error) std::rethrow_exception(slot.error);
  return std::move(*slot.value);
}

}  // namespace torvik::run
