// The optimised modular simulator and its account sizing against a plain step-by-step loop that
// follows the rules literally: every step visited, every array per step, every measure over the
// whole series. Many seeded random small markets (gaps, weekends, missing spreads, strategy bars
// without minutes, minutes in gaps between bars), random signals and genomes, random costs, swap
// and weekend settings; returns, trades and metrics must agree bit for bit.
#include "engine/indicators/indicators.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/series/time.hpp"
#include "engine/simulation/entry_point.hpp"
#include "engine/simulation/modular_simulator.hpp"
#include "engine/simulation/modular_sizing.hpp"
#include "engine/simulation/simulation_cache.hpp"
#include "tests/engine/simulation/trade_steps.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <span>
#include <vector>

namespace torvik::simulation {
namespace {

using namespace fixtures;
using metrics::SimResult;
using metrics::TradeInterval;

constexpr Timestamp kMinute = series::kNanosPerMinute;
constexpr Timestamp kDay = series::kNanosPerDay;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the plain reference ----------------------------------------------------------------------

struct Reference {
  std::vector<double> returns;
  std::vector<double> trades;
  std::vector<TradeInterval> intervals;
  std::vector<double> sl_distances;
  std::vector<Timestamp> times;
  std::vector<double> prices;
  metrics::DailyReturns daily;
  Json metrics = Json::object();
};

std::int64_t floor_day(Timestamp t) { return t / kDay - (t % kDay < 0 ? 1 : 0); }
int weekday_of(Timestamp t) { return static_cast<int>(((floor_day(t) + 3) % 7 + 7) % 7); }
double floored(double p) { return std::max(p, 1e-12); }
bool usable(double atr) { return std::isfinite(atr) && atr > 0.0; }

int tf_minutes(const std::optional<std::string>& tf) {
  if (!tf) return 1;
  if (*tf == "M5") return 5;
  if (*tf == "M15") return 15;
  if (*tf == "M30") return 30;
  if (*tf == "H1") return 60;
  if (*tf == "H4") return 240;
  return 1;
}

// Daily compounding over every step: one bucket per calendar day from the first to the last.
metrics::DailyReturns plain_daily(std::span<const double> returns, std::span<const Timestamp> times) {
  metrics::DailyReturns d;
  if (returns.empty()) return d;
  d.first_day = floor_day(times.front());
  d.values.assign(static_cast<std::size_t>(floor_day(times.back()) - d.first_day + 1), 1.0);
  for (std::size_t i = 0; i < returns.size(); ++i) {
    d.values[static_cast<std::size_t>(floor_day(times[i]) - d.first_day)] *= 1.0 + returns[i];
  }
  for (double& v : d.values) v -= 1.0;
  return d;
}

// Equity E_i compounded over every step, its running peak including E_i, the deepest E/peak - 1.
double plain_max_drawdown(const std::vector<double>& returns, double peak_floor) {
  double equity = 1.0;
  double peak = -std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (double r : returns) {
    equity *= 1.0 + r;
    if (!(equity <= peak)) peak = equity;
    const double dd = equity / (peak < peak_floor ? peak_floor : peak) - 1.0;
    if (!(dd >= worst)) worst = dd;
  }
  return worst;
}

Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json plain_profit_factor(const std::vector<double>& trades) {
  double wins = 0.0;
  double losses = 0.0;
  for (double t : trades) {
    if (t > 0.0) wins += t;
    if (t < 0.0) losses -= t;
  }
  if (losses > 0.0) return wins / losses;
  if (wins == 0.0) return nullptr;
  return std::numeric_limits<double>::infinity();
}

double plain_win_rate(const std::vector<double>& trades) {
  if (trades.empty()) return 0.0;
  double won = 0.0;
  for (double t : trades) won += t > 0.0 ? 1.0 : 0.0;
  return 100.0 * won / static_cast<double>(trades.size());
}

Reference reference_simulation(const BarView& df, const std::vector<double>& signal, const Json& spec,
                               const DatasetInfo& info, const SearchConfig& cfg, double point, double initial,
                               const BarView* minutes) {
  const ModularGenomeSettings s = read_modular_genome_settings(spec);
  const std::size_t nb = df.size();
  const series::Series exit_atr = indicators::atr(df.high, df.low, df.close, s.exit_atr_period);
  const series::Series entry_atr = indicators::atr(df.high, df.low, df.close, s.entry_atr_period);
  // A step of strategy bar b knows what was known at that bar's open: the ATR, high and low of
  // bar b - 1. The exit ATR of a step brackets its entries and scales break-even and trailing;
  // without a usable one (bar 0, warm-up, a zero range) the point stands in.
  auto exit_atr_of = [&](std::size_t b) { return b > 0 && usable(exit_atr[b - 1]) ? exit_atr[b - 1] : point; };
  // A stop order placed in bar b waits beyond bar b - 1's range by stop_atr_mult entry ATRs.
  auto stop_level = [&](std::size_t b, double direction) {
    const double order_atr = usable(entry_atr[b - 1]) ? entry_atr[b - 1] : point;
    return direction > 0.0 ? df.high[b - 1] + s.stop_atr_mult * order_atr : df.low[b - 1] - s.stop_atr_mult * order_atr;
  };

  // The step series, one plain array per column.
  std::vector<Timestamp> t;
  std::vector<std::size_t> bar;
  std::vector<double> o, h, l, c, sp;
  auto push = [&](const BarView& v, std::size_t row, std::size_t b) {
    t.push_back(v.datetime[row]);
    bar.push_back(b);
    o.push_back(v.open[row]);
    h.push_back(v.high[row]);
    l.push_back(v.low[row]);
    c.push_back(v.close[row]);
    const double spread = v.spread.empty() ? 0.0 : v.spread[row];
    sp.push_back(std::isnan(spread) ? 0.0 : spread);
  };
  if (minutes == nullptr) {
    for (std::size_t b = 0; b < nb; ++b) push(df, b, b);
  } else {
    const auto& mt = minutes->datetime;
    const auto& st = df.datetime;
    const Timestamp end_time = st.back() + tf_minutes(info.timeframe) * kMinute;
    const std::size_t start = static_cast<std::size_t>(std::lower_bound(mt.begin(), mt.end(), st.front()) - mt.begin());
    const std::size_t end = static_cast<std::size_t>(std::lower_bound(mt.begin(), mt.end(), end_time) - mt.begin());
    for (std::size_t i = start; i < end; ++i) {
      const std::ptrdiff_t b = std::upper_bound(st.begin(), st.end(), mt[i]) - st.begin() - 1;
      if (b >= 0 && static_cast<std::size_t>(b) < nb) push(*minutes, i, static_cast<std::size_t>(b));
    }
  }
  const std::size_t n = t.size();
  std::vector<std::int64_t> day(n);
  std::vector<int> wd(n);
  for (std::size_t k = 0; k < n; ++k) {
    day[k] = floor_day(t[k]);
    wd[k] = weekday_of(t[k]);
  }

  Reference out;
  std::vector<double>& ret = out.returns;
  ret.assign(n, 0.0);
  std::vector<bool> exposure(n, false);
  double active = 0.0, entry_price = 0.0, entry_cost = 0.0, swap = 0.0, stop = 0.0, target = 0.0;
  double blocked = 0.0, previous = 0.0, sl_distance = 0.0;
  std::size_t trade_start = 0;
  std::int64_t bars = 0, last_bar = -1;
  bool be_done = false;
  struct Pending {
    double direction, level;
    std::int64_t until;
  };
  std::optional<Pending> pending;

  auto cost = [&](std::size_t k, double price) {
    return (sp[k] * point * 0.5 * cfg.spread_multiplier + cfg.slippage_points * point) / floored(price) +
           cfg.commission_bps / 10000.0;
  };
  // The open trade's value per unit of its entry notional (1 at the fill), the price it was last
  // marked at, and within the current step: the value its segment started from, that segment's
  // gain and the return of the segments closed on the step. The step's return chains them.
  // The value is base + mark x unit, unit the direction over the entry price.
  double base = 0.0, unit = 0.0, mark = 0.0, segment_start = 0.0, gain = 0.0, closed = 0.0;
  // A fill pays its cost out of the trade's value; the brackets sit sl_mult and tp_mult exit
  // ATRs from the fill price.
  auto open_trade = [&](std::size_t k, double direction, double price) {
    const double atr = exit_atr_of(bar[k]);
    active = direction;
    entry_price = price;
    trade_start = k;
    entry_cost = cost(k, price);
    mark = price;
    unit = direction * (1.0 / floored(price));
    base = (1.0 - entry_cost) - price * unit;
    segment_start = 1.0;
    gain = -entry_cost;
    swap = 0.0;
    sl_distance = s.sl_mult * atr;
    stop = price - direction * s.sl_mult * atr;
    target = price + direction * s.tp_mult * atr;
    bars = 0;
    last_bar = -1;
    be_done = false;
  };
  // The step's return gains the move from its open to the exit price and pays the exit cost; the
  // trade is the price return from fill to exit less both costs, plus the swap it carried. Any
  // close blocks the closed direction.
  auto close_trade = [&](std::size_t k, double price) {
    const double exit_cost = cost(k, price);
    gain += (price - mark) * unit - exit_cost;
    const double part = gain / floored(segment_start);
    closed = closed + part + closed * part;
    gain = 0.0;
    segment_start = 0.0;
    out.trades.push_back(active * (price - entry_price) / floored(entry_price) - entry_cost - exit_cost + swap);
    out.intervals.push_back({static_cast<std::int64_t>(trade_start), static_cast<std::int64_t>(k)});
    out.sl_distances.push_back(sl_distance);
    blocked = active;
    active = 0.0;
    swap = 0.0;
  };
  // Market orders fill at the step open; a stop order is placed (never in bar 0, which has no
  // range before it) and lives through the rest of its bar and the whole next one.
  auto enter = [&](std::size_t k, double requested) {
    const std::size_t b = bar[k];
    if (!s.is_stop_order) {
      open_trade(k, requested, o[k]);
    } else if (b > 0) {
      pending = Pending{requested, stop_level(b, requested), static_cast<std::int64_t>(b) + 1};
    }
  };

  auto step_return = [&]() {
    if (active == 0.0) return closed;
    const double part = gain / floored(segment_start);
    return closed + part + closed * part;
  };
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t b = bar[k];
    closed = 0.0;
    gain = 0.0;
    segment_start = active != 0.0 ? base + mark * unit : 0.0;
    // 1. carry from the last mark and swap
    if (k > 0 && active != 0.0) {
      gain += (o[k] - mark) * unit;
      mark = o[k];
      if (day[k] != day[k - 1] && !cfg.swap_free && cfg.swap_points != 0.0) {
        const int nights = (wd[k - 1] == 5 || wd[k - 1] == 6) ? 0 : (wd[k - 1] == cfg.swap_triple_weekday ? 3 : 1);
        if (nights != 0) {
          const double fee = active * cfg.swap_points * point * nights / floored(o[k]);
          base += fee;
          gain += fee;
          swap += fee;
        }
      }
    }
    // 2. requested signal
    double requested = signal[b];
    if (k == 0 && initial != 0.0) requested = initial;
    if (requested != previous) blocked = 0.0;
    previous = requested;
    if (active == 0.0 && requested == blocked) requested = 0.0;
    // 3. pending stop order
    bool filled = false;
    if (active == 0.0 && pending) {
      if (static_cast<std::int64_t>(b) > pending->until) {
        pending.reset();
      } else if (pending->direction > 0.0 ? h[k] >= pending->level : l[k] <= pending->level) {
        const Pending p = *pending;
        pending.reset();
        open_trade(k, p.direction, p.direction > 0.0 ? std::max(o[k], p.level) : std::min(o[k], p.level));
        filled = true;
      }
    }
    // 4. entry or reversal
    if (active == 0.0 && !pending && requested != 0.0) {
      enter(k, requested);
    } else if (active != 0.0 && requested != 0.0 && requested != active && !filled) {
      close_trade(k, o[k]);
      enter(k, requested);
    }
    // 5. exit side (a break ends the step)
    do {
      if (active == 0.0) break;
      exposure[k] = true;
      if (static_cast<std::int64_t>(b) != last_bar) {
        ++bars;
        last_bar = static_cast<std::int64_t>(b);
      }
      const bool is_long = active > 0.0;
      const bool stop_hit = is_long ? l[k] <= stop : h[k] >= stop;
      const bool target_hit = is_long ? h[k] >= target : l[k] <= target;
      const bool gap_stop = !filled && (is_long ? o[k] <= stop : o[k] >= stop);
      if (stop_hit || target_hit) {
        close_trade(k, (target_hit && !stop_hit) ? target : (gap_stop ? o[k] : stop));
        break;
      }
      if (s.max_bars > 0 && bars >= s.max_bars) {
        close_trade(k, c[k]);
        break;
      }
      const double atr_now = exit_atr_of(b);
      if (s.be_trigger_r > 0.0 && !be_done) {
        const double risk_unit = s.sl_mult * atr_now;
        const double favourable = is_long ? h[k] - entry_price : entry_price - l[k];
        if (risk_unit > 0.0 && favourable >= s.be_trigger_r * risk_unit) {
          const double new_stop = entry_price + active * (sp[k] * point * 0.5 * cfg.spread_multiplier);
          if ((new_stop - stop) * active > 0.0) stop = new_stop;
          be_done = true;
        }
      }
      if (s.trail_mult > 0.0) {
        const double new_stop = (is_long ? h[k] : l[k]) - active * (s.trail_mult * atr_now);
        if ((new_stop - stop) * active > 0.0) stop = new_stop;
      }
      if (cfg.weekend_off && k + 1 < n && wd[k] == 4 && day[k + 1] != day[k]) close_trade(k, c[k]);
    } while (false);
    ret[k] = 0.0 + step_return();
  }
  // The close at the end of the data continues the last step from what it gave so far.
  if (active != 0.0 && n > 0) {
    closed = ret[n - 1];
    segment_start = base + mark * unit;
    gain = 0.0;
    close_trade(n - 1, c[n - 1]);
    ret[n - 1] = closed;
  }

