// Settling the genomes of a bred island on a thread beside the search's (one of the run's
// long-lived work threads), a bounded distance ahead of the genomes the search takes on its own
// thread, so that the two halves of each genome's work
// overlap. Items are taken strictly in island order.
//
//   std::deque<Settled> queue;
//   SettleAhead settler(island.size(), kSettleAhead);
//   settler.start<Settled>(queue, [&](std::size_t j, const CancelPoll& poll) { return settle(j, poll); });
//   for (j = 0; j < n; ++j) Settled s = settler.take(queue, j, check_cancel);
#pragma once

#include "engine/errors/errors.hpp"
#include "engine/search/run_callbacks.hpp"
#include "engine/search/task_pool.hpp"
#include "engine/search/work_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace torvik::search {

// The settling of a bred island on a work thread, a bounded distance ahead of the genomes
// taken on the search's thread: the two halves of each genome's work overlap. Settling polls only
// `stop` (the run's callbacks are called on the search's thread alone) and ends at the first
// failure, which the search's thread raises when it reaches that genome.
class SettleAhead {
 public:
  using Settle = std::function<void(std::size_t j, const CancelPoll& poll)>;

  SettleAhead(std::size_t count, std::size_t window) : window_(window), count_(count) {}
  ~SettleAhead() { stop(); }

  // `after`, when given, runs on the work thread once every item is settled (not after a stop
  // or a failure first); stop() waits for it.
  template <class Item>
  void start(std::deque<Item>& queue, std::function<Item(std::size_t, const CancelPoll&)> settle,
             std::function<void()> after = {}) {
    done_.add();
    WorkThreads::shared().post([this, &queue, settle = std::move(settle), after = std::move(after)] {
      if (settle_all(queue, settle) && after) after();
      done_.remove();
    });
  }

  // The item of genome j, waited for; `poll` is called every few milliseconds meanwhile. Raises
  // what settling genome j raised.
  template <class Item>
  Item take(std::deque<Item>& queue, std::size_t j, const std::function<void()>& poll) {
    std::unique_lock lock(m_);
    while (queue.empty() && !(failure_ && failed_at_ == j)) {
      ready_.wait_for(lock, std::chrono::milliseconds(2));
      if (queue.empty() && poll) {
        lock.unlock();
        poll();
        lock.lock();
      }
    }
    if (queue.empty()) std::rethrow_exception(failure_);
    Item item = std::move(queue.front());
    queue.pop_front();
    room_.notify_all();
    return item;
  }

  // Stops settling and waits until the work thread has left it. Safe to call twice.
  void stop() noexcept {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    room_.notify_all();
    done_.wait();
  }

 private:
  // True when every item was settled.
  template <class Item>
  bool settle_all(std::deque<Item>& queue, const std::function<Item(std::size_t, const CancelPoll&)>& settle) {
    const CancelPoll poll = [this] {
      if (stopping_) throw RunCancelled(cancel_message(CancelPoint::Genome));
    };
    for (std::size_t j = 0; j < count_; ++j) {
      {
        std::unique_lock lock(m_);
        room_.wait(lock, [&] { return stopping_ || queue.size() < window_; });
        if (stopping_) return false;
      }
      try {
        Item item = settle(j, poll);
        std::lock_guard lock(m_);
        queue.push_back(std::move(item));
      } catch (...) {
        std::lock_guard lock(m_);
        failure_ = std::current_exception();
        failed_at_ = j;
        ready_.notify_all();
        return false;
      }
      ready_.notify_all();
    }
    return true;
  }

  const std::size_t window_;
  const std::size_t count_;
  std::mutex m_;
  std::condition_variable room_;
  std::condition_variable ready_;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::size_t failed_at_ = 0;
  JobsDone done_;
};

}  // namespace torvik::search
