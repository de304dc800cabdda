#include "service/library/install.hpp"

#include "service/library/desktop_forward.hpp"
#include "service/library/exports.hpp"
#include "service/library/records.hpp"
#include "service/library/strategies.hpp"

namespace torvik::service::library {

namespace lib = torvik::library;
using json::Json;

namespace {

const std::string& caller_email(const web::Call& call) { return call.identity.value().email; }

std::string text_param(const web::Call& call, const char* name) { return call.params.at(name).get<std::string>(); }

web::Field text_field(const char* name, std::size_t min, std::size_t max) {
  web::Field f = web::required_field(name, web::FieldType::Text);
  f.min_length = min;
  f.max_length = max;
  return f;
}

web::Field bounded(const char* name, web::FieldType type, double ge, double le) {
  web::Field f = web::required_field(name, type);
  f.ge = ge;
  f.le = le;
  return f;
}

void set_models(web::App& app) {
  app.model("StrategyRequest").fields = {text_field("name", 1, 100), web::required_field("payload", web::FieldType::Object)};
  app.model("ExportRequest").fields = {
      text_field("strategy_id", 10, 64),
      bounded("risk_percent", web::FieldType::Number, 0.1, 2.0),
      bounded("stop_loss_points", web::FieldType::Integer, 1, 1'000'000),
      bounded("reward_risk", web::FieldType::Number, 0.5, 10),
      bounded("max_spread_points", web::FieldType::Integer, 1, 1'000'000),
  };
  app.model("PineScriptExportRequest").fields = {text_field("strategy_id", 10, 64)};
}

}  // namespace

void install_library(web::App& app) {
  set_models(app);
  const Config& config = app.config();
  const lib::LibraryState* state = &app.states().emplace<lib::LibraryState>();
  auto& router = app.router();
  // Each handler: the caller rule has found the identity; in desktop mode the account service
  // answers instead.
  const auto route = [&router, state](const char* name, auto local) {
    router.set_handler(web::HandlerKey(name), [state, local](web::Call& call) -> web::Reply {
      if (lib::desktop_mode()) return lib::forward_to_account_service(state->link, call);
      return local(call);
    });
  };
  route("get_strategies", [&config](web::Call& call) -> web::Reply { return lib::list_strategies(config, caller_email(call)); });
  router.set_handler(web::HandlerKey("archive_strategy"), [&config, state](web::Call& call) -> web::Reply {
    if (lib::desktop_mode()) {
      return lib::forward_to_account_service(
          state->link, call, lib::desktop_archive_body(config, caller_email(call), call.body["name"], call.body["payload"]));
    }
    return lib::archive_strategy(config, caller_email(call), call.body["name"].get<std::string>(), call.body["payload"]);
  });
  route("delete_strategy", [&config](web::Call& call) -> web::Reply {
    return lib::delete_strategy(config, caller_email(call), text_param(call, "strategy_id"));
  });
  route("export_strategy", [&config](web::Call& call) -> web::Reply {
    const Json& b = call.body;
    return lib::export_expert_advisor(config, caller_email(call),
                                      {.strategy_id = b["strategy_id"].get<std::string>(),
                                       .risk_percent = b["risk_percent"].get<double>(),
                                       .stop_loss_points = b["stop_loss_points"].get<std::int64_t>(),
                                       .reward_risk = b["reward_risk"].get<double>(),
                                       .max_spread_points = b["max_spread_points"].get<std::int64_t>()});
  });
  route("export_pinescript_strategy", [&config](web::Call& call) -> web::Reply {
    return lib::export_pinescript(config, caller_email(call), call.body["strategy_id"].get<std::string>());
  });
  const auto download = [&config](lib::Download kind) {
    return [&config, kind](web::Call& call) -> web::Reply {
      return lib::download_export(config, caller_email(call), text_param(call, "export_id"), kind);
    };
  };
  route("download_export", download(lib::Download::Source));
  route("download_export_manifest", download(lib::Download::Manifest));
  route("download_pinescript_export", download(lib::Download::PineScript));
}

}  // namespace torvik::service::library
