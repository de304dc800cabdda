/*
 * Declares the service's HTTP routes as one table, turns the rows into Route objects in the app's
 * router, and checks before serving that none is left without a handler. The table carries handler
 * names, not functions: register_routes adds routes with empty handlers, Router::set_handler fills
 * them by name, and check_handlers must run after that, giving listed pending routes a 501 stub
 * and throwing for other gaps. Rules that depend on the deployment mode are attached during
 * registration, chosen by path prefix or by handler name.
 */
#include "service/web/routes.hpp"

#include "service/web/docs.hpp"
#include "service/web/http_error.hpp"

#include <algorithm>
#include <stdexcept>

namespace torvik::service::web {

namespace {

Param path(const char* name, FieldType type = FieldType::Text) { return {name, ParamIn::Path, type, true, nullptr}; }
Param query(const char* name) { return {name, ParamIn::Query, FieldType::Text, true, nullptr}; }
// The one helper here that takes a fallback; the events route uses it so that since is 0 when the
// query leaves it out.
Param query_integer(const char* name, std::int64_t fallback) {
  return {name, ParamIn::Query, FieldType::Integer, false, fallback};
}

// Rows fill this by position, so field order is part of the table's format. To reach a late field
// a row must spell out those before it: the google_start row passes nullptr and false to get to
// asynchronous.
struct Entry {
  const char* method;
  const char* path;
  const char* name;
  Caller caller;
  ReplyKind reply;
  const char* media_type;
  // Router::match keys path values by the name inside the braces, so {rank} in a path goes with
  // path("rank", ...) here.
  std::vector<Param> params;
  // Looked up through app.model during registration; a null pointer leaves the route without a
  // body model.
  const char* body = nullptr;  // request model name
  // Also swaps the route's body cap from kJsonBodyCap to kDatasetImportCap.
  bool raw_body = false;
  bool asynchronous = false;
};

constexpr auto kN = Caller::None;
constexpr auto kU = Caller::User;
constexpr auto kL = Caller::LinkToken;
constexpr auto kJson = ReplyKind::Json;

// Row order matters when two rows share a method and a segment count and both fit a path, because
// the first one wins. A new GET "/api/runs/latest" placed below GET "/api/runs/{run_id}" would
// never be reached: the request would arrive there with run_id "latest". Names matter too, since
// set_handler, kPendingRoutes and the refusal rules in register_routes find routes by them;
// renaming a row means changing those as well.
std::vector<Entry> route_table() {
  const char* const md = "text/markdown; charset=utf-8";
  return {
      // Pages, health and the catalogue.
      {"GET", "/", "index", kN, ReplyKind::Page, "text/html; charset=utf-8", {}},
      {"GET", "/app", "application_shell", kN, ReplyKind::Page, "text/html; charset=utf-8", {}},
      {"GET", "/account", "account_page", kN, ReplyKind::Page, "text/html; charset=utf-8", {}},
      {"GET", "/learn/{article}", "public_learning_article", kN, ReplyKind::Page, "text/html; charset=utf-8", {path("article")}},
      {"GET", "/robots.txt", "robots_txt", kN, ReplyKind::Text, "text/plain; charset=utf-8", {}},
      {"GET", "/sitemap.xml", "sitemap_xml", kN, ReplyKind::Text, "application/xml; charset=utf-8", {}},
      {"GET", "/api/health", "health", kN, kJson, "", {}},
      {"GET", "/api/indicators/catalog", "indicator_catalog", kN, ReplyKind::File, md, {}},
      // Accounts and sessions.
      {"POST", "/api/auth/register", "register", kN, kJson, "", {}, "RegisterRequest"},
      {"POST", "/api/auth/verify", "verify_email", kN, kJson, "", {}, "VerifyRequest"},
      {"POST", "/api/auth/login", "login", kN, kJson, "", {}, "LoginRequest"},
      {"POST", "/api/auth/logout", "logout", kN, kJson, "", {}},
      {"GET", "/api/auth/me", "auth_me", kU, kJson, "", {}},
      {"POST", "/api/auth/desktop-handoff", "create_desktop_auth_handoff", kU, kJson, "", {}},
      {"POST", "/api/auth/desktop-exchange", "exchange_desktop_auth_handoff", kN, kJson, "", {}, "DesktopHandoffExchangeRequest"},
      {"GET", "/api/auth/google/start", "google_start", kN, ReplyKind::Redirect, "", {}, nullptr, false, true},
      {"GET", "/api/auth/google/callback", "google_callback", kN, ReplyKind::Redirect, "", {}, nullptr, false, true},
      // Research runs.
      {"POST", "/api/runs", "create_run", kU, kJson, "", {}, "RunRequest"},
      {"GET", "/api/runs", "runs", kU, kJson, "", {}},
      {"GET", "/api/runs/{run_id}", "get_run", kU, kJson, "", {path("run_id")}},
      {"GET", "/api/runs/{run_id}/candidates/{rank}", "get_run_candidate", kU, kJson, "",
       {path("run_id"), path("rank", FieldType::Integer)}},
      {"DELETE", "/api/runs/{run_id}/candidates/{rank}", "delete_run_candidate", kU, kJson, "",
       {path("run_id"), path("rank", FieldType::Integer)}},
      {"DELETE", "/api/runs/{run_id}", "delete_saved_run", kU, kJson, "", {path("run_id")}},
      {"GET", "/api/prop-presets", "prop_presets", kN, kJson, "", {}},
      {"GET", "/api/runs/{run_id}/events", "run_events", kU, ReplyKind::Stream, "text/event-stream",
       {path("run_id"), query_integer("since", 0)}},
      {"POST", "/api/runs/{run_id}/cancel", "cancel_run", kU, kJson, "", {path("run_id")}},
      {"POST", "/api/runs/{run_id}/pause", "pause_run", kU, kJson, "", {path("run_id")}},
      {"POST", "/api/runs/{run_id}/resume", "resume_run", kU, kJson, "", {path("run_id")}},
      {"GET", "/api/runs/{run_id}/download", "download_run", kU, ReplyKind::File, "application/json", {path("run_id")}},
      {"POST", "/api/correlation", "correlate", kU, kJson, "", {}, "CorrelationRequest"},
      // Datasets and the terminal link.
      {"POST", "/api/mt5/pairing", "mt5_new_pairing", kU, kJson, "", {}},
      {"POST", "/api/mt5/pair", "mt5_pair", kN, kJson, "", {}, "Mt5PairRequest"},
      {"POST", "/api/mt5/heartbeat", "mt5_heartbeat", kL, kJson, "", {}, "Mt5HeartbeatRequest"},
      {"GET", "/api/mt5/status", "mt5_status", kU, kJson, "", {}},
      {"DELETE", "/api/mt5/link", "mt5_revoke", kU, kJson, "", {}},
      {"POST", "/api/mt5/import/start", "mt5_import_start", kU, kJson, "", {}, "Mt5ImportRequest"},
      {"GET", "/api/mt5/import/config", "mt5_import_config", kL, kJson, "", {query("ticket")}},
      {"POST", "/api/mt5/import/chunk", "mt5_import_chunk", kL, kJson, "", {}, "Mt5ImportChunk"},
      {"GET", "/api/mt5/auto/status", "mt5_auto_status", kN, kJson, "", {}},
      {"POST", "/api/mt5/auto/history/start", "mt5_auto_history_start", kU, kJson, "", {}, "Mt5AutoHistoryRequest"},
      {"GET", "/api/mt5/auto/history/{job_id}", "mt5_auto_history_status", kN, kJson, "", {path("job_id")}},
      {"GET", "/api/mt5/ea", "download_mt5_ea", kN, ReplyKind::File, "text/plain", {}},
      {"GET", "/api/sample-dataset/status", "sample_dataset_status", kN, kJson, "", {}},
      {"POST", "/api/sample-dataset/download", "sample_dataset_download", kN, kJson, "", {}},
      {"GET", "/api/datasets", "datasets", kU, kJson, "", {}},
      {"POST", "/api/datasets/import", "import_csv", kU, kJson, "", {query("filename")}, nullptr, true, true},
      {"GET", "/api/datasets/{name}/preview", "preview", kU, kJson, "", {path("name")}},
      {"GET", "/api/datasets/{name}/download", "download_dataset", kU, ReplyKind::File, "text/csv", {path("name")}},
      {"DELETE", "/api/datasets/{name}", "delete_dataset", kU, kJson, "", {path("name")}},
      // Strategy library and exports.
      {"GET", "/api/strategies", "get_strategies", kU, kJson, "", {}},
      {"POST", "/api/strategies", "archive_strategy", kU, kJson, "", {}, "StrategyRequest"},
      {"POST", "/api/strategies/import-mql5", "import_mql5_strategy", kU, kJson, "", {}, "Mql5ImportRequest"},
      {"POST", "/api/strategies/import-pinescript", "import_pinescript_strategy", kU, kJson, "", {}, "PineScriptImportRequest"},
      {"PUT", "/api/strategies/{strategy_id}/pinescript", "update_pinescript_strategy", kU, kJson, "", {path("strategy_id")},
       "PineScriptEditRequest"},
      {"GET", "/api/strategies/{strategy_id}/pinescript/download", "download_imported_pinescript", kU, ReplyKind::Text,
       "text/plain; charset=utf-8", {path("strategy_id")}},
      {"DELETE", "/api/strategies/{strategy_id}", "delete_strategy", kU, kJson, "", {path("strategy_id")}},
      {"POST", "/api/exports", "export_strategy", kU, kJson, "", {}, "ExportRequest"},
      {"POST", "/api/exports/pinescript", "export_pinescript_strategy", kU, kJson, "", {}, "PineScriptExportRequest"},
      {"GET", "/api/exports/{export_id}/pinescript", "download_pinescript_export", kU, ReplyKind::File, "text/plain",
       {path("export_id")}},
      {"GET", "/api/exports/{export_id}/download", "download_export", kU, ReplyKind::File, "text/plain", {path("export_id")}},
      {"GET", "/api/exports/{export_id}/manifest", "download_export_manifest", kU, ReplyKind::File, "application/json",
       {path("export_id")}},
      // Local AI assistant.
      {"GET", "/api/ai/ollama/status", "local_ollama_status", kN, kJson, "", {}},
      {"POST", "/api/ai/ollama/chat", "local_ollama_chat", kN, ReplyKind::Stream, "application/x-ndjson", {},
       "LocalAiChatRequest"},
      {"POST", "/api/ai/ollama/stop", "local_ollama_stop", kN, kJson, "", {}, "LocalAiStopRequest"},
      {"GET", "/api/ai/gguf/files", "local_gguf_files", kN, kJson, "", {}},
      {"POST", "/api/ai/gguf/download", "start_gguf_download", kN, kJson, "", {}, "GgufDownloadRequest"},
      {"GET", "/api/ai/gguf/download/{job_id}", "gguf_download_status", kN, kJson, "", {path("job_id")}},
      {"POST", "/api/ai/ollama/import-gguf", "start_gguf_import", kN, kJson, "", {}, "GgufImportRequest"},
      {"GET", "/api/ai/ollama/import-gguf/{job_id}", "gguf_import_status", kN, kJson, "", {path("job_id")}},
  };
}

// Searching backwards from position 0 can match at the start alone, which makes this a prefix
// test. The closing slash keeps a path such as "/api/airports" out, and a new row below "/api/ai/"
// gets the local AI refusal without further code.
bool is_local_ai(const std::string& path) { return path.rfind("/api/ai/", 0) == 0; }

}  // namespace

// Returns normally outside production; otherwise the exception carries the refusal, so callers
// have no result to check.
void require_local_ai(const Config& config) {
  if (config.PRODUCTION) throw HttpError(404, "Local AI endpoints are available only in the desktop/local app");
}

// Has the signature of a Handler so it can be stored in a route, but it never returns a Reply.
Reply not_implemented(Call&) { throw HttpError(501, "Not implemented yet"); }

// Expects the handler name, not the path.
bool is_pending_route(std::string_view name) {
  return std::find(std::begin(kPendingRoutes), std::end(kPendingRoutes), name) != std::end(kPendingRoutes);
}

// Call once per app: a second run would add the same method and path pairs again, and Router::add
// throws on the first repeat.
void register_routes(App& app) {
  for (const char* name : kRequestModels) app.model(name);
  // The refusal lambdas below hold this by reference and run long after this function has
  // returned, so the Config must live as long as the routes. It also means the flags are read when
  // a request is checked, not when the route is registered.
  const Config& config = app.config();
  // The reference is not const so that the row's params can be moved out; the temporary table
  // lives until the loop ends.
  for (auto& e : route_table()) {
    Route r;
    r.method = e.method;
    r.path = e.path;
    r.name = e.name;
    r.params = std::move(e.params);
    // The route stores the address, so the model has to stay in place for as long as the router is
    // used.
    r.body = e.body ? &app.model(e.body) : nullptr;
    r.raw_body = e.raw_body;
    if (e.raw_body) r.body_cap = kDatasetImportCap;
    r.caller = e.caller;
    r.reply = e.reply;
    r.media_type = e.media_type;
    r.asynchronous = e.asynchronous;
    // A route holds one refusal, and the first branch that fits sets it. A route needing two
    // conditions must test both inside one lambda; rows that fit no branch keep an empty function.
    if (is_local_ai(r.path)) {
      r.refusal = [&config](const Call&) { require_local_ai(config); };
    } else if (r.name == "mt5_auto_status" || r.name == "mt5_auto_history_start") {
      // The two DESKTOP rules are opposites: with the flag set, these MT5 routes are open and the
      // handoff exchange below answers 404; with it clear, the exchange is open and these are
      // refused.
      r.refusal = [&config](const Call&) {
        if (!config.DESKTOP) throw HttpError(404, "MT5 auto-detect is desktop-only");
      };
    } else if (r.name == "exchange_desktop_auth_handoff") {
      r.refusal = [&config](const Call&) {
        if (config.DESKTOP) throw HttpError(404, "Desktop handoff exchange is available on the account service");
      };
    }
    // Throws if the table repeats a method and path, so a duplicate row stops registration.
    // Nothing may read r after the move.
    app.router().add(std::move(r));
  }
  // Mounted with an empty handler, so "static" needs a set_handler call before check_handlers,
  // just like a table row.
  app.router().mount("/static", "static", {});
  register_docs(app);
}

// Afterwards each route and mount holds a callable handler. It works in two passes, so a bad
// pending list is reported before any stub is installed.
void check_handlers(App& app) {
  Router& router = app.router();
  for (std::string_view name : kPendingRoutes) {
    const auto routes = router.all_routes();
    // Without this, a misspelt or outdated entry in the pending list would go unnoticed, as it
    // would simply never equal a route's name.
    if (std::none_of(routes.begin(), routes.end(), [&](const Route* r) { return r->name == name; })) {
      throw std::runtime_error("the pending route \"" + std::string(name) + "\" is not in the route table");
    }
  }
  for (Route* r : router.all_routes()) {
    // A handler that is already set wins over the pending list: such a route keeps it and pending
    // stays false, even while its name is still listed.
    if (r->handler) continue;
    if (!is_pending_route(r->name)) {
      // For the mount the message reads: the route * /static has no handler "static".
      throw std::runtime_error("the route " + r->method + " " + r->path + " has no handler \"" + r->name + "\"");
    }
    r->handler = not_implemented;
    // Set together with the stub; a later set_handler for this name replaces the stub and clears
    // the flag.
    r->pending = true;
  }
}

}  // namespace torvik::service::web
