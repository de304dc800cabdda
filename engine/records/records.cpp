#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <algorithm>

namespace torvik {

BarView BarView::slice(std::size_t begin, std::size_t end) const {
  BarView v;
  auto cut = [&](std::span<const double> s) { return s.empty() ? s : s.subspan(begin, end - begin); };
  v.datetime = datetime.subspan(begin, end - begin);
  v.open = cut(open);
  v.high = cut(high);
  v.low = cut(low);
  v.close = cut(close);
  v.spread = cut(spread);
  v.volume = cut(volume);
  return v;
}

bool BarTable::has_column(std::string_view name) const {
  return std::find(column_order.begin(), column_order.end(), name) != column_order.end();
}

BarView BarTable::view() const {
  BarView v;
  v.datetime = datetime;
  v.open = open;
  v.high = high;
  v.low = low;
  v.close = close;
  if (spread) v.spread = *spread;
  if (volume) v.volume = *volume;
  return v;
}

namespace {

template <class T>
json::Json optional_json(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

std::string py_text(const json::Json& v) {
  // Python-like text of a field value: strings quoted with single quotes, None for null.
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return std::string("'").append(v.get_ref<const std::string&>()).append("'");
  if (v.is_number_float()) return json::repr_double(v.get<double>());
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.append(", ");
      out.append(py_text(v[i]));
    }
    out.push_back(']');
    return out;
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.append(first ? "'" : ", '").append(it.key()).append("': ").append(py_text(it.value()));
      first = false;
    }
    out.push_back('}');
    return out;
  }
  return json::dumps(v);
}

std::string record_text(const std::string& name, const json::Json& fields) {
  std::string out = name;
  out.push_back('(');
  bool first = true;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    out.append(first ? "" : ", ").append(it.key()).append("=").append(py_text(it.value()));
    first = false;
  }
  out.push_back(')');
  return out;
}

}  // namespace

json::Json to_json(const DatasetInfo& i) {
  json::Json j = json::Json::object();
  j["name"] = i.name;
  j["source"] = i.source;
  j["rows"] = i.rows;
  j["start"] = i.start;
  j["end"] = i.end;
  j["timeframe"] = optional_json(i.timeframe);
  j["symbols"] = i.symbols;
  j["volume_column"] = optional_json(i.volume_column);
  j["volume_type"] = i.volume_type;
  j["spread_column"] = optional_json(i.spread_column);
  j["spread_unit"] = i.spread_unit;
  j["inferred_point_size"] = i.inferred_point_size;
  j["point_size_source"] = i.point_size_source;
  j["duplicates_removed"] = i.duplicates_removed;
  j["invalid_rows_removed"] = i.invalid_rows_removed;
  j["missing_ohlc_cells"] = i.missing_ohlc_cells;
  j["median_gap_seconds"] = optional_json(i.median_gap_seconds);
  j["gaps_over_3x_median"] = i.gaps_over_3x_median;
  j["timezone"] = i.timezone;
  j["sha256"] = i.sha256;
  return j;
}

std::string to_string(const DatasetInfo& info) { return record_text("DatasetInfo", to_json(info)); }

json::Json to_json(const SearchConfig& c) {
  json::Json j = json::Json::object();
  j["is_fraction"] = c.is_fraction;
  j["commission_bps"] = c.commission_bps;
  j["slippage_points"] = c.slippage_points;
  j["spread_multiplier"] = c.spread_multiplier;
  j["point_size"] = optional_json(c.point_size);
  j["min_is_trades"] = c.min_is_trades;
  j["trailing_stop"] = c.trailing_stop;
  j["no_grid"] = c.no_grid;
  j["no_martingale"] = c.no_martingale;
  j["max_is_trades"] = c.max_is_trades;
  j["mc_iterations"] = c.mc_iterations;
  j["mc_seed"] = c.mc_seed;
  j["mc_extra_slippage_points"] = c.mc_extra_slippage_points;
  j["wfo_folds"] = c.wfo_folds;
  j["candidate_space"] = c.candidate_space;
  j["genetic_islands"] = c.genetic_islands;
  j["genetic_population"] = c.genetic_population;
  j["genetic_crossover_rate"] = c.genetic_crossover_rate;
  j["genetic_generations"] = c.genetic_generations;
  j["exit_mode"] = c.exit_mode;
  j["stop_loss_pips"] = c.stop_loss_pips;
  j["exit_unit_size"] = optional_json(c.exit_unit_size);
  j["reward_risk"] = c.reward_risk;
  j["take_profit_points"] = optional_json(c.take_profit_points);
  j["swap_points"] = c.swap_points;
  j["swap_free"] = c.swap_free;
  j["weekend_off"] = c.weekend_off;
  j["swap_triple_weekday"] = c.swap_triple_weekday;
  j["sizing_mode"] = c.sizing_mode;
  j["risk_per_trade_pct"] = c.risk_per_trade_pct;
  j["fixed_lot_size"] = c.fixed_lot_size;
  j["account_balance"] = c.account_balance;
  j["contract_size_oz"] = c.contract_size_oz;
  j["session_filter"] = c.session_filter;
  j["data_timezone"] = c.data_timezone;
  j["skip_friday"] = c.skip_friday;
  j["skip_monday_open"] = c.skip_monday_open;
  j["friday_flat_hour"] = optional_json(c.friday_flat_hour);
  return j;
}

bool operator==(const SearchConfig& a, const SearchConfig& b) {
  return json::strictly_equal(to_json(a), to_json(b));
}

std::string to_string(const SearchConfig& cfg) { return record_text("SearchConfig", to_json(cfg)); }

}  // namespace torvik
