/*
 * Derives position overlap, size increases and daily loss measures from a finished simulation and
 * adds them to its metrics mapping. attach_rule_stats handles intervals and lots, then hands over
 * to attach_classification_metrics for the trade and daily measures. Both throw when the mapping
 * does not exist yet, while add_sortino_metric creates it. sim.daily is read as it stands, so it
 * must be filled beforehand.
 */
#include "engine/metrics/rule_stats.hpp"

#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace torvik::metrics {
namespace {

// Identical intervals compare false both ways, as std::sort requires, and so pass as sorted in the
// check below.
bool by_entry_then_exit(const TradeInterval& a, const TradeInterval& b) {
  return a.entry != b.entry ? a.entry < b.entry : a.exit < b.exit;
}

// The walk over intervals sorted by (entry, exit), with the exits of open trades in a min-heap.
std::int64_t max_open_sorted(std::span<const TradeInterval> sorted) {
  std::vector<std::int64_t> open;  // min-heap of exit units
  std::size_t most = 0;
  for (const TradeInterval& t : sorted) {
    // Closes every trade whose exit is at or before this entry, earliest first, so touching trades
    // do not overlap. For (0,5), (3,8) and (5,9) the heap holds 1, 2 and again 2 trades, because
    // the first leaves at 5.
    while (!open.empty() && open.front() <= t.entry) {
      std::pop_heap(open.begin(), open.end(), std::greater<>());
      open.pop_back();
    }
    open.push_back(t.exit);
    std::push_heap(open.begin(), open.end(), std::greater<>());
    most = std::max(most, open.size());
  }
  return static_cast<std::int64_t>(most);
}

Json optional_real(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json& metrics_of(SimResult& sim) {
  if (!sim.metrics.is_object()) throw MissingKeyError("metrics");
  return sim.metrics;
}

}  // namespace

// One scan decides the route: 1 at once for sorted, disjoint trades, the heap walk for sorted ones
// that overlap, and a sorted copy for the rest, since the caller's span is read-only.
std::int64_t max_open_positions(std::span<const TradeInterval> intervals) {
  if (intervals.empty()) return 0;
  // Simulators hand the intervals in entry order and without overlap: then every earlier trade
  // has closed when the next enters and one position is the most, found without any storage.
  bool sorted = true;
  bool disjoint = true;
  // The latest exit of all earlier trades, not just the previous one: a long first trade can still
  // be open after a short second one has closed.
  std::int64_t latest_exit = intervals.front().exit;
  for (std::size_t k = 1; k < intervals.size() && sorted; ++k) {
    sorted = !by_entry_then_exit(intervals[k], intervals[k - 1]);
    if (intervals[k].entry < latest_exit) disjoint = false;
    latest_exit = std::max(latest_exit, intervals[k].exit);
  }
  if (sorted && disjoint) return 1;
  if (sorted) return max_open_sorted(intervals);
  std::vector<TradeInterval> copy(intervals.begin(), intervals.end());
  std::sort(copy.begin(), copy.end(), by_entry_then_exit);
  return max_open_sorted(copy);
}

// The last lot needs only the result before it, hence one more lot than results is usable. Lots 1,
// 2, 2, 3 with results -5, -1, 4 count 1: the second step keeps its size and the third follows a
// win.
std::int64_t lot_increases_after_loss(std::span<const double> lots, std::span<const double> pnls) {
  // Trade k is compared with trade k - 1, whose result must be known.
  const std::size_t n = std::min(lots.size(), pnls.size() + 1);
  std::int64_t count = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (pnls[k - 1] < 0.0 && lots[k] > lots[k - 1]) ++count;
  }
  return count;
}

