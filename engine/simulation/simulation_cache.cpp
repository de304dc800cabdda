/*
 * Looks each request up by where its tables' columns lie and computes only on a miss. Extremes are
 * built on the step plan, fetched through the same cache, so asking for them also keeps the plan.
 * Plans and extremes stay until cleared, while ATR series compete for a few places by last use.
 */
#include "engine/simulation/simulation_cache.hpp"

#include "engine/indicators/indicators.hpp"

#include <algorithm>

namespace torvik::simulation {

const StepPlan& SimulationCache::minute_steps(const BarView& bars, const BarView& minutes, int minutes_per_bar) {
  const auto key = std::make_tuple(identity_of(bars), identity_of(minutes), minutes_per_bar);
  auto it = steps_.find(key);
  // The alignment runs before the insertion, so a throw stores nothing; map references survive
  // later insertions.
  if (it == steps_.end()) it = steps_.emplace(key, align_minute_steps(bars, minutes, minutes_per_bar)).first;
  return it->second;
}

const StepExtremes& SimulationCache::minute_extremes(const BarView& bars, const BarView& minutes, int minutes_per_bar) {
  const auto key = std::make_tuple(identity_of(bars), identity_of(minutes), minutes_per_bar);
  auto it = extremes_.find(key);
  if (it == extremes_.end()) {
    const StepPlan& plan = minute_steps(bars, minutes, minutes_per_bar);
    it = extremes_.emplace(key, step_extremes(plan, minutes.slice(plan.first_row, plan.first_row + plan.count))).first;
  }
  return it->second;
}

std::span<const double> SimulationCache::atr(const BarView& bars, int period) {
  // The row count is left out of the key, so a shorter table sharing these columns finds the same
  // entry.
  const AtrKey key{bars.high.data(), bars.low.data(), bars.close.data(), period};
  ++atr_clock_;
  auto it = std::find_if(atr_.begin(), atr_.end(), [&](const AtrEntry& e) { return e.key == key; });
  if (it == atr_.end()) {
    // Made before a place is given up: a period that throws leaves the cache as it was.
    series::Series made = indicators::atr(bars, period);
    if (atr_.size() < kAtrCacheSeries) {
      it = atr_.insert(atr_.end(), AtrEntry{key, 0, {}});
    } else {
      it = std::min_element(atr_.begin(), atr_.end(),
                            [](const AtrEntry& a, const AtrEntry& b) { return a.last_use < b.last_use; });
      it->key = key;
    }
    it->values = std::move(made);
  } else if (it->values.size() < bars.size()) {
    // With 500 values kept and 800 rows asked, the whole series is remade, ending earlier spans.
    it->values = indicators::atr(bars, period);
  }
  it->last_use = atr_clock_;
  return std::span<const double>(it->values).first(bars.size());
}

// Ends every reference and span handed out before.
void SimulationCache::clear() {
  steps_.clear();
  extremes_.clear();
  atr_.clear();
  blocks_.clear();
}

}  // namespace torvik::simulation
