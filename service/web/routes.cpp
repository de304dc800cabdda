#include "service/web/routes.hpp"

#include "service/core/http_error.hpp"
#include "service/web/docs.hpp"

namespace torvik::service::web {

namespace {

Param path(const char* name, FieldType type = FieldType::Text) { return {name, ParamIn::Path, type, true, nullptr}; }
Param query(const char* name) { return {name, ParamIn::Query, FieldType::Text, true, nullptr}; }
Param query_integer(const char* name, std::int64_t fallback) {
  return {name, ParamIn::Query, FieldType::Integer, false, fallback};
}

struct Entry {
  const char* method;
  const char* path;
  const char* name;
  Caller caller;
  ReplyKind reply;
  const char* media_type;
  std::vector<Param> params;
  const char* body = nullptr;  // request model name
  bool raw_body = false;
  bool asynchronous = false;
};

constexpr auto N = Caller::None;
constexpr auto U = Caller::User;
constexpr auto L = Caller::LinkToken;
constexpr auto JSON = ReplyKind::Json;

std::vector<Entry> route_table() {
  const char* md = "text/markdown; charset=utf-8";
  return {
      // Pages, health and the catalogue.
      {"GET", "/", "index", N, ReplyKind::Page, "text/html; charset=utf-8", {}},
      {"GET", "/app", "application_shell", N, ReplyKind::Page, "text/html; charset=utf-8", {}},
      {"GET", "/account", "account_page", N, ReplyKind::Page, "text/html; charset=utf-8", {}},
      {"GET", "/learn/{article}", "public_learning_article", N, ReplyKind::Page, "text/html; charset=utf-8", {path("article")}},
      {"GET", "/robots.txt", "robots_txt", N, ReplyKind::Text, "text/plain; charset=utf-8", {}},
      {"GET", "/sitemap.xml", "sitemap_xml", N, ReplyKind::Text, "application/xml; charset=utf-8", {}},
      {"GET", "/api/health", "health", N, JSON, "", {}},
      {"GET", "/api/indicators/catalog", "indicator_catalog", N, ReplyKind::File, md, {}},
      // Accounts and sessions.
      {"POST", "/api/auth/register", "register", N, JSON, "", {}, "RegisterRequest"},
      {"POST", "/api/auth/verify", "verify_email", N, JSON, "", {}, "VerifyRequest"},
      {"POST", "/api/auth/login", "login", N, JSON, "", {}, "LoginRequest"},
      {"POST", "/api/auth/logout", "logout", N, JSON, "", {}},
      {"GET", "/api/auth/me", "auth_me", U, JSON, "", {}},
      {"POST", "/api/auth/desktop-handoff", "create_desktop_auth_handoff", U, JSON, "", {}},
      {"POST", "/api/auth/desktop-exchange", "exchange_desktop_auth_handoff", N, JSON, "", {}, "DesktopHandoffExchangeRequest"},
      {"GET", "/api/auth/google/start", "google_start", N, ReplyKind::Redirect, "", {}, nullptr, false, true},
      {"GET", "/api/auth/google/callback", "google_callback", N, ReplyKind::Redirect, "", {}, nullptr, false, true},
      // Research runs.
      {"POST", "/api/runs", "create_run", U, JSON, "", {}, "RunRequest"},
      {"GET", "/api/runs", "runs", U, JSON, "", {}},
      {"GET", "/api/runs/{run_id}", "get_run", U, JSON, "", {path("run_id")}},
      {"GET", "/api/runs/{run_id}/candidates/{rank}", "get_run_candidate", U, JSON, "",
       {path("run_id"), path("rank", FieldType::Integer)}},
      {"DELETE", "/api/runs/{run_id}/candidates/{rank}", "delete_run_candidate", U, JSON, "",
       {path("run_id"), path("rank", FieldType::Integer)}},
      {"DELETE", "/api/runs/{run_id}", "delete_saved_run", U, JSON, "", {path("run_id")}},
      {"GET", "/api/prop-presets", "prop_presets", N, JSON, "", {}},
      {"GET", "/api/runs/{run_id}/events", "run_events", U, ReplyKind::Stream, "text/event-stream",
       {path("run_id"), query_integer("since", 0)}},
      {"POST", "/api/runs/{run_id}/cancel", "cancel_run", U, JSON, "", {path("run_id")}},
      {"POST", "/api/runs/{run_id}/pause", "pause_run", U, JSON, "", {path("run_id")}},
      {"POST", "/api/runs/{run_id}/resume", "resume_run", U, JSON, "", {path("run_id")}},
      {"GET", "/api/runs/{run_id}/download", "download_run", U, ReplyKind::File, "application/json", {path("run_id")}},
      {"POST", "/api/correlation", "correlate", U, JSON, "", {}, "CorrelationRequest"},
      // Datasets and the terminal link.
      {"POST", "/api/mt5/pairing", "mt5_new_pairing", U, JSON, "", {}},
      {"POST", "/api/mt5/pair", "mt5_pair", N, JSON, "", {}, "Mt5PairRequest"},
      {"POST", "/api/mt5/heartbeat", "mt5_heartbeat", L, JSON, "", {}, "Mt5HeartbeatRequest"},
      {"GET", "/api/mt5/status", "mt5_status", U, JSON, "", {}},
      {"DELETE", "/api/mt5/link", "mt5_revoke", U, JSON, "", {}},
      {"POST", "/api/mt5/import/start", "mt5_import_start", U, JSON, "", {}, "Mt5ImportRequest"},
      {"GET", "/api/mt5/import/config", "mt5_import_config", L, JSON, "", {query("ticket")}},
      {"POST", "/api/mt5/import/chunk", "mt5_import_chunk", L, JSON, "", {}, "Mt5ImportChunk"},
      {"GET", "/api/mt5/auto/status", "mt5_auto_status", N, JSON, "", {}},
      {"POST", "/api/mt5/auto/history/start", "mt5_auto_history_start", U, JSON, "", {}, "Mt5AutoHistoryRequest"},
      {"GET", "/api/mt5/auto/history/{job_id}", "mt5_auto_history_status", N, JSON, "", {path("job_id")}},
      {"GET", "/api/mt5/ea", "download_mt5_ea", N, ReplyKind::File, "text/plain", {}},
      {"GET", "/api/sample-dataset/status", "sample_dataset_status", N, JSON, "", {}},
      {"POST", "/api/sample-dataset/download", "sample_dataset_download", N, JSON, "", {}},
      {"GET", "/api/datasets", "datasets", U, JSON, "", {}},
      {"POST", "/api/datasets/import", "import_csv", U, JSON, "", {query("filename")}, nullptr, true, true},
      {"GET", "/api/datasets/{name}/preview", "preview", U, JSON, "", {path("name")}},
      {"GET", "/api/datasets/{name}/download", "download_dataset", U, ReplyKind::File, "text/csv", {path("name")}},
      {"DELETE", "/api/datasets/{name}", "delete_dataset", U, JSON, "", {path("name")}},
      // Strategy library and exports.
      {"GET", "/api/strategies", "get_strategies", U, JSON, "", {}},
      {"POST", "/api/strategies", "archive_strategy", U, JSON, "", {}, "StrategyRequest"},
      {"POST", "/api/strategies/import-mql5", "import_mql5_strategy", U, JSON, "", {}, "Mql5ImportRequest"},
      {"POST", "/api/strategies/import-pinescript", "import_pinescript_strategy", U, JSON, "", {}, "PineScriptImportRequest"},
      {"PUT", "/api/strategies/{strategy_id}/pinescript", "update_pinescript_strategy", U, JSON, "", {path("strategy_id")},
       "PineScriptEditRequest"},
      {"GET", "/api/strategies/{strategy_id}/pinescript/download", "download_imported_pinescript", U, ReplyKind::Text,
       "text/plain; charset=utf-8", {path("strategy_id")}},
      {"DELETE", "/api/strategies/{strategy_id}", "delete_strategy", U, JSON, "", {path("strategy_id")}},
      {"POST", "/api/exports", "export_strategy", U, JSON, "", {}, "ExportRequest"},
      {"POST", "/api/exports/pinescript", "export_pinescript_strategy", U, JSON, "", {}, "PineScriptExportRequest"},
      {"GET", "/api/exports/{export_id}/pinescript", "download_pinescript_export", U, ReplyKind::File, "text/plain",
       {path("export_id")}},
      {"GET", "/api/exports/{export_id}/download", "download_export", U, ReplyKind::File, "text/plain", {path("export_id")}},
      {"GET", "/api/exports/{export_id}/manifest", "download_export_manifest", U, ReplyKind::File, "application/json",
       {path("export_id")}},
      // Local AI assistant.
      {"GET", "/api/ai/ollama/status", "local_ollama_status", N, JSON, "", {}},
      {"POST", "/api/ai/ollama/chat", "local_ollama_chat", N, ReplyKind::Stream, "application/x-ndjson", {},
       "LocalAiChatRequest"},
      {"POST", "/api/ai/ollama/stop", "local_ollama_stop", N, JSON, "", {}, "LocalAiStopRequest"},
      {"GET", "/api/ai/gguf/files", "local_gguf_files", N, JSON, "", {}},
      {"POST", "/api/ai/gguf/download", "start_gguf_download", N, JSON, "", {}, "GgufDownloadRequest"},
      {"GET", "/api/ai/gguf/download/{job_id}", "gguf_download_status", N, JSON, "", {path("job_id")}},
      {"POST", "/api/ai/ollama/import-gguf", "start_gguf_import", N, JSON, "", {}, "GgufImportRequest"},
      {"GET", "/api/ai/ollama/import-gguf/{job_id}", "gguf_import_status", N, JSON, "", {path("job_id")}},
  };
}

bool is_local_ai(const std::string& path) { return path.rfind("/api/ai/", 0) == 0; }

}  // namespace

void require_local_ai(const Config& config) {
  if (config.PRODUCTION) throw HttpError(404, "Local AI endpoints are available only in the desktop/local app");
}

Reply not_implemented(Call&) { throw HttpError(501, "Not implemented yet"); }

void register_routes(App& app) {
  for (const char* name : REQUEST_MODELS) app.model(name);
  const Config& config = app.config();
  for (auto& e : route_table()) {
    Route r;
    r.method = e.method;
    r.path = e.path;
    r.name = e.name;
    r.params = std::move(e.params);
    r.body = e.body ? &app.model(e.body) : nullptr;
    r.raw_body = e.raw_body;
    if (e.raw_body) r.body_cap = DATASET_IMPORT_CAP;
    r.caller = e.caller;
    r.reply = e.reply;
    r.media_type = e.media_type;
    r.asynchronous = e.asynchronous;
    r.handler = not_implemented;
    if (is_local_ai(r.path)) {
      r.refusal = [&config](const Call&) { require_local_ai(config); };
    } else if (r.name == "mt5_auto_status" || r.name == "mt5_auto_history_start") {
      r.refusal = [&config](const Call&) {
        if (!config.DESKTOP) throw HttpError(404, "MT5 auto-detect is desktop-only");
      };
    } else if (r.name == "exchange_desktop_auth_handoff") {
      r.refusal = [&config](const Call&) {
        if (config.DESKTOP) throw HttpError(404, "Desktop handoff exchange is available on the account service");
      };
    }
    app.router().add(std::move(r));
  }
  app.router().mount("/static", "static", not_implemented);
  register_docs(app);
}

}  // namespace torvik::service::web
