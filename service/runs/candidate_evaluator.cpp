/*
 * Forwards both evaluator calls to the engine's validation functions, passing the minute bars by
 * address, so they need to live only as long as the call requires. The class keeps no state and is
 * reached through the factory at the end.
 */
#include "service/runs/candidate_evaluator.hpp"

#include "engine/validation/candidate_evaluation.hpp"

namespace torvik::service::runs {

namespace {

class EngineEvaluator final : public CandidateEvaluator {
 public:
  json::Json report(const BarView& bars, const DatasetInfo& info, const SearchConfig& cfg, const json::Json& spec,
                    const BarView& minutes) override {
    return validation::evaluate_candidate(bars, info, cfg, spec, &minutes);
  }
  json::Json oos_metrics(const BarView& bars, const DatasetInfo& info, const SearchConfig& cfg, const json::Json& spec,
                         const BarView& minutes) override {
    return validation::evaluate_oos_metrics(bars, info, cfg, spec, &minutes);
  }
};

}  // namespace

std::unique_ptr<CandidateEvaluator> engine_evaluator() { return std::make_unique<EngineEvaluator>(); }

}  // namespace torvik::service::runs
