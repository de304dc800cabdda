#include "engine/simulation/tick_replay.hpp"

#include "engine/errors/errors.hpp"
#include "engine/simulation/trade_book.hpp"
#include "engine/simulation/trade_value.hpp"
#include "engine/simulation/tick_bracket.hpp"
#include "engine/metrics/fill_cost.hpp"

#include <algorithm>
#include <cmath>

namespace torvik::simulation {
namespace {

// A quote column as reals: the column itself when it is one, else converted.
std::span<const double> quote_column(const series::Column& column, series::Series& converted) {
  if (column.kind == series::ColumnKind::Real) return column.reals;
  converted = column.to_reals();
  return converted;
}

struct TickWindow {
  std::size_t begin = 0;
  std::vector<std::uint32_t> bar_index;
  std::size_t size() const { return bar_index.size(); }
};

TickWindow align_ticks(const BarView& df, std::size_t bar_count, std::span<const series::Timestamp> t) {
  if (df.size() == 0) {
    throw DataValidationError("No bid/ask ticks overlap the selected OHLC validation window");
  }
  const auto start = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), df.datetime.front()) - t.begin());
  const auto end = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), df.datetime.back()) - t.begin());
  if (end < start + 2) {
    throw DataValidationError("No bid/ask ticks overlap the selected OHLC validation window");
  }
  // Sorted ticks and bars: one merge gives every tick its strategy bar, and the kept ticks are
  // one run of the window.
  TickWindow w;
  w.begin = start;
  w.bar_index.reserve(end - start);
  const auto bars = df.datetime;
  std::size_t next = static_cast<std::size_t>(std::upper_bound(bars.begin(), bars.end(), t[start]) - bars.begin());
  for (std::size_t k = start; k < end; ++k) {
    while (next < bars.size() && bars[next] <= t[k]) ++next;
    if (next == 0) {
      w.begin = k + 1;
      continue;
    }
    if (next - 1 >= bar_count) break;
    w.bar_index.push_back(static_cast<std::uint32_t>(next - 1));
  }
  if (w.size() < 2) {
    throw DataValidationError("At least two bid/ask ticks overlap this validation window");
  }
  return w;
}

metrics::SimResult signal_reversal_ticks(std::span<const series::Timestamp> times,
                                         std::span<const double> pos, std::span<const double> bid,
                                         std::span<const double> ask, const SearchConfig& cfg,
                                         double point) {
  const std::size_t n = times.size();
  const double extra_spread = std::max(0.0, cfg.spread_multiplier - 1.0) * 0.5;
  const double slippage = cfg.slippage_points * point;
  const double commission = cfg.commission_bps / 10000.0;
  auto mid = [&](std::size_t t) { return (bid[t] + ask[t]) / 2.0; };
  // A buy fills at the ask and a sell at the bid; the closing quote of a held side is the other.
  auto fill = [&](double side, std::size_t t) { return side > 0.0 ? ask[t] : bid[t]; };
  auto closing = [&](double side, std::size_t t) { return side > 0.0 ? bid[t] : ask[t]; };
  auto fill_cost = [&](std::size_t t, double price) {
    return ((ask[t] - bid[t]) * extra_spread + slippage) / metrics::floored(price) + commission;
  };

  // One walk over the ticks: a trade is a maximal run of one non-zero position, filled at its
  // first tick's entry quote and closed at the closing quote of the tick that changes it (a
  // reversal ends one trade and starts the next on that tick), or of the last tick. A held
  // position is marked at its closing quote; a tick's return is the change of the trade's value
  // over its value at the tick's start, so a trade's ticks compound to its return.
  metrics::SimResult r;
  r.returns.resize(n);
  r.sizing_prices.resize(n);
  TradeBook book(r);
  TradeValue value;
  double unused = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double p = pos[t];
    value.begin_step(book.is_open());
    if (book.is_open()) {
      const double side = book.direction();
      const double quote = closing(side, t);
      if (p != side || t + 1 == n) {
        const double c = fill_cost(t, quote);
        value.close(quote, c);
        book.close(t, quote, c, unused);
      } else {
        value.mark(quote);
      }
    }
    if (p != 0.0 && !book.is_open() && (t == 0 || p != pos[t - 1])) {
      const double price = fill(p, t);
      const double c = fill_cost(t, price);
      value.open(p, price, c);
      book.open(t, p, price, c, unused);
      value.mark(closing(p, t));
      if (t + 1 == n) {  // close at the end of the data
        const double quote = closing(p, t);
        const double exit_cost = fill_cost(t, quote);
        value.close(quote, exit_cost);
        book.close(t, quote, exit_cost, unused);
      }
    }
    r.returns[t] = value.step_return(book.is_open());
    r.sizing_prices[t] = mid(t);
  }

  r.sizing_times.assign(times.begin(), times.end());
  metrics::attach_core_metrics(r, metrics::count_active(pos));
  r.metrics["tick_observations"] = static_cast<std::int64_t>(n);
  return r;
}

}  // namespace

metrics::SimResult simulate_tick_replay(const BarView& df, std::span<const double> bar_positions,
                                        const TickTable& tick_data, const DatasetInfo& /*info*/,
                                        const SearchConfig& cfg, double point, double exit_unit_size) {
  const series::Column* time_col = tick_data.table.find("datetime");
  const series::Column* bid_col = tick_data.table.find("bid");
  const series::Column* ask_col = tick_data.table.find("ask");
  if (time_col == nullptr || bid_col == nullptr || ask_col == nullptr ||
      time_col->kind != series::ColumnKind::Time) {
    throw DataValidationError("On-tick validation requires timestamp, bid and ask columns");
  }
  const std::span<const series::Timestamp> all_times = time_col->times;
  const TickWindow w = align_ticks(df, bar_positions.size(), all_times);

  series::Series bid_store;
  series::Series ask_store;
  const auto bid = quote_column(*bid_col, bid_store).subspan(w.begin, w.size());
  const auto ask = quote_column(*ask_col, ask_store).subspan(w.begin, w.size());
  const auto times = all_times.subspan(w.begin, w.size());
  std::vector<double> positions(w.size());
  for (std::size_t t = 0; t < w.size(); ++t) positions[t] = bar_positions[w.bar_index[t]];

  if (cfg.exit_mode == "fixed_sl_tp") {
    return simulate_tick_brackets(times, positions, bid, ask, cfg, point, exit_unit_size);
  }
  return signal_reversal_ticks(times, positions, bid, ask, cfg, point);
}

}  // namespace torvik::simulation
