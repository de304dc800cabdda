// The run executor: one thread taking admitted runs in admission order, so exactly one run
// executes at a time (the single engine slot) and a waiting run holds no request thread.
#pragma once

#include "engine/json/json.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvik::service::runs {

// What an admitted run carries to its execution: the validated request with its completed
// candidate space, and the owner.
struct QueuedRun {
  std::string run_id;
  json::Json request;
  std::string owner;
};

class RunExecutor {
 public:
  using Work = std::function<void(const QueuedRun&)>;
  explicit RunExecutor(Work work);
  ~RunExecutor();  // stop()
  RunExecutor(const RunExecutor&) = delete;
  RunExecutor& operator=(const RunExecutor&) = delete;

  void submit(QueuedRun run);
  // Runs not yet started.
  std::size_t waiting() const;
  // Takes a run not yet started out of the queue; false when it is not waiting there (it may
  // be executing already).
  bool withdraw(const std::string& run_id);
  // Takes every run not yet started out of the queue, in queue order.
  std::vector<QueuedRun> withdraw_all();
  // Whether a run of another owner than `owner` waits.
  bool others_waiting(const std::string& owner) const;
  // Takes no further run from the queue and waits for the one executing; idempotent.
  void stop();

 private:
  void loop();

  Work work_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<QueuedRun> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace torvik::service::runs
