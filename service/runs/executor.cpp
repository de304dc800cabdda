#include "service/runs/executor.hpp"

#include "service/core/log.hpp"

#include <exception>
#include <iostream>

namespace torvik::service::runs {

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
