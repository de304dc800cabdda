// Every family simulator, every exit and every sizing mode: the returns of a trade's steps
// compound to its trade return, the steps outside the trades return nothing, and an account
// values each trade as its own return times its entry price, contract and lot. Random markets
// over a weekend (Friday closes, rollovers, gaps), random signals and costs.
#include "engine/simulation/bar_sizing.hpp"
#include "engine/simulation/bracket_simulator.hpp"
#include "engine/simulation/family_bar_model.hpp"
#include "engine/simulation/family_simulators.hpp"
#include "engine/simulation/tick_bracket.hpp"
#include "tests/engine/simulation/trade_steps.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace torvik::simulation {
namespace {

using namespace fixtures;
using metrics::SimResult;
using metrics::TradeInterval;

constexpr Timestamp kMinute = series::kNanosPerMinute;
constexpr Timestamp kHour = 60 * kMinute;

struct Market {
  Bars minutes;  // with their spreads, in points
  Bars hours;    // the minutes' hourly bars
  std::vector<Timestamp> tick_times;
  std::vector<double> bid, ask;
  std::vector<double> signal;  // one per hour
};

Market random_market(std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Market m;
  const bool weekend_minutes = unit(random) < 0.5;
  // From a Thursday morning over the weekend to the Tuesday after.
  Timestamp t = at(3, 8) + static_cast<Timestamp>(unit(random) * 60) * kMinute;
  const Timestamp end = at(8, 20);
  double price = 100.0;
  while (t < end) {
    const int weekday = static_cast<int>(((t / series::kNanosPerDay) + 3) % 7);
    if (weekday < 5 || weekend_minutes) {
      const double open = price;
      price += (unit(random) - 0.5) * 0.4;
      const double spread = std::floor(unit(random) * 30.0);
      m.minutes.add(t, open, std::max(open, price) + unit(random) * 0.2, std::min(open, price) - unit(random) * 0.2,
                    price, spread);
      // Two quotes a minute, at its open and its close, the ask the spread above the bid.
      for (const auto& [when, mid] : {std::pair{t, open}, std::pair{t + 30 * series::kNanosPerSecond, price}}) {
        m.tick_times.push_back(when);
        m.bid.push_back(mid - spread * 0.005);
        m.ask.push_back(mid + spread * 0.005);
      }
      if (unit(random) < 0.03) price += (unit(random) - 0.5) * 3.0;  // a gap to the next open
    }
    t += unit(random) < 0.999 ? kMinute : 7 * kHour;
  }
  // Hourly bars of the minutes.
  const Bars& mb = m.minutes;
  for (std::size_t k = 0; k < mb.t.size();) {
    const Timestamp hour = mb.t[k] - mb.t[k] % kHour;
    std::size_t j = k;
    double h = mb.high[k], l = mb.low[k];
    while (j < mb.t.size() && mb.t[j] - mb.t[j] % kHour == hour) {
      h = std::max(h, mb.high[j]);
      l = std::min(l, mb.low[j]);
      ++j;
    }
    m.hours.add(hour, mb.open[k], h, l, mb.close[j - 1], mb.spread[k]);
    k = j;
  }
  double s = 0.0;
  for (std::size_t i = 0; i < m.hours.t.size(); ++i) {
    if (unit(random) < 0.3) s = std::floor(unit(random) * 3.0) - 1.0;
    m.signal.push_back(s);
  }
  return m;
}

SearchConfig random_config(std::mt19937_64& random, bool brackets, bool ticks) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  SearchConfig cfg = free_config();
  cfg.commission_bps = unit(random) < 0.5 ? 0.0 : 0.7;
  cfg.slippage_points = unit(random) < 0.5 ? 0.0 : 2.0;
  cfg.spread_multiplier = unit(random) < 0.5 ? 1.0 : 1.5;
  cfg.weekend_off = unit(random) < 0.5;
  cfg.swap_points = unit(random) < 0.4 ? 0.0 : (unit(random) < 0.5 ? -3.0 : 2.0);
  cfg.swap_triple_weekday = static_cast<std::int64_t>(unit(random) * 5);
  cfg.exit_unit_size = 0.1;
  if (brackets) {
    cfg.exit_mode = "fixed_sl_tp";
    // Tight brackets exit within minutes (touches and gaps); wide ones hold over nights.
    cfg.stop_loss_pips = unit(random) < 0.5 ? 2.0 + std::floor(unit(random) * 8.0) : 50.0 + std::floor(unit(random) * 100.0);
    cfg.reward_risk = unit(random) < 0.5 ? 1.0 : 2.5;
    cfg.trailing_stop = !ticks && unit(random) < 0.5;
  }
  return cfg;
}

struct Road {
  const char* name;
  bool brackets;
  bool minutes;
  bool ticks;
};
constexpr Road kRoads[] = {
    {"bar model", false, false, false},     {"brackets on the bars", true, false, false},
    {"minute replay", false, true, false},  {"brackets on the minutes", true, true, false},
    {"tick replay", false, false, true},    {"brackets on the ticks", true, false, true},
};

