#include "engine/market/bar_loader.hpp"

#include "engine/market/digest.hpp"
#include "engine/market/names.hpp"
#include "engine/market/point_size.hpp"
#include "engine/market/time_columns.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/csv.hpp"
#include "engine/series/time.hpp"

#include <algorithm>
#include <cmath>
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

NameIndex index_names(const Table& table) {
  NameIndex index;
  for (std::size_t i = 0; i < table.columns.size(); ++i) index[normalise_header(table.columns[i].name)] = i;
  return index;
}

std::optional<std::size_t> lookup(const NameIndex& index, std::string_view name) {
  auto it = index.find(std::string(name));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

Series take_reals(Column& column) {
  if (column.kind == ColumnKind::Real) return std::move(column.reals);
  return column.to_reals();
}

double median_of(std::vector<double> values) {
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  double upper = *mid;
  if (values.size() % 2 == 1) return upper;
  double lower = *std::max_element(values.begin(), mid);
  return (lower + upper) / 2.0;
}

struct VolumeProvenance {
  std::optional<std::string> column;
  std::string type;
};

VolumeProvenance volume_provenance(const Table& read, const NameIndex& names, bool table_has_volume) {
  auto header = [&](std::string_view name) { return read.columns[*lookup(names, name)].name; };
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

}  // namespace

std::pair<BarTable, DatasetInfo> load_csv(const std::filesystem::path& path, std::string_view source_label) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw DataValidationError("CSV not found: " + path.string());

  const std::string bytes = series::read_file_bytes(path);
  Table table = series::read_delimited(bytes);
  if (table.rows == 0) throw DataValidationError("CSV has a header but no records");
  const std::size_t rows_read = table.rows;

  // Header names as read, for the volume provenance (the joined column is not among them).
  const NameIndex read_names = index_names(table);
  NameIndex names = read_names;

  // Separate date and time columns are joined when no column carries both.
  constexpr std::size_t kJoined = static_cast<std::size_t>(-1);
  bool joined = false;
  if (!lookup(names, "datetime") && !lookup(names, "timestamp") && lookup(names, "date") && lookup(names, "time")) {
    joined = true;
    names["datetime"] = kJoined;
  }

  // Canonical column -> the column that supplies it (kJoined for the joined datetime).
  std::unordered_map<std::string_view, std::size_t> source_of;
  std::vector<std::string> column_names;
  for (const auto& c : table.columns) column_names.push_back(c.name);
  for (const auto& alias : ALIASES) {
    for (auto name : alias.names) {
      if (auto found = lookup(names, name)) {
        source_of[alias.canonical] = *found;
        if (*found != kJoined) column_names[*found] = std::string(alias.canonical);
        break;
      }
    }
  }

  std::string missing;
  for (auto required : REQUIRED) {
    if (!source_of.count(required)) missing += (missing.empty() ? "" : ", ") + std::string(required);
  }
  if (!missing.empty()) throw DataValidationError("Missing required OHLC columns: " + missing);

  const auto provenance = volume_provenance(table, read_names, source_of.count("volume") > 0);

  auto column_of = [&](std::string_view canonical) -> Column& { return table.columns[source_of.at(canonical)]; };
  Times times = joined ? join_date_time(table.columns[*lookup(read_names, "date")],
                                        table.columns[*lookup(read_names, "time")], rows_read)
                       : parse_times(column_of("datetime"), rows_read);
  const bool integer_close = column_of("close").kind == ColumnKind::Integer;
  Series open = take_reals(column_of("open"));
  Series high = take_reals(column_of("high"));
  Series low = take_reals(column_of("low"));
  Series close = take_reals(column_of("close"));
  std::optional<Series> volume, spread;
  if (source_of.count("volume")) volume = take_reals(column_of("volume"));
  if (source_of.count("spread")) spread = take_reals(column_of("spread"));

  std::int64_t missing_cells = 0;
  std::vector<std::size_t> valid;
  valid.reserve(rows_read);
  for (std::size_t i = 0; i < rows_read; ++i) {
    const double o = open[i], h = high[i], l = low[i], c = close[i];
    missing_cells += std::isnan(o) + std::isnan(h) + std::isnan(l) + std::isnan(c);
    // Comparisons with NaN are false, so any missing price fails the finite test first.
    const bool ok = times[i] != series::kNaT && std::isfinite(o) && std::isfinite(h) && std::isfinite(l) &&
                    std::isfinite(c) && h >= std::max({o, l, c}) && l <= std::min({o, h, c});
    if (ok) valid.push_back(i);
  }
  if (valid.empty()) throw DataValidationError("No valid OHLC rows remain after validation");

  std::int64_t duplicates = 0;
  const std::vector<std::size_t> rows = ordered_unique_rows(times, std::move(valid), duplicates);
  if (rows.size() < kMinBars) {
    throw DataValidationError("Need at least 300 valid bars; found " + std::to_string(rows.size()));
  }
  // The columns are kept as read only when the rows come out in file order, none dropped:
  // a file with every row valid but out of order must still be reordered.
  bool all_rows = rows.size() == rows_read;
  for (std::size_t k = 0; k < rows.size() && all_rows; ++k) all_rows = rows[k] == k;

  BarTable bars;
  bars.datetime = pick(times, rows, all_rows);
  bars.open = pick(open, rows, all_rows);
  bars.high = pick(high, rows, all_rows);
  bars.low = pick(low, rows, all_rows);
  bars.close = pick(close, rows, all_rows);
  if (volume) bars.volume = pick(*volume, rows, all_rows);
  if (spread) bars.spread = pick(*spread, rows, all_rows);
  std::vector<bool> canonical(table.columns.size(), false);
  for (const auto& [name, index] : source_of) {
    if (index != kJoined) canonical[index] = true;
  }
  for (std::size_t j = 0; j < table.columns.size(); ++j) {
    if (canonical[j]) continue;
    bars.extra.push_back(all_rows ? std::move(table.columns[j]) : table.columns[j].take(rows));
  }
  bars.column_order = std::move(column_names);
  if (joined) bars.column_order.push_back("datetime");

  auto [point, point_source] = infer_point(bars.close, integer_close);

  std::vector<double> steps;
  steps.reserve(bars.size());
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double step = series::seconds_between(bars.datetime[i - 1], bars.datetime[i]);
    if (step > 0) steps.push_back(step);
  }
  std::optional<double> median_gap;
  std::int64_t long_gaps = 0;
  if (!steps.empty()) {
    median_gap = median_of(steps);
    if (*median_gap != 0.0) {
      const double limit = 3.0 * *median_gap;
      long_gaps = std::count_if(steps.begin(), steps.end(), [&](double s) { return s > limit; });
    }
  }

  const auto dataset_name = parse_dataset_name(path.filename().string());
  const auto bar_count = static_cast<std::int64_t>(bars.size());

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
      .sha256 = sha256_hex(bytes),
  };
  return {std::move(bars), std::move(info)};
}

}  // namespace torvik::market
