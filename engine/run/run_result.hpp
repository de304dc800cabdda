// The run result: the one record a research run returns, assembled from the settings, the split,
// the in-sample search, the out-of-sample ranking, the bank's validation and the selection.
//
// Top-level keys, in order: dataset, run, selected_strategy, is_metrics,
// candidate_selection_warning, oos_metrics, prop_rule_screen, monte_carlo, is_daily_returns,
// oos_daily_returns, wfo, candidate_leaderboard_oos, classification, robustness,
// validation_summary, selection_config, pearson, interpretation. Nested records keep the key
// orders of the stages that make them. `run` ends with the settings a stored candidate needs to
// rebuild the run's settings that `selection_config` does not carry (`min_is_trades`,
// `max_is_trades`, `no_grid`, `no_martingale`) and `oos_screen_fallback`.
//
// No NaN or infinity is left in the record: metrics and daily returns are stored as null where
// they are not finite, so the record can always be written as strict JSON.
#pragma once

#include "engine/json/json_fwd.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/run/bank_validation.hpp"
#include "engine/run/in_sample_ranking.hpp"
#include "engine/run/oos_ranking.hpp"
#include "engine/run/result_parts.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvik::run {

// Changes whenever the same run gives other results: 0.2.0 marks a position from its fill and
// warms the out-of-sample part on the rows before it.
inline constexpr const char* kEngineVersion = "0.2.0";

struct RunContext {
  BarView df;  // the whole strategy bar table
  std::size_t split = 0;
  const DatasetInfo* info = nullptr;
  const SearchConfig* cfg = nullptr;  // the run's effective settings
  const json::Json* is_sketches = nullptr;  // genome id -> in-sample equity sketch; null: none
  // oos_equity_sketches of the bank, made beforehand; null: made here.
  const std::vector<json::Json>* oos_sketches = nullptr;
  bool has_execution_data = false;
  std::int64_t evaluated_count = 0;
};

// The out-of-sample equity sketch of every member, in bank order: the leaderboard's `oos_equity`.
std::vector<json::Json> oos_equity_sketches(const std::vector<search::OosRow>& bank);

// DataValidationError "Exit pip size must be a positive price distance" for an exit unit that
// is set and not a positive finite distance, whatever the exit mode.
json::Json run_result(const RunContext& ctx, const InSampleRanking& is, const OosRanking& oos,
                      const BankValidation& validation);

}  // namespace torvik::run
