// The one pool of threads that does the engine work of finished runs: candidate reports read on
// demand, the background preparation of a run's reports, and the re-ranking of older runs.
//
// Reads come first: a free thread takes the oldest read whose owner has fewer than
// kOwnerReadBuilds reads running, and only when there is none a unit of background work, from the
// oldest background item that has one ready. A background item hands out one unit at a time
// (`next`), so a long preparation yields to reads between its ranks.
//
//   BuildPool pool(workers::worker_budget());
//   pool.read("ann@example.com", [&] { build(rank); }, [&] { refuse(); });
//   pool.background(preparation);   // a BackgroundWork
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvik::service::runs {

// On-demand builds of one owner that run at once.
inline constexpr int kOwnerReadBuilds = 2;

class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  // The next unit, or an empty function when none is ready now. Called under the pool's lock:
  // it must be quick and must not call the pool.
  virtual std::function<void()> next() = 0;
  // True once no further unit will come.
  virtual bool done() const = 0;
};

class BuildPool {
 public:
  explicit BuildPool(int workers);
  ~BuildPool();  // stop()
  BuildPool(const BuildPool&) = delete;
  BuildPool& operator=(const BuildPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }
  // False, and nothing queued, once the pool stops. `cancel` runs instead of `work` when the
  // pool stops before the read has started.
  bool read(const std::string& owner, std::function<void()> work, std::function<void()> cancel);
  void background(std::shared_ptr<BackgroundWork> work);
  // Wakes the threads: a background item has a unit ready that it had not before.
  void wake();
  // Takes no further work; waits for the units running. Work still queued is dropped.
  void stop();

 private:
  struct Read {
    std::string owner;
    std::function<void()> work;
    std::function<void()> cancel;
  };
  void loop();
  bool take_locked(std::function<void()>& unit, std::string& owner);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Read> reads_;
  std::map<std::string, int> reading_;  // reads running per owner
  std::deque<std::shared_ptr<BackgroundWork>> background_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace torvik::service::runs