  out.times = t;
  out.prices = o;
  out.daily = plain_daily(ret, t);
  double equity = 1.0;
  for (double r : ret) equity *= 1.0 + r;
  const double exposed = static_cast<double>(std::count(exposure.begin(), exposure.end(), true));
  Json& m = out.metrics;
  m["net_return_pct"] = n == 0 ? 0.0 : 100.0 * (equity - 1.0);
  m["max_drawdown_pct"] = 100.0 * plain_max_drawdown(ret, -std::numeric_limits<double>::infinity());
  m["sharpe_daily_annualized"] = optional_json(metrics::sharpe_daily_annualized(out.daily.values));
  m["profit_factor"] = plain_profit_factor(out.trades);
  m["trades"] = static_cast<std::int64_t>(out.trades.size());
  m["win_rate_pct"] = plain_win_rate(out.trades);
  m["active_bars_pct"] = n == 0 ? 0.0 : 100.0 * (exposed / static_cast<double>(n));
  m["stability_r2"] = metrics::gp_equity_stability_r2(ret);
  m["sqn"] = metrics::gp_sqn(out.trades);
  return out;
}

struct SizingReference {
  std::vector<double> returns;
  std::vector<double> trades;
  metrics::DailyReturns daily;
  Json metrics = Json::object();  // the six rebuilt core measures and position_sizing
};

SizingReference reference_sizing(const SimResult& sim, const SearchConfig& cfg, bool usd_base) {
  const std::size_t n = sim.returns.size();
  const bool risk_mode = cfg.sizing_mode == "risk_percent";
  const std::vector<double>& distances = *sim.trade_sl_distances;
  SizingReference out;
  out.returns.assign(n, 0.0);
  std::vector<double> lots;
  double equity = cfg.account_balance;
  std::int64_t skipped = 0, at_minimum = 0, last_exit = -1;
  // A trade grows by 1 + its steps' returns, but on a step it shares with the trade before it
  // (a reversal) by what that trade's part of the step left, and on its exit step by what makes
  // it compound to its own trade return.
  std::int64_t previous_exit = -1;
  double previous_exit_part = 0.0;
  for (std::size_t k = 0; k < sim.trade_intervals.size(); ++k) {
    if (equity <= 0.0) break;
    const std::int64_t first = sim.trade_intervals[k].entry;
    const bool shared = first >= 0 && first == previous_exit;
    const std::int64_t entry =
        std::max({std::int64_t{0}, first, shared && last_exit == first ? last_exit : last_exit + 1});
    const std::int64_t exit = std::min(static_cast<std::int64_t>(n) - 1, sim.trade_intervals[k].exit);
    if (exit < entry) continue;
    const bool exact = entry == first && exit == sim.trade_intervals[k].exit;
    const double shared_part = shared && entry == first ? previous_exit_part : 0.0;
    double grown = 1.0;  // what the own returns so far grew one unit to
    auto own_return = [&](std::int64_t i) {
      double own = sim.returns[static_cast<std::size_t>(i)];
      if (i == entry && shared_part != 0.0) own = (own - shared_part) / (1.0 + shared_part);
      if (exact && i == exit) own = (sim.trades[k] - (grown - 1.0)) / grown;
      grown *= 1.0 + own;
      return own;
    };
    const double s = k < distances.size() ? distances[k] : 0.0;
    const double start_equity = equity;
    const double price = floored(sim.unit_prices()[static_cast<std::size_t>(entry)]);
    auto skip = [&]() {
      ++skipped;
      double own = 0.0;
      for (std::int64_t i = entry; i <= exit; ++i) own = own_return(i);
      previous_exit = exit;
      previous_exit_part = own;
      last_exit = exit;  // a skipped trade still owns its exit step
    };
    if (s <= 0.0) {
      skip();
      continue;
    }
    const double q = usd_base ? 1.0 / price : 1.0;
    const double risk_lot = equity * (cfg.risk_per_trade_pct / 100.0) / (s * cfg.contract_size_oz * q);
    double lot = risk_mode ? risk_lot : (risk_lot < cfg.fixed_lot_size ? risk_lot : cfg.fixed_lot_size);
    lot = std::floor(lot * 100.0 + 1e-10) / 100.0;
    if (lot < 0.01) {
      if (0.01 * s * cfg.contract_size_oz * q <= 2.0 * equity * (cfg.risk_per_trade_pct / 100.0)) {
        lot = 0.01;
        ++at_minimum;
      } else {
        skip();
        continue;
      }
    }
    lots.push_back(lot);
    double money = 0.0;
    double own = 0.0;
    for (std::int64_t i = entry; i <= exit; ++i) {
      const std::size_t u = static_cast<std::size_t>(i);
      const double value = grown;
      own = own_return(i);
      double m = value * own * (price * cfg.contract_size_oz * lot);
      if (usd_base) m /= floored(sim.unit_prices()[u]);
      if (equity + m < 0.0) m = -equity;
      money += m;
      const double part = m / floored(equity);
      out.returns[u] = i == first && shared && last_exit == first ? out.returns[u] + part + out.returns[u] * part : part;
      equity += m;
      if (equity <= 0.0) {
        equity = 0.0;
        break;
      }
    }
    previous_exit = exit;
    previous_exit_part = own;
    last_exit = exit;
    out.trades.push_back(money / floored(start_equity));
  }
  out.daily = plain_daily(out.returns, sim.unit_times());
  double lot_sum = 0.0;
  double lot_max = 0.0;
  for (double lot : lots) {
    lot_sum += lot;
    lot_max = std::max(lot_max, lot);
  }
  Json& m = out.metrics;
  m["net_return_pct"] = 100.0 * (equity / cfg.account_balance - 1.0);
  m["max_drawdown_pct"] = 100.0 * plain_max_drawdown(out.returns, 1e-12);
  m["sharpe_daily_annualized"] = optional_json(metrics::sharpe_daily_annualized(out.daily.values));
  m["profit_factor"] = plain_profit_factor(out.trades);
  m["trades"] = static_cast<std::int64_t>(out.trades.size());
  m["win_rate_pct"] = plain_win_rate(out.trades);
  Json sizing = Json::object();
  sizing["mode"] = cfg.sizing_mode;
  sizing["account_balance"] = cfg.account_balance;
  sizing["risk_per_trade_pct"] = cfg.risk_per_trade_pct;
  sizing["requested_fixed_lot"] = cfg.fixed_lot_size;
  sizing["average_effective_lot"] = lots.empty() ? 0.0 : lot_sum / static_cast<double>(lots.size());
  sizing["maximum_effective_lot"] = lot_max;
  sizing["trades_skipped_below_0_01_lot"] = skipped;
  sizing["trades_at_minimum_lot"] = at_minimum;
  m["position_sizing"] = sizing;
  return out;
}

// ---- random cases -----------------------------------------------------------------------------

struct Random {
  std::mt19937_64 engine;
  explicit Random(std::uint64_t seed) : engine(seed) {}
  double uniform() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return uniform() < p; }
  int below(int n) { return static_cast<int>(engine() % static_cast<std::uint64_t>(n)); }
  double between(double a, double b) { return a + (b - a) * uniform(); }
};

