#include "engine/simulation/family_bar_model.hpp"

#include "engine/metrics/fill_cost.hpp"
#include "engine/errors/errors.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace torvik::simulation {

metrics::SimResult simulate_bar_model(const BarView& df, std::span<const double> positions,
                                      const SearchConfig& cfg, double point) {
  const std::size_t n = df.size();
  if (positions.size() != n || df.open.size() != n) {
    throw InvalidValueError("bar model needs one position and open per bar (" + std::to_string(n) +
                            " bars, " + std::to_string(positions.size()) + " positions)");
  }
  const bool has_spread = df.spread.size() == n;
  auto spread = [&](std::size_t i) { return has_spread ? df.spread[i] : 0.0; };
  // Cost of one unit filled at the open of bar i.
  auto open_fill = [&](std::size_t i) {
    return metrics::fill_cost(spread(i), point, cfg, metrics::floored(df.open[i]));
  };

  metrics::SimResult r;
  r.reserve(n, 0);
  r.returns.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = positions[i];
    const double o = metrics::floored(df.open[i]);
    const double next_open = i + 1 < n ? df.open[i + 1] : df.open[i];
    const double gross = i + 1 < n ? p * (next_open - df.open[i]) / o : 0.0;
    const double turnover = std::abs(p - (i > 0 ? positions[i - 1] : 0.0));
    double cost = turnover * open_fill(i);
    if (i + 1 == n) cost += std::abs(p) * open_fill(i);  // closing fill at the end of the data
    r.returns[i] = gross - cost;
  }

  // Trades: maximal runs of one non-zero position; a reversal ends one and starts the next.
  std::size_t k = 0;
  while (k < n) {
    const double side = positions[k];
    if (side == 0.0 || (k > 0 && side == positions[k - 1])) {
      ++k;
      continue;
    }
    std::size_t j = k + 1;
    while (j < n && positions[j] != 0.0 && positions[j] == side) ++j;
    const std::size_t e = std::min(j, n - 1);
    const double entry = metrics::floored(df.open[k]);
    const double gross = side * (df.open[e] - df.open[k]) / entry;
    r.trades.push_back(gross - open_fill(k) - open_fill(e));
    r.trade_intervals.push_back({static_cast<std::int64_t>(k), static_cast<std::int64_t>(e)});
    k = j;
  }

  r.lent_times = df.datetime;  // the bars' own times and opens, not copies
  r.lent_prices = df.open;
  metrics::attach_core_metrics(r, metrics::count_active(positions), metrics::NoTradeWinRate::Integer);
  return r;
}

}  // namespace torvik::simulation
