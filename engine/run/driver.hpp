// run_search: the one entry through which a research run enters the engine.
//
//   RunOptions options{.execution_data = minutes.view(), .pools = &factory,
//                      .progress = on_progress, .on_event = on_event, .cancel_check = cancelled};
//   json::Json result = run_search(strategy_bars.view(), info, cfg, options);
//
// In order: the prop filter is checked, the run's effective settings are derived (in-sample prop
// rules cleared), every settings check runs, the bars are split, the preset is settled and the
// search's own settings are checked, and only then is the run pool made (a refused run starts no
// worker process); the island genetic search evolves genomes in sample while the candidate bank
// judges the qualified ones out of sample, the out-of-sample ranking forms the final bank, every
// member is validated, one is selected and the run result is assembled. Every stage gets the one
// run environment (the bars, the effective settings, the run pool and the callbacks); the run
// pool is shut down on every exit, without waiting for running tasks.
//
// The caller's settings are input only: the effective settings (prop rules cleared, the settled
// candidate space) are the driver's own record, and the run result shows them.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/search/run_callbacks.hpp"
#include "engine/search/task_pool.hpp"

#include <optional>

namespace torvik::run {

struct RunOptions {
  const TickTable* tick_data = nullptr;     // checked, then refused by the modular simulator
  const json::Json* tick_info = nullptr;    // accepted and not read
  std::optional<BarView> execution_data;    // the one-minute bars fills are replayed on
  const search::PoolFactory* pools = nullptr;  // null: every evaluation in the calling process
  search::ProgressCallback progress;
  search::EventCallback on_event;
  search::CancelCheck cancel_check;
};

// The run result (run_result.hpp). Raises DataValidationError or InvalidValueError for
// settings and data the run refuses, RunCancelled when cancelled, and whatever a callback raises.
json::Json run_search(const BarView& df, const DatasetInfo& info, const SearchConfig& cfg,
                      const RunOptions& options = {});

}  // namespace torvik::run