// Non-finite values are skipped. Without a finite trade the expectancy keeps its default, and
// without a finite day the three daily measures do.
ClassificationMetrics classification_metrics(std::span<const double> trades,
                                             std::span<const double> daily) {
  ClassificationMetrics out;
  double trade_sum = 0.0;
  std::size_t trade_count = 0;
  for (double t : trades) {
    if (!std::isfinite(t)) continue;
    trade_sum += t;
    ++trade_count;
  }
  if (trade_count > 0) out.expectancy = trade_sum / static_cast<double>(trade_count);

  // Finite days compound as if adjacent; the high-water mark starts at the starting balance.
  bool any = false;
  double equity = 1.0;
  double high = 1.0;
  // Measured in units of the starting balance, not relative to the high: days of 0.10 and -0.10
  // give 1.1 - 0.99 = 0.11, reported as 11 rather than 10.
  double deepest_below_high = 0.0;
  double worst_day = 0.0;
  double best_day = 0.0;
  double total = 0.0;
  for (double d : daily) {
    if (!std::isfinite(d)) continue;
    if (!any || d < worst_day) worst_day = d;
    if (!any || d > best_day) best_day = d;
    any = true;
    total += d;
    equity *= 1.0 + d;
    high = std::max(high, equity);
    deepest_below_high = std::max(deepest_below_high, high - equity);
  }
  if (!any) return out;
  // If every day gained, worst_day is positive and its negation would be a negative drawdown, so
  // it is held at 0.
  out.max_daily_drawdown_pct = 100.0 * std::max(0.0, -worst_day);
  out.max_trailing_drawdown_pct = 100.0 * std::max(0.0, deepest_below_high);
  // The share of the total not owed to the best day: 0.01 and 0.03 give 100 x (1 - 0.75) = 25.
  // With 0.03 and -0.01 the best day exceeds the total, and the cap makes the result 0 instead of
  // negative.
  out.consistency_factor =
      total > 0.0 && best_day > 0.0 ? 100.0 * (1.0 - std::min(1.0, best_day / total)) : 0.0;
  return out;
}

// Squared losses are averaged over all finite days, not just the losing ones. Days of 0.02 and
// -0.01 give 0.005 / 0.00707 x 15.87, about 11.2; without a losing day there is no value.
std::optional<double> sortino_daily_annualized(std::span<const double> daily) {
  std::size_t n = 0;
  double sum = 0.0;
  double downside = 0.0;
  for (double d : daily) {
    if (!std::isfinite(d)) continue;
    ++n;
    sum += d;
    const double loss = std::min(d, 0.0);
    downside += loss * loss;
  }
  if (n == 0) return std::nullopt;
  const double count = static_cast<double>(n);
  const double deviation = std::sqrt((1.0 / count) * downside);
  if (!(deviation > 0.0)) return std::nullopt;
  return sum / count / deviation * std::sqrt(252.0);
}

void attach_classification_metrics(SimResult& sim) {
  Json& metrics = metrics_of(sim);
  const ClassificationMetrics c = classification_metrics(sim.trades, sim.daily.values);
  metrics["expectancy"] = optional_real(c.expectancy);
  metrics["max_daily_drawdown_pct"] = optional_real(c.max_daily_drawdown_pct);
  metrics["max_trailing_drawdown_pct"] = optional_real(c.max_trailing_drawdown_pct);
  metrics["consistency_factor"] = optional_real(c.consistency_factor);
}

void attach_rule_stats(SimResult& sim, const SearchConfig& cfg,
                       std::optional<std::span<const double>> lots,
                       std::optional<std::span<const double>> pnls) {
  // Fetched first, so a missing mapping throws before anything is computed or written.
  Json& metrics = metrics_of(sim);
  const std::int64_t most_open = max_open_positions(sim.trade_intervals);
  // Sizes are known only when the sizing passed its lots; the trade results then come with them
  // or are the result's own (account) trade returns.
  const std::int64_t increases =
      lots ? lot_increases_after_loss(*lots, pnls ? *pnls : std::span<const double>(sim.trades))
           : 0;
  metrics["max_open_positions"] = most_open;
  metrics["lot_increases_after_loss"] = increases;
  metrics["position_management_rules"] = Json{{"one_open_position", cfg.no_grid},
                                              {"loss_driven_size_increase", false},
                                              {"sizing", "independent_per_entry"}};
  attach_classification_metrics(sim);
  // Overlapping trades are reported only when cfg.no_grid is set; otherwise the key holds null.
  metrics["rule_violation"] = cfg.no_grid && most_open > 1 ? Json("grid") : Json(nullptr);
}

void add_sortino_metric(SimResult& sim) {
  if (!sim.metrics.is_object()) sim.metrics = Json::object();
  sim.metrics["sortino_daily_annualized"] = optional_real(sortino_daily_annualized(sim.daily.values));
}

}  // namespace torvik::metrics
