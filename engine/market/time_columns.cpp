#include "engine/market/time_columns.hpp"

#include "engine/json/value_reader.hpp"
#include "engine/series/time.hpp"

#include <string>
#include <string_view>

namespace torvik::market {

using series::Column;
using series::ColumnKind;
using series::Times;

namespace {

// A field's text as the reader shows it; for text columns without a copy.
std::string_view field_text(const Column& column, std::size_t row, std::string& scratch) {
  if (column.kind == ColumnKind::Text) return column.text_missing[row] ? std::string_view("nan") : column.texts[row];
  scratch = column.text_at(row);
  return scratch;
}

}  // namespace

Times parse_times(const Column& column, std::size_t rows) {
  if (column.kind == ColumnKind::Time) return column.times;
  Times out(rows);
  std::string scratch;
  for (std::size_t i = 0; i < rows; ++i) {
    if (column.kind == ColumnKind::Text && column.text_missing[i]) {
      out[i] = series::kNaT;
    } else {
      out[i] = series::parse_timestamp(field_text(column, i, scratch));
    }
  }
  return out;
}

// The "date" and "time" fields joined by one blank, each trimmed, and read as timestamps.
Times join_date_time(const Column& date, const Column& time, std::size_t rows) {
  Times out(rows);
  std::string joined, date_scratch, time_scratch;
  for (std::size_t i = 0; i < rows; ++i) {
    joined.assign(json::strip_blanks(field_text(date, i, date_scratch)));
    joined.push_back(' ');
    joined.append(json::strip_blanks(field_text(time, i, time_scratch)));
    out[i] = series::parse_timestamp(joined);
  }
  return out;
}

}  // namespace torvik::market
