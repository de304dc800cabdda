// Small bar-file fixtures for the market tests: consecutive one-minute rows as CSV text or as an
// in-memory bar table.
#pragma once

#include "engine/records/bar_table.hpp"
#include "engine/series/time.hpp"

#include <cmath>
#include <string>

namespace torvik::market::fixtures {

// 2024-01-02 00:00 plus `minutes`.
inline series::Timestamp minute(std::int64_t minutes) {
  return series::make_timestamp(2024, 1, 2) + minutes * series::kNanosPerMinute;
}

// One CSV row "2024-01-02 00:05:00,<o>,<h>,<l>,<c>" for minute `m` with prices around 100.
inline std::string bar_row(std::int64_t m, char sep = ',') {
  const std::string s(1, sep);
  const double base = 100.0 + static_cast<double>(m % 7);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s%s%.2f%s%.2f%s%.2f%s%.2f\n", series::format_timestamp(minute(m)).c_str(),
                s.c_str(), base, s.c_str(), base + 0.5, s.c_str(), base - 0.5, s.c_str(), base + 0.25);
  return buf;
}

// A header "datetime,open,high,low,close" and `rows` consecutive minutes.
inline std::string bar_csv(std::size_t rows, const std::string& header = "datetime,open,high,low,close") {
  std::string text = header + "\n";
  for (std::size_t i = 0; i < rows; ++i) text += bar_row(static_cast<std::int64_t>(i));
  return text;
}

// An in-memory table of `rows` consecutive minutes from `first`: open = 1000 + row, high = open + 2,
// low = open - 1, close = open + 1, volume 1, spread = row (when asked for).
inline BarTable minute_table(std::size_t rows, std::int64_t first = 0, bool with_volume = true,
                             bool with_spread = true) {
  BarTable t;
  for (std::size_t i = 0; i < rows; ++i) {
    const double o = 1000.0 + static_cast<double>(i);
    t.datetime.push_back(minute(first + static_cast<std::int64_t>(i)));
    t.open.push_back(o);
    t.high.push_back(o + 2.0);
    t.low.push_back(o - 1.0);
    t.close.push_back(o + 1.0);
  }
  t.column_order = {"datetime", "open", "high", "low", "close"};
  if (with_volume) {
    t.volume = series::Series(rows, 1.0);
    t.column_order.push_back("volume");
  }
  if (with_spread) {
    series::Series spread(rows);
    for (std::size_t i = 0; i < rows; ++i) spread[i] = static_cast<double>(i);
    t.spread = spread;
    t.column_order.push_back("spread");
  }
  return t;
}

}  // namespace torvik::market::fixtures
