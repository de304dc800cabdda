// What the simulations of many specifications on the same tables share: the alignment of a
// strategy bar table's minutes, the extremes of each bar's minutes, its ATR series by period and
// the entry-block conditions of the genomes simulated on it.
// They depend on the tables alone, so a worker that simulates genome after genome on its pool's
// tables makes each once.
//
// A cache belongs to tables that do not change while it lives (a worker's pool data, mapped for
// the worker's life); it tells tables apart by the address and length of their columns. One
// thread uses a cache: it does no locking.
#pragma once

#include "engine/genome/block_cache.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/series/series.hpp"
#include "engine/simulation/modular_steps.hpp"

#include <cstddef>
#include <map>
#include <tuple>

namespace torvik::simulation {

// A worker process is one of many that keep such a cache side by side: it keeps fewer indicator
// columns than the program's own caches (genome::kIndicatorColumnBytes).
inline constexpr std::size_t kWorkerIndicatorColumnBytes = std::size_t{8} << 20;

class SimulationCache {
 public:
  SimulationCache() = default;
  // The entry blocks' indicator columns kept within `indicator_bytes`.
  explicit SimulationCache(std::size_t indicator_bytes) : blocks_(indicator_bytes) {}

  // align_minute_steps(bars, minutes, minutes_per_bar), made on first use.
  const StepPlan& minute_steps(const BarView& bars, const BarView& minutes, int minutes_per_bar);
  // step_extremes of minute_steps(bars, minutes, minutes_per_bar) over its minutes, made on
  // first use.
  const StepExtremes& minute_extremes(const BarView& bars, const BarView& minutes, int minutes_per_bar);
  // indicators::atr(bars, period), made on first use.
  const series::Series& atr(const BarView& bars, int period);
  // The entry-block conditions of the genomes simulated on these tables (bounded).
  genome::BlockSignalCache& block_signals() { return blocks_; }

 private:
  std::map<std::tuple<TableIdentity, TableIdentity, int>, StepPlan> steps_;
  std::map<std::tuple<TableIdentity, TableIdentity, int>, StepExtremes> extremes_;
  std::map<std::tuple<TableIdentity, int>, series::Series> atr_;
  genome::BlockSignalCache blocks_;
};

}  // namespace torvik::simulation
