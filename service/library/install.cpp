/*
 * Connects the library's functions to a loaded web service. install_library() first sets the field
 * limits of the request models and raises the body cap of the two Pine Script source routes, then
 * stores one LibraryState in the app and registers a handler for each route name. When a call
 * arrives, its handler either forwards it to the account service (desktop mode) or takes the
 * caller's email, parameters and body fields and hands them, with the config, to the library
 * function that builds the reply. The handlers keep only references to the config and the state,
 * so both must outlive the router's use of them.
 */
#include "service/library/install.hpp"

#include "service/library/desktop_forward.hpp"
#include "service/library/exports.hpp"
#include "service/library/imported_sources.hpp"
#include "service/library/mql5_import.hpp"
#include "service/library/pinescript_import.hpp"
#include "service/library/records.hpp"
#include "service/library/strategies.hpp"

namespace torvik::service::library {

namespace lib = torvik::library;
using json::Json;

namespace {

constexpr std::size_t kFilenameLength = 180;

// Returns a reference into the call's own identity, so it must not be kept after the call ends.
// The identity has to be set before this runs.
const std::string& caller_email(const web::Call& call) { return call.identity.value().email; }

std::string text_param(const web::Call& call, const char* name) { return call.params.at(name).get<std::string>(); }

web::Field text_field(const char* name, std::size_t min, std::size_t max) {
  web::Field f = web::required_field(name, web::FieldType::Text);
  f.min_length = min;
  f.max_length = max;
  return f;
}

// Integer fields pass their bounds as doubles too; whole limits of this size, such as 1'000'000,
// are held exactly.
web::Field bounded(const char* name, web::FieldType type, double ge, double le) {
  web::Field f = web::required_field(name, type);
  f.ge = ge;
  f.le = le;
  return f;
}

// The source fields use the same constants that the reviewers give to check_source_entry(), so a
// changed limit reaches the model and the review together.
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
  app.model("Mql5ImportRequest").fields = {text_field("filename", 1, kFilenameLength),
                                           text_field("source", 1, lib::kMql5MaxSourceBytes)};
  app.model("PineScriptImportRequest").fields = {text_field("filename", 1, kFilenameLength),
                                                 text_field("source", 1, lib::kPineMaxSourceBytes)};
  app.model("PineScriptEditRequest").fields = {text_field("source", 1, lib::kPineMaxSourceBytes)};
}

// A Pine Script source the reviewer accepts (at most kPineMaxSourceBytes bytes of UTF-8) can take
// more than the web core's usual body cap as JSON text: an escaped character costs at most six
// bytes of JSON per byte of UTF-8 (a control character as "\\u" and four digits). These routes
// take the longest such body, so that the model and the reviewer decide on it.
void widen_source_body_caps(web::Router& router) {
  constexpr std::size_t kEscapedBytes = 6;
  // The product covers both strings with every byte escaped; the fixed 4096 bytes leave room for
  // the JSON around them.
  constexpr std::size_t kCap = (lib::kPineMaxSourceBytes + kFilenameLength) * kEscapedBytes + 4096;
  for (const auto& r : router.routes()) {
    // Routes are picked by name, so a route renamed elsewhere must be renamed here too or it
    // silently keeps its usual cap.
    if (r->name == "import_pinescript_strategy" || r->name == "update_pinescript_strategy") r->body_cap = kCap;
  }
}

}  // namespace

void install_library(web::App& app) {
  set_models(app);
  // Works on the routes already in the router, so they must be loaded before install_library() is
  // called.
  widen_source_body_caps(app.router());
  const Config& config = app.config();
  // The handlers below copy this pointer, not the record, so the record has to stay at this
  // address while they can run.
  const lib::LibraryState* state = &app.states().emplace<lib::LibraryState>();
  auto& router = app.router();
  // Each handler: the caller rule has found the identity; in desktop mode the account service
  // answers instead.
  const auto route = [&router, state](const char* name, auto local) {
    // state and local are captured by value because both are locals of the installing code and are
    // gone by the time a call arrives.
    router.set_handler(web::HandlerKey(name), [state, local](web::Call& call) -> web::Reply {
      // The mode is asked on each call, not once at installation.
      if (lib::desktop_mode()) return lib::forward_to_account_service(state->link, call);
      return local(call);
    });
  };
  route("get_strategies", [&config](web::Call& call) -> web::Reply { return lib::list_strategies(config, caller_email(call)); });
  // Registered without route() because desktop mode does not forward this call as it came:
  // desktop_archive_body() first builds a body from the config, the caller's email, the name and
  // the payload.
  router.set_handler(web::HandlerKey("archive_strategy"), [&config, state](web::Call& call) -> web::Reply {
    if (lib::desktop_mode()) {
      return lib::forward_to_account_service(
          state->link, call, lib::desktop_archive_body(config, caller_email(call), call.body["name"], call.body["payload"]));
    }
    return lib::archive_strategy(config, caller_email(call), call.body["name"].get<std::string>(), call.body["payload"]);
  });
  route("import_mql5_strategy", [&config](web::Call& call) -> web::Reply {
    return lib::import_mql5_source(config, caller_email(call), call.body["filename"].get<std::string>(),
                                   call.body["source"].get<std::string>());
  });
  route("import_pinescript_strategy", [&config](web::Call& call) -> web::Reply {
    return lib::import_pinescript_source(config, caller_email(call), call.body["filename"].get<std::string>(),
                                         call.body["source"].get<std::string>());
  });
  route("update_pinescript_strategy", [&config](web::Call& call) -> web::Reply {
    return lib::update_pinescript_source(config, caller_email(call), text_param(call, "strategy_id"),
                                         call.body["source"].get<std::string>());
  });
  route("download_imported_pinescript", [&config](web::Call& call) -> web::Reply {
    return lib::download_pinescript_source(config, caller_email(call), text_param(call, "strategy_id"));
  });
  route("delete_strategy", [&config](web::Call& call) -> web::Reply {
    return lib::delete_strategy(config, caller_email(call), text_param(call, "strategy_id"));
  });
  route("export_strategy", [&config](web::Call& call) -> web::Reply {
    const Json& b = call.body;
    // The values are read with the types the ExportRequest model sets: numbers as double, the two
    // point counts as 64-bit integers. Their ranges are set in that model and not checked again
    // here.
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
  // Makes one handler for each kind of download, so the three routes below differ only in the
  // Download value. kind is captured by value because the parameter ends with this call, while the
  // handler lives on.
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
