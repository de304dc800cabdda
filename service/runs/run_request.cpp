/*
 * Describes the run request as a table of typed, bounded fields and turns a checked request into a
 * SearchConfig. Small builders make one field each, and define_run_request assembles them into the
 * model. search_config_for reads its members with at(), so it needs a request whose defaults are
 * already filled in. It does not call with_default_preset, so a caller that needs the preset
 * present applies that itself.
 */
#include "service/runs/run_request.hpp"

#include "engine/records/search_config_fields.hpp"

#include <stdexcept>
#include <string>

namespace torvik::service::runs {

using json::Json;
using web::Field;
using web::FieldType;

namespace {

// Both ends are accepted: is_fraction may be exactly 0.5 or 0.9.
Field real(const char* name, double fallback, double low, double high) {
  Field f = web::optional_field(name, FieldType::Number, fallback);
  f.ge = low;
  f.le = high;
  return f;
}

// A real above `low` (exclusive) and at most `high`.
Field positive(const char* name, Json fallback, double low, double high, bool nullable) {
  // The lower bound is exclusive, so a point_size of 0 is refused while 0.00001 passes. In the
  // calls below a null fallback goes together with nullable true.
  Field f = web::optional_field(name, FieldType::Number, std::move(fallback));
  f.gt = low;
  f.le = high;
  f.nullable = nullable;
  return f;
}

// The fallback is a Json rather than a number so that friday_flat_hour can default to null.
Field whole(const char* name, Json fallback, double low, double high) {
  Field f = web::optional_field(name, FieldType::Integer, std::move(fallback));
  f.ge = low;
  f.le = high;
  return f;
}

Field flag(const char* name, bool fallback) { return web::optional_field(name, FieldType::Boolean, fallback); }

// The patterns passed in are anchored at both ends, so a value has to match as a whole.
Field text(const char* name, const char* fallback, const char* pattern) {
  Field f = web::optional_field(name, FieldType::Text, fallback);
  f.pattern = pattern;
  return f;
}

// Null, false, zero, and empty texts, arrays and objects count as falsy. A text such as "0" does
// not, because only its length matters.
bool is_falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number()) return v.get<double>() == 0.0;
  return false;
}

}  // namespace

void define_run_request(web::Model& model) {
  Field dataset = web::required_field("dataset", FieldType::Text);
  dataset.min_length = 3;
  dataset.max_length = 200;
  // The builder has no nullable parameter, so the null default is permitted in a separate step.
  Field friday = whole("friday_flat_hour", nullptr, 0, 23);
  friday.nullable = true;
  // Each name in kRequestSettings needs an entry here; dataset and signal_timeframe are the two
  // entries outside that list. The session_filter pattern takes all, or one to three sessions:
  // "london,asia" passes, "all,london" does not.
  model.fields = {
      dataset,
      text("signal_timeframe", "M15", "^(M1|M5|M15|M30|H1|H4)$"),
      real("is_fraction", 0.7, 0.5, 0.9),
      real("commission_bps", 0, 0, 1000),
      real("slippage_points", 0, 0, 100000),
      real("spread_multiplier", 1, 0, 20),
      positive("point_size", nullptr, 0, 1000, true),
      whole("mc_iterations", 1000, 100, 100000),
      whole("mc_seed", 73021, 0, 4294967295.0),
      real("mc_extra_slippage_points", 0, 0, 100000),
      whole("wfo_folds", 4, 2, 8),
      whole("min_is_trades", 30, 10, 1000),
      whole("max_is_trades", 0, 0, 100000),
      flag("trailing_stop", false),
      flag("no_grid", true),
      flag("no_martingale", true),
      web::optional_field("candidate_space", FieldType::Object, Json::object()),
      whole("genetic_islands", 10, 1, 20),
      whole("genetic_population", 75, 75, 150),
      real("genetic_crossover_rate", 0.7, 0.1, 0.95),
      whole("genetic_generations", 40, 1, 60),
      text("exit_mode", "signal_reversal", "^(signal_reversal|fixed_sl_tp)$"),
      real("stop_loss_pips", 10.0, 0.1, 10000.0),
      positive("exit_unit_size", nullptr, 0, 100000.0, true),
      real("reward_risk", 2.0, 0.1, 100.0),
      positive("take_profit_points", nullptr, 0, 100000.0, true),
      real("swap_points", 0.0, -100000.0, 100000.0),
      flag("swap_free", false),
      flag("weekend_off", false),
      text("session_filter", "all", "^(all|(london|new_york|asia)(,(london|new_york|asia)){0,2})$"),
      text("data_timezone", "UTC", "^(UTC|Europe/London|America/New_York|Asia/Tokyo)$"),
      flag("skip_friday", false),
      flag("skip_monday_open", false),
      friday,
      whole("swap_triple_weekday", 4, 0, 6),
      text("sizing_mode", "notional", "^(risk_percent|fixed_lot|notional)$"),
      positive("risk_per_trade_pct", 0.5, 0, 10, false),
      positive("fixed_lot_size", 0.1, 0, 1000, false),
      positive("account_balance", 10000.0, 0, 1000000000, false),
      positive("contract_size_oz", 100.0, 0, 1000000, false),
  };
}

Json with_default_preset(const Json& space) {
  // A space that is not an object is replaced by an empty one, so the result is always an object
  // with a preset.
  Json out = space.is_object() ? space : Json::object();
  auto it = out.find("preset");
  if (it == out.end() || is_falsy(*it)) out["preset"] = kDefaultPreset;
  return out;
}

SearchConfig search_config_for(const Json& request) {
  SearchConfig cfg;
  for (std::string_view name : kRequestSettings) {
    const SearchConfigField* field = find_search_config_field(name);
    // A miss here means that kRequestSettings and the SearchConfig field table disagree, which no
    // request can cause, hence a logic_error and not a client error.
    if (!field) throw std::logic_error("SearchConfig has no field " + std::string(name));
    const Json& value = request.at(std::string(name));
    if (name == "candidate_space") {
      set_field(cfg, *field, value.is_object() ? value : Json::object());
    } else {
      set_field(cfg, *field, value);
    }
  }
  return cfg;
}

}  // namespace torvik::service::runs
