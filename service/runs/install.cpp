/*
 * Builds the runs service inside the application's states and binds one handler per route name to
 * it. Each handler takes the caller's email from the call's identity and passes it on with the
 * route's parameters or body, so the service gets the owner on each request. Setup runs in a fixed
 * order: model, leftover files, service, handlers, then queued runs. Shutdown looks the same
 * service up again by type.
 */
#include "service/runs/install.hpp"

#include "service/runs/run_request.hpp"
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"

namespace torvik::service::runs {

namespace {

const std::string& caller_email(const web::Call& call) { return call.identity.value().email; }
std::string run_id_param(const web::Call& call) { return call.params.at("run_id").get<std::string>(); }

}  // namespace

void install_runs(web::App& app, std::unique_ptr<RunDriver> driver, RunsOptions options) {
  define_run_request(app.model("RunRequest"));
  // Swept before the service is built and runs are queued again, so the sweep comes ahead of any
  // save that service makes.
  sweep_result_temporaries(app.config());
  // The handlers keep this bare pointer, so the service must stay at this address for as long as
  // requests are served.
  RunsService* runs = &app.states().emplace<RunsService>(app.config(), std::move(driver), std::move(options));
  auto& router = app.router();
  router.set_handler(web::HandlerKey("create_run"),
                     [runs](web::Call& call) -> web::Reply { return runs->create_run(call.body, caller_email(call)); });
  router.set_handler(web::HandlerKey("runs"),
                     [runs](web::Call& call) -> web::Reply { return runs->list_runs(caller_email(call)); });
  router.set_handler(web::HandlerKey("get_run"), [runs](web::Call& call) -> web::Reply {
    return runs->get_run(run_id_param(call), caller_email(call));
  });
  router.set_handler(web::HandlerKey("delete_saved_run"), [runs](web::Call& call) -> web::Reply {
    return runs->delete_run(run_id_param(call), caller_email(call));
  });
  router.set_handler(web::HandlerKey("download_run"), [runs](web::Call& call) -> web::Reply {
    return runs->download_run(run_id_param(call), caller_email(call));
  });
  router.set_handler(web::HandlerKey("run_events"), [runs](web::Call& call) -> web::Reply {
    return runs->run_events(run_id_param(call), caller_email(call), call.params.at("since").get<std::int64_t>());
  });
  router.set_handler(web::HandlerKey("cancel_run"), [runs](web::Call& call) -> web::Reply {
    return runs->cancel_run(run_id_param(call), caller_email(call));
  });
  router.set_handler(web::HandlerKey("pause_run"), [runs](web::Call& call) -> web::Reply {
    return runs->pause_run(run_id_param(call), caller_email(call));
  });
  router.set_handler(web::HandlerKey("resume_run"), [runs](web::Call& call) -> web::Reply {
    return runs->resume_run(run_id_param(call), caller_email(call));
  });
  runs->resume_queued_runs();
}

void install_engine_runs(web::App& app) { install_runs(app, engine_driver()); }

int shutdown_local_engine(web::App& app) {
  // An application set up without the runs service has nothing to stop.
  if (!app.states().has<RunsService>()) return 0;
  return app.states().get<RunsService>().shutdown_local_engine();
}

}  // namespace torvik::service::runs
