// A completed GGUF of the model folder made a named model of the local model server: the file
// hashed in 4 MiB pieces, uploaded as a blob in 4 MiB pieces with its length declared (progress
// after every piece), then the model created from the blob. Nothing is written to the disk.
#pragma once

#include "service/assistant/model_jobs.hpp"

#include <filesystem>
#include <string>

namespace torvik::service::assistant {

inline constexpr std::size_t kImportPieceBytes = 4 << 20;

// The worker body: never throws; every failure ends the record as "failed" with its text.
void import_gguf_worker(JobMap& jobs, const std::string& job_id, const std::filesystem::path& model_dir,
                        const std::string& filename, const std::string& model_name);

}  // namespace torvik::service::assistant
