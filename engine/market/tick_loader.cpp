/*
 * Loads a tick file into a time-ordered table and a JSON record describing it. The file is read
 * into memory once, and format detection, parsing and the fingerprint all use those same bytes.
 * Columns are matched to standard names, converted in place and filtered row by row before the
 * valid rows are copied out in time order. The target map holds pointers into table.columns, so
 * that vector must not grow once the map is being filled.
 */
#include "engine/market/tick_loader.hpp"

#include "engine/market/digest.hpp"
#include "engine/market/names.hpp"
#include "engine/market/source_file.hpp"
#include "engine/market/time_columns.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/csv.hpp"
#include "engine/series/time.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace torvik::market {

namespace {

using series::Column;
using series::ColumnKind;
using series::Table;

struct TickTarget {
  std::string_view name;
  // Accepted headers in order of preference; empty slots pad the array and end the search.
  std::array<std::string_view, 4> candidates;
};

constexpr std::array<TickTarget, 6> kTickTargets = {{
    {"datetime", {"datetime", "timestamp", "time", "date"}},
    {"bid", {"bid", "bid_price", {}, {}}},
    {"ask", {"ask", "ask_price", {}, {}}},
    {"last", {"last", "price", {}, {}}},
    {"volume", {"volume", "tick_volume", {}, {}}},
    {"flags", {"flags", "flag", {}, {}}},
}};

// The new column is moved over the old one at the same address, so pointers to it in the target
// map stay valid.
void to_time_column(Column& column) {
  Column converted;
  converted.name = column.name;
  converted.kind = ColumnKind::Time;
  converted.times = parse_times(column, column.size());
  column = std::move(converted);
}

// Afterwards `reals` can be indexed by row, which the price checks rely on.
void to_real_column(Column& column) {
  if (column.kind == ColumnKind::Real) return;
  Column converted;
  converted.name = column.name;
  converted.kind = ColumnKind::Real;
  converted.reals = column.to_reals();
  column = std::move(converted);
}

// The trading terminal's tick export: every header in angle brackets (<DATE> <TIME> <BID> <ASK>
// <LAST> <VOLUME> <FLAGS>), tab-separated, date and time in two columns, and a price field left
// empty on a tick where it did not change. Told apart by its header line starting with "<".
bool is_terminal_export(std::string_view bytes) {
  // A UTF-8 byte-order mark would otherwise count as the first character and hide the "<".
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // Blank lines are passed over until the first line with text decides; "\r" is in the set so
    // that an empty line ending in CRLF counts as blank.
    const auto first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string_view::npos) return line[first] == '<';
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return false;
}

// A price the terminal left empty did not change: it takes the last one seen above it in the
// file. Rows above the first quote of a column stay missing (and so invalid).
void carry_prices_forward(series::Series& prices) {
  // Each call starts without a price, so nothing leaks from one column to another. The values
  // 1.10, empty, empty, 1.12 become 1.10, 1.10, 1.10, 1.12.
  double last = std::numeric_limits<double>::quiet_NaN();
  for (double& p : prices) {
    if (std::isnan(p)) {
      p = last;
    } else {
      last = p;
    }
  }
}

}  // namespace

