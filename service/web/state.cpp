/*
 * Each type guards its fields with its own mutex, and the calls that can let a waiter go on notify
 * after unlocking, so a woken thread need not block on the notifier.
 */
#include "service/web/state.hpp"

namespace torvik::service::web {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return set_; });
}

void FifoSemaphore::acquire() {
  std::unique_lock lock(mutex_);
  const auto ticket = next_ticket_++;
  // Tickets are served strictly in turn: with ticket 3 waiting for a free place, ticket 4 waits
  // too, even if it wakes first.
  changed_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
  ++serving_;
  --free_;
  lock.unlock();
  // The next ticket may be able to enter at once if places remain. All are woken because a single
  // wake-up could reach a thread whose turn it is not.
  changed_.notify_all();
}

void FifoSemaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  changed_.notify_all();
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

}  // namespace torvik::service::web
