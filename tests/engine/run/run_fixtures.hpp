// Small records the run tests share: a dataset description, settings with a candidate space,
// and key listing.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <memory>
#include <string>
#include <vector>

namespace torvik::run::fixtures {

using json::Json;

// The symbol list is what tests vary, since it decides the pip size and unit label. The row count
// of 0 describes no real bars, so pass bars separately where they matter.
inline DatasetInfo dataset(std::vector<std::string> symbols = {"XAUUSD"}, std::string timeframe = "H1") {
  return DatasetInfo{.name = "XAUUSD_M1.csv", .source = "test", .rows = 0, .start = "", .end = "",
                     .timeframe = std::move(timeframe), .symbols = std::move(symbols), .volume_column = std::nullopt,
                     .volume_type = "", .spread_column = std::nullopt, .spread_unit = "points",
                     .inferred_point_size = 0.01, .point_size_source = "inferred", .duplicates_removed = 0,
                     .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = 60.0,
                     .gaps_over_3x_median = 0, .timezone = "naive", .sha256 = "00"};
}

// Every setting but the candidate space keeps its default.
inline SearchConfig with_space(Json space) {
  SearchConfig cfg;
  cfg.candidate_space = Json(std::move(space));
  return cfg;
}

// Lists keys in the mapping's own iteration order, unsorted, so that tests can pin the order.
// Expects an object, as array elements have no keys.
inline std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace torvik::run::fixtures
