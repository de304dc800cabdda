// Independent pure computations run ahead on a few threads and taken strictly in index order.
//
//   OrderedWork work(n, threads, [&](std::size_t i) { return test(member[i]); });
//   for (i...) { poll(); Json r = work.take(i); report(r); }
//
// With one thread nothing runs ahead: take(i) computes item i when asked. With more, `threads`
// jobs on the process's work threads (engine/search/work_threads.hpp) start at the first take
// and work in index order, at most kAheadPerThread x `threads` items from the one last asked for
// (room enough that a slow item does not leave the other threads idle), so a caller held between two takes (a paused run) holds the work too; take(i)
// waits for item i and rethrows what it raised. Destroying the object lets running items finish
// and starts no new one, so a caller that stops early (cancellation, a failure) returns once the
// items already running are done.
#pragma once

#include "engine/json/json.hpp"
#include "engine/search/work_threads.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace torvik::run {

class OrderedWork {
 public:
  static constexpr std::size_t kAheadPerThread = 3;

  using Task = std::function<json::Json(std::size_t)>;

  OrderedWork(std::size_t count, int threads, Task task);
  ~OrderedWork();
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // The result of item i (each index taken once).
  json::Json take(std::size_t i);

 private:
  struct Slot {
    std::optional<json::Json> value;
    std::exception_ptr error;
    bool done = false;
  };
  void worker();

  Task task_;
  std::vector<Slot> slots_;
  std::size_t thread_count_ = 0;
  std::size_t next_ = 0;    // next item to start
  std::size_t asked_ = 0;   // item last asked for; items up to asked_ + thread_count_ - 1 may run
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;  // an item is done
  std::condition_variable room_;   // the window moved, or stop
  bool started_ = false;
  search::JobsDone running_;  // the work-thread jobs still inside worker()
};

}  // namespace torvik::run
