#include "engine/market/time_columns.hpp"

#include "engine/json/value_reader.hpp"
#include "engine/series/time.hpp"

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
  std::memcpy(out, date.data(), date.size());
  out[date.size()] = ' ';
  std::memcpy(out + date.size() + 1, time.data(), time.size());
  return series::parse_timestamp(std::string_view(out, size));
}

}  // namespace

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
