#include "engine/market/bar_loader.hpp"

#include "engine/market/digest.hpp"
#include "engine/market/names.hpp"
#include "engine/market/point_size.hpp"
#include "engine/market/source_file.hpp"
#include "engine/market/time_columns.hpp"
#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/series/csv.hpp"
#include "engine/series/time.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>

namespace torvik::market {

const std::vector<ColumnAliases> ALIASES = {
    {"datetime", {"datetime", "timestamp", "time", "date"}},
    {"open", {"open", "o"}},
    {"high", {"high", "h"}},
    {"low", {"low", "l"}},
    {"close", {"close", "c", "last"}},
    {"volume", {"volume", "tick_volume", "tickvol", "real_volume", "vol"}},
    {"spread", {"spread", "spread_points"}},
};

const std::vector<std::string_view> REQUIRED = {"datetime", "open", "high", "low", "close"};

namespace {

using series::Column;
using series::ColumnKind;
using series::Series;
using series::Table;
using series::Times;

constexpr const char* kTimezoneNote = "naive timestamps preserved; CSV timezone not declared";
constexpr const char* kSpreadUnit = "MT5 points (broker point size inferred; verify)";
constexpr const char* kNotSupplied = "not supplied";

// Normalised header name -> column index; of two columns with the same normalised name the later wins.
using NameIndex = std::unordered_map<std::string, std::size_t>;

std::optional<std::size_t> lookup(const NameIndex& index, std::string_view name) {
  auto it = index.find(std::string(name));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

Series take_reals(Column& column) {
  if (column.kind == ColumnKind::Real) return std::move(column.reals);
  return column.to_reals();
}

double median_of(std::vector<double>& values) {
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  double upper = *mid;
  if (values.size() % 2 == 1) return upper;
  double lower = *std::max_element(values.begin(), mid);
  return (lower + upper) / 2.0;
}

struct GapStatistics {
  std::optional<double> median;  // of the positive steps between consecutive times, in seconds
  std::int64_t over_3x_median = 0;
};

GapStatistics gap_statistics_of(std::vector<double>& steps) {
  GapStatistics out;
  if (steps.empty()) return out;
  out.median = median_of(steps);
  if (*out.median != 0.0) {
    const double limit = 3.0 * *out.median;
    out.over_3x_median = std::count_if(steps.begin(), steps.end(), [&](double s) { return s > limit; });
  }
  return out;
}

// A bar file has few distinct steps (a minute, the daily break, weekends), so they are counted by
// value instead of being kept one per bar; past kMaxDistinct values the steps are kept after all.
GapStatistics gap_statistics(const Times& times) {
  constexpr std::size_t kMaxDistinct = 4096;
  std::unordered_map<double, std::int64_t> counts;
  double last = 0;
  std::int64_t* last_count = nullptr;
  std::size_t i = 1;
  for (; i < times.size(); ++i) {
    const double step = series::seconds_between(times[i - 1], times[i]);
    if (!(step > 0)) continue;
    if (last_count == nullptr || step != last) {
      if (counts.size() == kMaxDistinct && !counts.count(step)) break;
      last = step;
      last_count = &counts[step];
    }
    ++*last_count;
  }
  if (i < times.size()) {
    std::vector<double> steps;
    steps.reserve(times.size());
    for (std::size_t k = 1; k < times.size(); ++k) {
      const double step = series::seconds_between(times[k - 1], times[k]);
      if (step > 0) steps.push_back(step);
    }
    return gap_statistics_of(steps);
  }
  GapStatistics out;
  if (counts.empty()) return out;
  std::vector<std::pair<double, std::int64_t>> sorted(counts.begin(), counts.end());
  std::sort(sorted.begin(), sorted.end());
  std::int64_t total = 0;
  for (const auto& [value, count] : sorted) total += count;
  // The value at a position of the sorted steps.
  auto at = [&](std::int64_t position) {
    std::size_t k = 0;
    while (k + 1 < sorted.size() && position >= sorted[k].second) position -= sorted[k++].second;
    return sorted[k].first;
  };
  const double upper = at(total / 2);
  out.median = total % 2 == 1 ? upper : (at(total / 2 - 1) + upper) / 2.0;
  if (*out.median != 0.0) {
    const double limit = 3.0 * *out.median;
    for (const auto& [value, count] : sorted) {
      if (value > limit) out.over_3x_median += count;
    }
  }
  return out;
}

struct VolumeProvenance {
  std::optional<std::string> column;
  std::string type;
};

VolumeProvenance volume_provenance(const std::vector<std::string>& header_names, const NameIndex& names,
                                   bool table_has_volume) {
  auto header = [&](std::string_view name) { return header_names[*lookup(names, name)]; };
  bool real = lookup(names, "real_volume").has_value();
  bool tick = lookup(names, "tick_volume").has_value();
  bool tickvol = lookup(names, "tickvol").has_value();
  if (real && (tick || tickvol)) {
    return {"tick_volume + real_volume",
            "separate tick and real-volume fields retained; broker semantics not independently verified"};
  }
  if (real) return {header("real_volume"), "column labeled real_volume; broker provenance not verified"};
  if (tick || tickvol) return {header(tick ? "tick_volume" : "tickvol"), "tick volume"};
  if (lookup(names, "volume")) return {header("volume"), "volume column; tick/real semantics not identified"};
  if (table_has_volume) return {"volume", kNotSupplied};
  return {std::nullopt, kNotSupplied};
}

// Rows to keep, in output order: valid rows sorted by time (stable), of equal times the last.
std::vector<std::size_t> ordered_unique_rows(const Times& times, std::vector<std::size_t> valid,
                                             std::int64_t& duplicates) {
  duplicates = 0;
  bool strictly_ascending = true;
  for (std::size_t k = 1; k < valid.size() && strictly_ascending; ++k) {
    strictly_ascending = times[valid[k - 1]] < times[valid[k]];
  }
  if (strictly_ascending) return valid;
  std::stable_sort(valid.begin(), valid.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
  std::vector<std::size_t> unique;
  unique.reserve(valid.size());
  for (std::size_t k = 0; k < valid.size(); ++k) {
    if (k + 1 < valid.size() && times[valid[k]] == times[valid[k + 1]]) {
      ++duplicates;
    } else {
      unique.push_back(valid[k]);
    }
  }
  return unique;
}

template <class T>
std::vector<T> pick(std::vector<T>& column, const std::vector<std::size_t>& rows, bool all_rows) {
  if (all_rows) return std::move(column);
  return series::take<T>(column, rows);
}

// What the header alone decides: which column supplies each canonical one, the names of the
// table's columns, the missing required ones and the volume provenance.
struct HeaderPlan {
  NameIndex read_names;  // normalised header names as read (the joined column is not among them)
  std::vector<std::string> header;  // the header names as read
  bool joined = false;   // datetime joined from a date and a time column
  std::unordered_map<std::string_view, std::size_t> source_of;  // kJoined for the joined datetime
  std::vector<std::string> column_names;
  std::string missing;  // the missing required columns, joined by ", "
  VolumeProvenance provenance;

  std::optional<std::size_t> source(std::string_view canonical) const {
    auto it = source_of.find(canonical);
    if (it == source_of.end()) return std::nullopt;
    return it->second;
  }
  std::size_t date_column() const { return *lookup(read_names, "date"); }
  std::size_t time_column() const { return *lookup(read_names, "time"); }
};

constexpr std::size_t kJoined = static_cast<std::size_t>(-1);

HeaderPlan plan_columns(const std::vector<std::string>& header) {
  HeaderPlan plan;
  plan.header = header;
  for (std::size_t i = 0; i < header.size(); ++i) plan.read_names[normalise_header(header[i])] = i;
  NameIndex names = plan.read_names;
  // Separate date and time columns are joined when no column carries both.
  if (!lookup(names, "datetime") && !lookup(names, "timestamp") && lookup(names, "date") && lookup(names, "time")) {
    plan.joined = true;
    names["datetime"] = kJoined;
  }
  plan.column_names = header;
  for (const auto& alias : ALIASES) {
    for (auto name : alias.names) {
      if (auto found = lookup(names, name)) {
        plan.source_of[alias.canonical] = *found;
        if (*found != kJoined) plan.column_names[*found] = std::string(alias.canonical);
        break;
      }
    }
  }
  for (auto required : REQUIRED) {
    if (!plan.source_of.count(required)) plan.missing += (plan.missing.empty() ? "" : ", ") + std::string(required);
  }
  plan.provenance = volume_provenance(header, plan.read_names, plan.source_of.count("volume") > 0);
  return plan;
}

// The file's columns with the canonical ones converted, before validation.
struct ReadColumns {
  std::size_t rows = 0;
  Times times;
  Series open, high, low, close;
  std::optional<Series> volume, spread;
  bool integer_close = false;
  std::vector<Column> columns;  // the table read; canonical ones may be emptied
  std::string sha256;
  // The first row's time field (date and time joined by a blank) and open, high, low and close
  // fields as written, empty where missing: what a refusal of every row shows.
  std::string first_time;
  std::array<std::string, 4> first_prices;
};

// The canonical price columns in the order ReadColumns holds them.
constexpr std::array<std::string_view, 6> kPriceColumns = {"open", "high", "low", "close", "volume", "spread"};

void store_prices(ReadColumns& read, std::size_t k, Series values) {
  switch (k) {
    case 0: read.open = std::move(values); break;
    case 1: read.high = std::move(values); break;
    case 2: read.low = std::move(values); break;
    case 3: read.close = std::move(values); break;
    case 4: read.volume = std::move(values); break;
    default: read.spread = std::move(values); break;
  }
}

// A field as the file wrote it (a number column's value in its text form), empty when missing.
std::string field_text(const Column& column, std::size_t row) {
  if (row >= column.size()) return {};
  if (column.kind == ColumnKind::Text && row < column.text_missing.size() && column.text_missing[row]) return {};
  if (column.kind == ColumnKind::Real && std::isnan(column.reals[row])) return {};
  return column.text_at(row);
}

std::vector<std::string> header_of(const Table& table) {
  std::vector<std::string> names;
  names.reserve(table.columns.size());
  for (const auto& c : table.columns) names.push_back(c.name);
  return names;
}

// A file text quoted in a message: at most kShownChars characters, then "…".
std::string shown_text(std::string_view text) {
  constexpr std::size_t kShownChars = 60;
  if (text.size() <= kShownChars) return "\"" + std::string(text) + "\"";
  std::size_t cut = kShownChars;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  return "\"" + std::string(text.substr(0, cut)) + "…\"";
}

// The time layouts parse_timestamp reads, as a refusal lists them.
constexpr const char* kTimeLayouts =
    "2024-01-02 13:45:00, 2024-01-02T13:45:00, 2024.01.02 13:45:00, 2024.01.02 13:45, 2024/01/02 13:45:00 and "
    "2024-01-02, or a date column and a time column holding 2024.01.02 and 13:45[:00]";

// The header text of the file column that supplies a canonical one.
std::string header_text(const HeaderPlan& plan, std::string_view canonical) {
  const auto index = plan.source(canonical);
  if (!index || *index == kJoined || *index >= plan.header.size()) return std::string(canonical);
  return plan.header[*index];
}

// Why the file's first row is invalid, when every row is: the first check it fails, with the
// field as the file wrote it.
std::string why_the_first_row_fails(const ReadColumns& read, const HeaderPlan& plan) {
  if (read.rows == 0) return "the file has no rows";
  if (read.times[0] == series::kNaT) {
    const std::string column = plan.joined ? "the date and time columns " + shown_text(plan.header[plan.date_column()]) +
                                                 " and " + shown_text(plan.header[plan.time_column()]) + " hold "
                                           : "the time column " + shown_text(header_text(plan, "datetime")) + " holds ";
    const std::string value = json::strip_blanks(read.first_time).empty() ? "an empty field" : shown_text(read.first_time);
    return column + value + " in the first row, which is not a time this loader reads; the layouts read are " +
           kTimeLayouts;
  }
  const std::array<double, 4> prices = {read.open[0], read.high[0], read.low[0], read.close[0]};
  for (std::size_t k = 0; k < prices.size(); ++k) {
    if (std::isfinite(prices[k])) continue;
    const std::string header = header_text(plan, kPriceColumns[k]);
    const std::string column = "the " + std::string(kPriceColumns[k]) + " column" +
                               (header == kPriceColumns[k] ? std::string() : " " + shown_text(header));
    if (read.first_prices[k].empty() || std::isnan(prices[k])) {
      if (json::strip_blanks(read.first_prices[k]).empty()) return column + " is empty in the first row";
      return column + " holds " + shown_text(read.first_prices[k]) +
             " in the first row, which is not a number (a point separates the decimals, digits are not grouped)";
    }
    return column + " holds " + shown_text(read.first_prices[k]) + " in the first row, an infinite price";
  }
  return "the prices of the first row do not fit together (high must be at least open, low and close, and low at "
         "most open, high and close)";
}

// "Missing required OHLC columns: close; the header holds "Date", "Open", ..." naming what was found.
DataValidationError missing_columns_error(const HeaderPlan& plan) {
  constexpr std::size_t kShownNames = 12;
  std::string found;
  for (std::size_t i = 0; i < plan.header.size() && i < kShownNames; ++i) {
    found += (i == 0 ? "" : ", ") + shown_text(plan.header[i]);
  }
  if (plan.header.size() > kShownNames) found += ", …";
  return DataValidationError("Missing required OHLC columns: " + plan.missing + "; the header holds " + found);
}

// The whole file in memory, read into a table and converted column by column.
std::pair<ReadColumns, HeaderPlan> read_whole(const std::filesystem::path& path) {
  ReadColumns read;
  Table table;
  {
    const std::string bytes = series::read_file_bytes(path);
    table = series::read_delimited(bytes);
    read.sha256 = sha256_hex(bytes);
  }
  if (table.rows == 0) throw DataValidationError("CSV has a header but no records");
  HeaderPlan plan = plan_columns(header_of(table));
  if (!plan.missing.empty()) throw missing_columns_error(plan);
  read.rows = table.rows;
  auto column_of = [&](std::string_view canonical) -> Column& { return table.columns[*plan.source(canonical)]; };
  read.first_time = plan.joined ? field_text(table.columns[plan.date_column()], 0) + " " +
                                      field_text(table.columns[plan.time_column()], 0)
                                : field_text(column_of("datetime"), 0);
  for (std::size_t k = 0; k < read.first_prices.size(); ++k) {
    // A NaN word is a missing price in a column of text too, as the streamed reading takes it.
    const std::string text = field_text(column_of(kPriceColumns[k]), 0);
    read.first_prices[k] = series::is_nan_word(text) ? std::string() : text;
  }
  read.times = plan.joined ? join_date_time(table.columns[plan.date_column()], table.columns[plan.time_column()], read.rows)
                           : parse_times(column_of("datetime"), read.rows);
  read.integer_close = column_of("close").kind == ColumnKind::Integer;
  for (std::size_t k = 0; k < kPriceColumns.size(); ++k) {
    if (plan.source(kPriceColumns[k])) store_prices(read, k, take_reals(column_of(kPriceColumns[k])));
  }
  read.columns = std::move(table.columns);
  return {std::move(read), std::move(plan)};
}

// The prices and times of rows, read straight from their fields: of every row in order, or of
// one stretch of rows, read on a thread of its own and appended to the whole read.
struct FieldReader {
  struct Prices {
    std::size_t column;  // index into kPriceColumns
    std::size_t index;   // the file's column
    series::RealsReader reader;
  };
  std::vector<Prices> prices;
  bool joined = false;
  std::size_t date_index = 0, time_index = 0;  // the columns the times are read from
  series::RealsReader time_kind{false};
  FieldTimes field_times;
  Times times;

  void row(std::span<const std::string_view> fields) {
    for (auto& p : prices) p.reader.add(fields[p.index]);
    if (joined) {
      times.push_back(field_times.date_and_time_fields(fields[date_index], fields[time_index]));
    } else {
      const std::string_view field = fields[time_index];
      if (time_kind.kind() != ColumnKind::Text) time_kind.add(field);
      times.push_back(field_times.text_field(field));
    }
  }

  // A reader of the same columns for a stretch of rows, with nothing read yet.
  FieldReader empty_copy() const {
    FieldReader out;
    for (const auto& p : prices) out.prices.push_back({p.column, p.index, series::RealsReader()});
    out.joined = joined;
    out.date_index = date_index;
    out.time_index = time_index;
    return out;
  }

  void append(FieldReader& part) {
    for (std::size_t k = 0; k < prices.size(); ++k) prices[k].reader.append(part.prices[k].reader);
    time_kind.append(part.time_kind);
    times.insert(times.end(), part.times.begin(), part.times.end());
    part.clear();
  }

  void clear() {
    for (auto& p : prices) p.reader.clear();
    time_kind.clear();
    times.clear();
  }
};

class BarPart final : public series::DelimitedPart {
 public:
  explicit BarPart(FieldReader empty) : reader(std::move(empty)) {}
  void row(std::span<const std::string_view> fields) override { reader.row(fields); }
  void clear() override { reader.clear(); }
  FieldReader reader;
};

// Receives the streamed file: prices and times are read from the fields as they come, every
// other column is kept by the reader, every byte goes to the digest.
class BarSink final : public series::DelimitedSink {
 public:
  void bytes(std::string_view chunk) override { digest_.update(chunk); }

  std::optional<std::vector<bool>> start(const std::vector<std::string>& names, std::size_t expected_rows) override {
    plan_ = plan_columns(names);
    // A file without its required columns fails; the whole read reports that after its own checks.
    if (!plan_.missing.empty()) return std::nullopt;
    std::vector<bool> keep(names.size(), true);
    for (const auto& [canonical, index] : plan_.source_of) {
      if (index != kJoined) keep[index] = false;
    }
    for (std::size_t k = 0; k < kPriceColumns.size(); ++k) {
      if (auto index = plan_.source(kPriceColumns[k])) {
        fields_.prices.push_back({k, *index, series::RealsReader()});
        fields_.prices.back().reader.reserve(expected_rows);
      }
    }
    fields_.joined = plan_.joined;
    if (plan_.joined) {
      fields_.date_index = plan_.date_column();
      fields_.time_index = plan_.time_column();
    } else {
      fields_.time_index = *plan_.source("datetime");
    }
    fields_.times.reserve(expected_rows);
    return keep;
  }

  void row(std::span<const std::string_view> fields) override {
    if (fields_.times.empty()) {
      first_time_ = plan_.joined ? std::string(json::strip_blanks(fields[fields_.date_index])) + " " +
                                       std::string(json::strip_blanks(fields[fields_.time_index]))
                                 : std::string(fields[fields_.time_index]);
      for (const auto& p : fields_.prices) {
        // A NaN word is a missing value, as the whole-file reading keeps it: both then say the
        // field is empty.
        if (p.column < first_prices_.size()) {
          first_prices_[p.column] = series::is_nan_word(fields[p.index]) ? std::string() : std::string(fields[p.index]);
        }
      }
    }
    fields_.row(fields);
  }

  std::vector<std::unique_ptr<series::DelimitedPart>> parts(std::size_t count) override {
    std::vector<std::unique_ptr<series::DelimitedPart>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::make_unique<BarPart>(fields_.empty_copy()));
    return out;
  }

  void append(series::DelimitedPart& part) override { fields_.append(static_cast<BarPart&>(part).reader); }

  std::vector<std::span<std::byte>> room() override {
    std::vector<std::span<std::byte>> out;
    for (auto& p : fields_.prices) p.reader.room(out);
    series::add_room(fields_.times, out);
    return out;
  }

  // The columns read, or nothing when the times were read from fields of a column that the
  // reader does not take as text (numbers show as their text form there).
  std::optional<std::pair<ReadColumns, HeaderPlan>> finish(Table table) {
    if (table.rows == 0) throw DataValidationError("CSV has a header but no records");
    if (plan_.joined ? table.columns[plan_.date_column()].kind != ColumnKind::Text ||
                           table.columns[plan_.time_column()].kind != ColumnKind::Text
                     : fields_.time_kind.kind() != ColumnKind::Text) {
      return std::nullopt;
    }
    ReadColumns read;
    read.rows = table.rows;
    read.times = std::move(fields_.times);
    for (auto& p : fields_.prices) {
      if (kPriceColumns[p.column] == "close") read.integer_close = p.reader.kind() == ColumnKind::Integer;
      store_prices(read, p.column, p.reader.finish());
    }
    read.columns = std::move(table.columns);
    read.sha256 = digest_.hex();
    read.first_time = std::move(first_time_);
    read.first_prices = std::move(first_prices_);
    return std::pair{std::move(read), std::move(plan_)};
  }

 private:
  Sha256 digest_;
  HeaderPlan plan_;
  FieldReader fields_;
  std::string first_time_;
  std::array<std::string, 4> first_prices_;
};

// Validation, order and provenance of the columns read, whichever way they were read.
std::pair<BarTable, DatasetInfo> finish_load(ReadColumns read, const HeaderPlan& plan, const std::filesystem::path& path,
                                             std::string_view source_label) {
  const std::size_t rows_read = read.rows;
  const Times& times = read.times;
  const Series &open = read.open, &high = read.high, &low = read.low, &close = read.close;
  std::int64_t missing_cells = 0;
  std::size_t valid_count = 0;
  bool ascending = true;  // valid rows strictly ascending so far
  Timestamp last_valid = 0;
  auto row_is_valid = [&](std::size_t i) {
    const double o = open[i], h = high[i], l = low[i], c = close[i];
    // Comparisons with NaN are false, so any missing price fails the finite test first.
    return times[i] != series::kNaT && std::isfinite(o) && std::isfinite(h) && std::isfinite(l) && std::isfinite(c) &&
           h >= std::max({o, l, c}) && l <= std::min({o, h, c});
  };
  for (std::size_t i = 0; i < rows_read; ++i) {
    missing_cells += std::isnan(open[i]) + std::isnan(high[i]) + std::isnan(low[i]) + std::isnan(close[i]);
    if (!row_is_valid(i)) continue;
    if (valid_count > 0 && !(last_valid < times[i])) ascending = false;
    last_valid = times[i];
    ++valid_count;
  }
  if (valid_count == 0) {
    throw DataValidationError("No valid OHLC rows remain after validation: " + why_the_first_row_fails(read, plan));
  }

  // The columns are kept as read only when every row is valid and in order (no index needed).
  const bool all_rows = valid_count == rows_read && ascending;
  std::int64_t duplicates = 0;
  std::vector<std::size_t> rows;
  if (!all_rows) {
    std::vector<std::size_t> valid;
    valid.reserve(valid_count);
    for (std::size_t i = 0; i < rows_read; ++i) {
      if (row_is_valid(i)) valid.push_back(i);
    }
    rows = ordered_unique_rows(times, std::move(valid), duplicates);
  }
  const std::size_t bar_rows = all_rows ? rows_read : rows.size();
  if (bar_rows < kMinBars) throw DataValidationError("Need at least 300 valid bars; found " + std::to_string(bar_rows));

  BarTable bars;
  bars.datetime = pick(read.times, rows, all_rows);
  bars.open = pick(read.open, rows, all_rows);
  bars.high = pick(read.high, rows, all_rows);
  bars.low = pick(read.low, rows, all_rows);
  bars.close = pick(read.close, rows, all_rows);
  if (read.volume) bars.volume = pick(*read.volume, rows, all_rows);
  if (read.spread) bars.spread = pick(*read.spread, rows, all_rows);
  std::vector<bool> canonical(read.columns.size(), false);
  for (const auto& [name, index] : plan.source_of) {
    if (index != kJoined) canonical[index] = true;
  }
  for (std::size_t j = 0; j < read.columns.size(); ++j) {
    if (canonical[j]) continue;
    bars.extra.push_back(all_rows ? std::move(read.columns[j]) : read.columns[j].take(rows));
  }
  read.columns.clear();
  bars.column_order = plan.column_names;
  if (plan.joined) bars.column_order.push_back("datetime");

  auto [point, point_source] = infer_point(bars.close, read.integer_close);

  const GapStatistics gaps = gap_statistics(bars.datetime);
  const std::optional<double>& median_gap = gaps.median;
  const std::int64_t long_gaps = gaps.over_3x_median;

  const auto dataset_name = parse_dataset_name(path.filename().string());
  const auto bar_count = static_cast<std::int64_t>(bars.size());
  const auto& provenance = plan.provenance;

  DatasetInfo info{
      .name = path.filename().string(),
      .source = source_label.empty() ? path.string() : std::string(source_label),
      .rows = bar_count,
      .start = series::format_timestamp(bars.datetime.front()),
      .end = series::format_timestamp(bars.datetime.back()),
      .timeframe = dataset_name ? std::optional<std::string>(dataset_name->timeframe) : std::nullopt,
      .symbols = dataset_name ? std::vector<std::string>{dataset_name->symbol} : std::vector<std::string>{},
      .volume_column = provenance.column,
      .volume_type = provenance.type,
      .spread_column = bars.spread ? std::optional<std::string>("spread") : std::nullopt,
      .spread_unit = bars.spread ? kSpreadUnit : kNotSupplied,
      .inferred_point_size = point,
      .point_size_source = point_source,
      .duplicates_removed = duplicates,
      .invalid_rows_removed = static_cast<std::int64_t>(rows_read) - bar_count - duplicates,
      .missing_ohlc_cells = missing_cells,
      .median_gap_seconds = median_gap,
      .gaps_over_3x_median = long_gaps,
      .timezone = kTimezoneNote,
      .sha256 = std::move(read.sha256),
  };
  return {std::move(bars), std::move(info)};
}

std::optional<std::pair<ReadColumns, HeaderPlan>> read_streamed(const std::filesystem::path& path,
                                                                const series::StreamOptions& options) {
  BarSink sink;
  auto table = series::stream_delimited(path, sink, options);
  if (!table) return std::nullopt;
  return sink.finish(std::move(*table));
}

}  // namespace

std::pair<BarTable, DatasetInfo> load_csv(const std::filesystem::path& path, std::string_view source_label,
                                          ReadMode mode, const series::StreamOptions& stream) {
  check_source_file(path);
  std::optional<std::pair<ReadColumns, HeaderPlan>> read;
  with_file_errors(path, [&] {
    if (mode != ReadMode::Whole) read = read_streamed(path, stream);
    if (!read) {
      if (mode == ReadMode::Streamed) throw std::runtime_error("bar file cannot be streamed: " + path.string());
      read = read_whole(path);
    }
  });
  return finish_load(std::move(read->first), read->second, path, source_label);
}

}  // namespace torvik::market
