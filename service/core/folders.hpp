// Per-user folders and dataset paths. The folder key of an owner is the first 24 hex digits of
// the SHA-256 of the e-mail exactly as passed; it names the owner's import folder below
// UPLOAD_DIR (and the export folder below EXPORT_DIR).
#pragma once

#include "service/core/config.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace torvik::service {

std::string folder_key(std::string_view email);

// The owner's import folder, created (with UPLOAD_DIR) when missing.
std::filesystem::path user_upload_dir(const Config& config, std::string_view email);

// True for a stored file name: not empty, "." or "..", at most 255 bytes, and without "/",
// "\", ":" or a control character. The same rule on every platform.
bool is_valid_dataset_name(std::string_view name);

// Throws InvalidInputError "Invalid dataset name" unless is_valid_dataset_name.
void check_dataset_name(std::string_view name);

// The file of a dataset name for its owner: the shared data folder wins, then the sample folder,
// then the owner's import folder (answered untested; the folder is created). Throws
// InvalidInputError "Invalid dataset name" for a name that is not a plain file name.
std::filesystem::path dataset_path(const Config& config, std::string_view name, std::string_view email);

}  // namespace torvik::service
