// The island genetic search of a research run.
//
// Islands of modular genomes are evaluated in sample, one distinct genome once (the evaluation
// cache is keyed by the genome key); a parent fill runs until 100 distinct qualified genomes are
// known, then `genetic_generations` generations are bred with elitism, tournaments, the modular
// crossover and mutation, immigrants when the search stagnates, an island hall of fame and ring
// migration. Newly qualified genomes go to `on_batch` after every second bred generation (the
// candidate bank), and every evaluated genome's in-sample equity sketch comes back in the
// result under its genome id.
//
// Every draw, redraw, child, immigrant, callback and decision happens in a fixed order (callbacks
// on the calling thread; redraws on the thread that settles, taken from those drawn ahead only
// when they are the very next draw); a pool only evaluates genomes, and its records are taken in
// island order, so the same data and settings give the same search with no pool and with any
// number of workers.
//
// The bars, the settings, the pool and the callbacks come from the run environment: the search
// works on its in-sample bars and the run's pool (in the calling process without one).
//
//   GeneticSearchInputs in{.allowed_families = {std::string(genome::MODULAR_GP_FAMILY_LABEL)}};
//   GeneticSearchResult result = genetic_search(in, env);   // every distinct genome, best first
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/search_config.hpp"
#include "engine/search/islands.hpp"
#include "engine/search/run_environment.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvik::search {

// The most fill cycles a parent fill may take to collect kParentPoolTarget (progress.hpp)
// distinct qualified genomes.
inline constexpr std::int64_t kFillSafetyCap = 200;
// Redraws of a genome whose signal has too few entries.
inline constexpr int kMaxDegenerateRedraws = 12;
// A generation with fewer new genomes than this share of its islands is stagnant, and then each
// child is an immigrant with this chance.
inline constexpr double kStagnationThreshold = 0.15;
inline constexpr double kImmigrantProbability = 0.35;
// Bred genomes between two progress reports.
inline constexpr std::int64_t kProgressEvery = 5;
// How many genomes of a bred island are settled (drawn, tested, sent) ahead of the one taken.
inline constexpr std::size_t kSettleAhead = 16;

// The search's own settings.
struct GeneticSearchInputs {
  std::vector<std::string> allowed_families;   // in research runs the modular label alone
  std::vector<json::Json> seed_specs;          // placed into place 0 of the first islands
  // Each batch of newly qualified genomes, in order (the bank's update; see event_order.hpp for
  // how a run lets it run beside the search). Empty: no batch is made.
  std::function<void(std::vector<json::Json>)> on_batch;
};

struct GeneticSearchResult {
  std::vector<RankedRow> ranked;         // every distinct genome evaluated, best first (stable)
  std::int64_t unique_evaluated = 0;     // ranked.size()
  json::Json is_sketches = json::Json::object();  // genome id -> in-sample equity sketch
  // How the redraws of the genomes evaluated were made: taken from those drawn ahead and
  // evaluated by the pool meanwhile, or drawn in place; and how many were sent ahead in all.
  struct Redraws {
    std::int64_t ahead = 0;
    std::int64_t in_place = 0;
    std::int64_t sent_ahead = 0;
    std::int64_t tested_here = 0;  // of those taken ahead: tested here, their record still on its way
  } redraws;
};

// The seed of the search's random generator: the settings' Monte Carlo seed mixed with the
// number of in-sample bars.
inline std::int64_t search_seed(const SearchConfig& cfg, std::size_t is_rows) {
  return cfg.mc_seed ^ (static_cast<std::int64_t>(is_rows) << 1);
}

// Raises InvalidValueError for settings out of range (before any genome is drawn), a parent fill
// that cannot reach its target, RunCancelled when the cancel check answers true before a genome,
// and whatever an in-process evaluation or a callback raises. The environment's pool is never
// shut down here.
GeneticSearchResult genetic_search(const GeneticSearchInputs& inputs, const RunEnvironment& env);

// The settings checks alone (islands, population, crossover rate, generations, families).
void check_genetic_settings(const SearchConfig& cfg, const std::vector<std::string>& allowed_families);

}  // namespace torvik::search
