// Wires the research runs routes into a loaded service.
#pragma once

#include "service/runs/driver.hpp"
#include "service/runs/finished_runs.hpp"
#include "service/web/app.hpp"

#include <functional>
#include <memory>

namespace torvik::service::runs {

class RunsService;

// Fills the RunRequest model, sets the handlers of create_run, runs, get_run, delete_saved_run
// and download_run, removes the temporary files of interrupted saves and queues again the runs a
// previous process left queued. The runs service is held by the application's subsystem records.
void install_runs(web::App& app, std::unique_ptr<RunDriver> driver);
// The same with the candidate work set up by `finished` (an evaluator, pool and cache of its own).
void install_runs(web::App& app, std::unique_ptr<RunDriver> driver, FinishedRunsSetup finished);
// The handlers of get_run_candidate, delete_run_candidate, correlate and prop_presets.
void install_finished_run_routes(web::App& app, RunsService& runs);

// install_runs with the engine's run_search, as an installer of load_service.
void install_engine_runs(web::App& app);

}  // namespace torvik::service::runs
