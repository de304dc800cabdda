// Bar and tick tables: the validated price histories the loaders hand to the rest of the engine.
//
// Columns are contiguous arrays (doubles and 64-bit times), never per-row objects, and a loaded
// table is treated as read-only: simulators step through millions of minutes per candidate on
// BarView, a view that can equally point at bars mapped into shared read-only memory.
#pragma once

#include "engine/series/series.hpp"
#include "engine/series/table.hpp"

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace torvik {

using series::Timestamp;

// Read-only view of the columns of a bar table; spread and volume are empty when absent.
struct BarView {
  std::span<const Timestamp> datetime;
  std::span<const double> open, high, low, close;
  std::span<const double> spread;
  std::span<const double> volume;

  std::size_t size() const { return datetime.size(); }
  bool has_spread() const { return !spread.empty() || datetime.empty(); }
  // Rows [begin, end).
  BarView slice(std::size_t begin, std::size_t end) const;
};

// Which table a view shows: the addresses of its time and price columns and its length. Caches of
// work done on tables that stay unchanged while the cache lives tell the tables apart by it.
using TableIdentity = std::tuple<const void*, const void*, const void*, const void*, const void*, std::size_t>;
inline TableIdentity identity_of(const BarView& t) {
  return {t.datetime.data(), t.open.data(), t.high.data(), t.low.data(), t.close.data(), t.size()};
}

struct BarTable {
  series::Times datetime;
  series::Series open, high, low, close;
  std::optional<series::Series> volume;
  std::optional<series::Series> spread;
  // Every other column of the file, under its header text, as read.
  std::vector<series::Column> extra;
  // All column names in table order (the canonical ones and the extra ones).
  std::vector<std::string> column_order;

  std::size_t size() const { return datetime.size(); }
  bool has_column(std::string_view name) const;
  BarView view() const;
};

// A tick table: the file's columns in file order; `datetime` is a Time column and bid, ask,
// last and volume (when present) are Real columns.
struct TickTable {
  series::Table table;
  std::size_t size() const { return table.rows; }
};

}  // namespace torvik
