#include "engine/json/json_equal.hpp"

#include "engine/json/value_reader.hpp"

#include <cmath>
#include <cstdint>

namespace torvik::json {

namespace {

bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

// A whole number as sign and magnitude, so signed and unsigned values compare exactly.
struct Whole {
  bool negative;
  std::uint64_t magnitude;
};

Whole whole_of(const Json& v) {
  if (v.is_boolean()) return {false, v.get<bool>() ? 1u : 0u};
  if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
  const std::int64_t i = v.get<std::int64_t>();
  if (i >= 0) return {false, static_cast<std::uint64_t>(i)};
  return {true, static_cast<std::uint64_t>(-(i + 1)) + 1u};
}

bool same_whole(const Whole& a, const Whole& b) {
  if (a.magnitude == 0 && b.magnitude == 0) return true;
  return a.negative == b.negative && a.magnitude == b.magnitude;
}

// A real equals a whole number only when it is integral and in range (compared exactly, as
// the value it holds, not as the whole number rounded to a double).
bool real_equals_whole(double d, const Whole& w) {
  if (!std::isfinite(d) || std::floor(d) != d) return false;
  constexpr double kTwo64 = 18446744073709551616.0;
  const double magnitude = std::fabs(d);
  if (magnitude >= kTwo64) return false;
  return same_whole({d < 0, static_cast<std::uint64_t>(magnitude)}, w);
}

bool numbers_equal(const Json& a, const Json& b) {
  const bool a_real = a.is_number_float(), b_real = b.is_number_float();
  if (a_real && b_real) return a.get<double>() == b.get<double>();
  if (a_real) return real_equals_whole(a.get<double>(), whole_of(b));
  if (b_real) return real_equals_whole(b.get<double>(), whole_of(a));
  return same_whole(whole_of(a), whole_of(b));
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (is_numeric(a) || is_numeric(b)) return is_numeric(a) && is_numeric(b) && numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  return a.is_null();  // null (and discarded values, which equal nothing else)
}

bool is_falsy(const Json& value) { return !is_truthy(value); }

}  // namespace torvik::json