struct Case {
  RangeBars bars;
  RangeBars minutes;
  bool with_minutes = false;
  std::vector<double> signal;
  GenomeParams genome;
  SearchConfig cfg = costless();
  std::optional<std::string> timeframe;
  double point = 0.01;
  double initial = 0.0;
};

// Minutes on a price grid (so equal opens, and zero carries inside trades, are common), with
// jumps in time and price, weekend minutes or none, spreads missing now and then or absent.
RangeBars random_minutes(Random& rng) {
  RangeBars m;
  const double tick = rng.chance(0.5) ? 0.1 : 0.01;
  double price = std::round(rng.between(50.0, 2500.0) / tick) * tick;
  const bool keep_weekend = rng.chance(0.3);
  const bool with_spread = rng.chance(0.8);
  Timestamp t = at(static_cast<int>(rng.below(7)), rng.below(24), rng.below(60));
  const int count = 40 + rng.below(400);
  while (static_cast<int>(m.size()) < count) {
    if (rng.chance(0.02)) {
      t += (1 + rng.below(3000)) * kMinute;
      price += (rng.below(61) - 30) * tick * 10.0;
    }
    if (!keep_weekend && weekday_of(t) >= 5) {
      t += 7 * kMinute;
      continue;
    }
    const double open = price;
    const double close = open + (rng.below(5) - 2) * tick * (rng.chance(0.3) ? 0.0 : 3.0);
    const double high = std::max(open, close) + rng.below(4) * tick;
    const double low = std::min(open, close) - rng.below(4) * tick;
    const double spread = with_spread ? (rng.chance(0.05) ? kNaN : static_cast<double>(rng.below(31))) : 0.0;
    m.add(t, open, high, low, close, spread);
    price = close;
    t += (rng.chance(0.1) ? 2 + rng.below(5) : 1) * kMinute;
  }
  return m;
}

