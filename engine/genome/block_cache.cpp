#include "engine/genome/block_cache.hpp"

#include "engine/json/json.hpp"

#include <algorithm>

namespace torvik::genome {

namespace {

std::size_t bytes_of(const BlockSignal& s) { return s.long_ok.size() + s.short_ok.size(); }

}  // namespace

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
  const std::size_t made_bytes = bytes_of(made);
  while (!entries_.empty() && (entries_.size() >= kBlockCacheEntries || bytes_ + made_bytes > max_bytes_)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    bytes_ -= bytes_of(oldest->signal);
    if (oldest != entries_.end() - 1) *oldest = std::move(entries_.back());
    entries_.pop_back();
  }
  Entry& slot = entries_.emplace_back();
  slot.table = table;
  slot.key = std::move(key);
  slot.last_use = clock_;
  slot.signal = std::move(made);
  bytes_ += made_bytes;
  return slot.signal;
}

void BlockSignalCache::clear() {
  entries_.clear();
  bytes_ = 0;
  columns_.clear();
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
