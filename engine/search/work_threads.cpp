#include "engine/search/work_threads.hpp"

namespace torvik::search {

WorkThreads& WorkThreads::shared() {
  // Kept for the process's life: a thread still running at exit must not meet a destroyed queue.
  static WorkThreads* const threads = new WorkThreads();
  return *threads;
}

void WorkThreads::post(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0) {
      // Every thread is busy: one more, which takes the job once the lock is free.
      ++started_;
      threads_.emplace_back([this] { loop(); });
      return;
    }
    --idle_;  // promised to this job
  }
  work_.notify_one();
}

WorkThreads::~WorkThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::size_t WorkThreads::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::size_t WorkThreads::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkThreads::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released before the thread waits again
    lock.lock();
    ++idle_;
  }
}

void JobsDone::add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void JobsDone::remove() {
  // Notified under the lock: a waiter that sees the count reach zero may destroy this object at
  // once, so nothing of it is touched once the lock is released.
  std::lock_guard lock(mu_);
  --running_;
  ended_.notify_all();
}

void JobsDone::wait() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace torvik::search
