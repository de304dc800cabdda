// The correlation of the out-of-sample daily returns of two completed runs of one owner, and the
// research presets of the run form (the prop-firm rule presets and the default validation gates).
//
//   Json reply = correlate_runs(config, {"run_a": a, "run_b": b}, owner);
//   // {"available": true, "method", "n", "correlation", "start", "end", "run_a", "run_b", "aligned_returns"}
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/web/models.hpp"

#include <string>
#include <utility>
#include <vector>

namespace torvik::service::runs {

inline constexpr std::size_t kMinAlignedDays = 30;

// Fills `model` with run_a and run_b, texts of 10 to 64 characters.
void define_correlation_request(web::Model& model);

// The daily series of a stored result: date to return, in date order, a later row of one date
// replacing an earlier one. A row without a text date or a numeric return is skipped.
std::vector<std::pair<std::string, double>> daily_returns(const json::Json& result);

// HttpError 422 "Choose two distinct completed runs" for one id twice (even unknown), 404 "Both
// completed runs must exist" when either is not a completed run of `owner`.
json::Json correlate_runs(const Config& config, const json::Json& request, const std::string& owner);

// The reply of the presets route: presets (id, label, rules), validation_gates, disclaimer.
json::Json research_presets();

}  // namespace torvik::service::runs