// Strategy bars of `tf` minutes from the minutes, some dropped (their minutes go to the bar
// before) and some added where no bar was (bars without minutes, or bars inside a gap).
RangeBars strategy_bars(Random& rng, const RangeBars& minutes, int tf) {
  RangeBars bars;
  const Timestamp width = tf * kMinute;
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    const Timestamp start = minutes.t[i] - ((minutes.t[i] % width) + width) % width;
    if (bars.size() == 0 || bars.t.back() != start) {
      bars.add(start, minutes.o[i], minutes.h[i], minutes.l[i], minutes.c[i], minutes.sp[i]);
    } else {
      bars.h.back() = std::max(bars.h.back(), minutes.h[i]);
      bars.l.back() = std::min(bars.l.back(), minutes.l[i]);
      bars.c.back() = minutes.c[i];
    }
  }
  RangeBars out;
  for (std::size_t b = 0; b < bars.size(); ++b) {
    if (b > 0 && rng.chance(0.1)) continue;
    out.add(bars.t[b], bars.o[b], bars.h[b], bars.l[b], bars.c[b], bars.sp[b]);
    if (b + 1 < bars.size() && bars.t[b + 1] - bars.t[b] > 2 * width && rng.chance(0.3)) {
      const Timestamp extra = bars.t[b] + width * (1 + rng.below(static_cast<int>((bars.t[b + 1] - bars.t[b]) / width - 1)));
      out.add(extra, bars.c[b], bars.c[b] + 0.5, bars.c[b] - 0.7, bars.c[b] + 0.1);
    }
  }
  out.with_spread = bars.with_spread;
  if (rng.chance(0.3) && out.size() > 2) {
    // Drop the first bar: minutes before the new first bar lie outside the steps.
    RangeBars trimmed;
    for (std::size_t b = 1; b < out.size(); ++b) trimmed.add(out.t[b], out.o[b], out.h[b], out.l[b], out.c[b], out.sp[b]);
    trimmed.with_spread = out.with_spread;
    return trimmed;
  }
  return out;
}

