// The preview cache: loaded previews kept by file path, size and modification time, so a repeated
// preview of an unchanged file costs no load, and a gate that lets at most kWholeFileLoads loads
// of whole files (previews and upload validation) run at once.
#pragma once

#include "engine/json/json.hpp"

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

namespace torvik::service::datasets {

inline constexpr std::ptrdiff_t kWholeFileLoads = 2;
inline constexpr std::size_t kPreviewCacheEntries = 32;

struct FileStamp {
  std::string path;
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file, or nothing when there is none at the path.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

class PreviewCache {
 public:
  std::optional<json::Json> find(const FileStamp& stamp) const;
  // Keeps the reply; the least recently stored entry goes when the cache is full.
  void store(const FileStamp& stamp, json::Json reply);

 private:
  mutable std::mutex mutex_;
  std::list<std::pair<FileStamp, json::Json>> entries_;  // newest first
};

// Holds one of the kWholeFileLoads places while it lives.
class LoadGate {
 public:
  class Pass {
   public:
    explicit Pass(LoadGate& gate) : gate_(gate) { gate_.places_.acquire(); }
    ~Pass() { gate_.places_.release(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    LoadGate& gate_;
  };

 private:
  std::counting_semaphore<kWholeFileLoads> places_{kWholeFileLoads};
};

}  // namespace torvik::service::datasets
