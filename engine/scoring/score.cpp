/*
 * Rates a candidate by return per unit of drawdown and builds the JSON values and gate records
 * that go with it. score reads its metrics before it applies a rejection rule, so a missing or
 * mistyped one throws even for a candidate that would be rejected.
 */
#include "engine/scoring/score.hpp"

#include "engine/errors/errors.hpp"
#include "engine/records/search_config.hpp"
#include "engine/scoring/metric_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace torvik::scoring {
namespace {

// Only absence throws; a null is returned as it is. The reference points into `m` and must not
// outlive it.
const Json& required(const Json& m, const char* key) {
  if (!m.is_object()) throw MissingKeyError(key);
  const auto it = m.find(key);
  if (it == m.end()) throw MissingKeyError(key);
  return *it;
}

}  // namespace

double score(const Json& m, std::int64_t min_trades, std::int64_t max_trades) {
  const double net = real_of(required(m, "net_return_pct"), "net_return_pct");
  const double dd = std::abs(real_of(required(m, "max_drawdown_pct"), "max_drawdown_pct"));
  const std::int64_t n = count_of(value_or_null(m, "trades"), "trades");
  if (is_truthy(value_or_null(m, "rule_violation"))) return kRejected;
  if (!std::isfinite(net) || !std::isfinite(dd)) return kRejected;
  if (n < min_trades) return kRejected;
  if (max_trades > 0 && n > max_trades) return kRejected;
  // The floor of 1 stops a tiny drawdown from inflating the ratio: net 6 with drawdown 0.2 scores
  // 6, not 30. Net -2 with drawdown 4 scores -0.5 - 5 = -5.5.
  const double ratio = net / std::max(dd, 1.0);
  return net > 0.0 ? ratio : ratio - 5.0;
}

std::int64_t max_trades(const SearchConfig& cfg, std::int64_t n_bars) {
  if (cfg.max_is_trades > 0) return cfg.max_is_trades;
  std::int64_t per_20 = n_bars / 20;
  // C++ division cuts toward zero: -30 / 20 is -1 with remainder -10, lowered here to -2.
  if (n_bars % 20 < 0) --per_20;  // floor division, as for a negative count
  return std::max(2 * cfg.min_is_trades, per_20);
}

Json json_metric(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  return value;
}

Json json_metrics(const Json& metrics) {
  Json out = Json::object();
  for (const auto& [key, value] : metrics.items()) out[key] = json_metric(value);
  return out;
}

Json gate(std::string gate_id, std::string label, Json value, Json threshold,
          std::optional<bool> passed) {
  Json g = Json::object();
  g["id"] = std::move(gate_id);
  g["label"] = std::move(label);
  g["value"] = std::move(value);
  g["threshold"] = std::move(threshold);
  g["passed"] = passed ? Json(*passed) : Json(nullptr);
  return g;
}

}  // namespace torvik::scoring
