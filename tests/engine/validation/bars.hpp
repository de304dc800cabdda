// Hourly bar tables for the validation tests.
#pragma once

#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/series/time.hpp"

#include <cmath>
#include <numbers>
#include <vector>

namespace torvik::validation::testing {

// Bars of the given closes, stamped hourly from 2024-01-01 00:00; each opens at the previous close.
inline BarTable bars_of(const std::vector<double>& closes) {
  BarTable b;
  const auto start = series::make_timestamp(2024, 1, 1);
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double open = i == 0 ? closes[0] : closes[i - 1];
    b.datetime.push_back(start + static_cast<series::Timestamp>(i) * 3600 * series::kNanosPerSecond);
    b.open.push_back(open);
    b.high.push_back(std::max(open, closes[i]) + 0.5);
    b.low.push_back(std::min(open, closes[i]) - 0.5);
    b.close.push_back(closes[i]);
  }
  return b;
}

// A wave of 20 points around 2000 with the given period in bars, on a slight upward drift.
inline BarTable wave_bars(std::size_t n, double period) {
  std::vector<double> closes;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    closes.push_back(2000.0 + 0.01 * x + 20.0 * std::sin(2.0 * std::numbers::pi * x / period));
  }
  return bars_of(closes);
}

// A straight rising line.
inline BarTable line_bars(std::size_t n) {
  std::vector<double> closes;
  for (std::size_t i = 0; i < n; ++i) closes.push_back(2000.0 + 0.1 * static_cast<double>(i));
  return bars_of(closes);
}

inline DatasetInfo dataset() {
  return DatasetInfo{.name = "XAUUSD_H1.csv", .source = "test", .rows = 0, .start = "", .end = "",
                     .timeframe = "H1", .symbols = {"XAUUSD"}, .volume_column = std::nullopt,
                     .volume_type = "", .spread_column = std::nullopt, .spread_unit = "points",
                     .inferred_point_size = 0.01, .point_size_source = "", .duplicates_removed = 0,
                     .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = std::nullopt,
                     .gaps_over_3x_median = 0, .timezone = "UTC", .sha256 = ""};
}

}  // namespace torvik::validation::testing
