/*
 * Turns loaded bar and tick tables into JSON for replies. Both preview functions walk the first
 * rows and pass each cell through a converter for its kind, which maps missing or non-finite
 * values to null. They only read the tables, and a count beyond the table's size is cut to it.
 */
#include "service/datasets/report.hpp"

#include "engine/series/time.hpp"

#include <cmath>

namespace torvik::service::datasets {

namespace {

json::Json time_cell(series::Timestamp t) {
  if (t == series::kNaT) return nullptr;
  std::string text = series::format_timestamp(t);
  if (auto blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
  return text;
}

// JSON has no notation for NaN or infinity, so both become null.
json::Json real_cell(double v) { return std::isfinite(v) ? json::Json(v) : json::Json(nullptr); }

json::Json column_cell(const series::Column& c, std::size_t row) {
  switch (c.kind) {
    case series::ColumnKind::Integer:
      return c.integers[row];
    case series::ColumnKind::Real:
      return real_cell(c.reals[row]);
    case series::ColumnKind::Time:
      return time_cell(c.times[row]);
    case series::ColumnKind::Text:
      // An empty text_missing means that no cell of the column is missing, so it must be tested
      // before indexing.
      if (!c.text_missing.empty() && c.text_missing[row]) return nullptr;
      return std::string(c.texts[row]);
  }
  return nullptr;
}

}  // namespace

json::Json bar_report(const DatasetInfo& info) {
  json::Json report = to_json(info);
  report["kind"] = "OHLC";
  return report;
}

json::Json preview_rows(const BarTable& bars, std::size_t count) {
  json::Json rows = json::Json::array();
  const std::size_t n = std::min(count, bars.size());
  for (std::size_t i = 0; i < n; ++i) {
    json::Json row = json::Json::object();
    // Built-in columns live in their own vectors and the others in extra, so column_order is what
    // restores the file's order.
    for (const auto& name : bars.column_order) {
      if (name == "datetime") {
        row[name] = time_cell(bars.datetime[i]);
      } else if (name == "open") {
        row[name] = real_cell(bars.open[i]);
      } else if (name == "high") {
        row[name] = real_cell(bars.high[i]);
      } else if (name == "low") {
        row[name] = real_cell(bars.low[i]);
      } else if (name == "close") {
        row[name] = real_cell(bars.close[i]);
      } else if (name == "volume" && bars.volume) {
        row[name] = real_cell((*bars.volume)[i]);
      } else if (name == "spread" && bars.spread) {
        row[name] = real_cell((*bars.spread)[i]);
      } else {
        // Stays null when no extra column has the name. A volume or spread listed in the order but
        // without its own vector also ends up here.
        row[name] = nullptr;
        for (const auto& c : bars.extra) {
          if (c.name == name) {
            row[name] = column_cell(c, i);
            break;
          }
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

json::Json preview_rows(const TickTable& ticks, std::size_t count) {
  json::Json rows = json::Json::array();
  const std::size_t n = std::min(count, ticks.size());
  for (std::size_t i = 0; i < n; ++i) {
    json::Json row = json::Json::object();
    for (const auto& c : ticks.table.columns) row[c.name] = column_cell(c, i);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace torvik::service::datasets
