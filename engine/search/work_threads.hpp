// The long-lived threads a run's side work runs on: the settling of a bred island ahead of the
// search, the bank's update beside the search, and the ordered work of validation.
//
//   WorkThreads::shared().post([&] { ... });   // runs on an idle thread
//
// A job never waits for a thread: it goes to an idle one, and a new thread starts only when every
// thread is busy, so a job may wait for another job without deadlock. Threads are kept once
// started; a process therefore holds as many as its busiest moment needed, and a run started
// after another starts none. A job must not raise (callers catch what their work raises and
// hand it over themselves).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace torvik::search {

class WorkThreads {
 public:
  using Job = std::function<void()>;

  // The process's threads; never destroyed, so a job may still be running at exit.
  static WorkThreads& shared();

  WorkThreads() = default;
  // Lets the queued jobs run, then ends every thread.
  ~WorkThreads();
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  void post(Job job);

  // Threads started so far, and those of them waiting for a job now.
  std::size_t started() const;
  std::size_t idle() const;

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<Job> jobs_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a job and not yet promised one
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Waits for jobs posted on WorkThreads to end: each posted job holds one count.
//
//   JobsDone done;
//   done.add(); WorkThreads::shared().post([&] { work(); done.remove(); });
//   done.wait();
class JobsDone {
 public:
  void add();
  void remove();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
};

}  // namespace torvik::search
