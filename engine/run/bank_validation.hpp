// The last stage of a research run before its result: every bank member is tested by Monte
// Carlo and walk-forward, judged by the validation gates, and one strategy is selected (the
// best-ranked member that passed every gate, else the first), then simulated once more in
// sample.
//
// Members are validated in bank order and reported in that order. The Monte Carlo and
// walk-forward tests of different members are independent pure computations, so they may run
// side by side on threads of this process; what a run reports and returns does not depend on
// how many run at once. Walk-forward reports the driver sent to the pool ahead (WfoAhead) are
// taken from there.
#pragma once

#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/run/wfo_ahead.hpp"
#include "engine/search/islands.hpp"
#include "engine/search/oos_row.hpp"
#include "engine/search/run_environment.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace torvik::run {

// The validation's own inputs. The bars, the settings and the callbacks come from the run
// environment, and members are validated side by side on as many threads as its pool has
// workers (one after another without a pool).
struct BankValidationInputs {
  json::Json prop_filter;            // resolved prop rules, or null
  std::int64_t prop_rejected = 0;    // for the `selected` event
  WfoAhead* wfo_ahead = nullptr;     // walk-forward reports sent to the pool ahead, or none
};

struct BankValidation {
  json::Json is_metrics_by_id = json::Json::object();  // genome id -> JSON-safe in-sample metrics
  double used_point = 0.0;                             // point size of the Monte Carlo stress
  std::vector<json::Json> validation_rows;             // {genome_id, rank, passed, checks, monte_carlo, wfo}
  std::size_t selected_index = 0;
  json::Json robustness;                               // the selected member's report, made again
  std::int64_t bank_passed = 0;
  metrics::SimResult is_sim;                           // final in-sample simulation of the selection
  json::Json is_metrics;                               // its metrics, JSON-safe
};

// In-sample metrics by genome id over every ranked row (a later row replaces an earlier one),
// without `prop_rule_screen`, every value JSON-safe.
json::Json in_sample_metrics_by_id(const std::vector<search::RankedRow>& all_ranked);
// The same for the rows whose genome id is one of the members': all a run's result reads of it,
// a hundred entries instead of one per evaluated genome.
json::Json in_sample_metrics_by_id(const std::vector<search::RankedRow>& all_ranked,
                                   const std::vector<search::OosRow>& members);

// The index of the first passing validation row, 0 when none passed.
std::size_t select_member(const std::vector<json::Json>& validation_rows);

// RunCancelled "Run cancelled during Monte Carlo validation" or "... walk-forward validation"
// when cancel_check answers true before a member's test; failures of the tests, the final
// simulation and the callbacks propagate.
// `is_metrics_by_id` is in_sample_metrics_by_id of the search's rows (for the bank's members at
// least): it is made before, so the rows can be freed before the validation's own work.
BankValidation validate_bank(const std::vector<search::OosRow>& bank, json::Json is_metrics_by_id,
                             const BankValidationInputs& in, const search::RunEnvironment& env);

}  // namespace torvik::run
