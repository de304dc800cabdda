// The progress reports of a research run, one builder per stage, in the order a run sends them:
//
//   stage              current / total            message
//   population_init    0 / I*P*G                  "Initialized 3 islands · 75 genomes each · 40 generations queued"
//   is_search          genomes handled / I*P*G    "Genetic generation 2/40 · island 1/3 · Modular GP Strategy
//                                                  · IS fitness +3.14 · island hall-of-fame +4.00"
//   oos_ranking        position / members or rows "Ranked OOS net profit for candidate 4/120"
//   monte_carlo        rank / bank size           "Monte Carlo candidate 2/12 · 10,000 paths"
//   wfo_anchored       rank / bank size           "Walk-forward candidate 2/12 · 4 folds"
//   validation         bank size / bank size      "Validation gates complete: 3/12 candidates passed all gates"
//
// (" · " is a blank, U+00B7 and a blank.) The two search stages carry a detail mapping whose keys
// and order are fixed here; the others carry none. Every value is JSON-ready: a NaN score reads
// as the rejected score, metrics pass through the storable-metric rule.
#pragma once

#include "engine/json/json.hpp"
#include "engine/search/run_callbacks.hpp"
#include "engine/search/stages.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::search {

// Genomes the parent fill must collect before breeding starts; reported in every search detail.
inline constexpr std::int64_t kParentPoolTarget = 100;
// Genomes listed per island in the population report.
inline constexpr std::size_t kPopulationSampleSize = 32;

// "10,000": a whole number with a comma between groups of three digits.
std::string grouped_integer(std::int64_t value);
// "+3.14" (explicit sign, two decimals) for a valid score, else "no valid candidate yet".
std::string fitness_label(double score);
// The searched families as a message names them: the one family's name, else "<n> families".
std::string search_scope(const std::vector<std::string>& allowed_families);

// ---- the genetic search ------------------------------------------------------------------

// "population_init": after the first islands are drawn. The detail lists every island with its
// first 32 genomes (id and family).
Progress population_init_progress(std::int64_t generations, std::int64_t islands, std::int64_t population,
                                  const std::vector<std::vector<json::Json>>& island_genomes);

// What one "is_search" report is made of.
struct SearchProgress {
  bool in_fill = false;                // a parent-fill pass
  std::int64_t parent_pool_count = 0;  // distinct qualified genomes the fill has collected
  std::int64_t generation = 0;         // 0 during the fill, else completed bred generations + 1
  std::int64_t generation_total = 0;   // G
  std::int64_t island = 0;             // from 1
  std::int64_t island_total = 0;       // I
  std::int64_t current = 0;            // genomes handled in bred generations (0 in the fill)
  std::int64_t total = 0;              // I * P * G
  std::string scope;                   // search_scope of the allowed families
  double island_best = 0.0;            // best row score of this island in this pass so far
  double island_hof_fitness = 0.0;     // the hall-of-fame score, or island_best without one
  const json::Json* genome = nullptr;  // the current genome
  double fitness = 0.0;                // its row score
  const json::Json* metrics = nullptr;  // its in-sample metrics
  std::int64_t tested = 0;             // distinct genomes evaluated so far
  std::int64_t validated = 0;          // of them, those with a valid score
  const std::string* genome_id = nullptr;  // the current genome's id when the caller has it
};
Progress is_search_progress(const SearchProgress& s);

// ---- ranking and validation --------------------------------------------------------------

enum class OosRankingStep {
  BankMember,  // "Leaderboard member n/total"
  Ranked,      // "Ranked OOS net profit for candidate n/total"
  Excluded,    // "Excluded candidate n/total: prop-rule screen failed"
};
Progress oos_ranking_progress(OosRankingStep step, std::int64_t position, std::int64_t total);

// After a member's Monte Carlo test; `iterations` is the report's iteration count.
Progress monte_carlo_progress(std::int64_t rank, std::int64_t bank_size, std::int64_t iterations);
// After a member's walk-forward test; `requested_folds` is the setting as given, not clamped.
Progress wfo_progress(std::int64_t rank, std::int64_t bank_size, std::int64_t requested_folds);
// Once, after the gates.
Progress validation_progress(std::int64_t passed_all_gates, std::int64_t bank_size);

}  // namespace torvik::search
