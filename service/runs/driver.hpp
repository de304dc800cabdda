// The research-run driver as the executor sees it: bars, provenance and settings in, the run
// result out, with the three callbacks called on the executor's thread. The engine's run_search
// is the real one; tests give a scripted one.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/search/run_callbacks.hpp"

#include <memory>

namespace torvik::service::runs {

class RunDriver {
 public:
  virtual ~RunDriver() = default;
  // `bars` at the strategy timeframe, `minutes` the one-minute bars fills are replayed on.
  virtual json::Json run(const BarView& bars, const DatasetInfo& info, const SearchConfig& cfg, const BarView& minutes,
                         const search::RunCallbacks& callbacks) = 0;
};

// run_search with the engine's worker pools (sized when each run starts).
std::unique_ptr<RunDriver> engine_driver();

}  // namespace torvik::service::runs
