#include "engine/run/ordered_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace torvik::run {
namespace {

using json::Json;

// Items that finish in reverse order of their index when run side by side.
Json slow_first(std::size_t i, std::size_t n) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * static_cast<int>(n - i)));
  return Json{{"item", i}};
}

TEST(OrderedWork, ResultsComeInIndexOrderWhateverTheThreads) {
  constexpr std::size_t n = 12;
  for (int threads : {1, 2, 5, 32}) {
    SCOPED_TRACE(threads);
    OrderedWork work(n, threads, [](std::size_t i) { return slow_first(i, n); });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(work.take(i)["item"], i);
  }
}

TEST(OrderedWork, AFailingItemRaisesWhenItIsTaken) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    OrderedWork work(4, threads, [](std::size_t i) -> Json {
      if (i == 2) throw std::invalid_argument("item 2");
      return Json(i);
    });
    EXPECT_EQ(work.take(0), 0);
    EXPECT_EQ(work.take(1), 1);
    EXPECT_THROW(work.take(2), std::invalid_argument);
    EXPECT_EQ(work.take(3), 3);
  }
}

TEST(OrderedWork, StoppingEarlyStartsNoFurtherItems) {
  std::atomic<int> started{0};
  {
    OrderedWork work(100, 2, [&](std::size_t) {
      ++started;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return Json(nullptr);
    });
    work.take(0);
  }
  // Items already running finish; no new one starts (all 100 would take a second).
  EXPECT_LT(started.load(), 50);
  // One thread computes only what is asked for.
  int computed = 0;
  {
    OrderedWork work(10, 1, [&](std::size_t) { return Json(++computed); });
    work.take(0);
  }
  EXPECT_EQ(computed, 1);
}

// A caller held between two takes (a paused run waiting in its callback) keeps the threads
// from working through the rest; nothing runs before the first take (a run cancelled before
// its first member does no work).
TEST(OrderedWork, ItemsRunOnlyAFewAheadOfWhatWasTaken) {
  std::atomic<int> started{0};
  const auto task = [&](std::size_t i) {
    ++started;
    return Json(i);
  };
  const auto held = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  {
    OrderedWork work(100, 2, task);
    held();
    EXPECT_EQ(started.load(), 0);
  }
  {
    OrderedWork work(100, 2, task);
    EXPECT_EQ(work.take(0), 0);
    held();
    EXPECT_LE(started.load(), 6);  // the item taken and at most three per thread ahead
    EXPECT_EQ(work.take(1), 1);
    EXPECT_EQ(work.take(2), 2);
  }
}

// A validation stage after another (Monte Carlo, then walk-forward, run after run) works on the
// threads the first one started: they outlive it.
TEST(OrderedWork, LaterWorkRunsOnTheThreadsEarlierWorkStarted) {
  const auto tids_of_one_run = [] {
    std::mutex mu;
    std::set<pid_t> tids;
    OrderedWork work(24, 3, [&](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mu);
      tids.insert(::gettid());
      return Json(i);
    });
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(work.take(i), i);
    return tids;
  };
  // The threads of this process alive now.
  const auto live_tids = [] {
    std::set<pid_t> tids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      tids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
    return tids;
  };
  tids_of_one_run();
  for (int run = 0; run < 3; ++run) {
    // The last run's jobs have ended; their threads are waiting again a moment later.
    search::WorkThreads& threads = search::WorkThreads::shared();
    while (threads.idle() < threads.started()) std::this_thread::yield();
    const std::set<pid_t> before = live_tids();
    for (pid_t tid : tids_of_one_run()) EXPECT_TRUE(before.contains(tid)) << "run " << run << ": new thread " << tid;
  }
}

}  // namespace
}  // namespace torvik::run
