// Timestamps from the columns of a delimited file, shared by the bar and tick loaders: one
// column read as date and time, or a date column and a time column joined by one blank.
#pragma once

#include "engine/series/series.hpp"
#include "engine/series/table.hpp"

#include <cstddef>

namespace torvik::market {

// Each field read as a timestamp; missing or unreadable fields give kNaT.
series::Times parse_times(const series::Column& column, std::size_t rows);

// Each row's date field and time field, trimmed, joined by one blank and read as a timestamp
// (a missing field contributes "nan", so the row's time is unreadable).
series::Times join_date_time(const series::Column& date, const series::Column& time, std::size_t rows);

}  // namespace torvik::market
