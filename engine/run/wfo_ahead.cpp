/*
 * Holds walk-forward tasks in a map keyed by the dumped text of their specification: send fills
 * it, keep_only prunes it, and take removes one task and waits for it. One mutex guards the map,
 * the refusal flag and the counter.
 */
#include "engine/run/wfo_ahead.hpp"

#include <set>
#include <utility>

namespace torvik::run {

WfoAhead::~WfoAhead() {
  for (auto& [text, task] : tasks_) task->cancel();
}

void WfoAhead::send(std::span<const json::Json> specs) {
  std::lock_guard lock(mutex_);
  if (pool_ == nullptr || refused_) return;
  for (const json::Json& spec : specs) {
    std::string text = json::dumps(spec);
    // Each task is stored before the next specification is examined, so a duplicate within the
    // same call is skipped too.
    if (tasks_.count(text) != 0) continue;
    try {
      std::unique_ptr<search::TaskFuture<search::WfoRecord>> task = pool_->submit_wfo(spec);
      if (!task) {
        refused_ = true;  // the pool takes no walk-forward task
        return;
      }
      tasks_.emplace(std::move(text), std::move(task));
      ++sent_;
    } catch (...) {
      refused_ = true;  // what it took already stays; the rest is made by the caller
      return;
    }
  }
}

void WfoAhead::keep_only(std::span<const json::Json> specs) {
  // The texts are built before locking, which keeps the time under the mutex short.
  std::set<std::string> kept;
  for (const json::Json& spec : specs) kept.insert(json::dumps(spec));
  std::lock_guard lock(mutex_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (kept.count(it->first) != 0) {
      ++it;
      continue;
    }
    it->second->cancel();
    it = tasks_.erase(it);
  }
}

std::optional<json::Json> WfoAhead::take(const json::Json& spec) {
  std::unique_ptr<search::TaskFuture<search::WfoRecord>> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return std::nullopt;
    // Extraction transfers ownership under the lock, so of two threads asking for the same
    // specification only one gets the task.
    auto node = tasks_.extract(json::dumps(spec));
    if (!node) return std::nullopt;
    task = std::move(node.mapped());
  }
  // Waits with the mutex released, so other threads can send or take meanwhile.
  try {
    search::WfoRecord record = task->wait();
    if (!record.error.empty()) return std::nullopt;
    return std::move(record.report);
  } catch (const search::TaskFailed&) {
    return std::nullopt;
  }
}

std::size_t WfoAhead::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t WfoAhead::held() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace torvik::run
