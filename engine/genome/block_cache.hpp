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
// recently used ones beyond that. One thread uses a cache: it does no locking.
#pragma once

#include "engine/genome/genome.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::genome {

// About 100 KB each on two years of M15 bars, where all of them fit in the bytes.
inline constexpr std::size_t kBlockCacheEntries = 64;
inline constexpr std::size_t kBlockCacheBytes = 8 * 1024 * 1024;

class BlockSignalCache {
 public:
  explicit BlockSignalCache(std::size_t max_bytes = kBlockCacheBytes) : max_bytes_(max_bytes) {}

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
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
};

}  // namespace torvik::genome
