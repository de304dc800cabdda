// Wires the research runs routes into a loaded service.
#pragma once

#include "service/runs/driver.hpp"
#include "service/web/app.hpp"

#include <functional>
#include <memory>

namespace torvik::service::runs {

// Fills the RunRequest model, sets the handlers of create_run, runs, get_run, delete_saved_run
// and download_run, removes the temporary files of interrupted saves and queues again the runs a
// previous process left queued. The runs service is held by the application's subsystem records.
void install_runs(web::App& app, std::unique_ptr<RunDriver> driver);

// install_runs with the engine's run_search, as an installer of load_service.
void install_engine_runs(web::App& app);

}  // namespace torvik::service::runs
