// The minute replays (signal reversal and fixed brackets) and the bracket simulator against plain
// loops that follow the rules literally: one position per minute looked up by bisection, the
// calendar as arrays, weekend flattening and rollovers as separate passes, trades as runs, every
// measure over the whole series. Seeded random small markets (gaps of minutes, hours and days,
// weekends with and without minutes, strategy bars without minutes, minutes between bars,
// missing and odd spreads, a missing open now and then), random positions and random costs;
// returns, trades, intervals, daily returns and metrics must agree bit for bit.
#include "engine/json/json.hpp"
#include "engine/metrics/fill_cost.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/simulation/bracket_settings.hpp"
#include "engine/simulation/bar_sizing.hpp"
#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/minute_replay.hpp"
#include "engine/simulation/swap_weekend.hpp"
#include "engine/simulation/trade_book.hpp"
#include "engine/simulation/trade_value.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace torvik::simulation {
namespace {

using namespace fixtures;
using metrics::SimResult;

constexpr Timestamp kMinute = series::kNanosPerMinute;
constexpr Timestamp kHour = 60 * kMinute;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the plain references ----------------------------------------------------------------------

// The position of each minute: that of the latest strategy bar started at or before it.
std::vector<double> plain_minute_positions(std::span<const Timestamp> bars, std::span<const double> positions,
                                           std::span<const Timestamp> minutes) {
  std::vector<double> out;
  for (const Timestamp t : minutes) {
    const auto started = std::upper_bound(bars.begin(), bars.end(), t) - bars.begin();
    out.push_back(positions[static_cast<std::size_t>(started - 1)]);
  }
  return out;
}

SimResult plain_signal_reversal(const BarView& mb, std::vector<double> pos, const SearchConfig& cfg, double point) {
  const std::size_t n = mb.size();
  const bool has_spread = mb.spread.size() == n;
  const CalendarDays cal = calendar_days(mb.datetime);
  if (cfg.weekend_off) flatten_weekend_units(cal, pos);
  const double commission = cfg.commission_bps / 10000.0;
  auto unit_cost = [&](std::size_t k, double price) {
    const double s = has_spread && !std::isnan(mb.spread[k]) ? mb.spread[k] : 0.0;
    return (s * point * 0.5 * cfg.spread_multiplier + cfg.slippage_points * point) / metrics::floored(price);
  };

  SimResult r;
  std::size_t k = 0;
  while (k < n) {
    const double side = pos[k];
    if (side == 0.0) {
      ++k;
      continue;
    }
    std::size_t j = k;
    while (!closes_for_weekend(cfg, cal, j) && j + 1 < n && pos[j + 1] == side) ++j;
    std::size_t exit = j;
    double exit_price = mb.open[j];
    if (closes_for_weekend(cfg, cal, j)) {
      exit_price = mb.close[j];
    } else if (j + 1 < n) {
      exit = j + 1;
      exit_price = mb.open[j + 1];
    }
    const double entry_price = mb.open[k];
    r.trades.push_back(side * (exit_price - entry_price) / metrics::floored(entry_price) - unit_cost(k, entry_price) -
                       unit_cost(exit, exit_price) - 2.0 * commission);
    r.trade_intervals.push_back({static_cast<std::int64_t>(k), static_cast<std::int64_t>(exit)});
    k = j + 1;
  }
  // The rollover of each minute, as its own pass; the trades take theirs.
  std::vector<double> fees(n, 0.0);
  apply_rollover_costs(fees, pos, cal, mb.open, cfg, point, r.trades, r.trade_intervals);
  // Each minute's return: the change of the held trade's value (TradeValue), filled at the open,
  // marked to the next open, closed at the open that changes the position, at a Friday's last
  // close or at the last open, with its fees.
  r.returns.resize(n);
  TradeValue value;
  bool open = false;
  double held_side = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double o = mb.open[i];
    value.begin_step(open);
    if (open && fees[i] != 0.0) value.fee(fees[i]);
    if (open && pos[i] != held_side) {
      value.close(o, unit_cost(i, o) + commission);
      open = false;
    }
    if (!open && pos[i] != 0.0) {
      value.open(pos[i], o, unit_cost(i, o) + commission);
      open = true;
      held_side = pos[i];
    }
    if (open) {
      if (closes_for_weekend(cfg, cal, i)) {
        value.close(mb.close[i], unit_cost(i, mb.close[i]) + commission);
        open = false;
      } else if (i + 1 == n) {
        value.close(o, unit_cost(i, o) + commission);
        open = false;
      } else {
        value.mark(mb.open[i + 1]);
      }
    }
    r.returns[i] = value.step_return(open);
  }
  r.sizing_times.assign(mb.datetime.begin(), mb.datetime.end());
  r.sizing_prices.assign(mb.open.begin(), mb.open.end());
  metrics::attach_core_metrics(r, metrics::count_active(pos));
  return r;
}

