// Wires the strategy library and export routes into a loaded service.
#pragma once

#include "service/web/app.hpp"

namespace torvik::service::library {

// Sets the request models StrategyRequest, Mql5ImportRequest, PineScriptImportRequest,
// PineScriptEditRequest, ExportRequest and PineScriptExportRequest and the handlers
// get_strategies, archive_strategy, import_mql5_strategy, import_pinescript_strategy,
// update_pinescript_strategy, download_imported_pinescript, delete_strategy, export_strategy,
// export_pinescript_strategy, download_export, download_export_manifest and
// download_pinescript_export; adds the library's state record (its desktop link empty).
void install_library(web::App& app);

}  // namespace torvik::service::library