std::pair<TickTable, json::Json> load_tick_csv(const std::filesystem::path& path, std::string_view source_label) {
  check_source_file(path);
  const std::string bytes = with_file_errors(path, [&] { return series::read_file_bytes(path); });
  // A terminal export is read as the bar loader reads one: delimiter detected, angle brackets
  // removed from the names, date and time joined. Every other file is comma-separated.
  const bool terminal = is_terminal_export(bytes);
  Table table = terminal ? series::read_delimited(bytes) : series::read_delimited(bytes, {.delimiter = ','});

  // Normalised header -> column; of two columns with the same normalised header the later wins.
  std::unordered_map<std::string, std::size_t> names;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    names[terminal ? normalise_header(table.columns[i].name) : normalise_tick_header(table.columns[i].name)] = i;
  }
  // Without the joined column the search below would settle on "time" alone and lose the date. A
  // file that already has "datetime" or "timestamp" needs no joining.
  if (terminal && !names.count("datetime") && !names.count("timestamp") && names.count("date") && names.count("time")) {
    Column joined;
    joined.name = "datetime";
    joined.kind = ColumnKind::Time;
    joined.times = join_date_time(table.columns[names.at("date")], table.columns[names.at("time")], table.rows);
    // The names map stores indices and not pointers, so its entries survive a reallocation here.
    table.columns.push_back(std::move(joined));
    names["datetime"] = table.columns.size() - 1;
  }
  std::unordered_map<std::string_view, Column*> target;
  for (const auto& t : kTickTargets) {
    for (auto candidate : t.candidates) {
      if (candidate.empty()) break;
      auto it = names.find(std::string(candidate));
      if (it == names.end()) continue;
      // The rename carries into the result and its column list: "bid_price" comes out as "bid".
      // Columns that match no target keep their name.
      table.columns[it->second].name = std::string(t.name);
      target[t.name] = &table.columns[it->second];
      break;
    }
  }
  // With both bid and ask present, they alone decide whether a row is valid; "last" is tested only
  // when the pair is incomplete.
  const bool has_pair = target.count("bid") && target.count("ask");
  if (!target.count("datetime") || !(has_pair || target.count("last"))) {
    throw DataValidationError("Tick CSV needs timestamp plus bid/ask (or last price) columns");
  }

  to_time_column(*target.at("datetime"));
  // "flags" is left out on purpose of the conversion and keeps the kind it was parsed with.
  for (std::string_view numeric : {"bid", "ask", "last", "volume"}) {
    if (target.count(numeric)) to_real_column(*target.at(numeric));
  }
  // This has to run after the conversion, which provides the reals, and before rows are filtered
  // or sorted, because "last seen" means file order. "last" and "volume" are not filled.
  if (terminal) {
    for (std::string_view price : {"bid", "ask"}) {
      if (target.count(price)) carry_prices_forward(target.at(price)->reals);
    }
  }

  const auto& times = target.at("datetime")->times;
  std::vector<std::size_t> valid;
  valid.reserve(table.rows);
  for (std::size_t i = 0; i < table.rows; ++i) {
    bool ok = times[i] != series::kNaT;
    if (ok && has_pair) {
      const double bid = target.at("bid")->reals[i], ask = target.at("ask")->reals[i];
      // Equal prices pass: bid 1.1000 with ask 1.1000 is kept, with ask 1.0999 the row is dropped.
      // The finite test also rejects prices that are still missing.
      ok = std::isfinite(bid) && std::isfinite(ask) && !(ask < bid);
    } else if (ok) {
      ok = std::isfinite(target.at("last")->reals[i]);
    }
    if (ok) valid.push_back(i);
  }
  const std::size_t invalid = table.rows - valid.size();
  // Only row indices are sorted. Ticks with equal times all stay, in file order: times 5, 3, 5
  // give the rows 1, 0, 2.
  std::stable_sort(valid.begin(), valid.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
  if (valid.size() < 2) throw DataValidationError("At least two valid tick rows are required");

  TickTable ticks;
  ticks.table.rows = valid.size();
  // Taking the rows in `valid` filters and sorts in one step, and it covers the unmatched columns
  // too, so all columns stay aligned.
  for (const auto& column : table.columns) ticks.table.columns.push_back(column.take(valid));
  // The pointer's offset in the source table is the column's index, and it holds for the result
  // because the columns were copied in the same order.
  const auto time_index = static_cast<std::size_t>(target.at("datetime") - table.columns.data());
  const auto& sorted_times = ticks.table.columns[time_index].times;

  json::Json columns = json::Json::array();
  for (const auto& column : ticks.table.columns) columns.push_back(column.name);
  const auto symbol = parse_tick_symbol(path.filename().string());

  json::Json info = json::Json::object();
  info["name"] = path.filename().string();
  info["kind"] = "ticks";
  info["source"] = source_label.empty() ? path.string() : std::string(source_label);
  info["rows"] = static_cast<std::int64_t>(ticks.size());
  // The rows are sorted and at least two, so front and back exist and are the earliest and latest
  // times.
  info["start"] = series::format_timestamp(sorted_times.front());
  info["end"] = series::format_timestamp(sorted_times.back());
  info["symbol"] = symbol ? *symbol : std::string("Unknown");
  info["columns"] = std::move(columns);
  info["duplicates_removed"] = 0;
  info["invalid_rows_removed"] = static_cast<std::int64_t>(invalid);
  info["timezone"] = "timestamps preserved as supplied; timezone not declared";
  info["sha256"] = sha256_hex(bytes);
  info["bid_ask_source"] = "CSV columns; venue/spread contract not verified";
  return {std::move(ticks), std::move(info)};
}

}  // namespace torvik::market
