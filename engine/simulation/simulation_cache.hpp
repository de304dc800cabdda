// What the simulations of many specifications on the same tables share: the alignment of a
// strategy bar table's minutes, the extremes of each bar's minutes, its ATR series by period and
// the entry-block conditions of the genomes simulated on it.
// They depend on the tables alone, so a worker that simulates genome after genome on its pool's
// tables makes each once.
//
// A cache belongs to tables that do not change while it lives (a worker's pool data, mapped for
// the worker's life); it tells tables apart by the address and length of their columns. One
// thread uses a cache: it does no locking.
//
// The ATR at a row reads that row and the ones before it alone, so the ATR of a table's first
// rows (the in-sample bars of the whole table) is the first values of the whole table's: one
// series per period and set of columns serves both, the longest asked for. ATR costs a small
// part of a simulation, so only the kAtrCacheSeries series last used are kept: on years of bars
// a series per period of every genome would hold more than the simulation itself. With 8 rather
// than 4, a default run on two years makes a quarter fewer (9,000 against 12,000 in 8 workers)
// for 1.5 MB more per cache (four series of two years of M15 bars).
#pragma once

#include "engine/genome/block_cache.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/series/series.hpp"
#include "engine/simulation/modular_steps.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <vector>

namespace torvik::simulation {

// A worker process is one of many that keep such a cache side by side: it keeps fewer indicator
// columns than the program's own caches (genome::kIndicatorColumnBytes).
inline constexpr std::size_t kWorkerIndicatorColumnBytes = std::size_t{8} << 20;
inline constexpr std::size_t kAtrCacheSeries = 8;

class SimulationCache {
 public:
  SimulationCache() = default;
  // The entry blocks' indicator columns kept within `indicator_bytes`.
  explicit SimulationCache(std::size_t indicator_bytes) : blocks_(genome::kBlockCacheBytes, indicator_bytes) {}

  // align_minute_steps(bars, minutes, minutes_per_bar), made on first use.
  const StepPlan& minute_steps(const BarView& bars, const BarView& minutes, int minutes_per_bar);
  // step_extremes of minute_steps(bars, minutes, minutes_per_bar) over its minutes, made on
  // first use.
  const StepExtremes& minute_extremes(const BarView& bars, const BarView& minutes, int minutes_per_bar);
  // indicators::atr(bars, period), made on first use, or the first bars.size() values of the
  // series kept for a longer table that starts with the same columns. Valid until a later call
  // makes a series in its place (for more rows, or for another period once kAtrCacheSeries are
  // kept); the series handed out last is never given up for another period, so a simulation's
  // two periods of one table, asked one after the other, both stay valid.
  std::span<const double> atr(const BarView& bars, int period);
  // The entry-block conditions of the genomes simulated on these tables (bounded).
  genome::BlockSignalCache& block_signals() { return blocks_; }

  // Frees everything kept (for a process whose next work reads none of it); later calls make
  // their entries again, with the same values.
  void clear();

 private:
  // The price columns ATR reads, by where they start, and the period.
  using AtrKey = std::tuple<const double*, const double*, const double*, int>;

  std::map<std::tuple<TableIdentity, TableIdentity, int>, StepPlan> steps_;
  std::map<std::tuple<TableIdentity, TableIdentity, int>, StepExtremes> extremes_;
  struct AtrEntry {
    AtrKey key;
    std::uint64_t last_use = 0;
    series::Series values;
  };

  std::vector<AtrEntry> atr_;  // at most kAtrCacheSeries
  std::uint64_t atr_clock_ = 0;
  genome::BlockSignalCache blocks_;
};

}  // namespace torvik::simulation
