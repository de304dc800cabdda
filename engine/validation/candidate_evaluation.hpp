// Single-candidate evaluation: the full validation picture of one strategy outside a research
// run (in-sample and out-of-sample metrics, Monte Carlo, walk-forward, the robustness verdict and
// the daily returns of both parts), for the candidate reports of the service, and the
// out-of-sample metrics alone for re-ranking older runs.
//
//   Json report = evaluate_candidate(bars, info, cfg, spec, &minutes);
//   // selected_strategy, is_metrics, oos_metrics, monte_carlo, robustness,
//   // is_daily_returns, oos_daily_returns, wfo
//
// No tick data, no worker pool, no state: calls may run side by side, also beside a run, and
// the same inputs always give the same report.
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <cstddef>

namespace torvik::validation {

using json::Json;

// [{"date": "%Y-%m-%d", "return": value}, ...] in the order of the daily series; a return that
// is not finite is stored as null.
Json daily_return_rows(const metrics::DailyReturns& daily);

// The eight-key candidate report of `spec` on the whole bar table `df` split at is_fraction.
// `oos_metrics` ends with `prop_rule_screen` when the candidate space's prop filter sets rules.
// Failures of signals, simulation, the prop filter and the Monte Carlo routine propagate.
Json evaluate_candidate(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg, const Json& spec,
                        const BarView* execution_data = nullptr);

// The out-of-sample metrics of `spec` as the candidate report holds them, without the prop
// rule screen.
Json evaluate_oos_metrics(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg, const Json& spec,
                          const BarView* execution_data = nullptr);

}  // namespace torvik::validation
