// Small hand-built price tables for the family simulator tests.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/series/time.hpp"

#include <string>
#include <vector>

namespace torvik::simulation::testing {

using series::Timestamp;

// 2024-01-01 was a Monday: day(0) is Monday, day(4) Friday, day(5) Saturday, day(7) next Monday.
inline Timestamp at(int day, int hour = 0, int minute = 0, int second = 0) {
  // Hours, minutes and seconds are plain offsets without a range limit: at(0, 10, 129) is 12:09 on
  // Monday.
  return series::make_timestamp(2024, 1, 1, 0, 0, 0) + day * series::kNanosPerDay +
         (hour * 3600LL + minute * 60LL + second) * series::kNanosPerSecond;
}

// Columns that outlive the views made from them.
struct Bars {
  // Parallel columns: index i is the same bar in each. `add` keeps the lengths equal, and a test
  // may then overwrite a single element, such as one low.
  std::vector<Timestamp> t;
  std::vector<double> open, high, low, close, spread;

  void add(Timestamp time, double o, double h, double l, double c, double s = 0.0) {
    t.push_back(time);
    open.push_back(o);
    high.push_back(h);
    low.push_back(l);
    close.push_back(c);
    spread.push_back(s);
  }
  // A bar that opens and closes at `price` and touches nothing else.
  void flat(Timestamp time, double price, double s = 0.0) { add(time, price, price, price, price, s); }

  // Take the view after the last `add`, because growing a column can move its storage. The spread
  // column is left out unless asked for, so spreads stored in the bars cost nothing by default.
  BarView view(bool with_spread = false) const {
    BarView v;
    v.datetime = t;
    v.open = open;
    v.high = high;
    v.low = low;
    v.close = close;
    if (with_spread) v.spread = spread;
    return v;
  }
};

inline series::Column column(const std::string& name, series::ColumnKind kind) {
  series::Column c;
  c.name = name;
  c.kind = kind;
  return c;
}

// The row count comes from `times`, so `bid` and `ask` must have the same length as it.
inline TickTable tick_table(const std::vector<Timestamp>& times, const std::vector<double>& bid,
                            const std::vector<double>& ask) {
  TickTable ticks;
  series::Column t = column("datetime", series::ColumnKind::Time);
  t.times = times;
  series::Column b = column("bid", series::ColumnKind::Real);
  b.reals = bid;
  series::Column a = column("ask", series::ColumnKind::Real);
  a.reals = ask;
  ticks.table.columns = {t, b, a};
  ticks.table.rows = times.size();
  return ticks;
}

// The timeframe decides when the last strategy bar ends in the minute replay. Point size turns
// points into price: at 0.01, a slippage of 1 point is 0.01 and a spread of 10 points is 0.10.
inline DatasetInfo dataset(std::string symbol = "XAUUSD", std::string timeframe = "M1",
                           double point = 0.01) {
  return DatasetInfo{.name = "fixture", .source = "test", .rows = 0, .start = "", .end = "",
                     .timeframe = timeframe, .symbols = {symbol}, .volume_column = std::nullopt,
                     .volume_type = "", .spread_column = std::nullopt, .spread_unit = "points",
                     .inferred_point_size = point, .point_size_source = "", .duplicates_removed = 0,
                     .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = std::nullopt,
                     .gaps_over_3x_median = 0, .timezone = "UTC", .sha256 = ""};
}

// Cost-free notional settings; each test turns on what it shows.
inline SearchConfig free_config() {
  SearchConfig cfg;
  cfg.slippage_points = 0.0;
  cfg.commission_bps = 0.0;
  cfg.sizing_mode = "notional";
  return cfg;
}

// Keeps the mapping's own iteration order, so comparing the result with a list tests order too.
inline std::vector<std::string> keys(const json::Json& mapping) {
  std::vector<std::string> out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) out.push_back(it.key());
  return out;
}

// Built on the first call and shared afterwards, hence the const reference.
inline const std::vector<std::string>& core_keys() {
  static const std::vector<std::string> k = {"net_return_pct", "max_drawdown_pct", "sharpe_daily_annualized",
                                             "profit_factor",  "trades",           "win_rate_pct",
                                             "active_bars_pct"};
  return k;
}

// `base` is taken by value, so appending to it leaves the shared core list unchanged.
inline std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

}  // namespace torvik::simulation::testing
