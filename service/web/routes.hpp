// The route table: the 69 routes of the program with their parameters, body models and caller
// rules, the static mount and the documentation routes. Handlers answer 501 until their owners
// set them (Router::set_handler by the handler's name); the deployment mode's refusals of whole
// routes are checked here, before whichever handler is set.
#pragma once

#include "service/web/app.hpp"

namespace torvik::service::web {

// The request models every route table names (empty objects until their owners add fields).
inline constexpr const char* REQUEST_MODELS[] = {
    "RegisterRequest",      "VerifyRequest",        "LoginRequest",          "DesktopHandoffExchangeRequest",
    "RunRequest",           "CorrelationRequest",   "Mt5PairRequest",        "Mt5HeartbeatRequest",
    "Mt5ImportRequest",     "Mt5ImportChunk",       "Mt5AutoHistoryRequest", "StrategyRequest",
    "Mql5ImportRequest",    "PineScriptImportRequest", "PineScriptEditRequest", "ExportRequest",
    "PineScriptExportRequest", "LocalAiMessage",    "LocalAiChatRequest",    "LocalAiStopRequest",
    "GgufDownloadRequest",  "GgufImportRequest",
};

// The largest CSV file the import route reads.
inline constexpr std::size_t DATASET_IMPORT_CAP = std::size_t{2} << 30;  // 2 GiB

void register_routes(App& app);

// Raises 404 with "Local AI endpoints are available only in the desktop/local app" in production.
void require_local_ai(const Config& config);

Reply not_implemented(Call& call);

}  // namespace torvik::service::web
