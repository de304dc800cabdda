// Wires the dataset routes and the sample dataset routes into a loaded service.
#pragma once

#include "service/datasets/state.hpp"
#include "service/web/app.hpp"


namespace torvik::service::datasets {

// Sets the handlers of datasets, import_csv, preview, download_dataset, delete_dataset,
// sample_dataset_status and sample_dataset_download, and sweeps upload leftovers. The state is
// held by the application's subsystem records; its end stops a running sample download.
void install_datasets(web::App& app);

}  // namespace torvik::service::datasets
