/*
 * Runs queued work on a fixed set of threads that share one mutex and one condition variable.
 * Callers add reads or background items and notify; each thread waits in loop() until take_locked
 * hands it a unit, runs it without the lock, then frees the owner's place and notifies again.
 * Stopping cancels waiting reads and joins the threads.
 */
#include "service/runs/build_pool.hpp"

#include "service/core/log.hpp"

#include <algorithm>
#include <iostream>

namespace torvik::service::runs {

// At least one thread starts, even for 0 or a negative number. The threads run loop() at once,
// which works because threads_ is the last member declared and the mutex and queues already exist.
BuildPool::BuildPool(int workers) {
  const int n = std::max(1, workers);
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
}

BuildPool::~BuildPool() { stop(); }

bool BuildPool::read(const std::string& owner, std::function<void()> work, std::function<void()> cancel) {
  {
    std::lock_guard lock(mutex_);
    // On false neither function will be called, so the caller has to answer the read itself.
    if (stopping_) return false;
    reads_.push_back(Read{owner, std::move(work), std::move(cancel)});
  }
  changed_.notify_all();
  return true;
}

void BuildPool::background(std::shared_ptr<BackgroundWork> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    background_.push_back(std::move(work));
  }
  changed_.notify_all();
}

void BuildPool::wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

// Must not run on a pool thread, which would then try to join itself.
void BuildPool::stop() {
  std::deque<Read> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(reads_);
    background_.clear();
  }
  changed_.notify_all();
  // The cancels run outside the lock, as they may take other locks, and before the joins, so
  // waiting callers are not held up by long units.
  for (Read& r : dropped) {
    if (r.cancel) r.cancel();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

bool BuildPool::take_locked(std::function<void()>& unit, std::string& owner) {
  for (auto it = reads_.begin(); it != reads_.end(); ++it) {
    // With reads A, A, A, B and a limit of 2, two threads take the first two A reads and a third
    // passes over the last A to take B.
    if (reading_[it->owner] < kOwnerReadBuilds) {
      owner = it->owner;
      unit = std::move(it->work);
      reads_.erase(it);
      ++reading_[owner];
      return true;
    }
  }
  for (auto it = background_.begin(); it != background_.end();) {
    if ((*it)->done()) {
      it = background_.erase(it);
      continue;
    }
    // next() runs under the pool's lock, so whatever lock it takes comes second in the order. An
    // item with nothing ready keeps its place.
    if (auto next = (*it)->next()) {
      unit = std::move(next);
      owner.clear();
      return true;
    }
    ++it;
  }
  return false;
}

void BuildPool::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    std::function<void()> unit;
    std::string owner;
    // The predicate itself takes the unit. When stopping it short-circuits, so the unit stays
    // empty and the thread ends.
    changed_.wait(lock, [&] { return stopping_ || take_locked(unit, owner); });
    if (!unit) return;
    lock.unlock();
    try {
      unit();
    } catch (const std::exception& e) {
      // Units answer their own callers; what escapes is only logged.
      log_line(std::cerr, std::string("candidate work failed: ") + e.what());
    } catch (...) {
      log_line(std::cerr, "candidate work failed");
    }
    // Destroys what the unit captured while the lock is not held.
    unit = nullptr;
    lock.lock();
    if (!owner.empty() && --reading_[owner] == 0) reading_.erase(owner);
    lock.unlock();
    // The freed place may make a read eligible that other threads passed over.
    changed_.notify_all();
    lock.lock();
  }
}

}  // namespace torvik::service::runs
