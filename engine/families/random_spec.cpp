// genetic_random_spec: one random specification of a family, drawn from built-in ranges that a
// caller's custom ranges may narrow but never widen.
#include "engine/families/families.hpp"
#include "engine/families/param_values.hpp"
#include "engine/errors/errors.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace torvik::families {

namespace {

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

Json draw_family_params(ParamDrawer& d, std::string_view family) {
  Json p = Json::object();
  if (family == "EMA crossover") {
    const auto fast = d.integer("fast", 5, 60);
    p["fast"] = fast;
    p["slow"] = d.integer("slow", static_cast<double>(fast + 1), 250);
    p["slope_lookback"] = d.integer("slope_lookback", 2, 20);
  } else if (family == "RSI mean reversion") {
    // Drawn lower, period, upper; stored period, lower, upper.
    const auto lower = d.integer("lower", 20, 40);
    const auto period = d.integer("period", 5, 30);
    const auto upper = d.integer("upper", static_cast<double>(std::max<std::int64_t>(60, lower + 20)), 85);
    p["period"] = period;
    p["lower"] = lower;
    p["upper"] = upper;
  } else if (family == "Bollinger breakout") {
    p["period"] = d.integer("period", 10, 80);
    p["deviations"] = d.real("deviations", 1.0, 2.5, 0.1);
    p["rsi_period"] = d.integer("rsi_period", 5, 30);
  } else if (family == "Donchian breakout") {
    p["period"] = d.integer("period", 10, 100);
    p["adx_period"] = d.integer("adx_period", 5, 30);
    p["adx_min"] = d.real("adx_min", 10.0, 35.0, 1.0);
  } else if (family == "Supertrend (ATR trend)") {
    p["atr_period"] = d.integer("atr_period", 5, 30);
    p["multiplier"] = d.real("multiplier", 1.0, 2.6, 0.1);
  } else if (family == "Keltner (ATR channel breakout)") {
    p["period"] = d.integer("period", 10, 60);
    p["atr_period"] = d.integer("atr_period", 5, 30);
    p["multiplier"] = d.real("multiplier", 1.0, 2.6, 0.1);
    p["slope_lookback"] = d.integer("slope_lookback", 2, 20);
  } else if (family == "Chandelier (ATR trend reversal)") {
    p["period"] = d.integer("period", 10, 60);
    p["atr_period"] = d.integer("atr_period", 5, 30);
    p["multiplier"] = d.real("multiplier", 1.0, 2.6, 0.1);
  } else if (family == "ATR impulse breakout") {
    p["atr_period"] = d.integer("atr_period", 5, 30);
    p["threshold"] = d.real("threshold", 0.5, 2.2, 0.1);
    p["confirm_bars"] = d.integer("confirm_bars", 1, 5);
  } else if (family == "ATR pullback continuation") {
    const auto fast = d.integer("fast", 5, 40);
    p["fast"] = fast;
    p["slow"] = d.integer("slow", static_cast<double>(std::max<std::int64_t>(30, fast + 1)), 200);
    p["atr_period"] = d.integer("atr_period", 5, 30);
    p["depth"] = d.real("depth", 0.3, 1.8, 0.1);
  } else if (family == "ATR expansion range breakout") {
    p["period"] = d.integer("period", 10, 60);
    p["atr_period"] = d.integer("atr_period", 5, 30);
    p["expansion"] = d.real("expansion", 1.05, 1.5, 0.05);
  } else {
    // "EMA + ADX trend following", and the rows any other name falls back to.
    const auto fast = d.integer("fast", 5, 40);
    p["fast"] = fast;
    p["slow"] = d.integer("slow", static_cast<double>(std::max<std::int64_t>(30, fast + 1)), 200);
    p["adx_period"] = d.integer("adx_period", 5, 30);
    p["min_adx"] = d.real("min_adx", 15.0, 40.0, 1.0);
  }
  return p;
}

}  // namespace

Json genetic_random_spec(random::Random& rng, std::optional<std::string_view> family, const Json& ranges,
                         const genome::ModularBlocks& modular_blocks) {
  if (!family || *family == genome::MODULAR_GP_FAMILY_LABEL) {
    return genome::to_json(genome::modular_gp_random_spec(rng, modular_blocks));
  }
  static const Json kNoRanges = Json::object();
  const Json& custom = !json::is_truthy(ranges) ? kNoRanges : ranges;
  if (!custom.is_object()) {
    throw InvalidValueError("Custom family parameter ranges must map each family to an object");
  }
  ParamDrawer drawer(rng, custom);
  Json spec = Json::object();
  spec["family"] = std::string(*family);
  spec["params"] = draw_family_params(drawer, *family);
  return spec;
}

}  // namespace torvik::families