SimResult plain_brackets(const BarView& df, std::span<const double> desired, const SearchConfig& cfg, double point) {
  const double exit_unit = cfg.exit_unit_size.value();
  const BracketDistances dist = bracket_distances(cfg, exit_unit);
  const std::size_t n = df.size();
  const bool has_spread = df.spread.size() == n;
  const CalendarDays cal = calendar_days(df.datetime);
  auto cost = [&](std::size_t i, double price) {
    return metrics::fill_cost(has_spread ? df.spread[i] : 0.0, point, cfg, metrics::floored(price));
  };
  SimResult r;
  r.returns.assign(n, 0.0);
  std::size_t held = 0;
  TradeBook book(r);
  // Each bar's return is the change of the held trade's value over the bar: marked from the
  // open before (or the fill), to the exit price of a bar it leaves.
  TradeValue value;
  double unused = 0.0;
  double stop = 0.0;
  double target = 0.0;
  double trail_steps = 0.0;
  double blocked = 0.0;
  double previous_requested = 0.0;
  bool weekend_hold = false;
  auto close_trade = [&](std::size_t i, double price) {
    value.close(price, cost(i, price));
    return book.close(i, price, cost(i, price), unused);
  };
  auto bar = [&](std::size_t i) {
    const double o = df.open[i];
    const double h = df.high[i];
    const double l = df.low[i];
    const double c = df.close[i];
    if (cfg.weekend_off && i > 0) weekend_hold = cal.weekend(i) && (weekend_hold || cal.weekday[i - 1] == 4);
    if (i > 0 && book.is_open()) {
      value.mark(o);
      const int nights = swap_charged(cfg) ? swap_nights(cal, i, cfg.swap_triple_weekday) : 0;
      if (nights > 0) {
        const double fee = rollover_fee(book.direction(), cfg.swap_points, point, nights, o);
        book.accrue_swap(fee, unused);
        value.fee(fee);
      }
    }
    double requested = 0.0;
    if (!weekend_hold) {
      requested = desired[i];
      if (requested != previous_requested) blocked = 0.0;
      previous_requested = requested;
      if (!book.is_open() && requested == blocked) requested = 0.0;
    }
    if (requested != book.direction()) {
      if (book.is_open()) close_trade(i, o);
      if (requested != 0.0) {
        book.open(i, requested, o, cost(i, o), unused);
        value.open(requested, o, cost(i, o));
        stop = o - requested * dist.stop;
        target = o + requested * dist.target;
        trail_steps = 0.0;
      }
    }
    if (!book.is_open()) return;
    ++held;
    const double exposure = book.direction();
    const bool is_long = exposure > 0.0;
    const bool stop_hit = is_long ? l <= stop : h >= stop;
    const bool target_hit = is_long ? h >= target : l <= target;
    const bool gap_stop = is_long ? o <= stop : o >= stop;
    const bool gap_target = is_long ? o >= target : o <= target;
    if (stop_hit || target_hit) {
      const double price = stop_hit && target_hit ? (gap_stop ? o : stop)
                           : gap_stop || gap_target ? o
                           : stop_hit               ? stop
                                                    : target;
      blocked = close_trade(i, price);
      return;
    }
    if (cfg.trailing_stop) {
      const double entry_price = book.entry_price();
      const double steps = std::floor(exposure * ((is_long ? h : l) - entry_price) / dist.stop + 1e-9);
      if (steps > trail_steps) {
        trail_steps = steps;
        const double new_stop = entry_price + exposure * (steps - 1.0) * dist.stop;
        const double new_target = entry_price + exposure * std::max(dist.target, (steps + 1.0) * dist.stop);
        if (exposure * (new_stop - stop) > 0.0) stop = new_stop;
        if (exposure * (new_target - target) > 0.0) target = new_target;
      }
    }
    if (cfg.weekend_off && cal.friday_last(i)) close_trade(i, c);
  };
  for (std::size_t i = 0; i < n; ++i) {
    value.begin_step(book.is_open());
    bar(i);
    r.returns[i] = value.step_return(book.is_open());
  }
  if (book.is_open() && n > 0) {
    value.resume(r.returns[n - 1]);
    close_trade(n - 1, df.close[n - 1]);
    r.returns[n - 1] = value.step_return(false);
  }
  r.sizing_times.assign(df.datetime.begin(), df.datetime.end());
  r.sizing_prices.assign(df.open.begin(), df.open.end());
  metrics::attach_core_metrics(r, held);
  r.metrics["exit_logic"] = bracket_exit_logic(cfg, exit_unit, "stop_first", cfg.trailing_stop);
  return r;
}

// ---- random markets ---------------------------------------------------------------------------

struct Market {
  Bars minutes;
  std::vector<Timestamp> hours;
  std::vector<double> positions;  // one per strategy bar
  bool with_spread = true;
};

