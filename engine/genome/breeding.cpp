/*
 * Breeds one child genome from two parents. A child is either a fresh random genome or starts as a
 * crossover or a copy of one parent, then passes through one mutation roll and a final check of
 * its entry count. The steps share the caller's generator, so adding, removing or reordering a
 * draw changes the later results for the same seed. Parameters come from the same grids as fresh
 * genomes, and newly chosen entry blocks from the allowed pool.
 */
#include "engine/genome/genome.hpp"
#include "engine/genome/json_access.hpp"

#include <algorithm>

namespace torvik::genome {

namespace {

constexpr double kImmigrantRate = 0.06;
// Cumulative bounds for a single roll, tested in rising order. With two entries the chances are
// add 0.12, remove 0.10, replace 0.12, redraw 0.21, flip 0.07 and no change 0.38. A branch whose
// size condition fails passes the roll on: with three entries, a roll of 0.05 cannot add and
// removes instead.
constexpr double kAddBelow = 0.12;
constexpr double kRemoveBelow = 0.22;
constexpr double kReplaceBelow = 0.34;
constexpr double kRedrawBelow = 0.55;
constexpr double kFlipBelow = 0.62;
constexpr std::size_t kMaxEntries = 3;

// A skip value beyond the last index, such as the default of unused_ids, excludes no entry from
// the check.
bool uses_block(const std::vector<BlockGene>& entries, const std::string& id, std::size_t skip) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != skip && entries[i].block == id) return true;
  }
  return false;
}

// Pool ids that no entry condition (other than the one at `skip`) uses, in pool order.
std::vector<std::string> unused_ids(const std::vector<std::string>& pool, const std::vector<BlockGene>& entries,
                                    std::size_t skip = static_cast<std::size_t>(-1)) {
  std::vector<std::string> out;
  for (const auto& id : pool) {
    if (!uses_block(entries, id, skip)) out.push_back(id);
  }
  return out;
}

BlockGene fresh_gene(Random& rng, const std::string& block) {
  return BlockGene{block, modular_gp_random_block_params(rng, block)};
}

