/*
 * Turns the counters and scores of a run's stages into Progress values: a stage name, a position
 * out of a total and a readable message. The builders send nothing and keep no state, so passing
 * the result on is left to the caller. They all go through plain, which leaves the detail empty;
 * the two for the genetic search then attach a JSON detail of their own. Small text helpers for
 * ratios, grouped integers and scores keep the wording alike across stages.
 */
#include "engine/search/progress.hpp"

#include "engine/json/value_reader.hpp"
#include "engine/scoring/score.hpp"
#include "engine/search/search_records.hpp"

#include <cstdio>

namespace torvik::search {

namespace {

constexpr const char* kDot = " \xC2\xB7 ";  // a blank, U+00B7 and a blank

std::string of(std::int64_t n) { return std::to_string(n); }
std::string ratio(std::int64_t n, std::int64_t total) { return of(n) + "/" + of(total); }

Progress plain(std::string_view stage, std::int64_t current, std::int64_t total, std::string message) {
  return Progress{std::string(stage), current, total, std::move(message), std::nullopt};
}

// A null pointer becomes JSON null; a value that is not an object is copied unchanged, since only
// an object goes through json_metrics.
json::Json storable_metrics(const json::Json* metrics) {
  if (metrics == nullptr) return nullptr;
  return metrics->is_object() ? scoring::json_metrics(*metrics) : *metrics;
}

}  // namespace

std::string grouped_integer(std::int64_t value) {
  const std::string digits = std::to_string(value);
  // The sign is set apart so that it never counts as a digit: -123456 becomes -123,456, not
  // -,123,456.
  const std::size_t sign = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, sign);
  const std::size_t n = digits.size() - sign;
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes in when the digits still to come number a multiple of three: 10000 gets its
    // comma at i = 2, with 3 left. The i > 0 test keeps 100000 from starting with one.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[sign + i];
  }
  return out;
}

std::string fitness_label(double score) {
  if (!is_valid_score(score)) return "no valid candidate yet";
  // The largest double prints 309 digits before the point; with sign, point, two decimals and the
  // terminating null that is 314 bytes, so no score is cut short.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%+.2f", score);
  return buf;
}

std::string search_scope(const std::vector<std::string>& allowed_families) {
  if (allowed_families.size() == 1) return allowed_families.front();
  return std::to_string(allowed_families.size()) + " families";
}

Progress population_init_progress(std::int64_t generations, std::int64_t islands, std::int64_t population,
                                  const std::vector<std::vector<json::Json>>& island_genomes) {
  json::Json populations = json::Json::array();
  for (std::size_t i = 0; i < island_genomes.size(); ++i) {
    const auto& members = island_genomes[i];
    // Only the list is capped: an island of 75 genomes lists 32, while its count still says 75.
    const std::size_t shown = std::min(members.size(), kPopulationSampleSize);
    json::Json genomes = json::Json::array();
    for (std::size_t j = 0; j < shown; ++j) {
      json::Json entry = json::Json::object();
      entry["id"] = genome_id(members[j]);
      entry["family"] = json::value_or_null(members[j], "family");
      genomes.push_back(std::move(entry));
    }
    json::Json island = json::Json::object();
    island["island"] = static_cast<std::int64_t>(i + 1);
    island["count"] = static_cast<std::int64_t>(members.size());
    island["sample_count"] = static_cast<std::int64_t>(shown);
    island["genomes"] = std::move(genomes);
    populations.push_back(std::move(island));
  }
  json::Json detail = json::Json::object();
  detail["generation"] = 0;
  detail["generation_total"] = generations;
  detail["island_total"] = islands;
  detail["population_per_island"] = population;
  detail["total_genomes"] = islands * population;
  detail["tested_candidates"] = 0;
  detail["validated_candidates"] = 0;
  detail["island_populations"] = std::move(populations);

  // With 3 islands of 75 genomes and 40 generations the total is 9000; the initial draw itself
  // does not move the position.
  Progress p = plain(stage_text(RunStage::PopulationInit), 0, islands * population * generations,
                     "Initialized " + of(islands) + " islands" + kDot + of(population) + " genomes each" + kDot +
                         of(generations) + " generations queued");
  p.detail = std::move(detail);
  return p;
}

