// Driftless random walks for null-data checks: prices that move by independent Gaussian steps
// once a second, with no edge for any strategy to find, kept as one-minute bars (and, when
// asked, the one-second path itself, to replay trades on).
//
// Every second's step is a whole number of points drawn from a normal distribution of mean 0;
// a minute bar opens at its first second's price, closes at its last and spans its seconds'
// extremes. The market is closed at weekends (the walk pauses). Box-Muller on std::mt19937_64
// output, so one seed gives the same walk on every platform.
//
//   RandomWalk walk = generate_random_walk({.seed = 7, .minutes = 20'000});
//   write_random_walk_file(dir / "XAUUSD_M1.csv", walk);   // the terminal's export layout
#pragma once

#include "engine/records/bar_table.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace torvik::testing {

struct RandomWalkOptions {
  std::uint64_t seed = 1;
  std::size_t minutes = 10'000;                            // minute bars to produce
  series::Timestamp start = 1704153600LL * 1'000'000'000;  // 2024-01-02 00:00 (a Tuesday)
  std::int64_t start_points = 200'000;                     // first price in points (2000.00)
  int digits = 2;                                          // decimals of a price; a point is 10^-digits
  double second_step_points = 4.0;                         // standard deviation of one second's step
  std::int64_t spread_points = 20;                         // every minute's spread
  bool weekends_closed = true;
  bool keep_seconds = false;                               // also keep the one-second path
};

struct RandomWalk {
  int digits = 2;
  // datetime, open, high, low, close, volume (60 a minute) and spread, in the plain CSV layout's
  // columns.
  BarTable minutes;
  // With keep_seconds: the time and price of every second, minute after minute.
  std::vector<series::Timestamp> second_times;
  std::vector<double> second_prices;
};

RandomWalk generate_random_walk(const RandomWalkOptions& options);

// The minutes as the terminal's tab-separated export: <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE>
// <TICKVOL> <VOL> <SPREAD>.
std::string random_walk_file_text(const RandomWalk& walk);

// Writes random_walk_file_text to `file` and returns the path.
std::filesystem::path write_random_walk_file(const std::filesystem::path& file, const RandomWalk& walk);

}  // namespace torvik::testing
