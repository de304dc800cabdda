// A bounded store of entry-block conditions, for a worker that evaluates genome after genome on
// the same bar tables: children of a generation share most of their parents' blocks, and a block
// with the same parameters on the same table has the same conditions.
//
//   BlockSignalCache cache;
//   const Series signal = modular_gp_entry_signal(bars, spec, &cache);  // as without the cache
//
// It tells tables apart by the address and length of their price columns, so it belongs to tables
// that do not change while it lives (a worker's pool data, mapped for the worker's life). It keeps
// at most kBlockCacheEntries conditions of at most its byte bound together (the conditions of
// one entry grow with the bars, so on years of bars the bytes bind first), and drops the least
// recently used ones beyond that; the indicator columns the blocks are made from are kept too,
// within their own byte bound. One thread uses a cache: it does no locking.
#pragma once

#include "engine/genome/genome.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::genome {

// About 100 KB each on two years of M15 bars, where all of them fit in the bytes.
inline constexpr std::size_t kBlockCacheEntries = 64;
// The indicator columns kept for the blocks: about 120 columns of two years of M15 bars.
inline constexpr std::size_t kIndicatorColumnBytes = std::size_t{32} << 20;

// The indicator columns that entry blocks read, by table, indicator and the parameters it is
// made from: blocks that differ only in a level, a multiplier or a shift read the same columns
// (a bollinger period's mean and deviation, whatever the band width). Columns taken by one block
// stay valid until trim(), which drops the least recently used ones beyond the byte bound (the
// cache calls it before each block it makes), or until the same columns are asked for more rows.
//
// Every indicator kept reads a row and the rows before it alone, so a table's columns over its
// first rows are the first values of its columns: one entry serves every table that starts with
// the same columns (a worker's in-sample rows and the whole table they begin), the longest asked
// for, and each table is handed exactly its own rows.
class IndicatorColumns {
 public:
  using Columns = std::vector<Series>;
  // At most kMaxColumns columns of one indicator, each the length of the table asked for.
  static constexpr std::size_t kMaxColumns = 3;
  class View {
   public:
    std::span<const double> operator[](std::size_t k) const { return columns_[k]; }
    std::size_t size() const { return count_; }
    // The first `rows` values of each of `columns` (at most kMaxColumns, none shorter).
    static View of(const Columns& columns, std::size_t rows);

   private:
    friend class IndicatorColumns;
    std::array<std::span<const double>, kMaxColumns> columns_{};
    std::size_t count_ = 0;
  };

  explicit IndicatorColumns(std::size_t max_bytes = kIndicatorColumnBytes) : max_bytes_(max_bytes) {}

  // The columns of indicator `kind` with parameters (a, b) on `df`; make() gives them when they
  // are missing or were kept for fewer rows (and nothing changes when it throws).
  template <class Make>
  View get(const BarView& df, char kind, std::int64_t a, std::int64_t b, Make&& make) {
    const Key key{start_of(df), kind, a, b};
    ++clock_;
    for (const std::unique_ptr<Entry>& e : entries_) {
      if (e->key == key) {
        if (e->rows < df.size()) renew(*e, df.size(), make());
        e->last_use = clock_;
        return View::of(e->columns, df.size());
      }
    }
    return View::of(keep(key, df.size(), make()).columns, df.size());
  }

  // Drops the least recently used columns until the rest fit the bound.
  void trim();
  // Drops every column kept.
  void clear() {
    entries_.clear();
    bytes_ = 0;
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  // Where a table's columns start; its length is not part of it.
  struct Start {
    const void* datetime = nullptr;
    const double* open = nullptr;
    const double* high = nullptr;
    const double* low = nullptr;
    const double* close = nullptr;
    bool operator==(const Start&) const = default;
  };
  struct Key {
    Start table;
    char kind = 0;
    std::int64_t a = 0;
    std::int64_t b = 0;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::size_t rows = 0;
    std::uint64_t last_use = 0;
    std::size_t bytes = 0;
    Columns columns;
  };
  static Start start_of(const BarView& df) {
    return {df.datetime.data(), df.open.data(), df.high.data(), df.low.data(), df.close.data()};
  }
  Entry& keep(const Key& key, std::size_t rows, Columns columns);
  void renew(Entry& e, std::size_t rows, Columns columns);

  // Entries by pointer: taking new columns leaves the ones a block holds where they are.
  std::vector<std::unique_ptr<Entry>> entries_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

// modular_gp_block_signal, its indicator columns taken from `columns` when given (the signal is
// the same).
BlockSignal modular_gp_block_signal(const BarView& df, std::string_view block, const Json& params,
                                    IndicatorColumns* columns);

inline constexpr std::size_t kBlockCacheBytes = 8 * 1024 * 1024;

class BlockSignalCache {
 public:
  // `max_bytes` bounds the conditions, `indicator_bytes` the indicator columns kept beside them.
  explicit BlockSignalCache(std::size_t max_bytes = kBlockCacheBytes,
                            std::size_t indicator_bytes = kIndicatorColumnBytes)
      : columns_(indicator_bytes), max_bytes_(max_bytes) {}

  // Drops every condition and column kept; the bounds stay.
  void clear();

  // modular_gp_block_signal(df, block, params), kept for the next call with the same table,
  // block and parameters (compared by their JSON text).
  const BlockSignal& signal(const BarView& df, std::string_view block, const Json& params);

  std::size_t size() const { return entries_.size(); }
  // The conditions held, in bytes: at most the bound, unless one entry alone is larger.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    TableIdentity table;
    std::string key;  // block id and parameter text
    std::uint64_t last_use = 0;
    BlockSignal signal;
  };
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
  IndicatorColumns columns_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
};

}  // namespace torvik::genome
