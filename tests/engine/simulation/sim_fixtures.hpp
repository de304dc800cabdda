// Hand-built bars, data sets and settings for the simulation tests, in a namespace of their own
// (`fixtures`, so that GoogleTest's `testing` stays visible as it is).
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/series/time.hpp"

#include <optional>
#include <string>
#include <vector>

namespace torvik::simulation::fixtures {

using json::Json;
using series::Timestamp;

// 2024-01-01 was a Monday: day(0) is Monday, day(4) Friday, day(5) Saturday, day(7) next Monday.
inline Timestamp at(int day, int hour = 0, int minute = 0, int second = 0) {
  return series::make_timestamp(2024, 1, 1, 0, 0, 0) + day * series::kNanosPerDay +
         (hour * 3600LL + minute * 60LL + second) * series::kNanosPerSecond;
}

// Columns that outlive the views made from them: the family simulator tests' bars, whose flat
// bars touch nothing but their price.
struct Bars {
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

// The data set of the family tests: one-minute XAUUSD unless given.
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

inline std::vector<std::string> keys(const json::Json& mapping) {
  std::vector<std::string> out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) out.push_back(it.key());
  return out;
}

inline const std::vector<std::string>& core_keys() {
  static const std::vector<std::string> k = {"net_return_pct", "max_drawdown_pct", "sharpe_daily_annualized",
                                             "profit_factor",  "trades",           "win_rate_pct",
                                             "active_bars_pct"};
  return k;
}

inline std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// ---- modular simulator ---------------------------------------------------------------------

// A bar table built row by row for the modular simulator, bars with a range around their price;
// the spread column exists once any row sets one.
struct RangeBars {
  std::vector<Timestamp> t;
  std::vector<double> o, h, l, c, sp;
  bool with_spread = false;

  RangeBars& add(Timestamp time, double open, double high, double low, double close, double spread = 0.0) {
    t.push_back(time);
    o.push_back(open);
    h.push_back(high);
    l.push_back(low);
    c.push_back(close);
    sp.push_back(spread);
    if (spread != 0.0) with_spread = true;
    return *this;
  }
  // A bar that opens and closes at `price` with the range price - below .. price + above.
  RangeBars& flat(Timestamp time, double price, double above = 0.5, double below = 0.5, double spread = 0.0) {
    return add(time, price, price + above, price - below, price, spread);
  }
  BarView view() const {
    BarView v;
    v.datetime = t;
    v.open = o;
    v.high = h;
    v.low = l;
    v.close = c;
    if (with_spread) v.spread = sp;
    return v;
  }
  std::size_t size() const { return t.size(); }
};

// Strategy bar i of a run of daily bars starting Monday 2024-01-01 at noon.
inline Timestamp day_bar(int i) { return at(i, 12); }

struct GenomeParams {
  std::string order = "order_market_next_open";
  double atr_mult = 0.3;
  int entry_atr_period = 1;
  int exit_atr_period = 1;  // period 1: the ATR of a bar is its true range
  double sl_mult = 2.0;
  double tp_mult = 4.0;
  double trail = 0.0;
  double be = 0.0;
  int max_bars = 0;
};

inline Json genome(const GenomeParams& p = {}) {
  return Json{{"family", "Modular GP Strategy"},
              {"architecture", "modular_gp"},
              {"entry_conditions", Json::array()},
              {"order_type", {{"block", p.order}, {"params", {{"atr_period", p.entry_atr_period}, {"atr_mult", p.atr_mult}}}}},
              {"exit_blocks",
               {{"sl_tp",
                 {{"block", "exit_atr_sl_tp"},
                  {"params", {{"atr_period", p.exit_atr_period}, {"sl_mult", p.sl_mult}, {"tp_mult", p.tp_mult}}}}},
                {"management",
                 {{"block", "exit_trailing_and_time"},
                  {"params", {{"trail_atr_mult", p.trail}, {"be_trigger_r", p.be}, {"max_bars", p.max_bars}}}}}}}};
}

// Costless settings unless a test adds costs.
inline SearchConfig costless() {
  SearchConfig cfg;
  cfg.slippage_points = 0.0;
  cfg.commission_bps = 0.0;
  cfg.spread_multiplier = 1.0;
  return cfg;
}

// The data set of the modular tests: no timeframe unless given.
inline DatasetInfo gp_dataset(std::optional<std::string> timeframe = std::nullopt,
                              std::vector<std::string> symbols = {"XAUUSD"}) {
  return DatasetInfo{.name = "XAUUSD_M1.csv", .source = "test", .rows = 0, .start = "", .end = "",
                     .timeframe = std::move(timeframe), .symbols = std::move(symbols), .volume_column = std::nullopt,
                     .volume_type = "", .spread_column = std::nullopt, .spread_unit = "points",
                     .inferred_point_size = 0.01, .point_size_source = "", .duplicates_removed = 0,
                     .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = std::nullopt,
                     .gaps_over_3x_median = 0, .timezone = "", .sha256 = ""};
}

}  // namespace torvik::simulation::fixtures
