/*
 * Hands queued runs to one worker thread, which passes each to the work callback outside the lock.
 * The queue and the stop flag are shared under one mutex, and the condition variable wakes the
 * worker when either changes. A run leaves the queue before its work begins, so withdrawing and
 * counting see waiting runs only. After a stop the worker takes nothing more, and what still waits
 * stays in the queue.
 */
#include "service/runs/executor.hpp"

#include "service/core/log.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <iostream>

namespace torvik::service::runs {

// The thread may enter loop() at once, so thread_ is declared last: the mutex, queue and flag
// exist by then.
RunExecutor::RunExecutor(Work work) : work_(std::move(work)), thread_([this] { loop(); }) {}

RunExecutor::~RunExecutor() { stop(); }

void RunExecutor::submit(QueuedRun run) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(run));
  }
  changed_.notify_one();
}

std::size_t RunExecutor::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool RunExecutor::withdraw(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedRun& r) { return r.run_id == run_id; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

std::vector<QueuedRun> RunExecutor::withdraw_all() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedRun> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool RunExecutor::others_waiting(const std::string& owner) const {
  std::lock_guard lock(mutex_);
  return std::any_of(queue_.begin(), queue_.end(), [&](const QueuedRun& r) { return r.owner != owner; });
}

void RunExecutor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RunExecutor::loop() {
  for (;;) {
    QueuedRun next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is read, so a stop wins over runs still waiting.
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work_(next);
    } catch (const std::exception& e) {
      // The run's own outcome could not be recorded; its row stays active until the next start.
      log_line(std::cerr, "run " + next.run_id + " ended without its outcome recorded: " + e.what());
    }
  }
}

}  // namespace torvik::service::runs