// Merges the entries by block id, shuffles the ids and keeps the first few. Parents with A, B and
// B, C give a pool of A, B, C, where B carries the second parent's parameters.
Genome crossover(Random& rng, const Genome& first, const Genome& second) {
  // One gene per block id: the place where the id was first met, the copy met last.
  std::vector<BlockGene> pool;
  for (const auto* parent : {&first, &second}) {
    for (const auto& gene : parent->entry_conditions) {
      auto it = std::find_if(pool.begin(), pool.end(), [&](const BlockGene& g) { return g.block == gene.block; });
      if (it == pool.end()) {
        pool.push_back(gene);
      } else {
        *it = gene;
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& gene : pool) names.push_back(gene.block);
  rng.shuffle(names);
  // The inner max keeps the range valid at 1 to 1 when neither parent has entries. The draw still
  // happens, and the loop bound below then copies nothing.
  auto keep_n = static_cast<std::size_t>(
      rng.randint(1, static_cast<std::int64_t>(std::max<std::size_t>(1, std::min(kMaxEntries, names.size())))));

  Genome child;
  for (std::size_t i = 0; i < std::min(keep_n, names.size()); ++i) {
    auto it = std::find_if(pool.begin(), pool.end(), [&](const BlockGene& g) { return g.block == names[i]; });
    child.entry_conditions.push_back(*it);
  }
  const Genome* parents[2] = {&first, &second};
  // Three separate draws, so the order block, the stop block and the management block may come
  // from different parents.
  child.order_type = parents[rng.choice_index(2)]->order_type;
  child.exit_blocks.sl_tp = parents[rng.choice_index(2)]->exit_blocks.sl_tp;
  child.exit_blocks.management = parents[rng.choice_index(2)]->exit_blocks.management;
  return child;
}

// Only two blocks have a mode to flip; other genes stay as they are. A missing or unknown mode
// becomes reversion for rsi_level and breakout for bollinger_band_signal.
void flip_mode(BlockGene& gene) {
  Json& params = gene.params;
  auto mode_is = [&](const char* text) {
    const Json* mode = json::find(params, "mode");
    return mode != nullptr && mode->is_string() && mode->get<std::string>() == text;
  };
  if (gene.block == "rsi_level") {
    params["mode"] = mode_is("reversion") ? "momentum" : "reversion";
  } else if (gene.block == "bollinger_band_signal") {
    params["mode"] = mode_is("breakout") ? "reversion" : "breakout";
  }
}

// Every block gene of the child, in the order a mutation target is chosen from.
std::vector<BlockGene*> all_genes(Genome& child) {
  // The pointers refer into the child itself, so they are valid only until entry_conditions grows
  // or shrinks.
  std::vector<BlockGene*> genes;
  for (auto& gene : child.entry_conditions) genes.push_back(&gene);
  genes.push_back(&child.order_type);
  genes.push_back(&child.exit_blocks.sl_tp);
  genes.push_back(&child.exit_blocks.management);
  return genes;
}

void redraw_number(Random& rng, Genome& child, const ModularBlocks& allowed_blocks) {
  auto genes = all_genes(child);
  BlockGene* target = rng.choice(genes);
  std::vector<std::string> numeric_keys;
  if (target->params.is_object()) {
    for (const auto& [key, value] : target->params.items()) {
      if (detail::is_number(value)) numeric_keys.push_back(key);
    }
  }
  if (!numeric_keys.empty()) {
    const std::string& key = rng.choice(numeric_keys);
    // Draws the block's full parameter set though only one value is kept, so the number of draws
    // depends on the block and not on the key chosen.
    Json fresh = modular_gp_random_block_params(rng, target->block);
    target->params[key] = json::require(fresh, key);
  }
  // The redraw ignores the switches, so they are applied again: with trailing off, a redrawn
  // trail_atr_mult of 1.25 goes back to 0.0.
  if (target == &child.exit_blocks.management) modular_gp_apply_management_toggles(target->params, allowed_blocks);
}

void mutate(Random& rng, Genome& child, const std::vector<std::string>& entry_pool,
            const ModularBlocks& allowed_blocks) {
  auto& entries = child.entry_conditions;
  const double roll = rng.uniform();
  const std::size_t m = entries.size();
  if (roll < kAddBelow && m < kMaxEntries) {
    auto available = unused_ids(entry_pool, entries);
    if (!available.empty()) entries.push_back(fresh_gene(rng, rng.choice(available)));
  } else if (roll < kRemoveBelow && m > 1) {
    // The m > 1 condition means a removal leaves at least one entry.
    auto idx = static_cast<std::size_t>(rng.randrange(static_cast<std::int64_t>(m)));
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(idx));
  } else if (roll < kReplaceBelow && m >= 1) {
    auto idx = static_cast<std::size_t>(rng.randrange(static_cast<std::int64_t>(m)));
    // Skipping idx makes the entry's own id available too, so a replacement may keep the block and
    // change only its parameters.
    auto available = unused_ids(entry_pool, entries, idx);
    // Nothing is available when the other entries use up the pool. The entry then keeps its block,
    // even one outside the pool, and gets fresh parameters.
    std::string block = available.empty() ? entries[idx].block : rng.choice(available);
    entries[idx] = fresh_gene(rng, block);
  } else if (roll < kRedrawBelow) {
    redraw_number(rng, child, allowed_blocks);
  } else if (roll < kFlipBelow) {
    auto genes = all_genes(child);
    flip_mode(*rng.choice(genes));
  }
}

}  // namespace

Genome modular_gp_child(Random& rng, const Json& first, const Json& second, double crossover_rate,
                        const ModularBlocks& allowed_blocks) {
  // Tested before the parents are read, so a parent of another architecture leads to a random
  // genome instead of a parse error.
  if (!is_modular_genome(first) || !is_modular_genome(second)) return modular_gp_random_spec(rng, allowed_blocks);
  // Reading the parents copies every block gene, so nothing the child changes reaches them.
  const Genome a = genome_from_json(first);
  const Genome b = genome_from_json(second);
  return modular_gp_child(rng, a, b, crossover_rate, allowed_blocks);
}

Genome modular_gp_child(Random& rng, const Genome& first, const Genome& second, double crossover_rate,
                        const ModularBlocks& allowed_blocks) {
  if (rng.uniform() < kImmigrantRate) return modular_gp_random_spec(rng, allowed_blocks);

  Genome child;
  if (rng.uniform() < crossover_rate) {
    child = crossover(rng, first, second);
  } else {
    const Genome* parents[2] = {&first, &second};
    child = *parents[rng.choice_index(2)];
  }

  // The pool limits only blocks that are added or swapped in; entries inherited from a parent are
  // not filtered against it.
  const auto entry_pool = modular_gp_entry_pool(allowed_blocks);
  mutate(rng, child, entry_pool, allowed_blocks);

  // Reached when the parents brought no entries and the mutation added none.
  if (child.entry_conditions.empty()) child.entry_conditions.push_back(fresh_gene(rng, rng.choice(entry_pool)));
  // Matters for a copied parent with more than three entries, which keeps its first ones;
  // crossover and mutation stay within the cap themselves.
  if (child.entry_conditions.size() > kMaxEntries) child.entry_conditions.resize(kMaxEntries);
  return child;
}

}  // namespace torvik::genome
