/*
 * Copies bar tables into an anonymous memory file, a fixed header followed by aligned columns, and
 * turns such a file back into views that point straight into a read-only mapping. write_views does
 * all the writing: it stores a table once, records further views of the same rows as ranges, and
 * seals the file last. MappedBars checks the seals before it maps, then rebuilds the tables and
 * cuts the views out of them. RunBars joins both halves by mapping the file it has just written,
 * and its views and those of MappedBars dangle once the object is gone.
 */
#include "engine/workers/shared_bars.hpp"

#include "engine/errors/errors.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace torvik::workers {

namespace {

constexpr std::uint64_t kMagic = 0x5241425351524f54;  // "TORQSBAR"
constexpr std::size_t kAlign = 64;
constexpr int kColumns = 7;  // datetime, open, high, low, close, spread, volume
constexpr int kViews = 4;    // df, is_df, oos_df, execution_data
constexpr int kInSampleView = 1;
constexpr int kOutOfSampleView = 2;
// What a view entry says: absent, rows of a stored table, or (in-sample and out-of-sample views
// only) the rows of df before or after the pool's split.
constexpr std::uint64_t kStored = 1;
constexpr std::uint64_t kAtSplit = 2;

// One stored table: its rows and the file offset of each column (0 when absent).
struct TableEntry {
  std::uint64_t rows;
  // Zero can stand for an absent column because the header fills the start of the file, so no
  // column begins there.
  std::array<std::uint64_t, kColumns> offset;
};

// One view: absent, or rows [begin, end) of a stored table.
struct ViewEntry {
  std::uint64_t present;
  std::uint64_t table;
  std::uint64_t begin;
  std::uint64_t end;
};

// Written and read back as raw bytes, so its members must stay trivially copyable, and a change of
// layout applies to write_views and MappedBars alike.
struct FileHeader {
  std::uint64_t magic;
  std::uint64_t tables;
  std::array<ViewEntry, kViews> views;
  std::array<TableEntry, kViews> table;  // at most one table per view
};

// This order is the column order of the file: MappedBars takes index 0 as the timestamps and 1 to
// 6 as the real columns, so both must change together.
std::array<std::span<const std::byte>, kColumns> columns_of(const BarView& v) {
  return {std::as_bytes(v.datetime), std::as_bytes(v.open),   std::as_bytes(v.high),
          std::as_bytes(v.low),      std::as_bytes(v.close),  std::as_bytes(v.spread),
          std::as_bytes(v.volume)};
}

// Whether `v` is rows [offset, offset + v.size()) of `base`, column by column.
bool row_range_of(const BarView& v, const BarView& base, std::size_t& offset) {
  // An empty view has no address to compare, so it never counts as a range.
  if (v.size() == 0 || base.size() == 0) return false;
  const Timestamp* first = v.datetime.data();
  if (first < base.datetime.data() || first + v.size() > base.datetime.data() + base.size()) return false;
  offset = static_cast<std::size_t>(first - base.datetime.data());
  auto same = [&](std::span<const double> a, std::span<const double> b) {
    // An optional column must be absent in both or present in both; otherwise the range would gain
    // or lose a column when it is read back.
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a.data() == b.data() + offset;
  };
  return same(v.open, base.open) && same(v.high, base.high) && same(v.low, base.low) &&
         same(v.close, base.close) && same(v.spread, base.spread) && same(v.volume, base.volume);
}

// The reason is taken from errno, so this must follow the failed call before another call can
// overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw EngineError(what + ": " + std::strerror(errno));
}

void write_all(int fd, const void* p, std::size_t n, std::size_t at) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // pwrite may store fewer bytes than asked, so the loop moves on by what was written. The
    // offset is explicit, and the descriptor's own position plays no part.
    const ssize_t w = ::pwrite(fd, c, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("writing the shared bar file failed");
    }
    c += w;
    at += static_cast<std::size_t>(w);
    n -= static_cast<std::size_t>(w);
  }
}

// Rounds up to the next multiple of kAlign: 65 gives (65 + 63) / 64 * 64 = 128, while 64 stays 64.
std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

