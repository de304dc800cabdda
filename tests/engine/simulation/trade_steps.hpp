// The check every simulator's result must pass: a trade's steps compound to its trade return.
#pragma once

#include "engine/metrics/sim_result.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace torvik::simulation::fixtures {

// Trades joined by a shared step (a reversal: one exits where the next enters) form a chain;
// returns the chains as (first trade, one past the last).
inline std::vector<std::pair<std::size_t, std::size_t>> trade_chains(const std::vector<metrics::TradeInterval>& intervals) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t t = 0; t < intervals.size(); ++t) {
    if (!out.empty() && intervals[t].entry == intervals[t - 1].exit) {
      out.back().second = t + 1;
    } else {
      out.push_back({t, t + 1});
    }
  }
  return out;
}

// The steps of each chain compound to the chain's trades (a trade that shares no step is its
// steps alone), and steps outside every trade return 0. Counts the chains of more than one trade
// into `chained`.
inline void expect_steps_compound_to_trades(const metrics::SimResult& sim, std::size_t& chained) {
  ASSERT_EQ(sim.trades.size(), sim.trade_intervals.size());
  std::vector<bool> in_trade(sim.returns.size(), false);
  for (const auto& [first, end] : trade_chains(sim.trade_intervals)) {
    double steps = 1.0;
    for (auto i = sim.trade_intervals[first].entry; i <= sim.trade_intervals[end - 1].exit; ++i) {
      steps *= 1.0 + sim.returns[static_cast<std::size_t>(i)];
      in_trade[static_cast<std::size_t>(i)] = true;
    }
    double trades = 1.0;
    for (std::size_t t = first; t < end; ++t) trades *= 1.0 + sim.trades[t];
    EXPECT_NEAR(steps, trades, 1e-12 * trades) << "trades " << first << " to " << end - 1;
    chained += end - first > 1 ? 1 : 0;
  }
  for (std::size_t i = 0; i < sim.returns.size(); ++i) {
    if (!in_trade[i]) {
      EXPECT_EQ(sim.returns[i], 0.0) << "step " << i;
    }
  }
}

}  // namespace torvik::simulation::fixtures
