#include "engine/genome/block_cache.hpp"

#include "engine/json/json.hpp"

#include <algorithm>

namespace torvik::genome {

const BlockSignal& BlockSignalCache::signal(const BarView& df, std::string_view block, const Json& params) {
  const TableIdentity table = identity_of(df);
  std::string key(block);
  key += '\n';
  key += json::dumps(params);
  ++clock_;
  for (Entry& e : entries_) {
    if (e.table == table && e.key == key) {
      e.last_use = clock_;
      return e.signal;
    }
  }
  // Made before a place is given up: a block that throws leaves the cache as it was.
  columns_.trim();
  BlockSignal made = modular_gp_block_signal(df, block, params, &columns_);
  Entry* slot = nullptr;
  if (entries_.size() < kBlockCacheEntries) {
    slot = &entries_.emplace_back();
  } else {
    slot = &*std::min_element(entries_.begin(), entries_.end(),
                              [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
  }
  slot->table = table;
  slot->key = std::move(key);
  slot->last_use = clock_;
  slot->signal = std::move(made);
  return slot->signal;
}

void IndicatorColumns::trim() {
  while (bytes_ > max_bytes_ && !entries_.empty()) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a->last_use < b->last_use;
    });
    bytes_ -= (*oldest)->bytes;
    entries_.erase(oldest);
  }
}

const IndicatorColumns::Columns& IndicatorColumns::keep(const Key& key, Columns columns) {
  auto entry = std::make_unique<Entry>();
  entry->key = key;
  entry->last_use = clock_;
  for (const Series& c : columns) entry->bytes += c.size() * sizeof(double);
  entry->columns = std::move(columns);
  bytes_ += entry->bytes;
  entries_.push_back(std::move(entry));
  return entries_.back()->columns;
}

}  // namespace torvik::genome
