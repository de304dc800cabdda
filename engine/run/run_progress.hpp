// What a caller of a research run keeps of its progress: the overall percentage a stage's
// report stands for, and the progress record the run command and the runs service show.
//
//   RunProgressRecord record;
//   options.progress = [&](const search::Progress& p) { record.apply(p, wall_seconds_now()); };
//   record.percent     // 27.5 for is_search 50/100
//   record.to_json()   // {"phase", "percent", "current", "total", "message", "updated_at", ...detail}
//
// The percentage is not forced to rise: a later stage may stand for less than an earlier one.
#pragma once

#include "engine/json/json.hpp"
#include "engine/search/run_callbacks.hpp"
#include "engine/search/stages.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvik::run {

// A stage's share of the whole run: `base` + `span` x current / max(1, total), in percent.
struct StageWeight {
  search::RunStage stage;
  double base;
  double span;  // 0: the stage stands for `base` whatever its position
};

inline constexpr std::array<StageWeight, 6> kStageWeights = {{
    {search::RunStage::PopulationInit, 4, 0},
    {search::RunStage::IsSearch, 5, 45},
    {search::RunStage::OosRanking, 50, 25},
    {search::RunStage::MonteCarlo, 79, 0},
    {search::RunStage::WfoAnchored, 81, 8},
    {search::RunStage::Validation, 78, 20},
}};

// The overall percentage of a report, rounded to one decimal; a text of no known stage weighs
// as the validation stage. A stage of constant weight answers a whole number.
json::Json run_percent(std::string_view stage, std::int64_t current, std::int64_t total);

// The live record of a run's progress.
struct RunProgressRecord {
  std::string phase;                 // the stage text of the last report (or the caller's phase)
  json::Json percent = 0;            // as run_percent answers it
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::string message;
  double updated_at = 0.0;           // wall-clock seconds since the epoch of the last change
  json::Json detail = json::Json::object();  // the last report's detail mapping, if any

  // Takes a report in: phase, percent, position, message, time and detail.
  void apply(const search::Progress& p, double now);
  // The record's keys in order, the detail's members last (a detail member replaces a key of
  // the same name).
  json::Json to_json() const;
};

}  // namespace torvik::run
