/*
 * Reads settings and metrics into plain numbers and writes or rounds them for the screens. The
 * metric readers pass each value through is_missing_metric before converting it, so null, absent
 * and NaN take one path. Infinity is not missing, and whole_metric_or_zero throws on it.
 */
#include "engine/scoring/screen_values.hpp"

#include "engine/json/value_reader.hpp"
#include "engine/scoring/metric_values.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace torvik::scoring {
double setting_real(const Json& value, std::string_view what) { return json::real_number(value, what); }

std::int64_t setting_whole(const Json& value, std::string_view what) { return json::saturating_whole(value, what); }

bool is_missing_metric(const Json& value) {
  return value.is_null() || (value.is_number_float() && std::isnan(value.get<double>()));
}

Json stored_metric(const Json& metrics, std::string_view key) {
  const Json& v = value_or_null(metrics, key);
  return is_missing_metric(v) ? Json(nullptr) : v;
}

double metric_or_zero(const Json& metrics, std::string_view key) {
  const Json& v = value_or_null(metrics, key);
  return is_missing_metric(v) ? 0.0 : real_of(v, key);
}

std::int64_t whole_metric_or_zero(const Json& metrics, std::string_view key) {
  const Json& v = value_or_null(metrics, key);
  // NaN has to be caught first, because count_of throws on non-finite reals.
  return is_missing_metric(v) ? 0 : count_of(v, key);
}

std::string two_decimals(double value) {
  if (std::isnan(value)) return "nan";  // printf may write "-nan"
  char buf[400];  // room for the widest %.2f of a finite double
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  // Going through text avoids the extra error of scaling by a power of ten: 2.675 is stored
  // slightly below that value and gives 2.67.
  return std::strtod(buf, nullptr);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // -7 / 2 gives -3 with a remainder, lowered to -4. `b` must not be zero.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace torvik::scoring
