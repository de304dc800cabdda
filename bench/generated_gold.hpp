// What the benchmarks on generated gold-like minutes say of their data set: the file's name and
// layout as the terminal exports it, the point size inferred from the prices.
#pragma once

#include "engine/records/dataset_info.hpp"

#include <optional>
#include <string>

namespace torvik::bench {

inline constexpr std::size_t kTwoYearsOfMinutes = 2 * 52 * 5 * 23 * 60;  // of trading minutes

inline DatasetInfo generated_gold_info(const std::string& timeframe) {
  return DatasetInfo{.name = "XAUUSD_M1.csv", .source = "generated", .rows = 0, .start = "", .end = "",
                     .timeframe = timeframe, .symbols = {"XAUUSD"}, .volume_column = std::nullopt,
                     .volume_type = "tick volume", .spread_column = "spread", .spread_unit = "points",
                     .inferred_point_size = 0.01, .point_size_source = "inferred", .duplicates_removed = 0,
                     .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = 60.0,
                     .gaps_over_3x_median = 0, .timezone = "", .sha256 = ""};
}

}  // namespace torvik::bench
