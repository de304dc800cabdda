#include "engine/simulation/simulation_cache.hpp"

#include "engine/indicators/indicators.hpp"

namespace torvik::simulation {

const StepPlan& SimulationCache::minute_steps(const BarView& bars, const BarView& minutes, int minutes_per_bar) {
  const auto key = std::make_tuple(identity_of(bars), identity_of(minutes), minutes_per_bar);
  auto it = steps_.find(key);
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
  const AtrKey key{bars.high.data(), bars.low.data(), bars.close.data(), period};
  auto it = atr_.find(key);
  if (it == atr_.end()) {
    it = atr_.emplace(key, indicators::atr(bars, period)).first;
  } else if (it->second.size() < bars.size()) {
    it->second = indicators::atr(bars, period);
  }
  return std::span<const double>(it->second).first(bars.size());
}

void SimulationCache::clear() {
  steps_.clear();
  extremes_.clear();
  atr_.clear();
  blocks_ = genome::BlockSignalCache();
}

}  // namespace torvik::simulation
