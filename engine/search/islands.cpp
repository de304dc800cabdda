/*
 * Keeps evaluated genomes in the order they were first evaluated and builds new islands from them.
 * The parent pool's keys are looked up in the row cache, ranked by score and dealt out as copies
 * of their specifications, while a tournament reads the parent list, which the caller must fill
 * first. Such lists hold pointers into the cache, so they must not be used once its rows are
 * released. Draws advance a generator the caller supplies, so the order of calls is part of the
 * result.
 */
#include "engine/search/islands.hpp"

#include "engine/errors/errors.hpp"
#include "engine/families/families.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/search/search_records.hpp"

#include <algorithm>

namespace torvik::search {

namespace {

random::Random& generator_of(SearchState& state) {
  if (state.rng == nullptr) throw InvalidValueError("The search state has no generator");
  return *state.rng;
}

// A negative setting counts as zero; cast directly, it would wrap to a huge size.
std::size_t count_of(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

const RankedRow* RowCache::find(const std::string& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].row;
}

const RankedRow& RowCache::insert(const std::string& key, RankedRow row) {
  // The index stored is the size before the push, which is where the new row lands. For a key
  // already held, emplace changes nothing and the row passed in is dropped.
  const auto [it, added] = index_.emplace(key, entries_.size());
  if (added) entries_.push_back(Entry{key, std::move(row)});
  return entries_[it->second].row;
}

std::vector<RankedRow> RowCache::release_ranked() {
  std::vector<const RankedRow*> order;
  order.reserve(entries_.size());
  for (const Entry& entry : entries_) order.push_back(&entry.row);
  sort_rows_by_score(order);
  std::vector<RankedRow> out;
  out.reserve(order.size());
  // The rows are the cache's own: each pointer leads to a row of entries_.
  for (const RankedRow* row : order) out.push_back(std::move(*const_cast<RankedRow*>(row)));
  // Only moved-from rows are left, and pointers given out by find() or insert() dangle from here
  // on.
  entries_.clear();
  index_.clear();
  return out;
}

bool KeyPool::insert(const std::string& key) {
  if (!set_.insert(key).second) return false;
  order_.push_back(key);
  return true;
}

void sort_rows_by_score(std::vector<const RankedRow*>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const RankedRow* a, const RankedRow* b) {
    return sortable_score(a->score) > sortable_score(b->score);
  });
}

std::vector<const RankedRow*> breeding_parents(const std::vector<const RankedRow*>& sorted_rows) {
  std::vector<const RankedRow*> valid;
  for (const RankedRow* row : sorted_rows) {
    if (is_valid_score(row->score)) valid.push_back(row);
  }
  // The fallback to all rows leaves a tournament something to draw from whenever the island has
  // rows.
  return valid.empty() ? sorted_rows : valid;
}

Islands random_islands(SearchState& state) {
  random::Random& rng = generator_of(state);
  Islands out(count_of(state.islands));
  for (Island& island : out) {
    island.reserve(count_of(state.population));
    for (std::size_t j = 0; j < count_of(state.population); ++j) {
      const std::string& family = rng.choice(state.allowed_families);
      island.push_back(families::genetic_random_spec(rng, family, json::value_or_null(state.family_ranges, family),
                                                     state.modular_blocks));
    }
  }
  return out;
}

Islands islands_from_survivors(SearchState& state) {
  std::vector<const RankedRow*> survivors;
  for (const std::string& key : state.parent_keys.in_order()) {
    // A key without a cached row is skipped. The others are gathered in joining order, which the
    // stable sort then keeps among equal scores.
    if (const RankedRow* row = state.cache.find(key)) survivors.push_back(row);
  }
  sort_rows_by_score(survivors);

  const std::size_t islands = count_of(state.islands);
  const std::size_t population = count_of(state.population);
  Islands groups(islands);
  if (islands > 0) {
    // The cap keeps every island at or below its population. With 2 islands of 3 and 4 survivors,
    // island 0 gets the first and third best, island 1 the second and fourth.
    const std::size_t dealt = std::min(survivors.size(), islands * population);
    for (std::size_t p = 0; p < dealt; ++p) groups[p % islands].push_back(survivors[p]->spec);
  }
  // Drawn in full even when no place is free, so the number of survivors does not change how far
  // the generator advances.
  Islands random = random_islands(state);
  for (std::size_t g = 0; g < islands; ++g) {
    for (std::size_t j = 0; groups[g].size() < population; ++j) groups[g].push_back(std::move(random[g][j]));
  }
  return groups;
}

const RankedRow& tournament_pick(SearchState& state) {
  random::Random& rng = generator_of(state);
  if (state.parents.empty()) throw InvalidValueError("A tournament needs at least one parent row");
  // Sampling is without replacement, so a list of two parents can give only two.
  const std::size_t k = std::min<std::size_t>(3, state.parents.size());
  const RankedRow* best = nullptr;
  for (std::size_t i : rng.sample_indices(state.parents.size(), k)) {
    const RankedRow* row = state.parents[i];
    // The strict comparison leaves the earlier draw in place on a tie.
    if (best == nullptr || sortable_score(row->score) > sortable_score(best->score)) best = row;
  }
  return *best;
}

Json genetic_child(random::Random& rng, const Json& first, const Json& second, double crossover_rate,
                   const Json& /*family_ranges*/, const std::vector<std::string>& /*allowed_families*/,
                   const genome::ModularBlocks& modular_blocks) {
  return genome::to_json(genome::modular_gp_child(rng, first, second, crossover_rate, modular_blocks));
}

}  // namespace torvik::search
