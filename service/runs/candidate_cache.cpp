/*
 * Writes candidate details from pre-encoded JSON pieces and keeps those pieces in a byte-bounded,
 * least recently used cache. encode_members turns a record into key and text pairs, and
 * detail_text joins a run's pairs with a report's without parsing again. In the cache, lru_ owns
 * the slots, index_ finds them by run, owner and rank, and runs_in_use_ counts the entries behind
 * each shared run result. One mutex guards these together with the versions and the byte total, so
 * they must change together.
 */
#include "service/runs/candidate_cache.hpp"

#include "service/web/http.hpp"

#include <array>
#include <string_view>

namespace torvik::service::runs {

using json::Json;

namespace {

constexpr const char* kCandidateWarning =
    "Candidates are ranked by net profit on this run's OOS period. Since this OOS period was used for ranking and "
    "selection, it is not an untouched validation set; confirm a final strategy on fresh forward data.";

// Encoded once, on the first call, and shared by later replies.
const std::string& encoded_warning() {
  static const std::string text = web::json_text(Json(kCandidateWarning));
  return text;
}

const std::string* report_value(const EncodedMembers& report, std::string_view key) {
  for (const auto& [k, v] : report.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The key is encoded here, but the value must already be JSON text, since it is copied as it
// stands.
void append_member(std::string& out, bool& first, const std::string& key, const std::string& value) {
  if (!first) out += ',';
  first = false;
  out += web::json_text(Json(key));
  out += ':';
  out += value;
}

}  // namespace

EncodedMembers encode_members(const Json& record) {
  EncodedMembers out;
  // A record that is not an object gives no members, so a detail built on it holds just the
  // report, the rank and the warning.
  if (!record.is_object()) return out;
  out.members.reserve(record.size());
  for (auto it = record.begin(); it != record.end(); ++it) {
    std::string text = web::json_text(it.value());
    // Punctuation is not counted: {"a":1} counts 2 bytes, one for the key and one for the value.
    out.bytes += it.key().size() + text.size();
    out.members.emplace_back(it.key(), std::move(text));
  }
  return out;
}

std::string detail_text(const CandidateEntry& entry) {
  const EncodedMembers& run = *entry.run;
  const std::string rank = std::to_string(entry.rank);
  std::string out;
  out.reserve(run.bytes + entry.report.bytes + run.members.size() * 4 + 64);
  out += '{';
  bool first = true, has_rank = false, has_warning = false;
  for (const auto& [key, value] : run.members) {
    // With a run holding a and b and a report holding b and c, the reply has a, the report's b,
    // then c, the rank and the warning.
    if (const std::string* laid = report_value(entry.report, key)) {
      append_member(out, first, key, *laid);
    } else if (key == "candidate_rank") {
      append_member(out, first, key, rank);
      has_rank = true;
    } else if (key == "candidate_selection_warning") {
      append_member(out, first, key, encoded_warning());
      has_warning = true;
    } else {
      append_member(out, first, key, value);
    }
  }
  for (const auto& [key, value] : entry.report.members) {
    bool stored = false;
    // Members the run also holds were written in the first pass; writing them again would repeat
    // the key.
    for (const auto& member : run.members) stored = stored || member.first == key;
    if (!stored) append_member(out, first, key, value);
  }
  if (!has_rank) append_member(out, first, "candidate_rank", rank);
  if (!has_warning) append_member(out, first, "candidate_selection_warning", encoded_warning());
  out += '}';
  return out;
}

CandidateCache::CandidateCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

std::shared_ptr<const CandidateEntry> CandidateCache::find(const std::string& run_id, const std::string& owner,
                                                           std::int64_t rank) {
  std::lock_guard lock(mutex_);
  auto at = index_.find(Key{run_id, owner, rank});
  if (at == index_.end()) return nullptr;
  auto version = versions_.find(run_id);
  // raise() removes the entries of one owner only, so an outdated entry under another owner is
  // dropped here when it is next asked for. A run that was never raised has version 0.
  if (at->second->version != (version == versions_.end() ? 0 : version->second)) {
    erase_locked(at->second);
    return nullptr;
  }
  // Moves the node to the front without copying it, so the iterator kept in index_ stays valid.
  lru_.splice(lru_.begin(), lru_, at->second);
  return at->second->entry;
}

// What the entry would add to bytes_. With a run result of 900 bytes and reports of 100, the first
// rank costs 1000 and the second 100.
std::size_t CandidateCache::bytes_with_locked(const CandidateEntry& entry) const {
  const bool shared = entry.run && runs_in_use_.contains(entry.run.get());
  return entry.report.bytes + (entry.run && !shared ? entry.run->bytes : 0);
}

bool CandidateCache::store(const std::string& run_id, const std::string& owner, std::int64_t rank,
                           std::uint64_t version, std::shared_ptr<const CandidateEntry> entry) {
  std::lock_guard lock(mutex_);
  auto current = versions_.find(run_id);
  if (version != (current == versions_.end() ? 0 : current->second)) return false;
  const Key key{run_id, owner, rank};
  // The replaced entry goes first so that its bytes are not counted twice; it is gone even if the
  // new one then proves too large.
  if (auto at = index_.find(key); at != index_.end()) erase_locked(at->second);
  const std::size_t run_bytes = entry->run ? entry->run->bytes : 0;
  // Also makes the eviction loop end with room: an empty cache can hold whatever passes this test.
  if (entry->report.bytes + run_bytes > capacity_) return false;
  // Evict from the old end until the entry fits; an evicted entry may release the run result
  // this one shares, so its cost is taken again after each eviction.
  while (!lru_.empty() && bytes_ + bytes_with_locked(*entry) > capacity_) erase_locked(std::prev(lru_.end()));
  // The cost must be taken before the run is marked in use, or the run's own bytes would be left
  // out. The entry is moved into its slot only after both lines.
  bytes_ += bytes_with_locked(*entry);
  if (entry->run) ++runs_in_use_[entry->run.get()];
  lru_.push_front(Slot{key, version, std::move(entry)});
  index_[key] = lru_.begin();
  return true;
}

// The run's bytes are given back with its last entry. The slot goes last, because the key and the
// entry used above it live inside it; its pointer also keeps the run's address from being reused
// while it is counted.
void CandidateCache::erase_locked(std::list<Slot>::iterator it) {
  const CandidateEntry& entry = *it->entry;
  bytes_ -= entry.report.bytes;
  if (entry.run) {
    auto use = runs_in_use_.find(entry.run.get());
    if (use != runs_in_use_.end() && --use->second == 0) {
      bytes_ -= entry.run->bytes;
      runs_in_use_.erase(use);
    }
  }
  index_.erase(it->key);
  lru_.erase(it);
}

std::uint64_t CandidateCache::version(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto at = versions_.find(run_id);
  return at == versions_.end() ? 0 : at->second;
}

void CandidateCache::raise(const std::string& run_id, const std::string& owner) {
  std::lock_guard lock(mutex_);
  // The number stays after the entries are gone, so a build begun earlier is still refused when it
  // tries to store.
  ++versions_[run_id];
  // The keys of the run and owner first, then their removal.
  std::vector<std::list<Slot>::iterator> gone;
  // Keys sort by run, owner and rank, so this range starts at the lowest possible rank and ends at
  // the first key of another owner or run. Erasing inside the loop would invalidate its iterator.
  for (auto at = index_.lower_bound(Key{run_id, owner, INT64_MIN});
       at != index_.end() && std::get<0>(at->first) == run_id && std::get<1>(at->first) == owner; ++at) {
    gone.push_back(at->second);
  }
  for (auto it : gone) erase_locked(it);
}

// Sharing goes by address: two equal copies of a run result would be counted twice. The lookup
// does not change which entries are evicted first.
std::shared_ptr<const EncodedMembers> CandidateCache::run_members(const std::string& run_id, const std::string& owner,
                                                                  std::uint64_t version) const {
  std::lock_guard lock(mutex_);
  for (auto at = index_.lower_bound(Key{run_id, owner, INT64_MIN});
       at != index_.end() && std::get<0>(at->first) == run_id && std::get<1>(at->first) == owner; ++at) {
    if (at->second->version == version) return at->second->entry->run;
  }
  return nullptr;
}

std::size_t CandidateCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t CandidateCache::entries() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace torvik::service::runs
