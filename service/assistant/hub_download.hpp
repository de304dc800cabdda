// One GGUF file of a public, non-gated repository of the model hub, downloaded into the model
// folder: the hub's metadata checked first (a listed SHA-256 is required), the file streamed in
// 1 MiB blocks into "<saved>.<job id>.part" with its SHA-256 computed on the way, then checked
// against the listed size and digest, synced, and put in place in one step. Any failure removes
// the partial file and leaves an earlier file of the same name as it was.
#pragma once

#include "service/assistant/model_jobs.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace torvik::service::assistant {

inline constexpr std::uint64_t kMaxGgufBytes = 21474836480ULL;  // 20 GiB ("20 GB" in the texts)
inline constexpr std::uint64_t kMaxFreeSpaceMargin = 536870912ULL;  // 512 MiB
inline constexpr std::size_t kDownloadBlockBytes = 1 << 20;
inline constexpr const char* kModelHubSetting = "TORVIK_MODEL_HUB_URL";
inline constexpr const char* kDefaultModelHub = "https://huggingface.co";

// Free bytes of the volume holding a folder (statvfs by default); throws on failure.
using FreeSpace = std::function<std::uint64_t(const std::filesystem::path&)>;
std::uint64_t volume_free_bytes(const std::filesystem::path& folder);

struct DownloadSettings {
  std::filesystem::path model_dir;
  std::string hub_base = kDefaultModelHub;  // no trailing "/"
  FreeSpace free_space = volume_free_bytes;
};

// The hub base from TORVIK_MODEL_HUB_URL, else the public hub.
std::string hub_base_from_environment();

// "owner/repo" -> "owner--repo".
std::string repo_slug(const std::string& repo_id);
// Free space a listed size needs: the size plus min(512 MiB, size / 10).
std::uint64_t space_needed(std::uint64_t size);

// The worker body: never throws; every failure ends the record as "failed" with its text.
void download_gguf_worker(JobMap& jobs, const std::string& job_id, const std::string& repo_id,
                          const std::string& filename, const DownloadSettings& settings);

// Removes partial files of our pattern ("<saved>.<32 hex>.part") left by an earlier process.
void sweep_partial_downloads(const std::filesystem::path& model_dir);

}  // namespace torvik::service::assistant
