#include "engine/simulation/family_bar_model.hpp"

#include "engine/metrics/fill_cost.hpp"
#include "engine/errors/errors.hpp"
#include "engine/simulation/trade_book.hpp"
#include "engine/simulation/trade_value.hpp"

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
  // One walk over the bars: a trade is a maximal run of one non-zero position, filled at the open
  // of its first bar and closed at the open of the bar that changes it (a reversal ends one trade
  // and starts the next on that bar), or at the last open. Bar i holds the move of its position
  // from its open to the next one.
  TradeBook book(r);
  TradeValue value;
  double unused = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = positions[i];
    const double o = df.open[i];
    value.begin_step(book.is_open());
    if (book.is_open() && p != book.direction()) {
      const double c = open_fill(i);
      value.close(o, c);
      book.close(i, o, c, unused);
    }
    if (p != 0.0 && !book.is_open()) {
      const double c = open_fill(i);
      value.open(p, o, c);
      book.open(i, p, o, c, unused);
    }
    if (book.is_open()) {
      if (i + 1 < n) {
        value.mark(df.open[i + 1]);
      } else {
        const double c = open_fill(i);  // closing fill at the end of the data
        value.close(o, c);
        book.close(i, o, c, unused);
      }
    }
    r.returns[i] = value.step_return(book.is_open());
  }

  r.lent_times = df.datetime;  // the bars' own times and opens, not copies
  r.lent_prices = df.open;
  metrics::attach_core_metrics(r, metrics::count_active(positions), metrics::NoTradeWinRate::Integer);
  return r;
}

}  // namespace torvik::simulation
