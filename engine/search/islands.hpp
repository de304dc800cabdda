// The populations of the island genetic search and the operations that draw and breed them,
// over the search's own state:
//   random_islands         a full set of I islands of P random genomes, island by island
//   islands_from_survivors the qualified parent pool dealt round-robin over the islands, best
//                          first, topped up from one full set of random islands
//   tournament_pick        the best of three parents drawn without replacement
//   genetic_child          the modular crossover and mutation of two parents
// Every draw comes from the state's generator in a fixed order, so the same seed gives the same
// islands; every ordering of rows is stable and reads a NaN score as the rejected score.
#pragma once

#include "engine/genome/genome.hpp"
#include "engine/json/json.hpp"
#include "engine/random/search_random.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace torvik::search {

using json::Json;

// One evaluated genome: its ranking value (the fitness, or -1e9 when the in-sample prop screen
// failed), the specification as evaluated and its in-sample metrics.
struct RankedRow {
  double score = 0.0;
  Json spec;
  Json metrics;
};

// The evaluation cache: canonical genome key to ranked row, in the order of first evaluation.
// Rows are never replaced and never move, so pointers to them stay valid while the cache lives.
class RowCache {
 public:
  struct Entry {
    std::string key;
    RankedRow row;
  };

  const RankedRow* find(const std::string& key) const;
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // Adds the row under `key` unless the key is held already; the row held under the key.
  const RankedRow& insert(const std::string& key, RankedRow row);
  std::size_t size() const { return entries_.size(); }
  const std::deque<Entry>& entries() const { return entries_; }
  // Every row, best score first (stable), moved out: the cache is empty afterwards.
  std::vector<RankedRow> release_ranked();

 private:
  std::deque<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A set of genome keys that remembers the order in which keys joined it (the parent pool; its
// order decides how survivors with equal scores are dealt, so it must not depend on hashing).
class KeyPool {
 public:
  // True when the key is new.
  bool insert(const std::string& key);
  bool contains(const std::string& key) const { return set_.count(key) != 0; }
  std::size_t size() const { return order_.size(); }
  const std::vector<std::string>& in_order() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::unordered_set<std::string> set_;
};

// Rows sorted by score, highest first; stable, so equal scores keep their order, and a NaN
// score sorts as the rejected score.
void sort_rows_by_score(std::vector<const RankedRow*>& rows);

// The parents of an island: its sorted rows with a valid score, or all of them when none is.
std::vector<const RankedRow*> breeding_parents(const std::vector<const RankedRow*>& sorted_rows);

using Island = std::vector<Json>;
using Islands = std::vector<Island>;

// What the island operations read. The genetic search owns and fills it.
struct SearchState {
  std::int64_t islands = 0;       // I, genetic_islands
  std::int64_t population = 0;    // P, genetic_population
  double crossover_rate = 0.0;    // genetic_crossover_rate
  random::Random* rng = nullptr;  // the search generator
  std::vector<std::string> allowed_families;
  Json family_ranges = Json::object();  // family name -> custom parameter ranges
  genome::ModularBlocks modular_blocks;
  RowCache cache;
  KeyPool parent_keys;
  std::vector<const RankedRow*> parents;  // the island being bred (breeding_parents)
};

// I islands of P random specifications, island-major: for each member a family choice (drawn
// even over a single family), then that family's random specification with all its draws.
Islands random_islands(SearchState& state);

// The parent pool's rows, best first, the first I x P of them dealt round-robin (the best to
// island 0, the second to island 1, ...), each island topped up to P from the same island of one
// full random_islands() call, made whatever the number of survivors.
Islands islands_from_survivors(SearchState& state);

// The best of min(3, parents) rows sampled without replacement; among equal scores the first
// drawn. InvalidValueError when there are no parents.
const RankedRow& tournament_pick(SearchState& state);

// The child of two parents: the modular crossover and mutation, drawn from `rng`. Makes no draw
// of its own; the family ranges and allowed families do not affect a modular genome.
Json genetic_child(random::Random& rng, const Json& first, const Json& second, double crossover_rate,
                   const Json& family_ranges, const std::vector<std::string>& allowed_families,
                   const genome::ModularBlocks& modular_blocks);

}  // namespace torvik::search
