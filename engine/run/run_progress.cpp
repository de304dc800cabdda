/*
 * Turns stage reports into one overall percentage and keeps the latest report as a flat record.
 * Each apply overwrites all the fields, and to_json lays them out again. There is no locking here,
 * so callers on several threads must guard the record themselves.
 */
#include "engine/run/run_progress.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace torvik::run {

using json::Json;

Json run_percent(std::string_view stage, std::int64_t current, std::int64_t total) {
  const search::RunStage known = search::stage_of(stage).value_or(search::RunStage::Validation);
  // The result is used without an end test, so each stage that stage_of can answer needs an entry
  // in kStageWeights.
  const auto weight = std::find_if(kStageWeights.begin(), kStageWeights.end(),
                                   [known](const StageWeight& w) { return w.stage == known; });
  if (weight->span == 0) return static_cast<std::int64_t>(weight->base);
  // A total of 0 divides by 1 instead. OOS ranking at 1 of 3 gives 50 + 25/3 = 58.33, answered as
  // 58.3.
  const double share = static_cast<double>(current) / static_cast<double>(std::max<std::int64_t>(1, total));
  // Rounded on the exact value, halves to even, as a decimal printout rounds it.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", weight->base + weight->span * share);
  return std::strtod(text, nullptr);
}

void RunProgressRecord::apply(const search::Progress& p, double now) {
  phase = p.stage;
  percent = run_percent(p.stage, p.current, p.total);
  current = p.current;
  total = p.total;
  message = p.message;
  updated_at = now;
  // A detail that is no object becomes an empty one, because to_json walks it by key.
  detail = p.detail && p.detail->is_object() ? *p.detail : Json::object();
}

Json RunProgressRecord::to_json() const {
  Json out = Json::object();
  out["phase"] = phase;
  out["percent"] = percent;
  out["current"] = current;
  out["total"] = total;
  out["message"] = message;
  out["updated_at"] = updated_at;
  for (auto it = detail.begin(); it != detail.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace torvik::run
