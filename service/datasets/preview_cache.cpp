/*
 * Keeps recent preview replies under the identity of the file they came from; a changed size or
 * modification time gives another stamp and so a miss.
 */
#include "service/datasets/preview_cache.hpp"

#include <chrono>

namespace torvik::service::datasets {

namespace fs = std::filesystem;

std::optional<FileStamp> stamp_of(const fs::path& path) {
  // The error_code overloads turn a file that vanishes between these calls into an empty result
  // instead of an exception.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return FileStamp{path.string(), size,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count()};
}

std::optional<json::Json> PreviewCache::find(const FileStamp& stamp) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, reply] : entries_) {
    if (key == stamp) return reply;
  }
  return std::nullopt;
}

void PreviewCache::store(const FileStamp& stamp, json::Json reply) {
  std::lock_guard lock(mutex_);
  // Removes the path's older stamps too, so one file holds at most one entry.
  entries_.remove_if([&](const auto& e) { return e.first.path == stamp.path; });
  entries_.emplace_front(stamp, std::move(reply));
  if (entries_.size() > kPreviewCacheEntries) entries_.pop_back();
}

}  // namespace torvik::service::datasets
