// Wires the research runs routes into a loaded service.
#pragma once

#include "service/runs/driver.hpp"
#include "service/runs/runs_service.hpp"
#include "service/web/app.hpp"

#include <functional>
#include <memory>

namespace torvik::service::runs {

// Fills the RunRequest model, sets the handlers of create_run, runs, get_run, delete_saved_run,
// download_run, run_events, cancel_run, pause_run and resume_run, removes the temporary files of
// interrupted saves and queues again the runs a previous process left queued. The runs service
// is held by the application's subsystem records.
void install_runs(web::App& app, std::unique_ptr<RunDriver> driver, RunsOptions options = {});

// install_runs with the engine's run_search, as an installer of load_service.
void install_engine_runs(web::App& app);

// Stops the research engine of a loaded service when the desktop window closes: every run is
// told to cancel and every paused run wakes, runs waiting for the engine end cancelled at once,
// and nothing is waited for. Answers how many runs held a cancel event (0 without the runs
// service).
int shutdown_local_engine(web::App& app);

}  // namespace torvik::service::runs
