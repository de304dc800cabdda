/*
 * Turns plain values and simulation results into the JSON records a run sends as events. Each
 * builder starts from record(), which sets type and stage, and then assigns its keys in the order
 * listed in the header; candidates of both stages share put_identity, and out-of-sample metrics go
 * through shown_metrics. An absent optional input becomes null, an empty array or an empty object
 * instead of a missing key, so a reader finds the same keys in each record of a kind. The builders
 * keep no state and only read their inputs.
 */
#include "engine/search/events.hpp"
#include "engine/metrics/metric_keys.hpp"
#include "engine/search/stages.hpp"

#include "engine/json/value_reader.hpp"
#include "engine/scoring/score.hpp"
#include "engine/search/search_records.hpp"

namespace torvik::search {

namespace {

using json::Json;

Json record(std::string_view type, std::string_view stage) {
  Json r = Json::object();
  r["type"] = type;
  r["stage"] = stage;
  return r;
}

// Null stands both for a missing spec and for a spec without the key.
Json field(const Json* spec, std::string_view key) { return spec ? json::value_or_null(*spec, key) : Json(nullptr); }

// genome_id, family, params and architecture of a candidate; `id`, when given, is the spec's.
void put_identity(Json& r, const Json* spec, const std::string* id = nullptr) {
  // A given id spares computing it from the spec again; with neither an id nor a spec the value is
  // null.
  r["genome_id"] = id ? Json(*id) : spec ? Json(genome_id(*spec)) : Json(nullptr);
  r["family"] = field(spec, "family");
  r["params"] = field(spec, "params");
  r["architecture"] = field(spec, "architecture");
}

// Metrics as an event shows them: storable values, without the prop-rule screen record.
Json shown_metrics(const Json* metrics) {
  // A value that is not an object passes through unchanged, and a null pointer becomes JSON null.
  if (metrics == nullptr || !metrics->is_object()) return metrics ? *metrics : Json(nullptr);
  Json out = scoring::json_metrics(*metrics);
  // The erase works on the converted copy, so the caller's metrics keep the screen record.
  out.erase(metrics::kPropRuleScreen);
  return out;
}

}  // namespace

Json generation_start_event(std::int64_t generation, bool fill, std::int64_t generation_total, std::int64_t tested) {
  Json r = record("generation_start", stage_text(RunStage::IsSearch));
  r["generation"] = generation;
  r["fill"] = fill;
  r["generation_total"] = generation_total;
  r["tested"] = tested;
  return r;
}

Json is_candidate_event(const IsCandidate& c) {
  Json r = record("candidate", stage_text(RunStage::IsSearch));
  r["generation"] = c.generation;
  r["generation_total"] = c.generation_total;
  r["island"] = c.island;
  r["island_total"] = c.island_total;
  put_identity(r, c.genome, c.genome_id);
  // An infinite fitness has no JSON form either: it shows as null like an invalid one.
  r["fitness"] = is_valid_score(c.fitness) ? scoring::json_metric(Json(c.fitness)) : Json(nullptr);
  r["qualified"] = c.qualified;
  // Copied as the caller gives it and not checked against `qualified`; no rejection shows as null.
  r["rejection"] = c.rejection ? Json(*c.rejection) : Json(nullptr);
  // Unlike shown_metrics, this turns anything but an object into null and leaves a prop-rule
  // screen key in place.
  r["metrics"] = c.metrics && c.metrics->is_object() ? scoring::json_metrics(*c.metrics) : Json(nullptr);
  // The sketch arrives finished and is copied as it is, whereas the out-of-sample builders make
  // theirs from the returns.
  r["equity"] = c.equity ? *c.equity : Json::array();
  r["tested"] = c.tested;
  return r;
}

Json bank_update_event(std::int64_t bank_size, std::int64_t replaced, const Json* first_member_metrics,
                       const Json& oos_rejections) {
  Json r = record("bank_update", stage_text(RunStage::IsSearch));
  r["bank_size"] = bank_size;
  r["replaced"] = replaced;
  // No maximum is taken here: the figure is the first member's net return, so it is the best one
  // only as far as the caller's bank order makes it so. An empty bank shows null, not 0.
  r["best_oos_net_pct"] =
      first_member_metrics ? scoring::json_metric(json::value_or_null(*first_member_metrics, metrics::kNetReturnPct))
                           : Json(nullptr);
  r["oos_rejections"] = oos_rejections.is_object() ? oos_rejections : Json::object();
  return r;
}

Json oos_candidate_event(const OosCandidate& c) {
  Json r = record("candidate", stage_text(RunStage::OosRanking));
  r["index"] = c.index;
  r["total"] = c.total;
  put_identity(r, c.spec);
  r["qualified"] = c.qualified;
  // The code follows from the flag alone, because the prop-rule screen is the one reason a
  // candidate fails here: qualified true gives null, false gives kRejectPropRules.
  r["rejection"] = c.qualified ? Json(nullptr) : Json(kRejectPropRules);
  // A candidate that was not screened and one screened without violations both show an empty
  // array.
  r["violations"] = c.violations && c.violations->is_array() ? *c.violations : Json::array();
  r["metrics"] = shown_metrics(c.metrics);
  r["equity"] = sketch_json(equity_sketch(c.returns));
  return r;
}

Json stage_start_event(ValidationPhase phase, std::int64_t total) {
  // Any phase other than MonteCarlo is labelled "wfo". The same literal is used in
  // wfo_complete_event, and the two must stay equal for a reader to pair the start of the phase
  // with its end.
  Json r = record("stage_start", phase == ValidationPhase::MonteCarlo ? stage_text(RunStage::MonteCarlo) : "wfo");
  r["total"] = total;
  return r;
}

Json monte_carlo_complete_event(bool available, std::int64_t iterations, std::int64_t candidates_validated) {
  Json r = record("stage_complete", stage_text(RunStage::MonteCarlo));
  r["available"] = available;
  // Written as given, also when `available` is false.
  r["iterations"] = iterations;
  r["candidates_validated"] = candidates_validated;
  return r;
}

Json wfo_complete_event(std::int64_t candidates_validated) {
  Json r = record("stage_complete", "wfo");
  r["candidates_validated"] = candidates_validated;
  return r;
}

Json selected_event(const Json& spec, std::int64_t bank_size, std::int64_t prop_rejected, const Json& oos_metrics,
                    std::span<const double> oos_returns, bool passed_all_gates) {
  Json r = record("selected", stage_text(RunStage::Validation));
  r["genome_id"] = genome_id(spec);
  // The spec is a reference and so is always present; only its keys may be missing, and those show
  // as null. This record carries no architecture, which is why put_identity is not used.
  r["family"] = json::value_or_null(spec, "family");
  r["params"] = json::value_or_null(spec, "params");
  r["bank_size"] = bank_size;
  r["prop_rejected"] = prop_rejected;
  r["metrics"] = shown_metrics(&oos_metrics);
  r["equity"] = sketch_json(equity_sketch(oos_returns));
  r["passed_all_gates"] = passed_all_gates;
  return r;
}

Json validation_event(const Json& spec, bool passed, const Json& checks, std::int64_t bank_size,
                      std::int64_t bank_passed_all_gates) {
  Json r = record("validation", stage_text(RunStage::Validation));
  r["genome_id"] = genome_id(spec);
  r["passed"] = passed;
  // The checks are copied without the conversion metrics get, so they must already be JSON-ready.
  r["checks"] = checks;
  r["bank_size"] = bank_size;
  r["bank_passed_oos_gates"] = bank_passed_all_gates;
  r["bank_passed_all_gates"] = bank_passed_all_gates;
  return r;
}

}  // namespace torvik::search