Case random_case(std::uint64_t seed) {
  Random rng(seed);
  Case c;
  const char* timeframes[] = {"M1", "M5", "M15", "H1", "H4", "D1", ""};
  const int pick = rng.below(7);
  c.timeframe = pick == 6 ? std::nullopt : std::optional<std::string>(timeframes[pick]);
  c.minutes = random_minutes(rng);
  c.with_minutes = rng.chance(0.75);
  c.bars = strategy_bars(rng, c.minutes, c.with_minutes ? tf_minutes(c.timeframe) : 1 + rng.below(30));

  const double keep = rng.between(0.4, 0.97);
  double value = static_cast<double>(rng.below(3) - 1);
  for (std::size_t b = 0; b < c.bars.size(); ++b) {
    if (!rng.chance(keep)) value = static_cast<double>(rng.below(3) - 1);
    c.signal.push_back(value);
  }
  const int initial = rng.below(4);
  c.initial = initial == 0 ? -1.0 : (initial == 1 ? 1.0 : 0.0);

  GenomeParams& g = c.genome;
  g.order = rng.chance(0.5) ? "order_stop_atr_breakout" : (rng.chance(0.5) ? "order_market_next_open" : "other");
  g.atr_mult = rng.chance(0.2) ? 0.0 : rng.between(0.0, 1.0);  // 0: the level is the bar's high or low itself
  g.entry_atr_period = 1 + rng.below(5);
  g.exit_atr_period = 1 + rng.below(5);
  g.sl_mult = rng.between(0.2, 3.0);
  g.tp_mult = rng.between(0.2, 6.0);
  g.trail = rng.chance(0.5) ? rng.between(0.3, 2.5) : 0.0;
  g.be = rng.chance(0.5) ? rng.between(0.2, 2.0) : 0.0;
  g.max_bars = rng.chance(0.5) ? 1 + rng.below(6) : 0;

  SearchConfig& cfg = c.cfg;
  cfg.spread_multiplier = rng.between(0.0, 2.0);
  cfg.slippage_points = rng.chance(0.3) ? 0.0 : rng.between(0.0, 5.0);
  cfg.commission_bps = rng.chance(0.5) ? 0.0 : rng.between(0.0, 2.0);
  cfg.swap_points = rng.chance(0.2) ? 0.0 : rng.between(-5.0, 5.0);
  cfg.swap_free = rng.chance(0.2);
  cfg.swap_triple_weekday = rng.below(7);
  cfg.weekend_off = rng.chance(0.4);
  c.point = rng.chance(0.5) ? 0.01 : 0.1;
  return c;
}

