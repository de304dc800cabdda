// The single-candidate evaluations behind candidate reports and the re-ranking of older runs, as
// the runs service sees them: the engine's evaluate_candidate and evaluate_oos_metrics are the
// real ones; tests give counting or blocking ones.
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"

#include <memory>

namespace torvik::service::runs {

class CandidateEvaluator {
 public:
  virtual ~CandidateEvaluator() = default;
  // The eight-key candidate report of `spec` on the strategy bars, fills replayed on `minutes`.
  virtual json::Json report(const BarView& bars, const DatasetInfo& info, const SearchConfig& cfg,
                            const json::Json& spec, const BarView& minutes) = 0;
  // The out-of-sample metrics of `spec` alone.
  virtual json::Json oos_metrics(const BarView& bars, const DatasetInfo& info, const SearchConfig& cfg,
                                 const json::Json& spec, const BarView& minutes) = 0;
};

std::unique_ptr<CandidateEvaluator> engine_evaluator();

}  // namespace torvik::service::runs
