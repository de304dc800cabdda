// Resampling one-minute bars into the strategy timeframe.
#pragma once

#include "engine/records/bar_table.hpp"

#include <optional>
#include <string_view>

namespace torvik::market {

// Bucket length of a timeframe code in minutes: M1 1, M5 5, M15 15, M30 30, H1 60, H4 240 (the
// number of one-minute rows of a complete bucket); none for anything else (codes are case-sensitive).
std::optional<int> timeframe_minutes(std::string_view timeframe);

// One-minute bars into bars of `timeframe`. Buckets are [start, start + length) on a grid anchored at
// midnight, labelled by their start; a bar is first open, highest high, lowest low, last close, the
// sum of volumes and the last spread of its bucket (missing values skipped). Only buckets with
// exactly the complete number of rows and a full set of prices are kept; the output holds
// datetime, open, high, low, close and, when the input has them, volume and spread. "M1" returns
// a copy of the whole table and checks nothing. Throws DataValidationError with
//   "Strategy timeframe must be M1, M5, M15, M30, H1 or H4"   (before any look at the table)
//   "M1 aggregation requires timestamp and OHLC fields"
//   "M1 history produces only <n> valid <TF> bars; at least 300 are required"
BarTable resample_ohlc(const BarTable& frame, std::string_view timeframe);

}  // namespace torvik::market
