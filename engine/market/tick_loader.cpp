#include "engine/market/tick_loader.hpp"

#include "engine/market/digest.hpp"
#include "engine/market/names.hpp"
#include "engine/errors/errors.hpp"
#include "engine/series/csv.hpp"
#include "engine/series/time.hpp"

#include <algorithm>
#include <array>
#include <cmath>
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

void to_time_column(Column& column) {
  series::Times times(column.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (column.kind == ColumnKind::Text) {
      times[i] = column.text_missing[i] ? series::kNaT : series::parse_timestamp(column.texts[i]);
    } else if (column.kind == ColumnKind::Time) {
      times[i] = column.times[i];
    } else {
      times[i] = series::parse_timestamp(column.text_at(i));
    }
  }
  Column converted;
  converted.name = column.name;
  converted.kind = ColumnKind::Time;
  converted.times = std::move(times);
  column = std::move(converted);
}

void to_real_column(Column& column) {
  if (column.kind == ColumnKind::Real) return;
  Column converted;
  converted.name = column.name;
  converted.kind = ColumnKind::Real;
  converted.reals = column.to_reals();
  column = std::move(converted);
}

}  // namespace

std::pair<TickTable, json::Json> load_tick_csv(const std::filesystem::path& path, std::string_view source_label) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw DataValidationError("CSV not found: " + path.string());

  const std::string bytes = series::read_file_bytes(path);
  Table table = series::read_delimited(bytes, {.delimiter = ','});

  // Normalised header -> column; of two columns with the same normalised header the later wins.
  std::unordered_map<std::string, std::size_t> names;
  for (std::size_t i = 0; i < table.columns.size(); ++i) names[normalise_tick_header(table.columns[i].name)] = i;
  std::unordered_map<std::string_view, Column*> target;
  for (const auto& t : kTickTargets) {
    for (auto candidate : t.candidates) {
      if (candidate.empty()) break;
      auto it = names.find(std::string(candidate));
      if (it == names.end()) continue;
      table.columns[it->second].name = std::string(t.name);
      target[t.name] = &table.columns[it->second];
      break;
    }
  }
  const bool has_pair = target.count("bid") && target.count("ask");
  if (!target.count("datetime") || !(has_pair || target.count("last"))) {
    throw DataValidationError("Tick CSV needs timestamp plus bid/ask (or last price) columns");
  }

  to_time_column(*target.at("datetime"));
  for (std::string_view numeric : {"bid", "ask", "last", "volume"}) {
    if (target.count(numeric)) to_real_column(*target.at(numeric));
  }

  const auto& times = target.at("datetime")->times;
  std::vector<std::size_t> valid;
  valid.reserve(table.rows);
  for (std::size_t i = 0; i < table.rows; ++i) {
    bool ok = times[i] != series::kNaT;
    if (ok && has_pair) {
      const double bid = target.at("bid")->reals[i], ask = target.at("ask")->reals[i];
      ok = std::isfinite(bid) && std::isfinite(ask) && !(ask < bid);
    } else if (ok) {
      ok = std::isfinite(target.at("last")->reals[i]);
    }
    if (ok) valid.push_back(i);
  }
  const std::size_t invalid = table.rows - valid.size();
  std::stable_sort(valid.begin(), valid.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
  if (valid.size() < 2) throw DataValidationError("At least two valid tick rows are required");

  TickTable ticks;
  ticks.table.rows = valid.size();
  for (const auto& column : table.columns) ticks.table.columns.push_back(column.take(valid));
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
