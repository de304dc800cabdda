/*
 * Serves entry-block conditions from a bounded store and makes them on a miss. A request builds a
 * key and searches the entries; on a miss the indicator columns are trimmed, the block is computed
 * from them, and old conditions are dropped to make room. Conditions and columns each keep their
 * own clock and byte count, and the entry with the smallest last_use goes first. Columns are
 * trimmed before a block is made, not while it is read, so their bytes can pass the bound in
 * between.
 */
#include "engine/genome/block_cache.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"

#include <algorithm>
#include <string>

namespace torvik::genome {

namespace {

// One byte per flag; the key text is not counted towards the bound.
std::size_t bytes_of(const BlockSignal& s) { return s.long_ok.size() + s.short_ok.size(); }

}  // namespace

// The returned reference points into entries_, so use it before the next call, which may move or
// drop that entry.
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
  // With a bound of 100, entries of 60 (older) and 30 held, and 40 to add, dropping the 60 is
  // enough: 30 + 40 fits. The empty test lets a result larger than the whole bound be stored
  // alone.
  while (!entries_.empty() && (entries_.size() >= kBlockCacheEntries || bytes_ + made_bytes > max_bytes_)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    bytes_ -= bytes_of(oldest->signal);
    // Filling the gap from the back avoids shifting the rest; order carries no meaning, as age is
    // in last_use. The test avoids moving the last entry onto itself.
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

namespace {

std::size_t bytes_of(const IndicatorColumns::Columns& columns) {
  std::size_t bytes = 0;
  for (const Series& c : columns) bytes += c.size() * sizeof(double);
  return bytes;
}

// Columns of exactly `rows` values (or at least as many, when not `exact`).
void check_made(const IndicatorColumns::Columns& columns, std::size_t rows, bool exact = true) {
  // A View has a fixed array of kMaxColumns spans, so a longer list must be refused before it is
  // filled.
  if (columns.size() > IndicatorColumns::kMaxColumns) {
    throw InvalidValueError("An indicator made " + std::to_string(columns.size()) + " columns, more than " +
                            std::to_string(IndicatorColumns::kMaxColumns));
  }
  for (const Series& c : columns) {
    if (exact ? c.size() != rows : c.size() < rows) {
      throw InvalidValueError("An indicator column has " + std::to_string(c.size()) + " values for " +
                              std::to_string(rows) + " rows");
    }
  }
}

}  // namespace

IndicatorColumns::View IndicatorColumns::View::of(const Columns& columns, std::size_t rows) {
  check_made(columns, rows, false);
  View v;
  v.count_ = columns.size();
  // The spans borrow the columns and are cut to the table: an entry of 1,000 rows gives a table of
  // 800 its first 800 values.
  for (std::size_t k = 0; k < v.count_; ++k) v.columns_[k] = std::span<const double>(columns[k]).first(rows);
  return v;
}

IndicatorColumns::Entry& IndicatorColumns::keep(const Key& key, std::size_t rows, Columns columns) {
  check_made(columns, rows);
  auto entry = std::make_unique<Entry>();
  entry->key = key;
  entry->rows = rows;
  entry->last_use = clock_;
  entry->bytes = bytes_of(columns);
  entry->columns = std::move(columns);
  bytes_ += entry->bytes;
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

void IndicatorColumns::renew(Entry& e, std::size_t rows, Columns columns) {
  // Checked before anything changes, so rejected columns leave the old ones and the byte count
  // intact.
  check_made(columns, rows);
  bytes_ -= e.bytes;
  e.rows = rows;
  e.bytes = bytes_of(columns);
  e.columns = std::move(columns);
  bytes_ += e.bytes;
}

}  // namespace torvik::genome
