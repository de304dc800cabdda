// Drawing the parameters of a family specification (internal to the families folder).
#pragma once

#include "engine/families/param_values.hpp"
#include "engine/random/search_random.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace torvik::families::detail {

using json::Json;

// Draws one value per parameter, exactly one generator call each, also where only one value is
// possible (the draw order is part of what makes a seeded search repeatable).
class ParamDrawer {
 public:
  ParamDrawer(random::Random& rng, const Json& ranges) : rng_(rng), ranges_(ranges) {}

  std::int64_t integer(std::string_view key, double lo, double hi) {
    double step = 1.0;
    narrow(key, lo, hi, step);
    const auto low = static_cast<std::int64_t>(std::ceil(lo));
    const auto high = static_cast<std::int64_t>(std::floor(hi));
    const auto stride = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(step)));
    // choice over low, low + stride, ... high (or low alone when that is empty).
    const std::size_t options = high < low ? 1 : static_cast<std::size_t>((high - low) / stride) + 1;
    return low + static_cast<std::int64_t>(rng_.choice_index(options)) * stride;
  }

  double real(std::string_view key, double lo, double hi, double step) {
    narrow(key, lo, hi, step);
    // The 1e-9 lets a quotient a hair below a whole number (8.999999999999998) reach the top.
    const double count = std::max(0.0, std::floor((hi - lo) / step + 1e-9));
    const auto k = rng_.randint(0, static_cast<std::int64_t>(count));
    return detail::round4(lo + step * static_cast<double>(k));
  }

 private:
  // Replaces the built-in lo/hi/step by the custom entry for `key` when the entry is a valid
  // narrowing: three numbers (numeric texts count), finite, inside the built-in range, with a step
  // above 0 and no wider than the built-in range. Anything else leaves the built-in range.
  void narrow(std::string_view key, double& lo, double& hi, double& step) {
    const Json* entry = json::find(ranges_, key);
    if (entry == nullptr || !entry->is_array() || entry->size() != 3) return;
    double v[3];
    for (std::size_t i = 0; i < 3; ++i) {
      const Json& e = (*entry)[i];
      if (e.is_boolean()) {
        v[i] = e.get<bool>() ? 1.0 : 0.0;
      } else if (e.is_number()) {
        v[i] = e.get<double>();
      } else if (e.is_string()) {
        auto parsed = json::real_from_text(e.get_ref<const std::string&>());
        if (!parsed) return;
        v[i] = *parsed;
      } else {
        return;
      }
      if (!std::isfinite(v[i])) return;
    }
    if (!(lo <= v[0] && v[0] <= v[1] && v[1] <= hi)) return;
    if (!(v[2] > 0.0 && v[2] <= hi - lo)) return;
    lo = v[0];
    hi = v[1];
    step = v[2];
  }

  random::Random& rng_;
  const Json& ranges_;
};

}  // namespace torvik::families::detail