TEST(FamilyInvariant, EverySimulatorsTradeStepsCompoundToItsReturnAndAccountsValueItAtItsReturn) {
  std::mt19937_64 random(31);
  std::size_t trades = 0, chained = 0, sized = 0;
  for (int round = 0; round < 60; ++round) {
    const Market m = random_market(random);
    const BarView hours = m.hours.view(true);
    const BarView minutes = m.minutes.view(true);
    const TickTable ticks = tick_table(m.tick_times, m.bid, m.ask);
    const DatasetInfo info = dataset("XAUUSD", "H1");
    for (const Road& road : kRoads) {
      SCOPED_TRACE(std::string(road.name) + ", round " + std::to_string(round));
      const SearchConfig cfg = random_config(random, road.brackets, road.ticks);
      const double initial = round % 3 == 0 ? 1.0 : 0.0;
      auto run = [&](const SearchConfig& c) {
        return simulate(hours, m.signal, info, c, initial, road.ticks ? &ticks : nullptr,
                        road.minutes ? &minutes : nullptr);
      };
      const SimResult unit = run(cfg);
      expect_steps_compound_to_trades(unit, chained);
      if (HasFatalFailure()) return;
      trades += unit.trades.size();
      if (!road.brackets) continue;

      // On an account (the bracket exits sizing needs): each account trade is the trade's own
      // return times its entry price, contract and lot over the equity before it.
      for (const char* mode : {"fixed_lot", "risk_percent"}) {
        SCOPED_TRACE(mode);
        SearchConfig sized_cfg = cfg;
        sized_cfg.sizing_mode = mode;
        sized_cfg.account_balance = 1e7;
        sized_cfg.risk_per_trade_pct = 0.05;
        sized_cfg.fixed_lot_size = 0.37;
        const SimResult account = run(sized_cfg);
        ASSERT_EQ(account.trades.size(), unit.trades.size());
        double equity = sized_cfg.account_balance;
        for (std::size_t t = 0; t < unit.trades.size(); ++t) {
          const double price = unit.unit_prices()[static_cast<std::size_t>(unit.trade_intervals[t].entry)];
          const double money = account.trades[t] * equity;
          if (std::abs(unit.trades[t]) < 1e-9) {
            EXPECT_NEAR(money, 0.0, 1e-3) << "trade " << t;
          } else {
            const double lot = money / (unit.trades[t] * price * sized_cfg.contract_size_oz);
            EXPECT_NEAR(lot * 100.0, std::round(lot * 100.0), 1e-6 * std::max(1.0, lot)) << "trade " << t;
            EXPECT_GE(lot, 0.01 - 1e-9) << "trade " << t;
            if (std::string(mode) == "fixed_lot") {
              EXPECT_LE(lot, 0.37 + 1e-9) << "trade " << t;
            }
          }
          equity += money;
          ++sized;
        }
        double steps = 1.0;
        for (const double r : account.returns) steps *= 1.0 + r;
        EXPECT_NEAR(steps * sized_cfg.account_balance, equity, 1e-9 * equity);
        EXPECT_NEAR(account.metrics["net_return_pct"].get<double>(),
                    100.0 * (equity / sized_cfg.account_balance - 1.0), 1e-7);
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(trades, 3000u);  // every road trades: the checks are not of empty results
  EXPECT_GT(chained, 100u);
  EXPECT_GT(sized, 1000u);
}

// A short held over moves of the price: on the old marking (each bar's move over its own open)
// the bars compounded to less than the trade; now they compound to it on every simulator that
// carries a position over bars.
TEST(FamilyInvariant, AShortsBarsCompoundToItsTrade) {
  Bars bars;
  const double opens[] = {100.0, 90.0, 110.0, 80.0, 100.0};
  for (int h = 0; h < 5; ++h) bars.add(at(1, 10 + h), opens[h], opens[h] + 0.5, opens[h] - 0.5, opens[h]);
  SearchConfig bracket = free_config();
  bracket.exit_mode = "fixed_sl_tp";
  bracket.exit_unit_size = 1000.0;  // the levels are never reached
  struct Case {
    const char* name;
    SimResult result;
  };
  const std::vector<double> short_side(5, -1.0);
  const Case cases[] = {
      {"bar model", simulate_bar_model(bars.view(), short_side, free_config(), 0.01)},
      {"brackets", simulate_fixed_brackets(bars.view(), short_side, dataset(), bracket, 0.01)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.result.trades.size(), 1u);
    double steps = 1.0;
    double old_rule = 1.0;
    for (std::size_t i = 0; i < 5; ++i) {
      steps *= 1.0 + c.result.returns[i];
      if (i + 1 < 5) old_rule *= 1.0 - (opens[i + 1] - opens[i]) / opens[i];
    }
    const double trade = c.result.trades[0];
    EXPECT_NEAR(steps - 1.0, trade, 1e-15);
    // The old marking gave another figure for the same short.
    EXPECT_GT(std::abs((old_rule - 1.0) - trade), 0.01);
  }
}

}  // namespace
}  // namespace torvik::simulation
