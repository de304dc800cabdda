/*
 * Opens an archive from its tail: the constructor finds the end record, follows it to the central
 * directory and indexes the entries by name without looking at the members' data. read() later
 * goes from an entry to its local header, cuts out the raw bytes, copies or inflates them and
 * compares the CRC-32 with the directory's. An archive that opens can therefore still fail on a
 * single member. Nothing writes to data_ or entries_ after construction, so concurrent reads need
 * no lock.
 */
#include "service/static/zip_archive.hpp"

#include <zlib.h>

#include <cstring>

namespace torvik::service::bundle {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;

// Little-endian read of at most 4 bytes, highest byte first: 50 4b 05 06 gives 0x06054b50. The
// index is not range-checked, so callers must first make sure that at + bytes lies inside the
// data.
std::uint32_t le(std::string_view data, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
  return v;
}

std::string inflate_member(std::string_view in, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  z_stream z{};
  // Negative window bits select raw deflate, the form zip members use, with no zlib header or
  // trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw ArchiveError("cannot start inflating");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // An empty member may still carry an end-of-stream block that needs no output room.
  const bool ended = rc == Z_STREAM_END;
  const auto produced = z.total_out;
  inflateEnd(&z);
  if (!ended || produced != size) throw ArchiveError("member does not inflate to its declared size");
  return out;
}

}  // namespace

ZipArchive::ZipArchive(std::string data) : data_(std::move(data)) {
  const std::string_view d = data_;
  if (d.size() < END_SIZE) throw ArchiveError("too short for a zip archive");
  // The end record sits in the last 22 bytes plus a comment of at most 65535 bytes.
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = d.size() > END_SIZE + 0xFFFF ? d.size() - END_SIZE - 0xFFFF : 0;
  // The test decrements before the body runs, so the scan covers size - 22 down to lowest
  // inclusive. With exactly 22 bytes, at starts at 1 and the body sees 0.
  for (std::size_t at = d.size() - END_SIZE + 1; at-- > lowest;) {
    // The comment length must reach exactly to the end of the data, which rules out most chance
    // signatures inside a comment.
    if (le(d, at, 4) == END_SIGNATURE && at + END_SIZE + le(d, at + 20, 2) == d.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) throw ArchiveError("no end of central directory");
  const std::uint32_t count = le(d, end + 10, 2);
  const std::uint64_t dir_size = le(d, end + 12, 4);
  const std::uint64_t dir_offset = le(d, end + 16, 4);
  // Both fields are 32-bit values held in 64 bits, so the sum cannot wrap.
  if (dir_offset + dir_size > end) throw ArchiveError("central directory outside the archive");
  std::size_t at = static_cast<std::size_t>(dir_offset);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + CENTRAL_SIZE > end || le(d, at, 4) != CENTRAL_SIGNATURE) throw ArchiveError("bad central directory");
    Entry e;
    e.flags = static_cast<std::uint16_t>(le(d, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(d, at + 10, 2));
    e.crc = le(d, at + 16, 4);
    e.compressed = le(d, at + 20, 4);
    e.size = le(d, at + 24, 4);
    const std::size_t name_len = le(d, at + 28, 2);
    const std::size_t extra_len = le(d, at + 30, 2);
    const std::size_t comment_len = le(d, at + 32, 2);
    e.local_offset = le(d, at + 42, 4);
    const std::size_t next = at + CENTRAL_SIZE + name_len + extra_len + comment_len;
    if (next > end) throw ArchiveError("bad central directory");
    // emplace keeps the first entry when a name occurs twice.
    entries_.emplace(std::string(d.substr(at + CENTRAL_SIZE, name_len)), e);
    at = next;
  }
}

std::optional<std::string> ZipArchive::read(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  const std::string_view d = data_;
  if (e.compressed > MAX_MEMBER_BYTES || e.size > MAX_MEMBER_BYTES) throw ArchiveError("member too large: " + name);
  if (e.flags & 1) throw ArchiveError("encrypted member: " + name);
  if (e.local_offset + LOCAL_SIZE > d.size() || le(d, static_cast<std::size_t>(e.local_offset), 4) != LOCAL_SIGNATURE) {
    throw ArchiveError("bad local header: " + name);
  }
  const auto local = static_cast<std::size_t>(e.local_offset);
  // The local header's own name and extra lengths are used, because its extra field may differ in
  // length from the directory's.
  const std::size_t start = local + LOCAL_SIZE + le(d, local + 26, 2) + le(d, local + 28, 2);
  // Checking start first keeps the subtraction from going below zero.
  if (start > d.size() || e.compressed > d.size() - start) throw ArchiveError("truncated member: " + name);
  const std::string_view raw = d.substr(start, static_cast<std::size_t>(e.compressed));
  std::string out;
  if (e.method == 0) {
    if (e.compressed != e.size) throw ArchiveError("stored member with two sizes: " + name);
    out = std::string(raw);
  } else if (e.method == 8) {
    out = inflate_member(raw, e.size);
  } else {
    throw ArchiveError("unsupported compression method " + std::to_string(e.method) + ": " + name);
  }
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  if (crc != e.crc) throw ArchiveError("CRC-32 mismatch: " + name);
  return out;
}

}  // namespace torvik::service::bundle
