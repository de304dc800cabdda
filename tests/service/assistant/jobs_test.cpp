// The job maps: caps on running jobs, the finished records kept, changes in one step.
#include "service/assistant/model_jobs.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace torvik::service::assistant::testing {
namespace {

TEST(JobMap, RunningCapAndTheLastHundredFinishedRecords) {
  JobMap jobs(2);
  const auto a = jobs.start({{"status", "queued"}});
  const auto b = jobs.start({{"status", "queued"}});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << *a;
  EXPECT_FALSE(jobs.start({{"status", "queued"}}));
  jobs.update(*a, {{"status", "downloading"}});  // not final: still running
  EXPECT_FALSE(jobs.start({{"status", "queued"}}));
  jobs.update(*a, {{"status", "failed"}, {"message", "x"}});
  jobs.update(*a, {{"status", "failed"}});  // a second final change frees nothing more
  const auto c = jobs.start({{"status", "queued"}});
  ASSERT_TRUE(c);
  EXPECT_FALSE(jobs.start({{"status", "queued"}}));
  EXPECT_EQ(jobs.running(), 2);
  EXPECT_EQ(jobs.get(*a)->dump(), R"({"id":")" + *a + R"(","status":"failed","message":"x"})");

  // 100 more finished jobs push the two older finished records out; a running one stays.
  jobs.update(*c, {{"status", "complete"}});
  for (int i = 0; i < 100; ++i) {
    const auto id = jobs.start({{"status", "queued"}});
    ASSERT_TRUE(id) << i;
    jobs.update(*id, {{"status", "complete"}});
  }
  EXPECT_FALSE(jobs.get(*a));
  EXPECT_FALSE(jobs.get(*c));
  EXPECT_TRUE(jobs.get(*b));
}

}  // namespace
}  // namespace torvik::service::assistant::testing
