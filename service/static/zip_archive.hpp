// A zip archive read from memory: the central directory is indexed once when the archive opens,
// and each read inflates its member into a buffer of its own, so any number of threads may read
// one archive at once. Stored and deflated members; no encryption, no multi-disk archives.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvik::service::bundle {

// The data is not a zip archive, or a member fails the archive's own checks.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A member larger than this (stored or declared) is not read.
inline constexpr std::uint64_t MAX_MEMBER_BYTES = std::uint64_t{64} << 20;

class ZipArchive {
 public:
  // Indexes the central directory; throws ArchiveError when the data does not open as an archive.
  explicit ZipArchive(std::string data);

  bool contains(const std::string& name) const { return entries_.count(name) > 0; }
  std::size_t size() const { return entries_.size(); }
  // The member's bytes, or none when there is no member of exactly that name. Throws
  // ArchiveError for a member that is truncated, too large, of an unknown method or whose
  // CRC-32 does not match.
  std::optional<std::string> read(const std::string& name) const;

 private:
  struct Entry {
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
  };
  std::string data_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace torvik::service::bundle
