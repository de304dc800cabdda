// The cache of candidate details, bounded by bytes. A candidate detail is the stored run result
// with one candidate's report laid over it; the cache keeps the parts apart: the run result's
// top-level members once per run, encoded as the reply writes them, and per (run, owner, rank)
// only the report's eight members and the rank. A reply is written from the two, so no entry
// copies the whole result.
//
// Every entry carries the version of the stored result it was built from. The cache holds the
// version of each run (raised by every save of the run); a store of an older version is dropped,
// so a build that ends after an edit cannot bring the old bank back. The bound counts the encoded
// bytes of the reports and of the run results they use; the least recently used entries go first.
//
//   CandidateCache cache(kCandidateCacheBytes);
//   const auto v = cache.version(run_id);          // before the stored result is read
//   cache.store(run_id, owner, 2, v, entry);       // false: stale or larger than the bound
//   if (auto hit = cache.find(run_id, owner, 2)) reply(detail_text(*hit));
//   cache.raise(run_id, owner);                    // after a save: every rank of the run gone
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace torvik::service::runs {

inline constexpr std::size_t kCandidateCacheBytes = std::size_t{256} << 20;

// The members of a JSON object, each value encoded as a reply encodes it (compact UTF-8).
struct EncodedMembers {
  std::vector<std::pair<std::string, std::string>> members;
  std::size_t bytes = 0;  // keys and values
};
// Throws InvalidValueError for a non-finite number.
EncodedMembers encode_members(const json::Json& record);

struct CandidateEntry {
  std::shared_ptr<const EncodedMembers> run;  // the stored run result, shared by its ranks
  EncodedMembers report;                      // the candidate report
  std::int64_t rank = 0;
};

// The candidate detail as reply text: the run's members in their order with the report's values
// in place, the report's other members after them, then `candidate_rank` (in place when the
// run holds one) and the candidate warning in place of the run's.
std::string detail_text(const CandidateEntry& entry);

class CandidateCache {
 public:
  explicit CandidateCache(std::size_t capacity_bytes = kCandidateCacheBytes);

  std::shared_ptr<const CandidateEntry> find(const std::string& run_id, const std::string& owner, std::int64_t rank);
  // Stores unless `version` is no longer the run's or the entry alone exceeds the bound; evicts
  // the least recently used entries to make room.
  bool store(const std::string& run_id, const std::string& owner, std::int64_t rank, std::uint64_t version,
             std::shared_ptr<const CandidateEntry> entry);
  std::uint64_t version(const std::string& run_id) const;
  // Raises the run's version and removes every entry of the run and owner.
  void raise(const std::string& run_id, const std::string& owner);
  // The encoded run result an entry of this run and version already uses, to share it.
  std::shared_ptr<const EncodedMembers> run_members(const std::string& run_id, const std::string& owner,
                                                    std::uint64_t version) const;

  std::size_t bytes() const;
  std::size_t entries() const;
  std::size_t capacity() const { return capacity_; }

 private:
  using Key = std::tuple<std::string, std::string, std::int64_t>;
  struct Slot {
    Key key;
    std::uint64_t version;
    std::shared_ptr<const CandidateEntry> entry;
  };
  void erase_locked(std::list<Slot>::iterator it);
  std::size_t bytes_with_locked(const CandidateEntry& entry) const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Slot> lru_;  // most recently used first
  std::map<Key, std::list<Slot>::iterator> index_;
  std::map<std::string, std::uint64_t> versions_;
  // Encoded run results in use: how many entries share each.
  std::map<const EncodedMembers*, std::size_t> runs_in_use_;
  std::size_t bytes_ = 0;
};

}  // namespace torvik::service::runs
