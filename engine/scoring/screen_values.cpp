#include "engine/scoring/screen_values.hpp"

#include "engine/errors/errors.hpp"
#include "engine/scoring/metric_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace torvik::scoring {
namespace {

constexpr std::int64_t kMaxWhole = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinWhole = std::numeric_limits<std::int64_t>::min();

std::string_view strip(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Drops one leading "+" (from_chars takes a "-" only); a second sign is no number.
std::optional<std::string_view> without_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<double> real_text(std::string_view text) {
  const auto s = without_plus(strip(text));
  if (!s) return std::nullopt;
  double out = 0.0;
  const auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
  if (ptr != s->data() + s->size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Far beyond the range of a double: the nearest value, as strtod gives it.
    return std::strtod(std::string(*s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> whole_text(std::string_view text) {
  const auto s = without_plus(strip(text));
  if (!s) return std::nullopt;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
  if (ptr != s->data() + s->size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return s->front() == '-' ? kMinWhole : kMaxWhole;
  if (ec != std::errc()) return std::nullopt;
  return out;
}

std::int64_t saturating_whole(double truncated) {
  if (truncated >= 9.2e18) return kMaxWhole;
  if (truncated <= -9.2e18) return kMinWhole;
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

double setting_real(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (const auto d = real_text(value.get_ref<const std::string&>())) return *d;
    throw InvalidValueError(std::string(what) + " is not a number: " + json::dumps(value));
  }
  throw TypeMismatchError(std::string(what) + " must be a number: " + json::dumps(value));
}

std::int64_t setting_whole(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMaxWhole) ? kMaxWhole : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) {
      throw InvalidValueError(std::string(what) + " is not a whole number: " + json::dumps(value));
    }
    return saturating_whole(std::trunc(d));
  }
  if (value.is_string()) {
    if (const auto n = whole_text(value.get_ref<const std::string&>())) return *n;
    throw InvalidValueError(std::string(what) + " is not a whole number: " + json::dumps(value));
  }
  throw TypeMismatchError(std::string(what) + " must be a whole number: " + json::dumps(value));
}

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
  return std::strtod(buf, nullptr);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace torvik::scoring
