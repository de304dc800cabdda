#include "engine/run/settings_file.hpp"

#include "engine/errors/errors.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace torvik::run {

using json::Json;

namespace {

enum class Kind { Real, Whole, Flag, Text, Mapping };

// One accepted key: its type, bounds (inclusive unless `low_open`), whether null is accepted
// (it clears an optional field), the texts it may hold, and where the value goes.
struct Field {
  std::string_view name;
  Kind kind;
  double low = 0.0;
  double high = 0.0;
  bool low_open = false;
  bool nullable = false;
  std::vector<std::string_view> choices = {};
  std::function<void(RunSettings&, const Json&)> set;
};

std::string shown(const Json& value) { return json::dumps(value); }

[[noreturn]] void refuse(std::string_view name, const std::string& rule, const Json& value) {
  throw InvalidValueError("Setting " + std::string(name) + " must be " + rule + ", got " + shown(value));
}

std::string bound_text(double v) {
  // Whole bounds read as integers ("100000", not "100000.0").
  if (std::trunc(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
  return json::repr_double(v);
}

double number_in_bounds(const Field& f, const Json& value) {
  if (!value.is_number()) refuse(f.name, f.kind == Kind::Whole ? "a whole number" : "a number", value);
  const double v = value.get<double>();
  if (f.kind == Kind::Whole && !value.is_number_integer() && !(std::isfinite(v) && std::trunc(v) == v)) {
    refuse(f.name, "a whole number", value);
  }
  const bool above_low = f.low_open ? v > f.low : v >= f.low;
  if (!(above_low && v <= f.high)) {
    refuse(f.name,
           (f.low_open ? "above " + bound_text(f.low) + " and at most " : "between " + bound_text(f.low) + " and ") +
               bound_text(f.high),
           value);
  }
  return v;
}

std::int64_t whole(const Json& value) {
  return value.is_number_integer() ? value.get<std::int64_t>() : static_cast<std::int64_t>(value.get<double>());
}

bool is_session_filter(std::string_view text) {
  if (text == "all") return true;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (piece != "london" && piece != "new_york" && piece != "asia") return false;
    if (++pieces > 3) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

void check_text(const Field& f, const Json& value) {
  if (!value.is_string()) refuse(f.name, "a text", value);
  const auto& text = value.get_ref<const std::string&>();
  if (f.name == "session_filter") {
    if (!is_session_filter(text)) refuse(f.name, "all, or up to three of london, new_york, asia joined by commas", value);
    return;
  }
  for (std::string_view choice : f.choices) {
    if (text == choice) return;
  }
  std::string list;
  for (std::string_view choice : f.choices) list += (list.empty() ? "" : ", ") + std::string(choice);
  refuse(f.name, "one of " + list, value);
}

Field real(std::string_view name, double low, double high, double SearchConfig::*member, bool low_open = false) {
  return {name, Kind::Real, low, high, low_open, false, {},
          [member](RunSettings& s, const Json& v) { s.cfg.*member = v.get<double>(); }};
}
Field optional_real(std::string_view name, double high, std::optional<double> SearchConfig::*member) {
  return {name, Kind::Real, 0.0, high, true, true, {}, [member](RunSettings& s, const Json& v) {
            s.cfg.*member = v.is_null() ? std::nullopt : std::optional<double>(v.get<double>());
          }};
}
Field whole_field(std::string_view name, double low, double high, std::int64_t SearchConfig::*member) {
  return {name, Kind::Whole, low, high, false, false, {},
          [member](RunSettings& s, const Json& v) { s.cfg.*member = whole(v); }};
}
Field flag(std::string_view name, bool SearchConfig::*member) {
  return {name, Kind::Flag, 0, 0, false, false, {},
          [member](RunSettings& s, const Json& v) { s.cfg.*member = v.get<bool>(); }};
}
Field text(std::string_view name, std::vector<std::string_view> choices, std::string SearchConfig::*member) {
  return {name, Kind::Text, 0, 0, false, false, std::move(choices),
          [member](RunSettings& s, const Json& v) { s.cfg.*member = v.get<std::string>(); }};
}

const std::vector<Field>& fields() {
  static const std::vector<Field> table = [] {
    std::vector<Field> t;
    t.push_back({"signal_timeframe", Kind::Text, 0, 0, false, false, {"M1", "M5", "M15", "M30", "H1", "H4"},
                 [](RunSettings& s, const Json& v) { s.signal_timeframe = v.get<std::string>(); }});
    t.push_back(real("is_fraction", 0.5, 0.9, &SearchConfig::is_fraction));
    t.push_back(real("commission_bps", 0, 1000, &SearchConfig::commission_bps));
    t.push_back(real("slippage_points", 0, 100000, &SearchConfig::slippage_points));
    t.push_back(real("spread_multiplier", 0, 20, &SearchConfig::spread_multiplier));
    t.push_back(optional_real("point_size", 1000, &SearchConfig::point_size));
    t.push_back(whole_field("min_is_trades", 10, 1000, &SearchConfig::min_is_trades));
    t.push_back(flag("trailing_stop", &SearchConfig::trailing_stop));
    t.push_back(flag("no_grid", &SearchConfig::no_grid));
    t.push_back(flag("no_martingale", &SearchConfig::no_martingale));
    t.push_back(whole_field("max_is_trades", 0, 100000, &SearchConfig::max_is_trades));
    t.push_back(whole_field("mc_iterations", 100, 100000, &SearchConfig::mc_iterations));
    t.push_back(whole_field("mc_seed", 0, 4294967295.0, &SearchConfig::mc_seed));
    t.push_back(real("mc_extra_slippage_points", 0, 100000, &SearchConfig::mc_extra_slippage_points));
    t.push_back(whole_field("wfo_folds", 2, 8, &SearchConfig::wfo_folds));
    t.push_back({"candidate_space", Kind::Mapping, 0, 0, false, false, {},
                 [](RunSettings& s, const Json& v) { s.cfg.candidate_space = v; }});
    t.push_back(whole_field("genetic_islands", 1, 20, &SearchConfig::genetic_islands));
    t.push_back(whole_field("genetic_population", 75, 150, &SearchConfig::genetic_population));
    t.push_back(real("genetic_crossover_rate", 0.1, 0.95, &SearchConfig::genetic_crossover_rate));
    t.push_back(whole_field("genetic_generations", 1, 60, &SearchConfig::genetic_generations));
    t.push_back(text("exit_mode", {"signal_reversal", "fixed_sl_tp"}, &SearchConfig::exit_mode));
    t.push_back(real("stop_loss_pips", 0.1, 10000, &SearchConfig::stop_loss_pips));
    t.push_back(optional_real("exit_unit_size", 100000, &SearchConfig::exit_unit_size));
    t.push_back(real("reward_risk", 0.1, 100, &SearchConfig::reward_risk));
    t.push_back(optional_real("take_profit_points", 100000, &SearchConfig::take_profit_points));
    t.push_back(real("swap_points", -100000, 100000, &SearchConfig::swap_points));
    t.push_back(flag("swap_free", &SearchConfig::swap_free));
    t.push_back(flag("weekend_off", &SearchConfig::weekend_off));
    t.push_back(whole_field("swap_triple_weekday", 0, 6, &SearchConfig::swap_triple_weekday));
    t.push_back(text("sizing_mode", {"risk_percent", "fixed_lot", "notional"}, &SearchConfig::sizing_mode));
    t.push_back(real("risk_per_trade_pct", 0, 10, &SearchConfig::risk_per_trade_pct, true));
    t.push_back(real("fixed_lot_size", 0, 1000, &SearchConfig::fixed_lot_size, true));
    t.push_back(real("account_balance", 0, 1e9, &SearchConfig::account_balance, true));
    t.push_back(real("contract_size_oz", 0, 1e6, &SearchConfig::contract_size_oz, true));
    t.push_back(text("session_filter", {}, &SearchConfig::session_filter));
    t.push_back(text("data_timezone", {"UTC", "Europe/London", "America/New_York", "Asia/Tokyo"},
                     &SearchConfig::data_timezone));
    t.push_back(flag("skip_friday", &SearchConfig::skip_friday));
    t.push_back(flag("skip_monday_open", &SearchConfig::skip_monday_open));
    t.push_back({"friday_flat_hour", Kind::Whole, 0, 23, false, true, {}, [](RunSettings& s, const Json& v) {
                   s.cfg.friday_flat_hour = v.is_null() ? std::nullopt : std::optional<std::int64_t>(whole(v));
                 }});
    return t;
  }();
  return table;
}

const Field* find_field(std::string_view name) {
  for (const Field& f : fields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

RunSettings read_run_settings(const Json& settings) {
  if (!settings.is_object()) throw InvalidValueError("Settings must be a JSON object, got " + shown(settings));
  RunSettings out;
  for (const auto& [key, value] : settings.items()) {
    const Field* f = find_field(key);
    if (f == nullptr) {
      const bool runtime = key == "is_sketches" || key == "is_prop_rules";
      throw InvalidValueError("Unknown setting " + key +
                              (runtime ? " (it is filled in while a run executes)" : ""));
    }
    if (value.is_null() && f->nullable) {
      f->set(out, value);
      continue;
    }
    switch (f->kind) {
      case Kind::Real:
      case Kind::Whole:
        number_in_bounds(*f, value);
        break;
      case Kind::Flag:
        if (!value.is_boolean()) refuse(f->name, "true or false", value);
        break;
      case Kind::Text:
        check_text(*f, value);
        break;
      case Kind::Mapping:
        if (!value.is_object()) refuse(f->name, "an object", value);
        break;
    }
    f->set(out, value);
  }
  return out;
}

}  // namespace torvik::run