namespace {

// Writes the `wanted` views (null: absent) into a new sealed file. With `at_split`, the
// in-sample and out-of-sample views are not stored: the file marks them as the rows of df
// before and after the pool's split.
int write_views(const std::array<const BarView*, kViews>& wanted, bool at_split) {
  FileHeader header{};
  header.magic = kMagic;
  std::vector<const BarView*> stored;
  for (int k = 0; k < kViews; ++k) {
    ViewEntry& e = header.views[k];
    if (at_split && (k == kInSampleView || k == kOutOfSampleView)) {
      e.present = kAtSplit;
      continue;
    }
    const BarView* v = wanted[k];
    if (!v) continue;
    e.present = kStored;
    // The entry stays marked as stored with begin and end both 0, which lets the reader tell empty
    // execution bars from none at all.
    if (v->size() == 0) continue;  // an empty table: no rows to store
    bool found = false;
    for (std::size_t t = 0; t < stored.size() && !found; ++t) {
      std::size_t offset = 0;
      // Only tables already stored are searched, so the whole table has to come before its parts.
      // With df of 1000 rows and parts of 700 and 300 rows inside it, one table is stored and the
      // parts become [0, 700) and [700, 1000).
      if (row_range_of(*v, *stored[t], offset)) {
        e.table = t;
        e.begin = offset;
        e.end = offset + v->size();
        found = true;
      }
    }
    if (!found) {
      e.table = stored.size();
      e.begin = 0;
      e.end = v->size();
      stored.push_back(v);
    }
  }
  header.tables = stored.size();

  // All offsets are settled before the file exists, because the header is written first and the
  // file needs its final size.
  std::size_t at = aligned(sizeof header);
  for (std::size_t t = 0; t < stored.size(); ++t) {
    header.table[t].rows = stored[t]->size();
    const auto cols = columns_of(*stored[t]);
    for (int c = 0; c < kColumns; ++c) {
      if (cols[c].empty()) continue;
      header.table[t].offset[c] = at;
      at = aligned(at + cols[c].size());
    }
  }

  const int fd = ::memfd_create("torvik-quarn-bars", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) fail("creating the shared bar file failed");
  try {
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0) fail("sizing the shared bar file failed");
    write_all(fd, &header, sizeof header, 0);
    for (std::size_t t = 0; t < stored.size(); ++t) {
      const auto cols = columns_of(*stored[t]);
      for (int c = 0; c < kColumns; ++c) {
        if (!cols[c].empty()) write_all(fd, cols[c].data(), cols[c].size(), header.table[t].offset[c]);
      }
    }
    // Sealing comes after the last write, since the write seal makes later writes fail. It would
    // also be refused while a writable shared mapping existed, which is why the data goes in
    // through pwrite. The last seal keeps the set of seals itself from changing.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      fail("sealing the shared bar file failed");
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// The same rows of the same columns: every column at the same address (or absent in both).
bool same_view(const BarView& a, const BarView& b) {
  if (a.size() != b.size()) return false;
  // Empty views match whatever their addresses are.
  if (a.size() == 0) return true;
  const auto ca = columns_of(a);
  const auto cb = columns_of(b);
  for (int c = 0; c < kColumns; ++c) {
    if (ca[c].data() != cb[c].data() || ca[c].size() != cb[c].size()) return false;
  }
  return true;
}

}  // namespace

// Passing false stores the in-sample and out-of-sample views as explicit ranges or tables, so this
// file can be mapped without a split.
int write_shared_bars(const search::PoolData& data) {
  return write_views({&data.df, &data.is_df, &data.oos_df, data.execution_data ? &*data.execution_data : nullptr},
                     false);
}

// The descriptor is only borrowed: it is not closed here, and the mapping remains valid after the
// caller closes it.
MappedBars::MappedBars(int fd, std::optional<std::size_t> split) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) fail("reading the seals of the shared bar file failed");
  // Without the shrink seal, a file cut short later would make reads of the mapping fault; without
  // the write seal, the header and rows could change after the checks below.
  if ((seals & F_SEAL_WRITE) == 0 || (seals & F_SEAL_SHRINK) == 0) {
    throw EngineError("the shared bar file is not sealed against writing and shrinking");
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) fail("reading the size of the shared bar file failed");
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ < sizeof(FileHeader)) throw EngineError("the shared bar file is too short: " + std::to_string(size_));
  base_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    fail("mapping the shared bar file failed");
  }
  FileHeader h;
  std::memcpy(&h, base_, sizeof h);
  // A constructor that throws does not run the destructor, so each failure after mapping has to
  // unmap here.
  auto bad = [&](const std::string& what) {
    ::munmap(base_, size_);
    base_ = nullptr;
    throw EngineError("the shared bar file is damaged: " + what);
  };
  if (h.magic != kMagic) bad("wrong magic number");
  // The count is checked before it bounds the loop over h.table, which has room for kViews
  // entries.
  if (h.tables > static_cast<std::uint64_t>(kViews)) bad(std::to_string(h.tables) + " tables");
  const auto* bytes = static_cast<const std::byte*>(base_);
  std::array<BarView, kViews> tables{};
  for (std::uint64_t t = 0; t < h.tables; ++t) {
    const auto rows = h.table[t].rows;
    std::array<std::span<const double>*, kColumns - 1> reals = {&tables[t].open, &tables[t].high, &tables[t].low,
                                                                 &tables[t].close, &tables[t].spread,
                                                                 &tables[t].volume};
    for (int c = 0; c < kColumns; ++c) {
      const auto off = h.table[t].offset[c];
      if (off == 0) {
        // Columns 0 to 4, datetime to close, are required; spread and volume may be missing and
        // then stay empty spans.
        if (c <= 4) bad("a table without its column " + std::to_string(c));
        continue;
      }
      if (off % alignof(double) != 0 || rows > (size_ - off) / 8) bad("a column outside the file");
      if (c == 0) {
        tables[t].datetime = {reinterpret_cast<const Timestamp*>(bytes + off), rows};
      } else {
        *reals[c - 1] = {reinterpret_cast<const double*>(bytes + off), rows};
      }
    }
  }
  std::array<BarView*, kViews - 1> out = {&views_.df, &views_.is_df, &views_.oos_df};
  for (int k = 0; k < kViews; ++k) {
    const ViewEntry& e = h.views[k];
    if (e.present == kAtSplit) {
      if (k != kInSampleView && k != kOutOfSampleView) bad("view " + std::to_string(k) + " at the split");
      continue;  // cut below, once df is known
    }
    if (e.present != 0 && e.present != kStored) bad("view " + std::to_string(k) + " of kind " + std::to_string(e.present));
    BarView v;
    if (e.present && e.end > e.begin) {
      // Both limits are checked before the slice, as the table number indexes an array and the
      // range becomes pointers into the mapping.
      if (e.table >= h.tables || e.end > h.table[e.table].rows) bad("a view outside its table");
      v = tables[e.table].slice(e.begin, e.end);
    }
    if (k < kViews - 1) {
      *out[k] = v;
    } else if (e.present) {
      views_.execution_data = v;
    }
  }
  // Runs after the loop because the cuts need df. A split of 700 in 1000 rows gives [0, 700) and
  // [700, 1000); a split equal to the row count is accepted and leaves the out-of-sample view
  // empty.
  if (split && (h.views[kInSampleView].present == kAtSplit || h.views[kOutOfSampleView].present == kAtSplit)) {
    if (*split > views_.df.size()) {
      bad("a split at row " + std::to_string(*split) + " of " + std::to_string(views_.df.size()) + " rows");
    }
    if (h.views[kInSampleView].present == kAtSplit) views_.is_df = views_.df.slice(0, *split);
    if (h.views[kOutOfSampleView].present == kAtSplit) views_.oos_df = views_.df.slice(*split, views_.df.size());
  }
}

