// The exports of an archived research strategy in local and production mode: the expert
// advisor with its manifest, the Pine Script strategy, and the three downloads. A strategy is
// exported only while it equals the selected strategy of its source run: the caller's own
// completed run of the record's run id, or, when this database holds none, the snapshot the
// record carries (the manifest says which). Artifacts are stored under the SHA-256 of their
// text; a repeat of the same text answers the first export.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/web/http.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace torvik::library {

struct EaExportSettings {
  std::string strategy_id;
  double risk_percent;
  std::int64_t stop_loss_points;
  double reward_risk;
  std::int64_t max_spread_points;
};

json::Json export_expert_advisor(const service::Config& config, std::string_view owner, const EaExportSettings& settings);
json::Json export_pinescript(const service::Config& config, std::string_view owner, const std::string& strategy_id);

enum class Download { Source, Manifest, PineScript };
service::web::Response download_export(const service::Config& config, std::string_view owner, std::string_view export_id,
                                       Download kind);

}  // namespace torvik::library
