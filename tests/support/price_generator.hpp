// A deterministic generator of realistic one-minute price files, for benchmarks and larger
// end-to-end tests (unit tests use small hand-written fixtures).
//
// Prices follow a gold-like random walk in whole points with session-dependent volatility and a
// slowly drifting volatility regime; the market is closed at weekends and for a daily break, and
// bars can be left out at random like quiet minutes of a real feed. Everything is integer
// arithmetic on std::mt19937_64 output, so one seed gives the same bars on every platform.
//
//   PriceGeneratorOptions options{.rows = 1'000'000};
//   write_price_file(dir / "XAUUSD_M1.csv", options, PriceFileLayout::Mt5Export);
//   BarTable bars = generate_minute_bars(options);   // what the plain CSV layout loads as
#pragma once

#include "engine/records/bar_table.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace torvik::testing {

struct PriceGeneratorOptions {
  std::uint64_t seed = 20240102;
  std::size_t rows = 10'000;                           // bars to produce
  series::Timestamp start = 1704153600LL * 1'000'000'000;  // 2024-01-02 00:00 (a Tuesday)
  std::int64_t start_points = 205'000;                 // first price in points (2050.00 at 2 digits)
  int digits = 2;                                      // decimals of a price; a point is 10^-digits
  std::int64_t typical_move_points = 30;               // typical one-minute move in quiet hours
  std::int64_t base_spread_points = 18;
  int daily_break_minutes = 60;                        // closed from midnight for this long, Mon-Fri
  bool weekends_closed = true;                         // no bars on Saturday and Sunday
  double missing_minute_rate = 0.0;                    // share of open minutes left without a bar
};

enum class PriceFileLayout {
  // Tab-separated terminal export: <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE> <TICKVOL> <VOL> <SPREAD>,
  // dates as 2024.01.02 and times as 13:45:00.
  Mt5Export,
  // datetime,open,high,low,close,volume,spread with times as 2024-01-02 13:45:00.
  PlainCsv,
};

// The bars in memory: datetime, open, high, low, close, volume (tick volume) and spread (points).
BarTable generate_minute_bars(const PriceGeneratorOptions& options);

// The bars as file text in the given layout.
std::string price_file_text(const PriceGeneratorOptions& options, PriceFileLayout layout);

// Writes the file text to `file` and returns the path.
std::filesystem::path write_price_file(const std::filesystem::path& file, const PriceGeneratorOptions& options,
                                       PriceFileLayout layout);

}  // namespace torvik::testing