MappedBars::~MappedBars() {
  if (base_) ::munmap(base_, size_);
}

RunBars::RunBars(const BarView& df, const std::optional<BarView>& execution) {
  // The split is not known yet, so both parts are only marked, and the mapping made below leaves
  // them empty.
  fd_ = write_views({&df, nullptr, nullptr, execution ? &*execution : nullptr}, true);
  try {
    // If mapping throws, the destructor of this object will not run, so the handler closes the
    // descriptor itself.
    mapped_ = std::make_unique<MappedBars>(fd_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

RunBars::~RunBars() {
  mapped_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool RunBars::serves(const search::PoolData& data) const {
  const BarView& whole = df();
  // Addresses are compared, not contents: a pool over an equal copy of the bars is turned down.
  // The split is tested first because the slices below rely on it lying within the table.
  if (data.split > whole.size() || !same_view(data.df, whole)) return false;
  if (!same_view(data.is_df, whole.slice(0, data.split))) return false;
  if (!same_view(data.oos_df, whole.slice(data.split, whole.size()))) return false;
  // Once both sides agree on having execution bars, the next line can dereference both.
  if (data.execution_data.has_value() != execution().has_value()) return false;
  return !data.execution_data || same_view(*data.execution_data, *execution());
}

}  // namespace torvik::workers
