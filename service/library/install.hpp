// Wires the strategy library and export routes into a loaded service.
#pragma once

#include "service/web/app.hpp"

namespace torvik::service::library {

// Sets the request models StrategyRequest, ExportRequest and PineScriptExportRequest and the
// handlers get_strategies, archive_strategy, delete_strategy, export_strategy,
// export_pinescript_strategy, download_export, download_export_manifest and
// download_pinescript_export; adds the library's state record (its desktop link empty).
void install_library(web::App& app);

}  // namespace torvik::service::library
