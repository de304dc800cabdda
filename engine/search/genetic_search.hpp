// The island genetic search of a research run.
//
// Islands of modular genomes are evaluated in sample, one distinct genome once (the evaluation
// cache is keyed by the genome key); a parent fill runs until 100 distinct qualified genomes are
// known, then `genetic_generations` generations are bred with elitism, tournaments, the modular
// crossover and mutation, immigrants when the search stagnates, an island hall of fame and ring
// migration. Newly qualified genomes go to `on_generation_end` after every second bred
// generation (the candidate bank), and every evaluated genome's equity sketch goes into the
// settings' `is_sketches` under its genome id.
//
// Every draw, redraw, child, immigrant, callback and decision happens on the calling thread in
// a fixed order; a pool only evaluates genomes, and its records are taken in island order, so the
// same data and settings give the same search with no pool and with any number of workers.
//
//   GeneticSearchInputs in{.is_df = bars.slice(0, split), .info = &info, .cfg = &cfg,
//                          .allowed_families = {std::string(genome::MODULAR_GP_FAMILY_LABEL)}};
//   GeneticSearchResult result = genetic_search(in);   // every distinct genome, best first
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/search/islands.hpp"
#include "engine/search/run_callbacks.hpp"
#include "engine/search/task_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvik::search {

// Distinct qualified genomes the parent fill must collect, and the most fill cycles it may take.
inline constexpr std::size_t PARENT_POOL_TARGET = 100;
inline constexpr std::int64_t FILL_SAFETY_CAP = 200;
// Redraws of a genome whose signal has too few entries.
inline constexpr int MAX_DEGENERATE_REDRAWS = 12;
// A generation with fewer new genomes than this share of its islands is stagnant, and then each
// child is an immigrant with this chance.
inline constexpr double STAGNATION_THRESHOLD = 0.15;
inline constexpr double IMMIGRANT_PROBABILITY = 0.35;
// Bred genomes between two progress reports.
inline constexpr std::int64_t PROGRESS_EVERY = 5;
// How many genomes of a bred island are settled (drawn, tested, sent) ahead of the one taken.
inline constexpr std::size_t SETTLE_AHEAD = 16;

struct GeneticSearchInputs {
  BarView is_df;                               // the in-sample strategy bars
  const DatasetInfo* info = nullptr;
  SearchConfig* cfg = nullptr;                 // its is_sketches mapping is written
  const TickTable* tick_data = nullptr;
  std::optional<BarView> execution_data;       // one-minute bars to replay on
  std::vector<std::string> allowed_families;   // in research runs the modular label alone
  std::vector<json::Json> seed_specs;          // placed into place 0 of the first islands
  TaskPool* shared_pool = nullptr;             // the run pool; never shut down here
  const PoolFactory* factory = nullptr;        // null: no pool of the search's own
  RunCallbacks callbacks;                      // progress, events, cancellation
  std::function<void(const std::vector<json::Json>&)> on_generation_end;  // the bank's update
  // The same hand-over run beside the search, used in its place when the search has a pool:
  // called on a thread of the search's own, one batch at a time and in order, while the search
  // goes on with the next generation. It must not call the run's callbacks: it is given a cancel
  // check that is safe to call on its thread and answers the event it would have sent, which the
  // search sends where a sequential run would have (after every event and progress report before
  // the hand-over, before every one after it). The search waits for it before it returns.
  std::function<std::optional<json::Json>(const std::vector<json::Json>&, const CancelCheck&)> background_hand_over;
};

struct GeneticSearchResult {
  std::vector<RankedRow> ranked;         // every distinct genome evaluated, best first (stable)
  std::int64_t unique_evaluated = 0;     // ranked.size()
};

// Raises InvalidValueError for settings out of range (before any genome is drawn), a parent fill
// that cannot reach its target, RunCancelled when cancel_check answers true before a genome, and
// whatever an in-process evaluation or a callback raises. A pool of the search's own is shut
// down however the search ends.
GeneticSearchResult genetic_search(const GeneticSearchInputs& inputs);

// The settings checks alone (islands, population, crossover rate, generations, families).
void check_genetic_settings(const SearchConfig& cfg, const std::vector<std::string>& allowed_families);

}  // namespace torvik::search
