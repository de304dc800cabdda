// Island populations, survivors, tournaments and children, with every draw checked call by call
// on the scripted generator.
#include "engine/search/islands.hpp"

#include "engine/errors/errors.hpp"
#include "engine/search/search_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace torvik::search {
namespace {

using random::MersenneRandom;
using random::ScriptedRandom;
using Log = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Random genomes limited to one entry block and one order block, so each takes a known run of
// draws: the family choice, then entry count, block sample, Donchian period and shift, order
// choice, stop/target period and multiples, trailing, breakeven and bar limit.
genome::ModularBlocks one_block() {
  genome::ModularBlocks b;
  b.entry = {"donchian_channel_breakout"};
  b.order = {"order_market_next_open"};
  return b;
}

const Log kGenomeDraws = {"below(1)", "below(3)", "below(1)", "below(15)", "below(2)", "below(1)",
                          "below(16)", "below(26)", "below(23)", "below(11)", "below(7)", "below(51)"};

// Scripts one random genome whose Donchian period is 10 + 5 * tag (tag < 15).
void script_genome(ScriptedRandom& rng, std::uint64_t tag) {
  for (std::uint64_t v : {0u, 0u, 0u}) rng.push_below(v);  // family, one entry, the block
  rng.push_below(tag);
  for (int i = 0; i < 8; ++i) rng.push_below(0);
}

std::int64_t tag_of(const Json& spec) {
  return (spec["entry_conditions"][0]["params"]["period"].get<std::int64_t>() - 10) / 5;
}

std::vector<std::vector<std::int64_t>> tags_of(const Islands& islands) {
  std::vector<std::vector<std::int64_t>> out;
  for (const Island& island : islands) {
    out.emplace_back();
    for (const Json& spec : island) out.back().push_back(tag_of(spec));
  }
  return out;
}

Log repeated(const Log& draws, std::size_t times) {
  Log out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), draws.begin(), draws.end());
  return out;
}

SearchState state_of(random::Random& rng, std::int64_t islands, std::int64_t population) {
  SearchState s;
  s.islands = islands;
  s.population = population;
  s.crossover_rate = 0.7;
  s.rng = &rng;
  s.allowed_families = {"Modular GP Strategy"};
  s.modular_blocks = one_block();
  return s;
}

Json survivor(int n) { return Json{{"family", "EMA crossover"}, {"params", {{"fast", n}, {"slow", 50}}}}; }
int survivor_of(const Json& spec) { return spec["params"]["fast"].get<int>(); }

// Adds survivors n with the given scores to the cache and the parent pool, in this order.
void add_parents(SearchState& s, const std::vector<std::pair<int, double>>& rows) {
  for (const auto& [n, score] : rows) {
    const std::string key = genome_key(survivor(n));
    s.cache.insert(key, RankedRow{score, survivor(n), Json::object()});
    s.parent_keys.insert(key);
  }
}

// Survivor numbers, or -tag - 1 for random genomes, per island.
std::vector<std::vector<int>> members_of(const Islands& islands) {
  std::vector<std::vector<int>> out;
  for (const Island& island : islands) {
    out.emplace_back();
    for (const Json& spec : island) {
      out.back().push_back(spec.contains("architecture") ? -static_cast<int>(tag_of(spec)) - 1 : survivor_of(spec));
    }
  }
  return out;
}

// ---- random islands ----------------------------------------------------------------------

TEST(RandomIslands, DrawIslandByIslandWithAFamilyChoicePerGenome) {
  ScriptedRandom rng;
  for (std::uint64_t tag = 0; tag < 6; ++tag) script_genome(rng, tag);
  SearchState s = state_of(rng, 2, 3);
  const Islands islands = random_islands(s);
  EXPECT_EQ(tags_of(islands), (std::vector<std::vector<std::int64_t>>{{0, 1, 2}, {3, 4, 5}}));
  EXPECT_EQ(rng.log(), repeated(kGenomeDraws, 6));
  EXPECT_TRUE(rng.exhausted());
  EXPECT_EQ(islands[0][0]["family"], "Modular GP Strategy");
}

