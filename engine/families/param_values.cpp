#include "engine/families/param_values.hpp"

#include "engine/errors/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace torvik::families::detail {

namespace {

std::string_view strip(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// A number that cannot be read (a text without one, a value past the int64 range): a conversion
// error, an invalid value.
[[noreturn]] void not_a_number(const Json& value, std::string_view key) {
  throw InvalidValueError("Parameter " + std::string(key) + " is not a number: " + json::dumps(value));
}

// A value of a kind that holds no number at all (null, a list, a mapping).
[[noreturn]] void wrong_kind(const Json& value, std::string_view key) {
  throw TypeMismatchError("Parameter " + std::string(key) + " must be a number, got " + json::dumps(value));
}

}  // namespace

const Json* find(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

const Json& require(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) {
    throw TypeMismatchError("Expected a mapping holding " + std::string(key) + ", got " + json::dumps(mapping));
  }
  auto it = mapping.find(key);
  if (it == mapping.end()) throw MissingKeyError(std::string(key));
  return *it;
}

std::optional<double> parse_real_text(std::string_view text) {
  auto s = strip(text);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double out = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::int64_t to_integer(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) not_a_number(value, key);
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) not_a_number(value, key);
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    auto s = strip(value.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) not_a_number(value, key);  // "+-5"
    }
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size()) return out;
    not_a_number(value, key);
  }
  wrong_kind(value, key);
}

double to_real(const Json& value, std::string_view key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto d = parse_real_text(value.get_ref<const std::string&>())) return *d;
    not_a_number(value, key);
  }
  wrong_kind(value, key);
}

std::int64_t integer_param(const Json& params, std::string_view key) { return to_integer(require(params, key), key); }

double real_param(const Json& params, std::string_view key) { return to_real(require(params, key), key); }

int bars_param(const Json& params, std::string_view key) {
  auto v = integer_param(params, key);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw InvalidValueError("Parameter " + std::string(key) + " is out of range: " + std::to_string(v));
  }
  return static_cast<int>(v);
}

int bars_param_or(const Json& params, std::string_view key, int fallback) {
  return find(params, key) ? bars_param(params, key) : fallback;
}

double real_param_or(const Json& params, std::string_view key, double fallback) {
  return find(params, key) ? real_param(params, key) : fallback;
}

bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

double round4(double x) {
  if (!std::isfinite(x)) return x;
  char buf[512];  // room for the widest %.4f of a finite double
  std::snprintf(buf, sizeof buf, "%.4f", x);
  return std::strtod(buf, nullptr);
}

}  // namespace torvik::families::detail