Progress is_search_progress(const SearchProgress& s) {
  const std::string head = s.in_fill ? "Parent fill " + ratio(s.parent_pool_count, kParentPoolTarget) +
                                           " qualified IS genomes"
                                     : "Genetic generation " + ratio(s.generation, s.generation_total);
  std::string message = head + kDot + "island " + ratio(s.island, s.island_total) + kDot + s.scope + kDot +
                        "IS fitness " + fitness_label(s.island_best) + kDot + "island hall-of-fame " +
                        fitness_label(s.island_hof_fitness);

  json::Json detail = json::Json::object();
  detail["generation"] = s.generation;
  detail["generation_total"] = s.generation_total;
  detail["island"] = s.island;
  detail["island_total"] = s.island_total;
  // An id the caller already has spares making the genome's key and its SHA-1 digest again; with
  // neither id nor genome the entry is null.
  detail["genome_id"] = s.genome_id != nullptr ? json::Json(*s.genome_id)
                        : s.genome != nullptr  ? json::Json(genome_id(*s.genome))
                                               : json::Json(nullptr);
  detail["fitness"] = sortable_score(s.fitness);
  detail["island_hof_fitness"] = sortable_score(s.island_hof_fitness);
  // The genome is copied into the detail, so the pointers in s need to last only for this call.
  detail["strategy"] = s.genome != nullptr ? *s.genome : json::Json(nullptr);
  detail["metrics"] = storable_metrics(s.metrics);
  detail["tested_candidates"] = s.tested;
  detail["validated_candidates"] = s.validated;
  detail["parent_pool_count"] = s.parent_pool_count;
  detail["parent_pool_target"] = kParentPoolTarget;

  Progress p = plain(stage_text(RunStage::IsSearch), s.current, s.total, std::move(message));
  p.detail = std::move(detail);
  return p;
}

Progress oos_ranking_progress(OosRankingStep step, std::int64_t position, std::int64_t total) {
  std::string message;
  // There is no default: a step added to the enum without a case here would be reported with an
  // empty message.
  switch (step) {
    case OosRankingStep::BankMember: message = "Leaderboard member " + ratio(position, total); break;
    case OosRankingStep::Ranked: message = "Ranked OOS net profit for candidate " + ratio(position, total); break;
    case OosRankingStep::Excluded:
      message = "Excluded candidate " + ratio(position, total) + ": prop-rule screen failed";
      break;
  }
  return plain(stage_text(RunStage::OosRanking), position, total, std::move(message));
}

Progress monte_carlo_progress(std::int64_t rank, std::int64_t bank_size, std::int64_t iterations) {
  return plain(stage_text(RunStage::MonteCarlo), rank, bank_size,
               "Monte Carlo candidate " + ratio(rank, bank_size) + kDot + grouped_integer(iterations) + " paths");
}

Progress wfo_progress(std::int64_t rank, std::int64_t bank_size, std::int64_t requested_folds) {
  return plain(stage_text(RunStage::WfoAnchored), rank, bank_size,
               "Walk-forward candidate " + ratio(rank, bank_size) + kDot + of(requested_folds) + " folds");
}

Progress validation_progress(std::int64_t passed_all_gates, std::int64_t bank_size) {
  // Position and total are both the bank size, so the stage reads as complete however few
  // candidates passed.
  return plain(stage_text(RunStage::Validation), bank_size, bank_size,
               "Validation gates complete: " + ratio(passed_all_gates, bank_size) +
                   " candidates passed all gates");
}

}  // namespace torvik::search
