/*
 * Exits are collected by polling: callers append a pid and its deadline to a list under the mutex,
 * and one detached thread sweeps that list with non-blocking waitpid about every 10 ms, dropping
 * what has exited and killing what is overdue.
 */
#include "engine/workers/reaper.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace torvik::workers {

namespace {

class Reaper {
 public:
  void add(pid_t pid, std::chrono::milliseconds grace) {
    std::lock_guard lock(mu_);
    pending_.push_back({pid, std::chrono::steady_clock::now() + grace, false});
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Pending {
    pid_t pid;
    std::chrono::steady_clock::time_point kill_at;
    bool killed;
  };

  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !pending_.empty(); });
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t k = 0; k < pending_.size();) {
        Pending& p = pending_[k];
        int status = 0;
        const pid_t r = ::waitpid(p.pid, &status, WNOHANG);
        // ECHILD means the pid is no longer a child to wait for, so it is dropped as if collected.
        // The last entry moves into its slot, so k stays put to examine that one next.
        if (r == p.pid || (r < 0 && errno == ECHILD)) {
          pending_[k] = pending_.back();
          pending_.pop_back();
          continue;
        }
        // A killed entry stays listed until a later sweep collects it.
        if (!p.killed && now >= p.kill_at) {
          ::kill(p.pid, SIGKILL);
          p.killed = true;
        }
        ++k;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> pending_;
  bool started_ = false;
};

// Never destroyed: its detached thread may run while the program exits.
Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

}  // namespace

void reap(pid_t pid, std::chrono::milliseconds grace) { reaper().add(pid, grace); }

}  // namespace torvik::workers
