// The overall percentage of a run from its stage reports, and the progress record callers keep.
#include "engine/run/run_progress.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvik::run {
namespace {

using json::Json;

TEST(RunPercent, EachStageStandsForItsShareOfTheRun) {
  struct Case {
    const char* stage;
    std::int64_t current, total;
    const char* percent;  // as stored, one decimal; a constant stage a whole number
  };
  const Case cases[] = {
      {"population_init", 0, 450, "4"},
      {"population_init", 9, 1, "4"},
      {"is_search", 0, 0, "5.0"},
      {"is_search", 50, 100, "27.5"},
      {"is_search", 1, 3, "20.0"},
      {"is_search", 450, 450, "50.0"},
      {"oos_ranking", 3, 12, "56.2"},  // 56.25 rounds to even on its exact value
      {"monte_carlo", 2, 12, "79"},
      {"wfo_anchored", 6, 12, "85.0"},
      {"validation", 12, 12, "98.0"},
      {"no_such_stage", 2, 4, "88.0"},  // an unknown stage weighs as the validation stage
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + std::to_string(c.current) + "/" + std::to_string(c.total));
    EXPECT_EQ(json::dumps(run_percent(c.stage, c.current, c.total)), c.percent);
  }
  // Every stage of the run has a weight.
  for (const auto& s : search::kRunStages) {
    EXPECT_NE(std::find_if(kStageWeights.begin(), kStageWeights.end(),
                           [&](const StageWeight& w) { return w.stage == s.stage; }),
              kStageWeights.end())
        << s.text;
  }
}

TEST(RunProgressRecord, AReportReplacesThePositionAndItsDetailComesLast) {
  RunProgressRecord record;
  record.apply({"is_search", 50, 100, "Genetic generation 1/2", Json{{"generation", 1}, {"message", "from detail"}}},
               1700000000.5);
  EXPECT_EQ(json::dumps(record.to_json()),
            R"({"phase": "is_search", "percent": 27.5, "current": 50, "total": 100, "message": "from detail", )"
            R"("updated_at": 1700000000.5, "generation": 1})");
  // A report without detail drops the previous one.
  record.apply({"monte_carlo", 1, 4, "Monte Carlo candidate 1/4", std::nullopt}, 1700000001.0);
  EXPECT_EQ(json::dumps(record.to_json()),
            R"({"phase": "monte_carlo", "percent": 79, "current": 1, "total": 4, )"
            R"("message": "Monte Carlo candidate 1/4", "updated_at": 1700000001.0})");
}

}  // namespace
}  // namespace torvik::run
