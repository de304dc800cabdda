// Account sizing of modular results, on hand-built results.
#include "engine/metrics/sim_result.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/modular_sizing.hpp"
#include "tests/engine/simulation/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace torvik::simulation {
namespace {

using metrics::SimResult;
using fixtures::at;
using json::Json;

// A result of `prices.size()` bars, one trade per (interval, stop distance).
// Each trade compounds its steps' returns, as a trade that shares no step does, unless `trades`
// gives the trade returns.
SimResult result(std::vector<double> returns, std::vector<double> prices,
                 std::vector<metrics::TradeInterval> intervals, std::vector<double> distances,
                 std::vector<double> trades = {}) {
  SimResult r;
  r.returns = std::move(returns);
  r.sizing_prices = std::move(prices);
  for (std::size_t i = 0; i < r.returns.size(); ++i) r.sizing_times.push_back(at(1, 10, static_cast<int>(i)));
  r.trade_intervals = std::move(intervals);
  r.trade_sl_distances = std::move(distances);
  for (const auto& iv : r.trade_intervals) {
    double t = 0.0;
    for (std::int64_t i = iv.entry; i <= iv.exit; ++i) {
      const double step = r.returns[static_cast<std::size_t>(i)];
      t = t + step + t * step;
    }
    r.trades.push_back(t);
  }
  if (!trades.empty()) r.trades = std::move(trades);
  metrics::attach_core_metrics(r, r.returns.size());
  return r;
}

SearchConfig account(const char* mode, double fixed = 0.02) {
  SearchConfig cfg;
  cfg.sizing_mode = mode;
  cfg.fixed_lot_size = fixed;
  return cfg;
}

std::string refusal(SimResult r, const SearchConfig& cfg, std::string_view symbol) {
  try {
    apply_account_sizing_modular(r, cfg, symbol);
  } catch (const DataValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(ModularSizing, InstrumentCodesDropBrokerSuffixes) {
  struct Case {
    const char* symbol;
    const char* code;
    UsdConversion conversion;
  };
  for (const Case& c : {Case{"XAUUSD.m", "XAUUSD", UsdConversion::Quote}, Case{"xau/usd", "XAUUSD", UsdConversion::Quote},
                        Case{"EURUSD-ECN", "EURUSD", UsdConversion::Quote}, Case{"USDJPY.pro", "USDJPY", UsdConversion::Base},
                        Case{"BTCUSDT", "BTCUSDT", UsdConversion::Quote}, Case{"USDUSD", "USDUSD", UsdConversion::Quote},
                        Case{"EURGBP", "EURGBP", UsdConversion::None}, Case{"", "", UsdConversion::None}}) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(instrument_code(c.symbol), c.code);
    EXPECT_EQ(usd_conversion(c.symbol), c.conversion);
  }
}

TEST(ModularSizing, RefusalsInOrder) {
  const SimResult one = result({0.0, 0.01}, {2000, 2000}, {{0, 1}}, {2.0});
  EXPECT_EQ(refusal(one, account("notional"), "XAUUSD"), "Unsupported position sizing mode");
  EXPECT_EQ(refusal(one, account("risk_percent", 0.0), "XAUUSD"),
            "Account balance, risk percentage, contract size and lot size must be positive");
  const std::string tail =
      " needs a USD-quoted market or an available FX conversion feed. Use normalized sizing or import the required "
      "conversion history.";
  EXPECT_EQ(refusal(one, account("fixed_lot"), ""), "Account-currency sizing for this instrument" + tail);
  EXPECT_EQ(refusal(one, account("fixed_lot"), "EURGBP"), "Account-currency sizing for EURGBP" + tail);
  EXPECT_EQ(refusal(one, account("fixed_lot"), "XAUUSD.m"), "");
  // Without trades the instrument is not examined.
  SimResult none = result({0.0, 0.0}, {2000, 2000}, {}, {});
  apply_account_sizing_modular(none, account("fixed_lot"), "EURGBP");
  EXPECT_TRUE(json::strictly_equal(none.metrics["position_sizing"],
                                   Json{{"mode", "unavailable"}, {"reason", "No completed position intervals"}}));
  EXPECT_EQ(none.returns, (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(none.metrics.contains("sortino_daily_annualized"));
}

TEST(ModularSizing, LotsFromTheStopDistance) {
  struct Case {
    const char* mode;
    double fixed;
    const char* symbol;
    double price;
    double distance;
    double contract;
    double lot;
    std::int64_t at_minimum;
    std::int64_t skipped;
  };
  const std::vector<Case> cases = {
      {"risk_percent", 0.02, "XAUUSD", 2000, 2.0, 100, 0.12, 0, 0},  // risk lot 0.125
      {"fixed_lot", 0.02, "XAUUSD", 2000, 2.0, 100, 0.02, 0, 0},
      {"fixed_lot", 0.5, "XAUUSD", 2000, 2.0, 100, 0.12, 0, 0},     // capped at the risk lot
      {"risk_percent", 0.02, "XAUUSD", 2000, 40.0, 100, 0.01, 1, 0},  // 40 dollars against 50
      {"risk_percent", 0.02, "XAUUSD", 2000, 50.0, 100, 0.01, 1, 0},  // the limit is inclusive
      {"risk_percent", 0.02, "XAUUSD", 2000, 60.0, 100, 0.0, 0, 1},
      {"risk_percent", 0.02, "USDJPY", 150, 0.30, 100000, 0.12, 0, 0},  // 1/150 conversion
      {"risk_percent", 0.02, "XAUUSD", 2000, 0.0, 100, 0.0, 0, 1},   // no stop distance
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.symbol + " " + std::to_string(c.distance));
    SimResult r = result({0.0, 0.001, 0.0}, {c.price, c.price, c.price}, {{0, 2}}, {c.distance});
    SearchConfig cfg = account(c.mode, c.fixed);
    cfg.contract_size_oz = c.contract;
    apply_account_sizing_modular(r, cfg, c.symbol);
    const Json& ps = r.metrics["position_sizing"];
    EXPECT_DOUBLE_EQ(ps["average_effective_lot"].get<double>(), c.lot);
    EXPECT_EQ(ps["trades_at_minimum_lot"], c.at_minimum);
    EXPECT_EQ(ps["trades_skipped_below_0_01_lot"], c.skipped);
    if (c.lot > 0) {
      // Bar 1's move is valued at its own price in dollars over the equity before it.
      const double q = std::string(c.symbol) == "USDJPY" ? 1.0 / c.price : 1.0;
      EXPECT_DOUBLE_EQ(r.returns[1], 0.001 * c.price * c.contract * c.lot * q / 5000.0);
    } else {
      EXPECT_EQ(r.metrics["trades"], 0);
      EXPECT_TRUE(r.metrics["profit_factor"].is_null());
    }
  }
}

TEST(ModularSizing, LotStepsToleratePrintNoise) {
  for (auto [balance, lot] : {std::pair{0.29999999999999, 0.30}, std::pair{0.2999999999, 0.29}}) {
    SCOPED_TRACE(balance);
    SimResult r = result({0.0, 0.0}, {1.0, 1.0}, {{0, 1}}, {1.0});
    SearchConfig cfg = account("risk_percent");
    cfg.account_balance = balance;
    cfg.risk_per_trade_pct = 100.0;
    cfg.contract_size_oz = 1.0;
    apply_account_sizing_modular(r, cfg, "XAUUSD");
    EXPECT_DOUBLE_EQ(r.metrics["position_sizing"]["average_effective_lot"].get<double>(), lot);
  }
}

TEST(ModularSizing, ASkippedTradeKeepsItsExitStep) {
  // Trade 2 (no stop distance) and trade 3 (the minimum lot risks too much) are skipped. Each
  // trade enters on the exit step of the one before, which books that trade's last move: the
  // trades returned 0.001 each and trade 4 its steps 4 and 5, so step 3 is wholly trade 3's and
  // trade 4 takes none of it. Lots of 0.12 at 2000 on 100 oz: a return r is r x 24000 dollars,
  // and step 5 is worth its return on the value step 4 left.
  SimResult r = result({0.0, 0.001, 0.001, 0.001, 0.002, 0.003}, {2000, 2000, 2000, 2000, 2000, 2000},
                       {{0, 1}, {1, 2}, {2, 3}, {3, 5}}, {2.0, 0.0, 60.0, 2.0},
                       {0.001, 0.001, 0.001, 0.002 + 0.003 + 0.002 * 0.003});
  apply_account_sizing_modular(r, account("risk_percent"), "XAUUSD");
  EXPECT_EQ(r.metrics["position_sizing"]["trades_skipped_below_0_01_lot"], 2);
  EXPECT_EQ(r.metrics["trades"], 2);
  EXPECT_EQ(r.returns[2], 0.0);
  EXPECT_EQ(r.returns[3], 0.0);  // trade 3's step, though trade 3 was never sized
  EXPECT_DOUBLE_EQ(r.returns[4], 48.0 / 5024.0);
  EXPECT_DOUBLE_EQ(r.trades[1], (48.0 + 72.0 * 1.002) / 5024.0);
}

TEST(ModularSizing, OverlappingTradesAndRuin) {
  // Trade 2 enters on trade 1's exit bar, whose return is trade 1's (trade 2 takes the rest of
  // it, nothing); trade 3 lies inside trade 2 and is dropped. Lots of 0.12 at 2000 on 100 oz: a
  // return of r on a bar is r x 24000 dollars of the value the trade has reached.
  SimResult r = result({0.0, 0.001, 0.002, -0.001, 0.0}, {2000, 2000, 2000, 2000, 2000}, {{0, 2}, {2, 4}, {3, 3}},
                       {2.0, 2.0, 2.0}, {0.001 + 0.002 + 0.001 * 0.002, -0.001, 0.0});
  apply_account_sizing_modular(r, account("risk_percent"), "XAUUSD");
  EXPECT_EQ(r.metrics["trades"], 2);
  EXPECT_EQ(r.trades.size(), 2u);
  EXPECT_NEAR(r.trades[0], (24.0 + 48.0 * 1.001) / 5000.0, 1e-15);
  EXPECT_EQ(r.trade_intervals.size(), 3u);  // left as the simulator gave them

  // A loss larger than the equity ends the account.
  SimResult ruin = result({0.0, -0.5, 0.1}, {2000, 2000, 2000}, {{0, 2}}, {0.01});
  apply_account_sizing_modular(ruin, account("risk_percent"), "XAUUSD");
  EXPECT_EQ(ruin.returns, (std::vector<double>{0.0, -1.0, 0.0}));
  EXPECT_DOUBLE_EQ(ruin.metrics["net_return_pct"].get<double>(), -100.0);
  EXPECT_DOUBLE_EQ(ruin.metrics["max_drawdown_pct"].get<double>(), -100.0);
}

TEST(ModularSizing, EachSizingStandsAloneOnTheThreadsBuffers) {
  // Sizings one after another on one thread, of different lengths, with returns outside the
  // trades (which no simulator gives, but a caller may), a refusal in the middle of the trades,
  // and the same result sized twice: each gives what it gives alone, and the refusal leaves its
  // result as it was. Lots of 0.12 at 2000 on 100 oz: a return r is r x 24000 dollars.
  const SimResult base = result({0.0, 0.001, 0.0, 0.0, 0.001, 0.0}, {2000, 2000, 2000, 2000, 2000, 2000},
                                {{0, 1}, {3, 4}}, {2.0, 2.0});
  SimResult alone = base;
  apply_account_sizing_modular(alone, account("risk_percent"), "XAUUSD");
  EXPECT_DOUBLE_EQ(alone.returns[1], 24.0 / 5000.0);
  EXPECT_NE(alone.returns[4], 0.0);

  SimResult longer = result({0.0, 0.001, 0.001, 0.001, 0.001, 0.001, 0.001, 0.001}, std::vector<double>(8, 2000.0),
                            {{0, 7}}, {2.0});
  apply_account_sizing_modular(longer, account("risk_percent"), "XAUUSD");
  EXPECT_NE(longer.returns[6], 0.0);

  // A dollar-based pair with a NaN price at the second trade's entry: its lot is NaN, refused
  // after the first trade was valued.
  SimResult refused = result({0.0, 0.001, 0.0, 0.0, 0.001, 0.0}, {150, 150, 150, NAN, 150, 150}, {{0, 1}, {3, 4}},
                             {0.3, 0.3});
  const SimResult before = refused;
  EXPECT_THROW(apply_account_sizing_modular(refused, account("risk_percent"), "USDJPY"), DataValidationError);
  EXPECT_EQ(refused.returns, before.returns);
  EXPECT_EQ(json::dumps(refused.metrics), json::dumps(before.metrics));

  // Returns outside the trades become 0.0 on the account.
  SimResult outside = base;
  outside.returns[2] = 0.004;
  outside.returns[5] = -0.002;
  apply_account_sizing_modular(outside, account("risk_percent"), "XAUUSD");
  EXPECT_EQ(outside.returns, alone.returns);

  SimResult again = base;
  apply_account_sizing_modular(again, account("risk_percent"), "XAUUSD");
  EXPECT_EQ(again.returns, alone.returns);
  EXPECT_EQ(json::dumps(again.metrics), json::dumps(alone.metrics));
}


std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (const double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

TEST(ModularSizing, InPlaceGivesTheBitsOfTheBuffer) {
  // Each case sized out of place and in its own storage: the same bits of the returns, trades,
  // daily returns and measures. Lots of 0.12 at 2000 on 100 oz unless the stop
  // says otherwise; every step of every trade moves, so a unit the walk should have cleared
  // shows.
  struct Case {
    const char* name;
    std::vector<double> returns;
    std::vector<metrics::TradeInterval> intervals;
    std::vector<double> distances;
    std::vector<double> trades;  // empty: each trade compounds its steps
    const char* symbol = "XAUUSD";
    const char* mode = "risk_percent";
  };
  const std::vector<Case> cases = {
      {"apart", {0.0, 0.001, -0.002, 0.0, 0.003, 0.001}, {{0, 2}, {3, 5}}, {2.0, 2.0}, {}},
      // Each trade enters on the exit step of the one before: the shared step is split.
      {"reversals", {0.0, 0.001, 0.003, -0.002, 0.004, 0.001}, {{0, 2}, {2, 4}, {4, 5}}, {2.0, 2.0, 2.0},
       {0.002, 0.001, 0.002}},
      // Skipped trades (no stop, a minimum lot that risks too much) between sized ones, sharing
      // their exit steps, and a skipped single-step trade on a shared step.
      {"skipped", {0.0, 0.001, 0.002, 0.001, 0.002, 0.003, -0.001}, {{0, 1}, {1, 3}, {3, 3}, {3, 4}, {4, 6}},
       {2.0, 0.0, 60.0, 2.0, 2.0}, {0.001, 0.003, 0.0, 0.002, 0.002}},
      // A trade inside the one before is dropped; one starting inside it starts after it.
      {"overlapping", {0.0, 0.001, 0.002, -0.001, 0.002, 0.001}, {{0, 3}, {1, 2}, {2, 5}}, {2.0, 2.0, 2.0}, {}},
      // A loss larger than the equity ends the account: the rest of that trade and the later
      // trades are not valued.
      {"ruin", {0.0, -0.5, 0.1, 0.2, 0.01, 0.02}, {{0, 3}, {3, 5}}, {0.01, 0.01}, {}},
      {"ruin on the first step", {-0.5, 0.1, 0.2, 0.01}, {{0, 2}, {2, 3}}, {0.01, 0.01}, {}},
      {"dollar-based", {0.0, 0.001, -0.002, 0.001}, {{0, 1}, {1, 3}}, {0.3, 0.3}, {}, "USDJPY"},
      {"fixed lot", {0.0, 0.001, -0.002, 0.001}, {{0, 1}, {1, 3}}, {2.0, 2.0}, {}, "XAUUSD", "fixed_lot"},
      // Not what a simulator gives: returns outside the trades, and trades out of entry order.
      {"returns outside", {0.004, 0.001, -0.002, 0.005, 0.001}, {{1, 2}, {4, 4}}, {2.0, 2.0}, {}},
      {"out of order", {0.0, 0.001, -0.002, 0.0, 0.003}, {{3, 4}, {0, 2}}, {2.0, 2.0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimResult base = result(c.returns, std::vector<double>(c.returns.size(), c.symbol[0] == 'U' ? 150.0 : 2000.0),
                                  c.intervals, c.distances, c.trades);
    SimResult buffered = base;
    apply_account_sizing_modular(buffered, account(c.mode), c.symbol);
    SimResult in_place = base;
    in_place.zero_outside_trades = std::string_view(c.name) != "returns outside";
    apply_account_sizing_in_place(in_place, account(c.mode), c.symbol);
    EXPECT_EQ(bits(in_place.returns), bits(buffered.returns));
    EXPECT_EQ(bits(in_place.trades), bits(buffered.trades));
    EXPECT_EQ(json::dumps(in_place.metrics), json::dumps(buffered.metrics));
    ASSERT_EQ(in_place.daily.values.size(), buffered.daily.values.size());
    EXPECT_EQ(bits(in_place.daily.values), bits(buffered.daily.values));
  }
}

TEST(ModularSizing, InPlaceRefusalTouchesOnlyTheTradesUnits) {
  // The second trade's lot is refused after the first trade was valued in place: the measures
  // stay as they were and the returns outside the trades too, so a simulator reusing the result
  // (which clears the trades' units) starts from zeros.
  SimResult refused = result({0.0, 0.001, 0.0, 0.0, 0.001, 0.0}, {150, 150, 150, NAN, 150, 150}, {{0, 1}, {3, 4}},
                             {0.3, 0.3});
  refused.zero_outside_trades = true;
  const SimResult before = refused;
  EXPECT_THROW(apply_account_sizing_in_place(refused, account("risk_percent"), "USDJPY"), DataValidationError);
  EXPECT_EQ(json::dumps(refused.metrics), json::dumps(before.metrics));
  EXPECT_EQ(refused.trades, before.trades);
  for (const std::size_t outside : {2u, 5u}) EXPECT_EQ(refused.returns[outside], 0.0) << outside;
}

}  // namespace
}  // namespace torvik::simulation
