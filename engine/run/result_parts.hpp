// The parts of the run result that follow from one record each: the exit logic, the execution
// mode and its interpretation, the settings a candidate report
// rebuilds a run from, daily return rows, and the JSON-safe copy every stored value goes through.
#pragma once

#include "engine/json/json_fwd.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <cstddef>
#include <string>

namespace torvik::run {

// `execution_mode` of the run's validation record and the result's `interpretation`: by fixed
// stop-loss exits and whether one-minute execution data was replayed.
struct ExecutionText {
  const char* mode;
  const char* interpretation;
};
ExecutionText execution_text(bool fixed_exits, bool execution_data);

// The exit logic record: fixed stop-loss and take-profit distances in the exit unit of the
// dataset's symbol, or the signal-reversal description. The exit unit is computed for both, so
// an invalid one fails (DataValidationError) whatever the exit mode.
json::Json exit_logic(const DatasetInfo& info, const SearchConfig& cfg);

// The 34 settings a stored run is rebuilt from, by field name in their stored order.
json::Json selection_config(const SearchConfig& cfg);

// Rows {"date": "%Y-%m-%d", "return": value or null}, one per day of the series.
json::Json daily_return_rows(const metrics::DailyReturns& daily);

// A bar time as the result shows it ("2024-03-01 14:05:00"); empty for a row past the end.
std::string bar_time(const BarView& df, std::size_t row);

// The value under `key`, or null when the mapping lacks it (or is no mapping).
json::Json lookup_or_null(const json::Json& mapping, const std::string& key);

// A copy of the value with every non-finite real, at any depth, replaced by null.
json::Json json_safe(json::Json value);

}  // namespace torvik::run
