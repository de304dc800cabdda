// DatasetInfo: where a loaded bar file came from and what the loader found in it. No field has
// a default: every build refuses an initialisation that leaves one out
// (-Werror=missing-field-initializers, cmake/Torvik.cmake).
#pragma once

#include "engine/json/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvik {

// Twenty fields, all given at construction (aggregate initialisation by designated fields).
struct DatasetInfo {
  std::string name;
  std::string source;
  std::int64_t rows;
  std::string start;
  std::string end;
  std::optional<std::string> timeframe;
  std::vector<std::string> symbols;
  std::optional<std::string> volume_column;
  std::string volume_type;
  std::optional<std::string> spread_column;
  std::string spread_unit;
  double inferred_point_size;
  std::string point_size_source;
  std::int64_t duplicates_removed;
  std::int64_t invalid_rows_removed;
  std::int64_t missing_ohlc_cells;
  std::optional<double> median_gap_seconds;
  std::int64_t gaps_over_3x_median;
  std::string timezone;
  std::string sha256;

  bool operator==(const DatasetInfo&) const = default;
};

// Field name to value, in field order (the run result's "dataset").
json::Json to_json(const DatasetInfo& info);
// Text form showing all twenty fields.
std::string to_string(const DatasetInfo& info);

}  // namespace torvik
