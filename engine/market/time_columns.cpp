#include "engine/market/time_columns.hpp"

#include "engine/json/value_reader.hpp"
#include "engine/series/time.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace torvik::market {

using series::Column;
using series::ColumnKind;
using series::Times;
using series::Timestamp;

namespace {

// A field's text as the reader shows it; for text columns without a copy.
std::string_view field_text(const Column& column, std::size_t row, std::string& scratch) {
  if (column.kind == ColumnKind::Text) return column.text_missing[row] ? std::string_view("nan") : column.texts[row];
  scratch = column.text_at(row);
  return scratch;
}

// The two texts, trimmed, joined by one blank and read as a time; short joins stay on the stack.
Timestamp joined_time(std::string_view date, std::string_view time) {
  date = json::strip_blanks(date);
  time = json::strip_blanks(time);
  const std::size_t size = date.size() + 1 + time.size();
  char local[64];
  std::string heap;
  char* out = local;
  if (size > sizeof local) {
    heap.resize(size);
    out = heap.data();
  }
  // A text of blanks strips to an empty view that may point nowhere, which memcpy must not get.
  if (!date.empty()) std::memcpy(out, date.data(), date.size());
  out[date.size()] = ' ';
  if (!time.empty()) std::memcpy(out + date.size() + 1, time.data(), time.size());
  return series::parse_timestamp(std::string_view(out, size));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// "2024-01-02", "2024.01.02" or "2024/01/02": four digits, a separator, two digits, the same
// separator, two digits.
bool is_plain_date(std::string_view d) {
  if (d.size() != 10) return false;
  const char sep = d[4];
  if ((sep != '-' && sep != '.' && sep != '/') || d[7] != sep) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(d[i])) return false;
  }
  return true;
}

// "13:45" or "13:45:00".
bool is_plain_time_of_day(std::string_view t) {
  if (t.size() != 5 && t.size() != 8) return false;
  if (!is_digit(t[0]) || !is_digit(t[1]) || t[2] != ':' || !is_digit(t[3]) || !is_digit(t[4])) return false;
  return t.size() == 5 || (t[5] == ':' && is_digit(t[6]) && is_digit(t[7]));
}

// Seconds into the day of a plain time of day, or -1 past 23:59:59.
std::int64_t seconds_of_day(std::string_view t) {
  const int hour = two_digits(t.data()), minute = two_digits(t.data() + 3);
  const int second = t.size() == 8 ? two_digits(t.data() + 6) : 0;
  if (hour > 23 || minute > 59 || second > 59) return -1;
  return hour * 3600 + minute * 60 + second;
}

}  // namespace

std::optional<Timestamp> FieldTimes::from_remembered_day(std::string_view date, std::string_view time_of_day) const {
  if (!have_date_ || !is_plain_time_of_day(time_of_day) || date.size() != 10 ||
      std::memcmp(date.data(), date_, sizeof date_) != 0) {
    return std::nullopt;
  }
  const std::int64_t seconds = seconds_of_day(time_of_day);
  return seconds < 0 ? series::kNaT : day_start_ + seconds * series::kNanosPerSecond;
}

void FieldTimes::remember_day(std::string_view date, std::string_view time_of_day, Timestamp t) {
  if (t == series::kNaT || !is_plain_date(date) || !is_plain_time_of_day(time_of_day)) return;
  std::memcpy(date_, date.data(), sizeof date_);
  have_date_ = true;
  day_start_ = t - seconds_of_day(time_of_day) * series::kNanosPerSecond;
}

Timestamp FieldTimes::text_field(std::string_view field) {
  // The one layout taken here: a plain date, a blank or a T, a plain time of day with seconds.
  const bool plain = field.size() == 19 && (field[10] == ' ' || field[10] == 'T');
  if (plain) {
    if (auto t = from_remembered_day(field.substr(0, 10), field.substr(11))) return *t;
  }
  const Timestamp t = time_of_text_field(field);
  if (plain) remember_day(field.substr(0, 10), field.substr(11), t);
  return t;
}

Timestamp FieldTimes::date_and_time_fields(std::string_view date, std::string_view time) {
  // A field with digits at both ends has no blanks to strip.
  auto stripped = [](std::string_view f) {
    return !f.empty() && is_digit(f.front()) && is_digit(f.back()) ? f : json::strip_blanks(f);
  };
  const std::string_view d = stripped(date), tm = stripped(time);
  if (auto t = from_remembered_day(d, tm)) return *t;
  const Timestamp t = time_of_date_and_time_fields(date, time);
  remember_day(d, tm, t);
  return t;
}

Timestamp time_of_text_field(std::string_view field) {
  return field.empty() ? series::kNaT : series::parse_timestamp(field);
}

Timestamp time_of_date_and_time_fields(std::string_view date, std::string_view time) {
  return joined_time(date.empty() ? std::string_view("nan") : date, time.empty() ? std::string_view("nan") : time);
}

Times parse_times(const Column& column, std::size_t rows) {
  if (column.kind == ColumnKind::Time) return column.times;
  Times out(rows);
  std::string scratch;
  for (std::size_t i = 0; i < rows; ++i) {
    if (column.kind == ColumnKind::Text) {
      out[i] = time_of_text_field(column.text_missing[i] ? std::string_view() : std::string_view(column.texts[i]));
    } else {
      out[i] = series::parse_timestamp(field_text(column, i, scratch));
    }
  }
  return out;
}

Times join_date_time(const Column& date, const Column& time, std::size_t rows) {
  Times out(rows);
  std::string date_scratch, time_scratch;
  for (std::size_t i = 0; i < rows; ++i) {
    out[i] = joined_time(field_text(date, i, date_scratch), field_text(time, i, time_scratch));
  }
  return out;
}

}  // namespace torvik::market
