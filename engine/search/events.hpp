// The event records of a research run, one builder per record kind, each with its keys in a
// fixed order and every value JSON-ready (the service numbers, stamps and streams them):
//
//   generation_start   type, stage, generation, fill, generation_total, tested
//   candidate          (is_search) type, stage, generation, generation_total, island,
//                      island_total, genome_id, family, params, architecture, fitness,
//                      qualified, rejection, metrics, equity, tested
//   bank_update        type, stage, bank_size, replaced, best_oos_net_pct, oos_rejections
//   candidate          (oos_ranking) type, stage, index, total, genome_id, family, params,
//                      architecture, qualified, rejection, violations, metrics, equity
//   stage_start        type, stage, total
//   stage_complete     (monte_carlo) type, stage, available, iterations, candidates_validated
//                      (wfo) type, stage, candidates_validated
//   selected           type, stage, genome_id, family, params, bank_size, prop_rejected,
//                      metrics, equity, passed_all_gates
//   validation         type, stage, genome_id, passed, checks, bank_size,
//                      bank_passed_oos_gates, bank_passed_all_gates
#pragma once

#include "engine/json/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace torvik::search {

// At the start of every pass: each parent-fill cycle (generation 0, fill true) and each bred
// generation. `tested` counts the distinct genomes evaluated before the pass.
json::Json generation_start_event(std::int64_t generation, bool fill, std::int64_t generation_total,
                                  std::int64_t tested);

// One newly evaluated genome of the genetic search.
struct IsCandidate {
  std::int64_t generation = 0;
  std::int64_t generation_total = 0;
  std::int64_t island = 0;  // from 1
  std::int64_t island_total = 0;
  const json::Json* genome = nullptr;  // as evaluated (after any redraw)
  double fitness = 0.0;                // shown when valid, also when the prop screen failed
  bool qualified = false;
  std::optional<std::string> rejection;
  const json::Json* metrics = nullptr;  // in-sample metrics as simulated
  const json::Json* equity = nullptr;   // the in-sample sketch, a list of reals
  std::int64_t tested = 0;              // distinct genomes evaluated, this one included
  const std::string* genome_id = nullptr;  // the genome's id when the caller has it at hand
};
json::Json is_candidate_event(const IsCandidate& c);

// After a non-empty batch was merged into the candidate bank. `first_member_metrics` are the
// out-of-sample metrics of the bank's first member (null when the bank is empty);
// `oos_rejections` maps rejection codes to counts in first-seen order and is copied.
json::Json bank_update_event(std::int64_t bank_size, std::int64_t replaced, const json::Json* first_member_metrics,
                             const json::Json& oos_rejections);

// One candidate of the out-of-sample ranking.
struct OosCandidate {
  std::int64_t index = 0;  // from 1
  std::int64_t total = 0;
  const json::Json* spec = nullptr;
  bool qualified = true;                   // false only for a failed prop-rule screen
  const json::Json* violations = nullptr;  // the screen's violation texts; null: no screen
  const json::Json* metrics = nullptr;     // JSON-ready out-of-sample metrics
  std::span<const double> returns;         // the simulation's per-bar returns
};
json::Json oos_candidate_event(const OosCandidate& c);

enum class ValidationPhase { MonteCarlo, WalkForward };

// Before each validation phase; `total` is the bank size.
json::Json stage_start_event(ValidationPhase phase, std::int64_t total);
// After the Monte Carlo phase: `available` when any member's report was available.
json::Json monte_carlo_complete_event(bool available, std::int64_t iterations, std::int64_t candidates_validated);
// After the walk-forward phase.
json::Json wfo_complete_event(std::int64_t candidates_validated);

// The selected bank member, after the final in-sample simulation.
json::Json selected_event(const json::Json& spec, std::int64_t bank_size, std::int64_t prop_rejected,
                          const json::Json& oos_metrics, std::span<const double> oos_returns,
                          bool passed_all_gates);

// The selected member's gate verdict, right after "selected"; `bank_passed_all_gates` fills both
// bank counts, which are the same number by design.
json::Json validation_event(const json::Json& spec, bool passed, const json::Json& checks, std::int64_t bank_size,
                            std::int64_t bank_passed_all_gates);

}  // namespace torvik::search
