// The bar file loader: one delimited price file into a validated bar table and its provenance.
#pragma once

#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/series/csv.hpp"

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::market {

// The normalised header names that supply one canonical column, in order of preference.
struct ColumnAliases {
  std::string_view canonical;
  std::vector<std::string_view> names;
};

// datetime, open, high, low, close, volume, spread, each with its header aliases.
extern const std::vector<ColumnAliases> ALIASES;
// The columns a bar file must supply, in the order a message names the missing ones.
extern const std::vector<std::string_view> REQUIRED;

// Reads, validates and describes one bar file. Invalid rows (unreadable time, a missing or
// infinite price, high or low on the wrong side of the others) are dropped and counted, rows are
// sorted by time and of equal times the last in the file is kept. `source_label` becomes
// DatasetInfo::source when not empty (else the path). The digest is taken from the bytes parsed.
// Throws DataValidationError, in the order the checks are made, with:
//   "CSV not found: <path>"                        nothing, or no regular file, at the path
//   "Cannot read <path>: <system text>"            the file cannot be opened or read
//   "<path> is UTF-16 text (...)"                  a UTF-16 (or UTF-32) byte-order mark
//   "CSV has a header but no records"              a header line only
//   "Missing required OHLC columns: <a, b>; the header holds "<name>", ..."
//                                                  after aliasing, in REQUIRED order
//   "No valid OHLC rows remain after validation: <why>"
//                                                  every row invalid; why the first row is (an
//                                                  unreadable time with the layouts read, an
//                                                  unreadable price), with the field as written
//   "Need at least 300 valid bars; found <n>"      fewer than 300 valid distinct bars
// Errors of the text reader (series::CsvError: not UTF-8, no delimiter, broken quoting) pass
// through unchanged.
// The file is streamed in chunks, prices and times read straight from the fields, so it is never
// held whole; the few files that cannot be streamed that way (broken text, a kept column that
// turns to text after its first row, numeric time columns) are read whole instead, with the same
// result. ReadMode picks one road for tests that hold one against the other: Streamed throws
// std::runtime_error where it would fall back. A large file's rows are read on several threads
// (`stream` sets how many and how much each reads at a time; the result is the same).
enum class ReadMode { Auto, Streamed, Whole };
std::pair<BarTable, DatasetInfo> load_csv(const std::filesystem::path& path, std::string_view source_label = {},
                                          ReadMode mode = ReadMode::Auto, const series::StreamOptions& stream = {});

// The fewest bars a loaded or resampled bar table holds.
inline constexpr std::size_t kMinBars = 300;

}  // namespace torvik::market
