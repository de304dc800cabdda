// The streamed upload: a CSV file's raw bytes, as the request body arrives, into a staging folder
// of the caller's import folder, validated there as a bar file or else as a tick file under its
// final name, flushed and linked into the import folder without replacing a file. Every failure
// removes the staged file, so nothing half-written or unvalidated ever carries a dataset name;
// leftovers of a crash are swept when the service starts.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/datasets/state.hpp"
#include "service/web/http.hpp"

#include <cstdint>
#include <string_view>

namespace torvik::service::datasets {

inline constexpr std::uint64_t kImportCap = 524'288'000;  // 500 MiB
inline constexpr const char* kStagingFolder = ".staging";
inline constexpr const char* kUploadSourceLabel = "user-upload";

// {dataset, stored_as, validated_rows, kind}. Refusals (HttpError), in order: 400 "Provide a .csv
// filename", 400 "Invalid dataset name", 400 "Invalid Content-Length header", 413 "CSV exceeds
// the 500 MB import limit" (declared, or as soon as the body passes the cap), 413 "CSV is empty",
// 422 with the loaders' or the text reader's message. A refusal before the body has been read
// asks for the connection to close.
json::Json import_upload(const Config& config, DatasetsState& state, web::Request& request,
                         std::string_view client_name, std::string_view email);

// Removes the staging folders of every import folder.
void sweep_staging(const Config& config);

}  // namespace torvik::service::datasets
