#include "engine/scoring/metric_values.hpp"

#include "engine/errors/errors.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace torvik::scoring {

double real_of(const Json& value, std::string_view key) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  throw TypeMismatchError("metric " + std::string(key) + " is not a number: " + json::dumps(value));
}

std::int64_t count_of(const Json& value, std::string_view key) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_null()) return 0;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // Counts beyond the 64-bit range saturate: they compare with every bound as the exact count would.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) {
      throw InvalidValueError("metric " + std::string(key) +
                              " is not a whole number: " + json::repr_double(v));
    }
    const double whole = std::trunc(v);
    if (whole >= 0x1p63) return kMax;
    if (whole < -0x1p63) return kMin;
    return static_cast<std::int64_t>(whole);
  }
  throw TypeMismatchError("metric " + std::string(key) + " is not a number: " + json::dumps(value));
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return false;
}

const Json& value_or_null(const Json& mapping, std::string_view key) {
  static const Json null_value;
  if (!mapping.is_object()) return null_value;
  const auto it = mapping.find(key);
  return it == mapping.end() ? null_value : *it;
}

}  // namespace torvik::scoring
