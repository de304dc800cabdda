// Small hand-made bar tables for the family and filter tests.
#pragma once

#include "engine/records/bar_table.hpp"
#include "engine/series/time.hpp"

#include <vector>

namespace torvik::families::testing {

// Bars with the given closes, high = close + half_range and low = close - half_range, opens at the
// close, stamped hourly from 2024-01-01 00:00.
inline BarTable bars_from_closes(const std::vector<double>& closes, double half_range = 1.0) {
  BarTable t;
  const auto start = series::make_timestamp(2024, 1, 1);
  for (std::size_t i = 0; i < closes.size(); ++i) {
    t.datetime.push_back(start + static_cast<series::Timestamp>(i) * 3600 * series::kNanosPerSecond);
    t.open.push_back(closes[i]);
    t.high.push_back(closes[i] + half_range);
    t.low.push_back(closes[i] - half_range);
    t.close.push_back(closes[i]);
  }
  return t;
}

// Closes start, start + step, start + 2 step, ...
inline std::vector<double> line(std::size_t n, double start, double step) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(start + step * static_cast<double>(i));
  return out;
}

}  // namespace torvik::families::testing
