// Must fail to compile: a DatasetInfo that leaves out `sha256`.
#include "engine/records/dataset_info.hpp"

// The other nineteen fields are all given, in declaration order, so the omission is the only
// intended error. A field added to DatasetInfo belongs here as well, or the failure no longer
// isolates `sha256`.
torvik::DatasetInfo incomplete_info() {
  return torvik::DatasetInfo{
      .name = "XAUUSD_M1.csv", .source = "XAUUSD_M1.csv", .rows = 300, .start = "2024-01-01 00:00:00",
      .end = "2024-01-01 04:59:00", .timeframe = "M1", .symbols = {"XAUUSD"}, .volume_column = std::nullopt,
      .volume_type = "not supplied", .spread_column = std::nullopt, .spread_unit = "not supplied",
      .inferred_point_size = 0.01, .point_size_source = "inferred", .duplicates_removed = 0,
      .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = 60.0,
      .gaps_over_3x_median = 0, .timezone = "naive",
  };
}
