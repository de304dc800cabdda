// A table of named, typed columns on one row index, as the delimited-text reader delivers it and
// as bar and tick tables keep the columns they do not convert.
#pragma once

#include "engine/series/series.hpp"
#include "engine/series/texts.hpp"

#include <optional>
#include <string>
#include <vector>

namespace torvik::series {

enum class ColumnKind { Integer, Real, Text, Time };

// One column. Only the vector of its kind is filled: integers (Integer; never missing),
// reals (Real; NaN missing), texts with text_missing (Text), times (Time; kNaT missing).
struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
  // Only the storage of `kind` is filled; the others stay empty.
  std::vector<std::int64_t> integers = {};
  Series reals = {};
  Texts texts = {};
  Mask text_missing = {};
  Times times = {};

  std::size_t size() const;
  // The value of a row as the text a reader would show ("nan" for a missing value).
  std::string text_at(std::size_t row) const;
  // The column's values as reals: integers converted, texts parsed as decimal numbers (an
  // unreadable text is missing), times are an error.
  Series to_reals() const;
  // The rows picked in the given order.
  Column take(std::span<const std::size_t> rows) const;
};

struct Table {
  std::vector<Column> columns;
  std::size_t rows = 0;

  const Column* find(std::string_view name) const;
  Column* find(std::string_view name);
};

}  // namespace torvik::series