Market random_market(std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Market m;
  const bool weekend_minutes = unit(random) < 0.5;
  const bool odd_spreads = unit(random) < 0.3;
  const bool missing_open = unit(random) < 0.4;
  m.with_spread = unit(random) < 0.8;
  const bool coarse_prices = unit(random) < 0.3;
  // From a Thursday afternoon over a weekend and a few days more.
  Timestamp t = at(3, 12) + static_cast<Timestamp>(unit(random) * 120) * kMinute;
  const Timestamp end = at(10, 12);
  double price = 100.0;
  while (t < end) {
    const double u = unit(random);
    const int weekday = static_cast<int>(((t / series::kNanosPerDay) + 3) % 7);
    if (weekday < 5 || weekend_minutes) {
      const double open = price;
      price = std::max(0.5, price + (unit(random) - 0.5) * 0.6);
      if (coarse_prices) price = std::round(price * 5.0) / 5.0;  // repeated opens: moves of exactly 0
      double spread = std::floor(unit(random) * 30.0);
      if (unit(random) < 0.05) spread = kNaN;
      if (odd_spreads && unit(random) < 0.02) {
        const double odd[] = {-4.0, std::numeric_limits<double>::infinity(), 1e300, -0.0};
        spread = odd[static_cast<std::size_t>(unit(random) * 4) % 4];
      }
      m.minutes.add(t, open,
                    std::max(open, price) + unit(random) * 0.4, std::min(open, price) - unit(random) * 0.4, price,
                    spread);
    }
    // Mostly the next minute; now and then a gap of minutes, hours or most of a day.
    t += u < 0.998 ? kMinute : (u < 0.9995 ? static_cast<Timestamp>(unit(random) * 180) * kMinute : 20 * kHour);
  }
  // Hourly strategy bars, some missing (their minutes belong to the bar before) and some extra
  // ones at half hours, before the first minute's hour and in gaps without minutes.
  for (Timestamp h = at(3, 11); h <= end; h += kHour) {
    if (unit(random) < 0.1) continue;
    m.hours.push_back(h);
    if (unit(random) < 0.1) m.hours.push_back(h + 30 * kMinute);
  }
  // One missing open, on a minute that starts a strategy bar half of the time: outside the
  // trades it must send the measures to the whole-array pass.
  if (missing_open && !m.minutes.t.empty()) {
    std::size_t k = static_cast<std::size_t>(unit(random) * static_cast<double>(m.minutes.t.size()));
    if (unit(random) < 0.5) {
      const Timestamp bar = m.hours[static_cast<std::size_t>(unit(random) * static_cast<double>(m.hours.size()))];
      k = static_cast<std::size_t>(std::lower_bound(m.minutes.t.begin(), m.minutes.t.end(), bar) - m.minutes.t.begin());
    }
    if (k < m.minutes.t.size()) m.minutes.open[k] = kNaN;
  }
  const double sides[] = {-1.0, 0.0, 1.0, 0.5, -0.0};
  double position = 0.0;
  for (std::size_t i = 0; i < m.hours.size(); ++i) {
    if (unit(random) < 0.4) position = sides[static_cast<std::size_t>(unit(random) * 5) % 5];
    m.positions.push_back(position);
  }
  return m;
}

SearchConfig random_costs(std::mt19937_64& random, bool brackets) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  SearchConfig cfg = free_config();
  cfg.commission_bps = unit(random) < 0.5 ? 0.0 : 0.5;
  cfg.slippage_points = unit(random) < 0.5 ? 0.0 : 2.0;
  cfg.spread_multiplier = unit(random) < 0.3 ? 0.0 : 1.5;
  cfg.weekend_off = unit(random) < 0.5;
  cfg.swap_points = unit(random) < 0.4 ? 0.0 : -3.0;
  cfg.swap_free = unit(random) < 0.1;
  cfg.swap_triple_weekday = static_cast<std::int64_t>(unit(random) * 5);
  if (brackets) {
    cfg.exit_mode = "fixed_sl_tp";
    cfg.exit_unit_size = 0.1;
    // Tight brackets hit within minutes; wide ones hold over nights and weekends.
    cfg.stop_loss_pips = unit(random) < 0.5 ? 2.0 + std::floor(unit(random) * 6.0) : 100.0 + std::floor(unit(random) * 200.0);
    cfg.reward_risk = 1.5;
    cfg.trailing_stop = unit(random) < 0.5;
  }
  return cfg;
}

// ---- comparison --------------------------------------------------------------------------------

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

void expect_same_doubles(std::span<const double> a, std::span<const double> b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    ASSERT_EQ(bits(a[i]), bits(b[i])) << what << " " << i << ": " << a[i] << " vs " << b[i];
  }
}