TEST(RandomIslands, TheChosenFamilyTakesItsOwnRanges) {
  // Two families: the choice draws below(2), and the family's custom ranges pin its parameters.
  ScriptedRandom rng;
  for (std::uint64_t v : {1u, 0u, 0u, 5u}) rng.push_below(v);
  SearchState s = state_of(rng, 1, 1);
  s.allowed_families = {"Modular GP Strategy", "EMA crossover"};
  s.family_ranges = {{"EMA crossover", {{"fast", {8, 8, 1}}, {"slow", {40, 40, 1}}}}};
  const Islands islands = random_islands(s);
  EXPECT_EQ(rng.log(), (Log{"below(2)", "below(1)", "below(1)", "below(19)"}));
  EXPECT_EQ(islands[0][0]["params"]["slope_lookback"], 7);
  EXPECT_EQ(islands[0][0]["family"], "EMA crossover");
  EXPECT_EQ(islands[0][0]["params"]["fast"], 8);
  EXPECT_EQ(islands[0][0]["params"]["slow"], 40);
}

// ---- islands from survivors ----------------------------------------------------------------

TEST(IslandsFromSurvivors, DealsTheBestRoundRobinAndTopsUpFromOneFullRandomSet) {
  struct Case {
    const char* name;
    std::int64_t islands, population;
    std::vector<std::pair<int, double>> parents;
    std::vector<std::vector<int>> members;  // survivors by number, random genomes as -tag - 1
  };
  const Case cases[] = {
      // Equal scores keep the order the keys joined the pool; NaN sorts as rejected.
      {"ties and NaN", 2, 3, {{1, 2.0}, {2, 5.0}, {3, kNaN}, {4, 2.0}, {5, -1e9}},
       {{2, 4, 5}, {1, 3, -4}}},
      {"one island", 1, 4, {{1, 1.0}, {2, 3.0}}, {{2, 1, -1, -2}}},
      {"fewer survivors than islands", 3, 2, {{1, 1.0}}, {{1, -1}, {-3, -4}, {-5, -6}}},
      {"more survivors than places", 2, 2, {{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}, {5, 5.0}, {6, 6.0}},
       {{6, 4}, {5, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom rng;
    const auto places = static_cast<std::size_t>(c.islands * c.population);
    for (std::uint64_t tag = 0; tag < places; ++tag) script_genome(rng, tag);
    SearchState s = state_of(rng, c.islands, c.population);
    add_parents(s, c.parents);
    EXPECT_EQ(members_of(islands_from_survivors(s)), c.members);
    // Always one full set of random islands, even when no place is left for them.
    EXPECT_EQ(rng.log(), repeated(kGenomeDraws, places));
  }
}

TEST(IslandsFromSurvivors, SkipsKeysWithoutARowAndRepeatsTheDealWithNewTopUps) {
  MersenneRandom rng(11);
  SearchState s = state_of(rng, 2, 2);
  add_parents(s, {{1, 4.0}, {2, 3.0}, {3, 2.0}});
  s.parent_keys.insert("a key the cache does not hold");
  const Islands first = islands_from_survivors(s);
  const Islands second = islands_from_survivors(s);
  EXPECT_EQ(members_of(first)[0], (std::vector<int>{1, 3}));
  EXPECT_EQ(members_of(second)[0], (std::vector<int>{1, 3}));
  EXPECT_EQ(survivor_of(first[1][0]), 2);
  EXPECT_NE(json::dumps(first[1][1]), json::dumps(second[1][1]));  // a fresh random genome each time
}

// ---- tournament --------------------------------------------------------------------------

TEST(Tournament, BestOfThreeDrawnWithoutReplacement) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::vector<std::uint64_t> script;
    Log draws;
    std::size_t winner;
  };
  const Case cases[] = {
      // Pool method: positions 1, then 4 (moved into place 1), then 0.
      {"pool method", {5.0, 1.0, 2.0, 3.0, 4.0}, {1, 1, 0}, {"below(5)", "below(4)", "below(3)"}, 0},
      {"ties go to the first drawn", {2.0, 7.0, 7.0, 7.0}, {3, 1, 0}, {"below(4)", "below(3)", "below(2)"}, 3},
      {"a NaN score reads as rejected", {kNaN, -5.0}, {0, 0}, {"below(2)", "below(1)"}, 1},
      {"one parent still draws", {1.0}, {0}, {"below(1)"}, 0},
      {"two parents, both sampled", {1.0, 2.0}, {0, 0}, {"below(2)", "below(1)"}, 1},
      // 22 parents: redraw method; a position drawn twice is drawn again.
      {"redraw method", std::vector<double>(22, 1.0), {9, 9, 4, 20}, {"below(22)", "below(22)", "below(22)", "below(22)"},
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom rng;
    for (std::uint64_t v : c.script) rng.push_below(v);
    SearchState s = state_of(rng, 1, 1);
    std::vector<RankedRow> rows;
    for (std::size_t i = 0; i < c.scores.size(); ++i) rows.push_back({c.scores[i], survivor(static_cast<int>(i)), {}});
    for (const RankedRow& r : rows) s.parents.push_back(&r);
    const RankedRow& picked = tournament_pick(s);
    EXPECT_EQ(&picked, &rows[c.winner]);
    EXPECT_EQ(rng.log(), c.draws);
    EXPECT_TRUE(rng.exhausted());
  }
}

TEST(Tournament, NeedsAParent) {
  ScriptedRandom rng;
  SearchState s = state_of(rng, 1, 1);
  EXPECT_THROW(tournament_pick(s), InvalidValueError);
}

TEST(BreedingParents, ValidRowsOrAllRows) {
  const RankedRow a{3.0, {}, {}}, b{-1e9, {}, {}}, c{1.0, {}, {}};
  EXPECT_EQ(breeding_parents({&a, &c, &b}), (std::vector<const RankedRow*>{&a, &c}));
  EXPECT_EQ(breeding_parents({&b}), (std::vector<const RankedRow*>{&b}));
  std::vector<const RankedRow*> rows = {&c, &b, &a};
  sort_rows_by_score(rows);
  EXPECT_EQ(rows, (std::vector<const RankedRow*>{&a, &c, &b}));
}

// ---- children ----------------------------------------------------------------------------

TEST(GeneticChild, IsTheModularChildWithNoDrawOfItsOwn) {
  MersenneRandom setup(5);
  const Json first = genome::to_json(genome::modular_gp_random_spec(setup));
  const Json second = genome::to_json(genome::modular_gp_random_spec(setup));
  for (std::int64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    MersenneRandom a(seed), b(seed);
    const Json child = genetic_child(a, first, second, 0.7, {{"EMA crossover", {{"fast", {5, 6, 1}}}}},
                                     {"Modular GP Strategy"}, {});
    const Json expected = genome::to_json(genome::modular_gp_child(b, first, second, 0.7));
    EXPECT_EQ(json::dumps(child), json::dumps(expected));
    EXPECT_EQ(a.next_u32(), b.next_u32());  // both generators at the same place
  }
}

// ---- a seeded run ------------------------------------------------------------------------

// Random islands, a survivor deal, tournaments and children from one seed, as text.
std::string seeded_run(std::int64_t seed) {
  MersenneRandom rng(seed);
  SearchState s = state_of(rng, 2, 4);
  s.modular_blocks = {};
  std::string out;
  const Islands first = random_islands(s);
  for (const Island& island : first) {
    for (std::size_t j = 0; j < island.size(); ++j) {
      const std::string key = genome_key(island[j]);
      s.cache.insert(key, RankedRow{static_cast<double>(j % 3), island[j], Json::object()});
      if (j % 2 == 0) s.parent_keys.insert(key);
    }
  }
  const Islands next = islands_from_survivors(s);
  std::vector<const RankedRow*> rows;
  for (const auto& entry : s.cache.entries()) rows.push_back(&entry.row);
  sort_rows_by_score(rows);
  s.parents = breeding_parents(rows);
  for (int i = 0; i < 4; ++i) {
    const RankedRow& a = tournament_pick(s);
    const RankedRow& b = tournament_pick(s);
    out += json::dumps(genetic_child(rng, a.spec, b.spec, s.crossover_rate, s.family_ranges, s.allowed_families,
                                     s.modular_blocks));
  }
  for (const Island& island : next) {
    for (const Json& spec : island) out += genome_id(spec);
  }
  return out;
}

TEST(IslandOperations, ASeededRunRepeatsByteForByte) {
  EXPECT_EQ(seeded_run(73021), seeded_run(73021));
  EXPECT_NE(seeded_run(73021), seeded_run(73022));
}

}  // namespace
}  // namespace torvik::search
