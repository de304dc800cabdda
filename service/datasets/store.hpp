// The dataset store: listing, preview, download and delete of dataset files, and the streamed
// upload into the caller's import folder (upload.hpp). A dataset is a file and its name is the
// file name; the shared data folder, the shipped sample folder and the caller's import folder
// hold them, with the precedence of dataset_path (service/core/folders.hpp).
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/datasets/state.hpp"
#include "service/web/http.hpp"

#include <string_view>

namespace torvik::service::datasets {

// The rows a preview shows.
inline constexpr std::size_t kPreviewRows = 12;

// {"items": [...]}: the sample folder's and the data folder's files (one entry per name, the data
// folder's winning in the sample folder's place), can_delete false, then the caller's own files,
// can_delete true.
json::Json list_for(const Config& config, std::string_view email);

// {"info": loader report, "rows": the first kPreviewRows rows of the loaded table}. 400 for a bad
// name, 404 with the loader's message when neither loader can read the file, 422 with the text
// reader's message when the file cannot be parsed at all.
json::Json preview(const Config& config, DatasetsState& state, std::string_view name, std::string_view email);

// The file as a text/csv attachment, streamed from disk. 400 for a bad name, 404 "Dataset not found".
web::Response download(const Config& config, std::string_view name, std::string_view email);

// Removes a file of the caller's import folder and its metadata sidecar. 400 for a bad name, 404
// "Only your imported datasets can be deleted".
json::Json remove(const Config& config, std::string_view name, std::string_view email);

}  // namespace torvik::service::datasets
