// The stages of a research run, in the order a run passes them, with the text each one has in
// progress reports and events ("is_search", ...): one table, read both ways.
//
//   stage_text(RunStage::IsSearch)   -> "is_search"
//   stage_of("wfo_anchored")         -> RunStage::WfoAnchored; nullopt for a text of no stage
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace torvik::search {

enum class RunStage {
  PopulationInit,  // the first islands are drawn
  IsSearch,        // the genetic search in sample (the parent fill and the bred generations)
  OosRanking,      // the out-of-sample ranking into the final bank
  MonteCarlo,      // each bank member's Monte Carlo test
  WfoAnchored,     // each bank member's anchored walk-forward test
  Validation,      // the gates, the selection
};

struct RunStageText {
  RunStage stage;
  std::string_view text;
};

inline constexpr std::array<RunStageText, 6> kRunStages = {{
    {RunStage::PopulationInit, "population_init"},
    {RunStage::IsSearch, "is_search"},
    {RunStage::OosRanking, "oos_ranking"},
    {RunStage::MonteCarlo, "monte_carlo"},
    {RunStage::WfoAnchored, "wfo_anchored"},
    {RunStage::Validation, "validation"},
}};

constexpr std::string_view stage_text(RunStage stage) {
  for (const RunStageText& s : kRunStages) {
    if (s.stage == stage) return s.text;
  }
  return {};
}

constexpr std::optional<RunStage> stage_of(std::string_view text) {
  for (const RunStageText& s : kRunStages) {
    if (s.text == text) return s.stage;
  }
  return std::nullopt;
}

static_assert(kRunStages[static_cast<int>(RunStage::Validation)].stage == RunStage::Validation,
              "the table lists the stages in enum order");

}  // namespace torvik::search
