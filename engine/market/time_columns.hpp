// Timestamps from the columns of a delimited file, shared by the bar and tick loaders: one
// column read as date and time, or a date column and a time column joined by one blank. The
// field functions read the same times straight from the fields of text columns, for a reader
// that streams rows instead of keeping the texts.
#pragma once

#include "engine/series/series.hpp"
#include "engine/series/table.hpp"

#include <cstddef>
#include <string_view>

namespace torvik::market {

// Each field read as a timestamp; missing or unreadable fields give kNaT.
series::Times parse_times(const series::Column& column, std::size_t rows);

// Each row's date field and time field, trimmed, joined by one blank and read as a timestamp
// (a missing field contributes "nan", so the row's time is unreadable).
series::Times join_date_time(const series::Column& date, const series::Column& time, std::size_t rows);

// The time of one field of a text column (an empty field is missing): parse_times of that row.
series::Timestamp time_of_text_field(std::string_view field);

// The time of one row's fields of a text date column and a text time column: join_date_time of
// that row.
series::Timestamp time_of_date_and_time_fields(std::string_view date, std::string_view time);

}  // namespace torvik::market
