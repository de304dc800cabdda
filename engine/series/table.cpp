/*
 * A column keeps its data in the one vector that its kind selects, and the column methods switch
 * on that kind before touching any storage. Text carries a second vector of missing flags, row for
 * row beside the strings; the other kinds mark a missing value, where they can, inside the data
 * itself. Table lookup is a linear scan by name.
 */
#include "engine/series/table.hpp"

#include "engine/json/json.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/csv.hpp"
#include "engine/series/time.hpp"

namespace torvik::series {

std::size_t Column::size() const {
  switch (kind) {
    case ColumnKind::Integer: return integers.size();
    case ColumnKind::Real: return reals.size();
    case ColumnKind::Text: return texts.size();
    case ColumnKind::Time: return times.size();
  }
  return 0;
}

std::string Column::text_at(std::size_t row) const {
  switch (kind) {
    case ColumnKind::Integer: return std::to_string(integers[row]);
    case ColumnKind::Real: return json::repr_double(reals[row]);
    // The flag decides, not the string, so a missing text prints the same as a present text "nan".
    case ColumnKind::Text: return text_missing[row] ? "nan" : std::string(texts[row]);
    case ColumnKind::Time: return times[row] == kNaT ? "NaT" : format_timestamp(times[row]);
  }
  return {};
}

Series Column::to_reals() const {
  switch (kind) {
    case ColumnKind::Integer: {
      Series out(integers.size());
      // Integers beyond 2^53 in magnitude may round here to a neighbouring double.
      for (size_t i = 0; i < integers.size(); ++i) out[i] = static_cast<double>(integers[i]);
      return out;
    }
    case ColumnKind::Real: return reals;
    case ColumnKind::Text: {
      // Rows flagged missing are never parsed and keep this NaN.
      Series out(texts.size(), kNaN);
      for (size_t i = 0; i < texts.size(); ++i) {
        if (!text_missing[i]) out[i] = parse_number(texts[i]);
      }
      return out;
    }
    // Leaves the switch for the throw below, so times never pass silently as numbers.
    case ColumnKind::Time: break;
  }
  throw TypeMismatchError("time column '" + name + "' cannot be read as numbers");
}

// The result has one row per index: rows {2, 0, 2} repeat row 2. Indices must be below size().
Column Column::take(std::span<const std::size_t> rows) const {
  Column out;
  out.name = name;
  out.kind = kind;
  switch (kind) {
    case ColumnKind::Integer: out.integers = series::take<std::int64_t>(integers, rows); break;
    case ColumnKind::Real: out.reals = series::take<double>(reals, rows); break;
    case ColumnKind::Text:
      out.texts = texts.take(rows);
      // Must use the same rows as the texts, or flags and strings would no longer line up.
      out.text_missing = series::take<std::uint8_t>(text_missing, rows);
      break;
    case ColumnKind::Time: out.times = series::take<Timestamp>(times, rows); break;
  }
  return out;
}

// With duplicate names the first column wins. The pointer refers into columns, so it lasts only as
// long as that element stays in place.
const Column* Table::find(std::string_view name) const {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Column* Table::find(std::string_view name) {
  for (auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace torvik::series
