#include "service/runs/install.hpp"

#include "service/runs/run_request.hpp"
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"

namespace torvik::service::runs {

namespace {

const std::string& caller_email(const web::Call& call) { return call.identity.value().email; }
std::string run_id_param(const web::Call& call) { return call.params.at("run_id").get<std::string>(); }

}  // namespace

void install_runs(web::App& app, std::unique_ptr<RunDriver> driver) {
  define_run_request(app.model("RunRequest"));
  sweep_result_temporaries(app.config());
  RunsService* runs = &app.states().emplace<RunsService>(app.config(), std::move(driver));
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
  runs->resume_queued_runs();
}

void install_engine_runs(web::App& app) { install_runs(app, engine_driver()); }

}  // namespace torvik::service::runs
