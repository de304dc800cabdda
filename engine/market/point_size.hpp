// Point-size inference: the price of one point, read from how many decimals the closes carry.
#pragma once

#include <span>
#include <string>
#include <utility>

namespace torvik::market {

// How many of the most recent closes the inference looks at.
inline constexpr std::size_t kPointSampleSize = 5000;

// Point size and its `point_size_source` text from a close column (missing values skipped; the
// last 5000 present closes used). `integer_column` says that every close field of the file was an
// integer literal: such prices have no decimals at all and give 1.0 with the integer-precision
// text. Otherwise each close counts its true decimals (2000.0 -> 0, 1.2345 -> 4, 5e-05 -> 5,
// 1.5e-05 -> 6) and the decimals are the 90th percentile of those counts, cut toward zero.
std::pair<double, std::string> infer_point(std::span<const double> close, bool integer_column = false);

// The number of decimals of the shortest text that reads back as this double.
int decimal_places(double value);

}  // namespace torvik::market
