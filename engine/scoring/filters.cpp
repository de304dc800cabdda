/*
 * Tests metrics against optional thresholds and names the first one failed. The resolve functions
 * reduce raw settings to a plain key-to-threshold object, and the rejection functions walk one
 * shared row table against it, with the side choosing the code and the profit factor rule. A
 * threshold missing from that object switches its row off.
 */
#include "engine/scoring/filters.hpp"

#include "engine/scoring/metric_values.hpp"
#include "engine/scoring/screen_values.hpp"
#include "engine/scoring/tables.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace torvik::scoring {
namespace {

// The forms differ on NaN: the negated BelowFloor fails it, while the other two let it pass.
// DeeperThan ignores the sign, so a drawdown of -12 fails a limit of 10 just as 12 does.
enum class Fails {
  BelowFloor,      // !(value >= threshold)
  DeeperThan,      // |value| > threshold
  FewerThan,       // value < threshold
};

struct FilterRow {
  std::string_view key;
  std::string_view metric;
  Fails fails;
  std::string_view is_code;
  std::string_view oos_code;  // empty: no out-of-sample filter
};

// Row order decides which code is reported when several filters fail. The settings key and the
// metric name can differ: net_profit_pct is compared with net_return_pct.
constexpr FilterRow kFilterRows[] = {
    {"profit_factor", "profit_factor", Fails::BelowFloor, "is_profit_factor", "oos_profit_factor"},
    {"net_profit_pct", "net_return_pct", Fails::BelowFloor, "is_net_profit_pct", "oos_net_profit_pct"},
    {"max_drawdown_pct", "max_drawdown_pct", Fails::DeeperThan, "is_max_drawdown", "oos_max_drawdown"},
    {"max_trailing_drawdown_pct", "max_trailing_drawdown_pct", Fails::DeeperThan, "is_trailing_drawdown",
     "oos_trailing_drawdown"},
    {"min_trades", "trades", Fails::FewerThan, "is_min_trades", "oos_min_trades"},
    {"expectancy", "expectancy", Fails::FewerThan, "is_expectancy", ""},
    {"min_win_rate_pct", "win_rate_pct", Fails::FewerThan, "is_min_win_rate", "oos_min_win_rate"},
};

Json resolve(const Json& settings, std::span<const std::string_view> keys) {
  Json out = Json::object();
  if (!is_truthy(settings) || !settings.is_object()) return out;
  for (const std::string_view key : keys) {
    const Json& entry = value_or_null(settings, key);
    // Disabled entries are dropped before their value is read, so an unreadable value throws only
    // when its filter is enabled.
    if (!entry.is_object() || !is_truthy(value_or_null(entry, "enabled"))) continue;
    const Json& value = value_or_null(entry, "value");
    if (value.is_null()) continue;
    const double threshold = setting_real(value, "Filter " + std::string(key) + " value");
    // An infinite or NaN threshold is left out, which means no filter, not one that rejects
    // everything.
    if (std::isfinite(threshold)) out[std::string(key)] = threshold;
  }
  return out;
}

bool fails(Fails how, double value, double threshold) {
  switch (how) {
    case Fails::BelowFloor:
      return !(value >= threshold);
    case Fails::DeeperThan:
      return std::abs(value) > threshold;
    case Fails::FewerThan:
      return value < threshold;
  }
  return false;
}

enum class Side { InSample, OutOfSample };

double filtered_metric(const Json& metrics, const FilterRow& row, Side side) {
  // With a missing profit factor, a net return of 4.2 and 12 trades, this side reads infinity and
  // passes a floor of 1.2. In sample the same metrics fall through to 0 and fail it.
  if (side == Side::OutOfSample && row.metric == "profit_factor" &&
      is_missing_metric(value_or_null(metrics, "profit_factor")) &&
      metric_or_zero(metrics, "net_return_pct") > 0.0 && whole_metric_or_zero(metrics, "trades") > 0) {
    return std::numeric_limits<double>::infinity();
  }
  return metric_or_zero(metrics, row.metric);
}

Json rejection_reason(const Json& metrics, const Json& filters, Side side) {
  for (const FilterRow& row : kFilterRows) {
    const std::string_view code = side == Side::InSample ? row.is_code : row.oos_code;
    // An empty code means the filter does not exist on this side, so expectancy is ignored out of
    // sample even if a threshold is present.
    if (code.empty()) continue;
    const Json& threshold = value_or_null(filters, row.key);
    if (threshold.is_null()) continue;
    if (fails(row.fails, filtered_metric(metrics, row, side), real_of(threshold, row.key))) {
      return std::string(code);
    }
  }
  return nullptr;
}

}  // namespace

Json resolve_is_filters(const Json& is_filters) { return resolve(is_filters, IS_FILTER_KEYS); }

Json resolve_oos_filters(const Json& oos_filters) { return resolve(oos_filters, OOS_FILTER_KEYS); }

Json is_filter_rejection_reason(const Json& metrics, const Json& filters) {
  return rejection_reason(metrics, filters, Side::InSample);
}

Json oos_filter_rejection_reason(const Json& metrics, const Json& filters) {
  if (!is_truthy(filters)) return nullptr;
  return rejection_reason(metrics, filters, Side::OutOfSample);
}

}  // namespace torvik::scoring
