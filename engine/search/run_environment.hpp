// The environment of one research run: what every stage of the run shares, built once by the
// run driver and passed by reference to each stage.
//
//   RunEnvironment env{.data = split_pool_data(df, split, info, effective_cfg), .pool = pool.get(),
//                      .callbacks = {progress, on_event, cancel_check}};
//   GeneticSearchResult searched = genetic_search(search_inputs, env);
//   CandidateBank bank(env, bank_inputs);
//
// `data` holds the bars, the split and the run's effective settings (the driver's own record,
// never the caller's); `pool` is the one pool of the run, owned and shut down by the driver; a
// stage given no pool does its work in the calling process and never makes a pool of its own.
// A stage's own input record carries only the settings of that stage.
#pragma once

#include "engine/search/run_callbacks.hpp"
#include "engine/search/task_pool.hpp"

namespace torvik::search {

struct RunEnvironment {
  PoolData data;             // whole table, its in-sample and out-of-sample parts, settings
  TaskPool* pool = nullptr;  // null: every stage works in the calling process
  RunCallbacks callbacks;    // progress, events, cancellation

  // The members a stage may work on side by side: the pool's size, 1 without a pool.
  int threads() const { return pool != nullptr ? pool->max_workers() : 1; }
  const SearchConfig& cfg() const { return data.cfg; }
};

}  // namespace torvik::search