// ---- comparisons ------------------------------------------------------------------------------

template <class T>
std::vector<std::uint64_t> bits(std::span<const T> values) {
  std::vector<std::uint64_t> out;
  for (T v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

template <class T>
std::vector<std::uint64_t> bits(const std::vector<T>& values) {
  std::vector<std::uint64_t> out;
  for (T v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

std::vector<std::int64_t> flat(const std::vector<TradeInterval>& intervals) {
  std::vector<std::int64_t> out;
  for (const TradeInterval& iv : intervals) {
    out.push_back(iv.entry);
    out.push_back(iv.exit);
  }
  return out;
}

void expect_same_daily(const metrics::DailyReturns& actual, const metrics::DailyReturns& expected) {
  EXPECT_EQ(actual.first_day, expected.first_day);
  EXPECT_EQ(bits(actual.values), bits(expected.values));
}

// The keys of `expected` in order, each value printed the same (repr layout: equal texts are
// equal doubles, -0.0 apart from 0.0).
void expect_same_metrics(const Json& actual, const Json& expected, std::size_t first_key = 0) {
  const std::vector<std::string> got = keys(actual);
  const std::vector<std::string> wanted = keys(expected);
  ASSERT_GE(got.size(), first_key + wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ(got[first_key + i], wanted[i]);
    const std::string& key = wanted[i];
    Json value = actual[key];
    if (key == "position_sizing") {
      value.erase("contract_size_oz");
      value.erase("theoretical_stop_risk_cap");
      value.erase("caveat");
    }
    EXPECT_EQ(json::dumps(value), json::dumps(expected[key])) << key;
  }
}

TEST(ModularEquivalence, OptimisedSimulatorMatchesThePlainStepLoopBitForBit) {
  const char* symbols[] = {"XAUUSD", "xau/usd.m", "USDJPY.pro"};
  std::size_t trades = 0, stop_order_cases = 0, minute_cases = 0, swap_cases = 0, sized_trades = 0, at_minimum = 0;
  SimResult reused;  // one result for every case: nothing of an earlier case may survive in it
  SimResult reused_cached;
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Case c = random_case(seed);
    const Json spec = genome(c.genome);
    const DatasetInfo info = gp_dataset(c.timeframe);
    const BarView bars = c.bars.view();
    const BarView minutes = c.minutes.view();
    const BarView* execution = c.with_minutes ? &minutes : nullptr;

    const Reference ref = reference_simulation(bars, c.signal, spec, info, c.cfg, c.point, c.initial, execution);
    const SimResult sim = simulate_modular_gp(bars, c.signal, spec, info, c.cfg, c.point, c.initial, execution);
    EXPECT_EQ(bits(sim.returns), bits(ref.returns));
    EXPECT_EQ(bits(sim.trades), bits(ref.trades));
    EXPECT_EQ(flat(sim.trade_intervals), flat(ref.intervals));
    EXPECT_EQ(bits(*sim.trade_sl_distances), bits(ref.sl_distances));
    EXPECT_EQ(std::vector<Timestamp>(sim.unit_times().begin(), sim.unit_times().end()), ref.times);
    EXPECT_EQ(bits(sim.unit_prices()), bits(ref.prices));
    expect_same_daily(sim.daily, ref.daily);
    expect_same_metrics(sim.metrics, ref.metrics);
    if (::testing::Test::HasFailure()) return;  // one failing seed is enough to read

    // Account sizing of the same result.
    Random rng(seed * 7919);
    SearchConfig sized = c.cfg;
    sized.sizing_mode = rng.chance(0.5) ? "risk_percent" : "fixed_lot";
    sized.account_balance = rng.between(100.0, 10000.0);
    sized.risk_per_trade_pct = rng.chance(0.1) ? rng.between(50.0, 100.0) : rng.between(0.05, 3.0);
    sized.fixed_lot_size = rng.chance(0.2) ? 0.005 : rng.between(0.01, 1.0);
    sized.contract_size_oz = rng.chance(0.2) ? 100000.0 : 100.0;
    const int symbol = rng.below(3);
    SimResult account = sim;
    apply_account_sizing_modular(account, sized, symbols[symbol]);
    // ... and the same sizing in the result's own storage.
    SimResult account_in_place = sim;
    apply_account_sizing_in_place(account_in_place, sized, symbols[symbol]);
    EXPECT_EQ(bits(account_in_place.returns), bits(account.returns));
    EXPECT_EQ(bits(account_in_place.trades), bits(account.trades));
    EXPECT_EQ(json::dumps(account_in_place.metrics), json::dumps(account.metrics));
    const SizingReference sizing = reference_sizing(sim, sized, symbol == 2);
    if (!sim.trade_intervals.empty()) {
      EXPECT_EQ(bits(account.returns), bits(sizing.returns));
      EXPECT_EQ(bits(account.trades), bits(sizing.trades));
      expect_same_daily(account.daily, sizing.daily);
      Json core = sizing.metrics;
      core.erase("position_sizing");
      expect_same_metrics(account.metrics, core);
      // position_sizing follows the simulator's ten keys.
      expect_same_metrics(account.metrics, Json{{"position_sizing", sizing.metrics["position_sizing"]}}, 10);
      sized_trades += static_cast<std::size_t>(sizing.metrics["trades"].get<std::int64_t>());
      at_minimum += static_cast<std::size_t>(sizing.metrics["position_sizing"]["trades_at_minimum_lot"].get<std::int64_t>());
    }

    // The entry point into a reused result gives what a fresh one gets.
    const SimulateOptions options{.initial_signal = c.initial, .tick_data = nullptr, .execution_data = execution};
    const SimResult fresh = simulate_for_spec(bars, spec, c.signal, info, sized, options);
    simulate_for_spec_into(reused, bars, spec, c.signal, info, sized, options);
    EXPECT_EQ(bits(reused.returns), bits(fresh.returns));
    EXPECT_EQ(bits(reused.trades), bits(fresh.trades));
    EXPECT_EQ(flat(reused.trade_intervals), flat(fresh.trade_intervals));
    expect_same_daily(reused.daily, fresh.daily);
    EXPECT_EQ(json::dumps(reused.metrics), json::dumps(fresh.metrics));
    EXPECT_EQ(json::dumps(reused.extras), json::dumps(fresh.extras));
    // ... and what a worker's cache of the case's tables gives (their minute alignment, ATR
    // series and the extremes of each bar's minutes, which let waiting orders pass bars by).
    SimulationCache cache;
    SimulateOptions cached_options = options;
    cached_options.cache = &cache;
    for (int round = 0; round < 2; ++round) {
      simulate_for_spec_into(reused_cached, bars, spec, c.signal, info, sized, cached_options);
      EXPECT_EQ(bits(reused_cached.returns), bits(fresh.returns)) << "round " << round;
      EXPECT_EQ(flat(reused_cached.trade_intervals), flat(fresh.trade_intervals)) << "round " << round;
      EXPECT_EQ(json::dumps(reused_cached.metrics), json::dumps(fresh.metrics)) << "round " << round;
    }
    // ... and what sizing the plain simulator's result gives: the measures the entry point
    // leaves to the sizing are the sizing's.
    SimResult two_step =
        simulate_modular_gp(bars, c.signal, spec, info, sized, metrics::point_in_use(sized, info), c.initial, execution);
    apply_account_sizing_modular(two_step, sized,
                                 info.symbols.empty() ? std::string_view() : std::string_view(info.symbols.front()));
    EXPECT_EQ(bits(fresh.returns), bits(two_step.returns));
    expect_same_daily(fresh.daily, two_step.daily);
    EXPECT_EQ(json::dumps(fresh.metrics), json::dumps(two_step.metrics));
    if (::testing::Test::HasFailure()) return;

    trades += ref.trades.size();
    stop_order_cases += c.genome.order == "order_stop_atr_breakout" && !ref.trades.empty() ? 1 : 0;
    minute_cases += c.with_minutes && !ref.trades.empty() ? 1 : 0;
    swap_cases += !c.cfg.swap_free && c.cfg.swap_points != 0.0 && !ref.trades.empty() ? 1 : 0;
  }
  // The cases reach what they are meant to reach.
  EXPECT_GT(trades, 20000u);
  EXPECT_GT(stop_order_cases, 500u);
  EXPECT_GT(minute_cases, 1000u);
  EXPECT_GT(swap_cases, 1000u);
  EXPECT_GT(sized_trades, 10000u);
  EXPECT_GT(at_minimum, 100u);
}

// ---- trades and their steps --------------------------------------------------------------------

TEST(ModularInvariant, ATradesStepsCompoundToItsReturnAndSizingValuesItAtItsReturn) {
  std::size_t chained = 0, stop_order_trades = 0, sized = 0;
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Case c = random_case(seed);
    // Prices that wander to zero and below are guarded, not traded: such a case tells nothing.
    if (*std::min_element(c.minutes.l.begin(), c.minutes.l.end()) < 10.0 ||
        *std::min_element(c.bars.l.begin(), c.bars.l.end()) < 10.0) {
      continue;
    }
    const Json spec = genome(c.genome);
    const DatasetInfo info = gp_dataset(c.timeframe);
    const BarView bars = c.bars.view();
    const BarView minutes = c.minutes.view();
    const BarView* execution = c.with_minutes ? &minutes : nullptr;
    const SimResult sim = simulate_modular_gp(bars, c.signal, spec, info, c.cfg, c.point, c.initial, execution);

    expect_steps_compound_to_trades(sim, chained);
    if (c.genome.order == "order_stop_atr_breakout") stop_order_trades += sim.trades.size();

    // On an account: every trade is sized (a fixed lot, or the risk lot of a large account), and each account trade is the trade's own return times its
    // entry price, contract and lot over the equity before it: a whole number of 0.01 lots.
    for (const char* mode : {"fixed_lot", "risk_percent"}) {
      SCOPED_TRACE(mode);
      SearchConfig cfg = c.cfg;
      cfg.sizing_mode = mode;
      cfg.account_balance = 1e6;
      cfg.risk_per_trade_pct = 0.01;  // 100 dollars: at least the minimum lot, never a ruin
      cfg.fixed_lot_size = 0.37;
      SimResult account = sim;
      apply_account_sizing_modular(account, cfg, "XAUUSD");
      ASSERT_EQ(account.trades.size(), sim.trades.size());
      double equity = cfg.account_balance;
      for (std::size_t t = 0; t < sim.trades.size(); ++t) {
        const double price = floored(sim.unit_prices()[static_cast<std::size_t>(sim.trade_intervals[t].entry)]);
        const double money = account.trades[t] * equity;
        if (std::abs(sim.trades[t]) < 1e-9) {  // a flat trade: no lot to read back
          EXPECT_NEAR(money, 0.0, 1e-3) << "trade " << t;
        } else {
          const double lot = money / (sim.trades[t] * price * cfg.contract_size_oz);
          EXPECT_NEAR(lot * 100.0, std::round(lot * 100.0), 1e-6 * std::max(1.0, lot)) << "trade " << t;
          EXPECT_GE(lot, 0.01 - 1e-9) << "trade " << t;
          if (cfg.sizing_mode == "fixed_lot") {
            EXPECT_LE(lot, 0.37 + 1e-9) << "trade " << t;
          }
        }
        equity += money;
      }
      // The account's returns compound to what its trades compound to.
      double steps = 1.0;
      for (const double r : account.returns) steps *= 1.0 + r;
      EXPECT_NEAR(steps * cfg.account_balance, equity, 1e-9 * equity);
      EXPECT_NEAR(account.metrics["net_return_pct"].get<double>(), 100.0 * (equity / cfg.account_balance - 1.0),
                  1e-7);
      sized += account.trades.size();
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(chained, 100u);
  EXPECT_GT(stop_order_trades, 2000u);
  EXPECT_GT(sized, 10000u);
}

}  // namespace
}  // namespace torvik::simulation
