// The route table: the 69 routes of the program with their parameters, body models and caller
// rules, the static mount and the documentation routes. Each subsystem sets the handlers of its
// routes while the service loads (Router::set_handler by HandlerKey); then check_handlers stops
// loading, naming the route, when a route has no handler and is not on the list of pending
// routes, whose routes answer 501 "Not implemented yet". The deployment mode's refusals of whole
// routes are checked here, before the caller rule and whichever handler is set.
#pragma once

#include "service/web/app.hpp"

#include <string_view>

namespace torvik::service::web {

// The request models every route table names (empty objects until their owners add fields).
inline constexpr const char* kRequestModels[] = {
    "RegisterRequest",      "VerifyRequest",        "LoginRequest",          "DesktopHandoffExchangeRequest",
    "RunRequest",           "CorrelationRequest",   "Mt5PairRequest",        "Mt5HeartbeatRequest",
    "Mt5ImportRequest",     "Mt5ImportChunk",       "Mt5AutoHistoryRequest", "StrategyRequest",
    "Mql5ImportRequest",    "PineScriptImportRequest", "PineScriptEditRequest", "ExportRequest",
    "PineScriptExportRequest", "LocalAiMessage",    "LocalAiChatRequest",    "LocalAiStopRequest",
    "GgufDownloadRequest",  "GgufImportRequest",
};

// The largest CSV file the import route reads.
inline constexpr std::size_t kDatasetImportCap = std::size_t{2} << 30;  // 2 GiB

// The routes whose subsystems are not built yet, by subsystem: they answer 501 "Not implemented
// yet" and /openapi.json says so. A subsystem that sets its handlers takes its names off here.
inline constexpr std::string_view kPendingRoutes[] = {
    // Accounts and sessions.
    "create_desktop_auth_handoff", "exchange_desktop_auth_handoff",
    // Research runs.
    "create_run", "runs", "get_run", "get_run_candidate", "delete_run_candidate", "delete_saved_run", "prop_presets",
    "run_events", "cancel_run", "pause_run", "resume_run", "download_run", "correlate",
    // Datasets and the terminal link.
    "mt5_new_pairing", "mt5_pair", "mt5_heartbeat", "mt5_status", "mt5_revoke", "mt5_import_start", "mt5_import_config",
    "mt5_import_chunk", "mt5_auto_status", "mt5_auto_history_start", "mt5_auto_history_status",
    "sample_dataset_status", "sample_dataset_download", "datasets", "import_csv", "preview", "download_dataset",
    "delete_dataset",
    // Strategy library and exports.
    "get_strategies", "archive_strategy", "import_mql5_strategy", "import_pinescript_strategy",
    "update_pinescript_strategy", "download_imported_pinescript", "delete_strategy", "export_strategy",
    "export_pinescript_strategy", "download_pinescript_export", "download_export", "download_export_manifest",
    // Local AI assistant.
    "local_ollama_status", "local_ollama_chat", "local_ollama_stop", "local_gguf_files", "start_gguf_download",
    "gguf_download_status", "start_gguf_import", "gguf_import_status",
};
void register_routes(App& app);
// Gives each pending route its 501 handler; throws std::runtime_error naming the first route
// without a handler that is not pending, or a pending name the table lacks.
void check_handlers(App& app);
bool is_pending_route(std::string_view name);

// Raises 404 with "Local AI endpoints are available only in the desktop/local app" in production.
void require_local_ai(const Config& config);

Reply not_implemented(Call& call);

}  // namespace torvik::service::web
