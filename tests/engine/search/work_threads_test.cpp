#include "engine/search/work_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace torvik::search {
namespace {

// The thread ids the jobs of one round ran on: `jobs` jobs that all wait for one another, so
// each holds its own thread until every one of them has started.
std::set<pid_t> round_of(WorkThreads& threads, int jobs) {
  std::latch all_started(jobs);
  std::mutex mu;
  std::set<pid_t> tids;
  JobsDone done;
  for (int k = 0; k < jobs; ++k) {
    done.add();
    threads.post([&] {
      {
        std::lock_guard lock(mu);
        tids.insert(::gettid());
      }
      all_started.arrive_and_wait();
      done.remove();
    });
  }
  done.wait();
  // A job's end is signalled from inside it: its thread is idle again a moment later.
  while (threads.idle() < threads.started()) std::this_thread::yield();
  return tids;
}

TEST(WorkThreads, JobsThatWaitForEachOtherEachGetAThreadAndLaterRoundsReuseThem) {
  WorkThreads threads;
  const std::set<pid_t> first = round_of(threads, 4);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(threads.started(), 4u);
  for (int jobs : {1, 3, 4}) {
    SCOPED_TRACE(jobs);
    const std::set<pid_t> later = round_of(threads, jobs);
    EXPECT_EQ(later.size(), static_cast<std::size_t>(jobs));
    for (pid_t tid : later) EXPECT_TRUE(first.contains(tid)) << tid;
    EXPECT_EQ(threads.started(), 4u);
  }
  // A busier round starts only the threads it lacks.
  EXPECT_EQ(round_of(threads, 6).size(), 6u);
  EXPECT_EQ(threads.started(), 6u);
}

TEST(WorkThreads, AJobPostedFromAJobRunsBesideIt) {
  WorkThreads threads;
  std::atomic<bool> inner_ran{false};
  JobsDone done;
  done.add();
  threads.post([&] {
    std::latch inner_done(1);
    threads.post([&] {
      inner_ran = true;
      inner_done.count_down();
    });
    inner_done.wait();  // would wait forever if the inner job queued behind this one
    done.remove();
  });
  done.wait();
  EXPECT_TRUE(inner_ran);
}

}  // namespace
}  // namespace torvik::search
