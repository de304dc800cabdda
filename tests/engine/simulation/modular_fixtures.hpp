// Small hand-built bar tables, genomes and settings for the modular simulator tests. Their own
// namespace: the family tests have a Bars of their own in the same test binary.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/series/time.hpp"

#include <optional>
#include <string>
#include <vector>

namespace torvik::simulation::modular_testing {

using json::Json;
using series::Timestamp;

// A bar table built row by row; the spread column exists once any row sets one.
struct Bars {
  std::vector<Timestamp> t;
  std::vector<double> o, h, l, c, sp;
  bool with_spread = false;

  Bars& add(Timestamp time, double open, double high, double low, double close, double spread = 0.0) {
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
  Bars& flat(Timestamp time, double price, double above = 0.5, double below = 0.5, double spread = 0.0) {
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

// 2024-01-01 was a Monday.
inline Timestamp at(unsigned day, int hour = 0, int minute = 0) {
  return series::make_timestamp(2024, 1, day, hour, minute);
}
// Strategy bar i of a run of daily bars starting Monday 2024-01-01 at noon.
inline Timestamp day_bar(int i) { return at(static_cast<unsigned>(1 + i), 12); }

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

inline DatasetInfo dataset(std::optional<std::string> timeframe = std::nullopt,
                           std::vector<std::string> symbols = {"XAUUSD"}) {
  return DatasetInfo{.name = "XAUUSD_M1.csv", .source = "test", .rows = 0, .start = "", .end = "",
                     .timeframe = std::move(timeframe), .symbols = std::move(symbols), .volume_column = std::nullopt,
                     .volume_type = "", .spread_column = std::nullopt, .spread_unit = "points",
                     .inferred_point_size = 0.01, .point_size_source = "", .duplicates_removed = 0,
                     .invalid_rows_removed = 0, .missing_ohlc_cells = 0, .median_gap_seconds = std::nullopt,
                     .gaps_over_3x_median = 0, .timezone = "", .sha256 = ""};
}

inline std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace torvik::simulation::modular_testing
