// Export artifacts on disk: the owner's export folder, files named by the artifact hash, each
// written under a temporary name and renamed into place so a download never reads half a file,
// the export manifest and its text, and the attachment header of a download.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::library {

inline constexpr const char* kSourceExtension = ".mq5";
inline constexpr const char* kManifestExtension = ".manifest.json";
inline constexpr const char* kPineExtension = ".pine";

// EXPORT_DIR / folder key of the owner (not created).
std::filesystem::path export_folder(const service::Config& config, std::string_view owner);

// Writes `bytes` to a temporary file beside `target` and renames it over `target`; the folder
// is created with its parents. Throws std::filesystem::filesystem_error (or runtime_error).
void write_replacing(const std::filesystem::path& target, std::string_view bytes);

// The file's bytes, or none when it is not an existing regular file.
std::optional<std::string> read_artifact(const std::filesystem::path& path);

// Where a manifest's run figures come from: the caller's own completed run, or the snapshot the
// client stored in the record.
enum class Provenance { StoredRun, ClientSnapshot };

struct ManifestInput {
  std::string artifact_hash;
  std::string strategy_name;
  std::string strategy_id;
  json::Json strategy;
  json::Json run_id;
  const json::Json& result;  // the source run result
  double risk_percent;
  std::int64_t stop_loss_points;
  double reward_risk;
  std::int64_t max_spread_points;
  Provenance provenance;
};

json::Json build_manifest(const ManifestInput& input);

// Members sorted, two-space indent, non-ASCII raw, no final line end.
std::string manifest_text(const json::Json& manifest);

// "attachment; filename=..." for a download name: quotes and backslashes escaped, control and
// non-ASCII characters as "_" in the plain form, the exact name in a filename* form when it is
// not plain ASCII.
std::string attachment_header(std::string_view name);

// The first `count` code points of UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count);

}  // namespace torvik::library
