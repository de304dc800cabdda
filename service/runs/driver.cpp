/*
 * Adapts the engine's search to the RunDriver interface, so the executor depends on that interface
 * and not on the engine directly.
 */
#include "service/runs/driver.hpp"

#include "engine/run/driver.hpp"
#include "engine/workers/pool_factory.hpp"

namespace torvik::service::runs {

namespace {

class EngineDriver final : public RunDriver {
 public:
  json::Json run(const BarView& bars, const DatasetInfo& info, const SearchConfig& cfg, const BarView& minutes,
                 const search::RunCallbacks& callbacks) override {
    // The options hold only a pointer to this factory, so it must stay in scope until run_search
    // returns.
    const search::PoolFactory pools = workers::make_pool_factory();
    run::RunOptions options;
    options.execution_data = minutes;
    options.pools = &pools;
    options.progress = callbacks.progress;
    options.on_event = callbacks.on_event;
    options.cancel_check = callbacks.cancel_check;
    return run::run_search(bars, info, cfg, options);
  }
};

}  // namespace

std::unique_ptr<RunDriver> engine_driver() { return std::make_unique<EngineDriver>(); }

}  // namespace torvik::service::runs