void expect_same(const SimResult& got, const SimResult& want) {
  expect_same_doubles(got.returns, want.returns, "return");
  expect_same_doubles(got.trades, want.trades, "trade");
  EXPECT_EQ(got.trade_intervals, want.trade_intervals);
  EXPECT_EQ(got.daily.first_day, want.daily.first_day);
  expect_same_doubles(got.daily.values, want.daily.values, "daily return");
  ASSERT_EQ(got.unit_times().size(), want.unit_times().size());
  EXPECT_TRUE(std::equal(got.unit_times().begin(), got.unit_times().end(), want.unit_times().begin()));
  EXPECT_EQ(json::dumps(got.metrics), json::dumps(want.metrics));
}

TEST(FamilyReplayEquivalence, MinuteReplaysEqualThePlainLoops) {
  std::mt19937_64 random(20240101);
  int trades = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const Market m = random_market(random);
    const bool brackets = round % 2 == 1;
    const SearchConfig cfg = random_costs(random, brackets);
    const BarView minutes = m.minutes.view(m.with_spread);
    BarView hours;
    hours.datetime = m.hours;
    const MinuteWindow w = align_minutes(hours, m.positions.size(), minutes, "H1");
    const BarView kept = minutes.slice(w.begin, w.begin + w.size());
    const std::vector<double> desired = plain_minute_positions(m.hours, m.positions, kept.datetime);

    const SimResult got = simulate_m1_replay(hours, m.positions, minutes, dataset("XAUUSD", "H1"), cfg, 0.01);
    SimResult want = brackets ? plain_brackets(kept, desired, cfg, 0.01)
                              : plain_signal_reversal(kept, desired, cfg, 0.01);
    want.metrics["m1_execution_bars"] = static_cast<std::int64_t>(w.size());
    expect_same(got, want);
    trades += static_cast<int>(want.trades.size());
    if (brackets) {
      // The bracket simulator on the kept minutes with their positions given.
      SCOPED_TRACE("brackets on given exposures");
      const SimResult direct = simulate_fixed_brackets(kept, desired, dataset("XAUUSD", "H1"), cfg, 0.01);
      expect_same(direct, plain_brackets(kept, desired, cfg, 0.01));
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(trades, 600);  // the markets trade: the comparison is not of empty results
}

TEST(FamilyReplayEquivalence, SizingValuesEachTradeAtItsOwnReturn) {
  // The minute replay's bracket results (the exits an account sizing needs) on an account: every
  // trade takes a fixed lot (the risk allows far more), and each account trade is its one-unit
  // return times its entry price, contract and lot over the equity before it, reversals and
  // shared minutes included.
  std::mt19937_64 random(77);
  std::size_t checked = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    Market m = random_market(random);
    SearchConfig cfg = random_costs(random, true);
    // Whole units, real opens and spreads that cost less than the account: a half unit's return
    // is half the price move, and an endless spread ruins the account.
    for (double& p : m.positions) p = p > 0.0 ? 1.0 : (p < 0.0 ? -1.0 : 0.0);
    if (std::any_of(m.minutes.open.begin(), m.minutes.open.end(), [](double o) { return std::isnan(o); }) ||
        std::any_of(m.minutes.spread.begin(), m.minutes.spread.end(), [](double v) { return std::abs(v) > 1e6; })) {
      continue;
    }
    cfg.sizing_mode = "fixed_lot";
    cfg.fixed_lot_size = 0.37;
    cfg.account_balance = 1e9;
    cfg.risk_per_trade_pct = 1.0;
    const BarView minutes = m.minutes.view(m.with_spread);
    BarView hours;
    hours.datetime = m.hours;
    const SimResult unit = simulate_m1_replay(hours, m.positions, minutes, dataset("XAUUSD", "H1"), cfg, 0.01);
    SimResult account = unit;
    apply_account_sizing(account, account.unit_times(), account.unit_prices(), cfg, 0.1, "XAUUSD");
    ASSERT_EQ(account.trades.size(), unit.trades.size());
    double equity = cfg.account_balance;
    for (std::size_t t = 0; t < unit.trades.size(); ++t) {
      const double price = unit.unit_prices()[static_cast<std::size_t>(unit.trade_intervals[t].entry)];
      const double expected = unit.trades[t] * price * cfg.contract_size_oz * 0.37;
      EXPECT_NEAR(account.trades[t] * equity, expected, 1e-9 * price * cfg.contract_size_oz) << "trade " << t;
      equity += account.trades[t] * equity;
      ++checked;
    }
    double steps = 1.0;
    for (const double r : account.returns) steps *= 1.0 + r;
    EXPECT_NEAR(steps * cfg.account_balance, equity, 1e-12 * equity);
    if (HasFailure()) return;
  }
  EXPECT_GT(checked, 300u);
}

}  // namespace
}  // namespace torvik::simulation
