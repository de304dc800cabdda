// Ground truth for the modular simulator: a driftless random walk kept at one-second resolution,
// its minutes as the execution bars, and every trade of genomes covering both order types and
// every exit replayed on the seconds by a plain loop written from the trading rules. The minute
// simulation may differ from the seconds only where a minute hides the order of events: a level
// passed inside a minute fills at the level (the seconds fill at the first price beyond it), and
// a minute that spans both the stop and the target exits at the stop.
#include "engine/indicators/indicators.hpp"
#include "engine/simulation/modular_simulator.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"
#include "tests/support/random_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

namespace torvik::simulation {
namespace {

using namespace fixtures;
using metrics::SimResult;
using series::Timestamp;

constexpr Timestamp kBar = 15 * series::kNanosPerMinute;

// The walk's minutes grouped into M15 bars.
BarTable fifteen_minute_bars(const BarTable& m) {
  BarTable out;
  for (std::size_t i = 0; i < m.datetime.size(); ++i) {
    const Timestamp start = m.datetime[i] - m.datetime[i] % kBar;
    if (out.datetime.empty() || out.datetime.back() != start) {
      out.datetime.push_back(start);
      out.open.push_back(m.open[i]);
      out.high.push_back(m.high[i]);
      out.low.push_back(m.low[i]);
      out.close.push_back(m.close[i]);
    } else {
      out.high.back() = std::max(out.high.back(), m.high[i]);
      out.low.back() = std::min(out.low.back(), m.low[i]);
      out.close.back() = m.close[i];
    }
  }
  out.column_order = {"datetime", "open", "high", "low", "close"};
  return out;
}

struct Trade {
  std::int64_t entry_minute = 0;
  std::int64_t exit_minute = 0;
  double direction = 0.0;
  double entry_level = 0.0;  // the stop order's level, or the open of a market fill
  double entry_price = 0.0;
  double exit_level = 0.0;   // the stop or target crossed, or the price of a time or data-end exit
  double exit_price = 0.0;
  bool both_levels_in_minute = false;  // the exit minute spans the stop and the target
  double value() const { return direction * (exit_price - entry_price) / entry_price; }
};

// The rules of the modular genome, followed second by second: orders and reversals act at the
// first second of a strategy bar's minute, a stop order fills at the first second at or beyond
// its level, brackets exit at the first second at or beyond them, and stops move by break-even
// and trailing at the end of each minute from its extremes (as the rules move them once a step).
// The minute a stop order fills in is tested over its whole range for the stop, as the rules say.
std::vector<Trade> replay_on_seconds(const testing::RandomWalk& walk, const BarTable& bars,
                                     const std::vector<double>& signal, const GenomeParams& g, double point) {
  const BarTable& m = walk.minutes;
  const std::vector<double>& price = walk.second_prices;
  const series::Series exit_atr = indicators::atr(bars.high, bars.low, bars.close, g.exit_atr_period);
  const series::Series entry_atr = indicators::atr(bars.high, bars.low, bars.close, g.entry_atr_period);
  auto usable = [](double v) { return std::isfinite(v) && v > 0.0; };
  auto known_atr = [&](std::size_t b) { return b > 0 && usable(exit_atr[b - 1]) ? exit_atr[b - 1] : point; };
  const bool stop_orders = g.order == "order_stop_atr_breakout";

  std::vector<Trade> trades;
  std::optional<Trade> open;
  double stop = 0.0, target = 0.0, blocked = 0.0, previous = 0.0;
  std::int64_t bars_held = 0, last_bar = -1;
  bool be_done = false;
  struct Pending {
    double direction, level;
    std::size_t until;
  };
  std::optional<Pending> pending;

  auto close = [&](std::size_t k, double level, double at) {
    open->exit_minute = static_cast<std::int64_t>(k);
    open->exit_level = level;
    open->exit_price = at;
    trades.push_back(*open);
    blocked = open->direction;
    open.reset();
  };
  auto fill = [&](std::size_t k, std::size_t b, double direction, double level, double at) {
    open = Trade{.entry_minute = static_cast<std::int64_t>(k), .direction = direction, .entry_level = level,
                 .entry_price = at};
    const double atr = known_atr(b);
    stop = at - direction * g.sl_mult * atr;
    target = at + direction * g.tp_mult * atr;
    bars_held = 0;
    last_bar = -1;
    be_done = false;
  };
  auto enter = [&](std::size_t k, std::size_t b, double requested) {
    if (!stop_orders) {
      fill(k, b, requested, m.open[k], price[k * 60]);
    } else if (b > 0) {
      const double atr = usable(entry_atr[b - 1]) ? entry_atr[b - 1] : point;
      const double level = requested > 0.0 ? bars.high[b - 1] + g.atr_mult * atr : bars.low[b - 1] - g.atr_mult * atr;
      pending = Pending{requested, level, b + 1};
    }
  };

  std::size_t b = 0;
  const std::size_t n = m.datetime.size();
  for (std::size_t k = 0; k < n; ++k) {
    while (b + 1 < bars.datetime.size() && bars.datetime[b + 1] <= m.datetime[k]) ++b;
    double requested = signal[b];
    if (requested != previous) blocked = 0.0;
    previous = requested;
    if (!open && requested == blocked) requested = 0.0;

    std::size_t first_second = 0;  // the first second the position holds in this minute
    bool filled = false;
    if (!open && pending) {
      if (b > pending->until) {
        pending.reset();
      } else {
        for (std::size_t s = 0; s < 60; ++s) {
          const double p = price[k * 60 + s];
          if (pending->direction > 0.0 ? p >= pending->level : p <= pending->level) {
            fill(k, b, pending->direction, pending->level, p);
            pending.reset();
            first_second = s;
            filled = true;
            break;
          }
        }
      }
    }
    if (!open && !pending && requested != 0.0) {
      enter(k, b, requested);
    } else if (open && requested != 0.0 && requested != open->direction && !filled) {
      close(k, m.open[k], price[k * 60]);
      enter(k, b, requested);
    }
    if (!open) continue;

    if (static_cast<std::int64_t>(b) != last_bar) {
      ++bars_held;
      last_bar = static_cast<std::int64_t>(b);
    }
    const double d = open->direction;
    const bool stop_in_minute = d > 0.0 ? m.low[k] <= stop : m.high[k] >= stop;
    const bool target_in_minute = d > 0.0 ? m.high[k] >= target : m.low[k] <= target;
    bool exited = false;
    if (filled && stop_in_minute) {
      open->both_levels_in_minute = target_in_minute;
      close(k, stop, stop);
      exited = true;
    }
    for (std::size_t s = first_second; s < 60 && !exited; ++s) {
      const double p = price[k * 60 + s];
      const bool at_stop = d > 0.0 ? p <= stop : p >= stop;
      const bool at_target = d > 0.0 ? p >= target : p <= target;
      if (at_stop || at_target) {
        open->both_levels_in_minute = stop_in_minute && target_in_minute;
        close(k, at_stop ? stop : target, p);
        exited = true;
      }
    }
    if (exited) continue;
    if (g.max_bars > 0 && bars_held >= g.max_bars) {
      close(k, m.close[k], m.close[k]);
      continue;
    }
    const double atr = known_atr(b);
    if (g.be > 0.0 && !be_done) {
      const double favourable = d > 0.0 ? m.high[k] - open->entry_price : open->entry_price - m.low[k];
      if (g.sl_mult * atr > 0.0 && favourable >= g.be * g.sl_mult * atr) {
        const double new_stop = open->entry_price;  // no spread buffer: the run is costless
        if ((new_stop - stop) * d > 0.0) stop = new_stop;
        be_done = true;
      }
    }
    if (g.trail > 0.0) {
      const double new_stop = (d > 0.0 ? m.high[k] : m.low[k]) - d * g.trail * atr;
      if ((new_stop - stop) * d > 0.0) stop = new_stop;
    }
  }
  if (open) close(n - 1, m.close[n - 1], m.close[n - 1]);
  return trades;
}

TEST(SecondPath, MinuteTradesAreTheSecondsTradesToWithinOneSecondsStep) {
  testing::RandomWalk walk =
      testing::generate_random_walk({.seed = 11, .minutes = 15 * 1440, .keep_seconds = true});
  const BarTable bars = fifteen_minute_bars(walk.minutes);
  // The largest one-second move of the walk: what a level crossed inside a minute can be missed by.
  double largest_step = 0.0;
  for (std::size_t i = 1; i < walk.second_prices.size(); ++i) {
    largest_step = std::max(largest_step, std::abs(walk.second_prices[i] - walk.second_prices[i - 1]));
  }
  // A signal that holds its side for a few bars at a time.
  std::mt19937_64 random(5);
  std::vector<double> signal;
  double side = 0.0;
  for (std::size_t b = 0; b < bars.datetime.size(); ++b) {
    if (random() % 4 == 0) side = static_cast<double>(static_cast<int>(random() % 3) - 1);
    signal.push_back(side);
  }

  struct Genome {
    const char* name;
    GenomeParams params;
  };
  auto with = [](const char* order, double sl, double tp, double trail, double be, int max_bars) {
    GenomeParams p;
    p.order = order;
    p.entry_atr_period = 14;
    p.exit_atr_period = 14;
    p.atr_mult = 0.3;
    p.sl_mult = sl;
    p.tp_mult = tp;
    p.trail = trail;
    p.be = be;
    p.max_bars = max_bars;
    return p;
  };
  const std::vector<Genome> genomes = {
      {"market, stop and target", with("order_market_next_open", 1.0, 1.5, 0.0, 0.0, 0)},
      {"stop order, stop and target", with("order_stop_atr_breakout", 1.0, 1.5, 0.0, 0.0, 0)},
      {"stop order, trailing", with("order_stop_atr_breakout", 1.5, 6.0, 1.0, 0.0, 0)},
      {"market, break-even", with("order_market_next_open", 1.0, 3.0, 0.0, 0.5, 0)},
      {"stop order, bar count", with("order_stop_atr_breakout", 3.0, 6.0, 0.0, 0.0, 3)},
      {"market, everything", with("order_market_next_open", 1.0, 2.0, 0.8, 0.5, 6)},
  };
  SearchConfig cfg = costless();
  cfg.spread_multiplier = 0.0;
  const DatasetInfo info = gp_dataset("M15");
  const BarView minutes = walk.minutes.view();
  for (const Genome& genome : genomes) {
    SCOPED_TRACE(genome.name);
    const SimResult sim =
        simulate_modular_gp(bars.view(), signal, fixtures::genome(genome.params), info, cfg, 0.01, 0.0, &minutes);
    const std::vector<Trade> truth = replay_on_seconds(walk, bars, signal, genome.params, 0.01);
    ASSERT_GT(sim.trades.size(), 100u);

    std::size_t matched = 0, hidden_order = 0;
    double sim_sum = 0.0, truth_sum = 0.0;
    for (std::size_t t = 0, r = 0; t < sim.trades.size(); ++t) {
      const metrics::TradeInterval span = sim.trade_intervals[t];
      while (r < truth.size() && truth[r].entry_minute < span.entry) ++r;
      if (r == truth.size() || truth[r].entry_minute != span.entry || truth[r].exit_minute != span.exit) continue;
      const Trade& real = truth[r];
      ++matched;
      // The trade's steps, compounded: what the per-step measures and the sizing see. A step
      // shared with the trade before holds only that trade's part (costless: a reversal at the
      // open adds nothing to the next trade).
      const bool shared_entry = t > 0 && sim.trade_intervals[t - 1].exit == span.entry;
      double steps = 1.0;
      for (auto i = span.entry + (shared_entry ? 1 : 0); i <= span.exit; ++i) {
        steps *= 1.0 + sim.returns[static_cast<std::size_t>(i)];
      }
      for (const double minute_value : {sim.trades[t], steps - 1.0}) {
        if (real.both_levels_in_minute) {
          // The minute hid which level came first; the minutes take the stop.
          EXPECT_LE(minute_value, real.value() + 2.0 * largest_step / real.entry_price) << "trade " << t;
          ++hidden_order;
        } else {
          // The minutes fill and exit at the levels; the seconds at the first price beyond them.
          const double missed = std::abs(real.entry_price - real.entry_level) + std::abs(real.exit_price - real.exit_level);
          EXPECT_LE(missed, 2.0 * largest_step) << "trade " << t;
          // (The two returns also divide by entries that far apart.)
          const double bound = missed / real.entry_price * (1.0 + 2.0 * std::abs(real.value()) + 1e-4) + 1e-12;
          EXPECT_NEAR(minute_value, real.value(), bound) << "trade " << t;
        }
      }
      sim_sum += sim.trades[t];
      truth_sum += real.value();
    }
    // Nearly every trade is the same trade on both paths (brackets set from fills a few points
    // apart can be reached in different minutes), and the minutes gain nothing the seconds do
    // not give.
    EXPECT_GE(matched, sim.trades.size() * 9 / 10) << matched << " of " << sim.trades.size();
    EXPECT_LE(hidden_order, sim.trades.size() / 20);
    EXPECT_LE(sim_sum - truth_sum, static_cast<double>(matched) * largest_step / 2000.0);
  }
}

}  // namespace
}  // namespace torvik::simulation
