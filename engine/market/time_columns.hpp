// Timestamps from the columns of a delimited file, shared by the bar and tick loaders: one
// column read as date and time, or a date column and a time column joined by one blank. The
// field functions read the same times straight from the fields of text columns, for a reader
// that streams rows instead of keeping the texts.
#pragma once

#include "engine/series/series.hpp"
#include "engine/series/table.hpp"

#include <cstddef>
#include <optional>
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

// The same times for the rows of a file in order, faster: a row whose date is written exactly as
// the row before's ("2024-01-02 13:45:00", or "2024.01.02" with "13:45[:00]") reuses that day and
// reads only its time of day.
class FieldTimes {
 public:
  series::Timestamp text_field(std::string_view field);
  series::Timestamp date_and_time_fields(std::string_view date, std::string_view time);

 private:
  // The time for a date of ten characters and a time of day "HH:MM" or "HH:MM:SS", when the date
  // is the one remembered; nothing otherwise.
  std::optional<series::Timestamp> from_remembered_day(std::string_view date, std::string_view time_of_day) const;
  void remember_day(std::string_view date, std::string_view time_of_day, series::Timestamp t);

  char date_[10] = {};
  bool have_date_ = false;
  series::Timestamp day_start_ = 0;
};

}  // namespace torvik::market
