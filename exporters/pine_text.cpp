/*
 * Turns raw strategy settings into pieces of Pine Script text. A numeric parameter passes through
 * as_double, the checks in checked_number and then number_text, while names and ids are filtered
 * to a small character set before they enter the script. No state is kept between calls, but
 * number_text and strategy_declaration rely on input already prepared by checked_number and title.
 */
#include "exporters/pine_text.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/text.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace torvik::exporters::pine {

namespace {

// JSON null, arrays and objects fall through to the last return, so callers see them exactly like
// a missing key.
std::optional<double> as_double(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return json::real_from_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

// C-locale "%.8g": general form, eight significant digits, trailing zeros dropped.
std::string general8(double value) {
  // The longest results have a sign, eight digits, a point and an exponent, as in -1.2345678e-308,
  // so 64 characters are ample.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 8);
  if (ec != std::errc()) return json::repr_double(value);
  return std::string(buf, end);
}

}  // namespace

double checked_number(const Json* value, std::string_view label, double low, double high, bool integer) {
  const std::optional<double> v = as_double(value);
  if (!v) throw InvalidValueError("Invalid " + std::string(label) + " parameter");
  // A NaN compares false against both limits, so isfinite is what rejects it.
  if (!std::isfinite(*v) || *v < low || *v > high) {
    throw InvalidValueError(std::string(label) + " parameter is outside the supported range");
  }
  // With limits 1 to 100, 2.5 passes the range test and fails here because trunc gives 2.
  if (integer && std::trunc(*v) != *v) throw InvalidValueError(std::string(label) + " parameter must be an integer");
  return *v;
}

// `checked` must have passed checked_number with the same `integer`: the cast drops a fraction
// silently and is undefined outside the int64 range.
std::string number_text(double checked, bool integer) {
  // Within a supported range a whole value fits an int64 exactly.
  if (integer) return std::to_string(static_cast<std::int64_t>(checked));
  return general8(checked);
}

std::string number(const Json* value, std::string_view label, double low, double high, bool integer) {
  return number_text(checked_number(value, label, low, high, integer), integer);
}

std::string title(const Json& name) {
  return text::clean_name(text::require_text(name, "name"), 64, "TORVIK Strategy");
}

std::string safe_id(const Json& strategy_id) {
  std::string kept;
  for (const char c : text::require_text(strategy_id, "strategy_id")) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Other characters are skipped without ending the scan, and hex letters inside words count:
    // "zone-7F" gives "e7F".
    if (hex && kept.size() < 12) kept += c;
  }
  return kept.empty() ? "local" : kept;
}

std::string archive_line(std::string_view what, const Json& strategy_id) {
  return "// TORVIK Quarn " + std::string(what) + " export " + std::string(kMiddleDot) + " archive " + safe_id(strategy_id);
}

// The title goes between the quotes unescaped, so it must hold no quote, backslash or line break;
// title() drops all three.
std::string strategy_declaration(std::string_view title) {
  return "strategy(\"" + std::string(title) +
         "\", overlay = true, pyramiding = 0, initial_capital = 10000, default_qty_type = "
         "strategy.percent_of_equity, default_qty_value = 1, commission_type = strategy.commission.percent, "
         "commission_value = 0, slippage = 0, process_orders_on_close = false, calc_on_every_tick = false)";
}

}  // namespace torvik::exporters::pine
