// Walk-forward reports sent to the pool ahead of the validation: handed over only for the very
// specifications sent, each once, and the tasks nobody takes cancelled.
#include "engine/run/wfo_ahead.hpp"
#include "tests/engine/search/fake_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace torvik::run {
namespace {

using json::Json;
using search::testing::FakePool;
using search::testing::FakePoolOptions;

Json spec(Json period) { return Json{{"family", "Trend"}, {"params", {{"period", std::move(period)}}}}; }

// A pool whose walk-forward task answers the text of the specification it was given.
FakePoolOptions echoing(int workers) {
  FakePoolOptions options = FakePoolOptions::of(workers);
  options.wfo_task = [](const Json& s) { return search::WfoRecord{Json{{"of", json::dumps(s)}}, {}}; };
  return options;
}

TEST(WfoAhead, HandsOverEachReportOnceAndOnlyForTheTextSent) {
  FakePool pool(search::PoolData{}, echoing(2));
  WfoAhead ahead(&pool);
  const std::vector<Json> sent = {spec(14), spec(20)};
  ahead.send(sent);
  ahead.send(sent);  // nothing is sent twice
  EXPECT_EQ(ahead.sent(), 2U);

  const std::optional<Json> first = ahead.take(spec(20));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["of"], json::dumps(spec(20)));
  const struct {
    const char* why;
    Json asked;
  } refused[] = {
      {"taken already", spec(20)},
      {"never sent", spec(30)},
      {"the same rule under another text", spec(14.0)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(ahead.take(c.asked).has_value());
  }
  EXPECT_EQ(ahead.take(spec(14)).value()["of"], json::dumps(spec(14)));
  EXPECT_EQ(ahead.held(), 0U);
}

TEST(WfoAhead, AFailedTaskOrNoPoolLeavesTheReportToTheCaller) {
  FakePoolOptions failing = echoing(1);
  failing.error_record = [](std::size_t n) { return n == 0; };
  failing.wait_fails = [](std::size_t n) { return n == 1; };
  FakePool pool(search::PoolData{}, failing);
  WfoAhead ahead(&pool);
  ahead.send(std::vector<Json>{spec(1), spec(2), spec(3)});
  EXPECT_FALSE(ahead.take(spec(1)).has_value());  // an error record
  EXPECT_FALSE(ahead.take(spec(2)).has_value());  // a wait that failed
  EXPECT_TRUE(ahead.take(spec(3)).has_value());

  FakePool without_wfo(search::PoolData{}, FakePoolOptions::of(1));  // takes no walk-forward task
  WfoAhead refused(&without_wfo);
  refused.send(std::vector<Json>{spec(1)});
  EXPECT_EQ(refused.sent(), 0U);
  EXPECT_FALSE(refused.take(spec(1)).has_value());

  WfoAhead in_process(nullptr);
  in_process.send(std::vector<Json>{spec(1)});
  EXPECT_EQ(in_process.sent(), 0U);
  EXPECT_FALSE(in_process.take(spec(1)).has_value());
}

// One worker held by a first task: the tasks sent after it stay queued, so what keep_only and
// the destructor cancel can be counted.
TEST(WfoAhead, TasksNobodyTakesAreCancelled) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  FakePoolOptions options = echoing(1);
  options.wfo_task = [&](const Json& s) {
    if (s == spec(0)) {
      std::unique_lock lock(m);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return search::WfoRecord{Json{{"of", json::dumps(s)}}, {}};
  };
  auto log = std::make_shared<search::testing::PoolLog>();
  FakePool pool(search::PoolData{}, options, log);
  {
    WfoAhead ahead(&pool);
    ahead.send(std::vector<Json>{spec(0)});
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return started; });
    }
    ahead.send(std::vector<Json>{spec(1), spec(2), spec(3)});
    // The bank turned out other than foreseen: spec(1) and spec(2) left it, spec(4) came in.
    ahead.keep_only(std::vector<Json>{spec(0), spec(3), spec(4)});
    EXPECT_EQ(log->cancelled, 2U);
    EXPECT_FALSE(ahead.take(spec(1)).has_value());
    ahead.send(std::vector<Json>{spec(3), spec(4)});
    EXPECT_EQ(ahead.sent(), 5U);
    EXPECT_EQ(ahead.held(), 3U);
  }
  // Destroyed untaken (a cancelled run): the queued spec(3) and spec(4) are cancelled too.
  EXPECT_EQ(log->cancelled, 4U);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace torvik::run
