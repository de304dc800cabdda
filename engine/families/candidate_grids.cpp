// The bounded parameter grids of the no-preset candidate space.
#include "engine/families/candidate_grids.hpp"

#include "engine/families/families.hpp"
#include "engine/errors/errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace torvik::families {

namespace {

// The error text in bounded_grid_specs spells this number out, so the two must change together.
constexpr std::size_t kMaxCandidates = 500;

// A JSON integer (booleans and reals are not); values past the int64 range read as its ends, which
// only ever lie outside a grid's bounds.
bool whole_number(const Json& v, std::int64_t& out) {
  // The unsigned case goes first because the integer test below also holds for unsigned values.
  // Reading one above the int64 maximum as signed there would turn it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    out = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

[[noreturn]] void out_of_bounds(std::string_view key, std::int64_t low, std::int64_t high) {
  throw InvalidValueError("Candidate values for " + std::string(key) + " must be within " + std::to_string(low) +
                          ".." + std::to_string(high));
}

Json family_spec(std::string_view family, Json params) {
  Json spec = Json::object();
  spec["family"] = std::string(family);
  spec["params"] = std::move(params);
  return spec;
}

}  // namespace

// Gives the values of one key in ascending order without duplicates, which the binary searches in
// bounded_grid_specs rely on. A missing or null key takes the defaults; low and high are both
// allowed values.
std::vector<std::int64_t> grid(const Json& space, std::string_view key, std::span<const std::int64_t> default_values,
                               std::int64_t low, std::int64_t high) {
  const std::string name(key);
  const Json* value = nullptr;
  if (space.is_object()) {
    auto it = space.find(name);
    if (it != space.end() && !it->is_null()) value = &*it;
  }

  std::vector<std::int64_t> values;
  if (value == nullptr) {
    values.assign(default_values.begin(), default_values.end());
  } else if (value->is_array() && value->size() == 3) {
    // Three elements are always read as a range, never as a list: [8,16,24] means from 8 to 16 in
    // steps of 24 and yields only 8. A plain list needs another length, from 1 to 20.
    std::int64_t first = 0, last = 0, step = 0;
    if (!whole_number((*value)[0], first) || !whole_number((*value)[1], last) || !whole_number((*value)[2], step) ||
        step <= 0 || first > last) {
      throw InvalidValueError("Invalid candidate range for " + name);
    }
    // Test the expanded range by its ends before building it, so a huge range is refused at once.
    const auto width = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    const auto steps = width / static_cast<std::uint64_t>(step);
    // The last value the steps really reach, which can be below the given maximum: [10,505,10] has
    // a width of 495, so 49 steps and a top of 500, and passes a limit of 500. The arithmetic is
    // unsigned because the width of two int64 ends may not fit in an int64.
    const auto top = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + steps * static_cast<std::uint64_t>(step));
    if (first < low || top > high) out_of_bounds(key, low, high);
    for (std::int64_t v = first; v <= top; v += step) values.push_back(v);
    return values;  // ascending and distinct already
  } else if (value->is_array() && !value->empty() && value->size() <= 20) {
    for (const auto& element : *value) {
      std::int64_t v = 0;
      if (!whole_number(element, v)) throw InvalidValueError("Candidate values for " + name + " must be whole bars");
      values.push_back(v);
    }
  } else {
    throw InvalidValueError("Candidate range " + name + " must be [min,max,step] or a value list");
  }

  // std::unique drops only neighbouring duplicates, so the sort must come first. It also puts the
  // smallest and largest values at the ends, where the next check reads them.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  if (values.empty() || values.front() < low || values.back() > high) out_of_bounds(key, low, high);
  return values;
}

// Unlike grid, a null entry is refused here rather than replaced by the default, and a list of
// three is three plain values.
std::vector<double> bollinger_deviations(const Json& space) {
  static const std::string kMessage = "Bollinger deviations must be 0.5..5";
  if (!space.is_object() || !space.contains("bollinger_deviations")) return {2.0};
  // Reading a missing key of a const object is undefined, so the contains check above must stay
  // ahead of this.
  const Json& value = space["bollinger_deviations"];
  if (!value.is_array() || value.empty() || value.size() > 10) throw InvalidValueError(kMessage);
  std::vector<double> out;
  for (const auto& element : value) {
    double d = 0.0;
    // A boolean is not a JSON number and needs its own case: true counts as 1.0, while false
    // becomes 0.0 and fails the range check below.
    if (element.is_boolean()) {
      d = element.get<bool>() ? 1.0 : 0.0;
    } else if (element.is_number()) {
      d = element.get<double>();
    } else {
      throw InvalidValueError(kMessage);
    }
    // NaN would slip through both range comparisons and then break the ordering the sort needs, so
    // finiteness is tested as well.
    if (!std::isfinite(d) || d < 0.5 || d > 5.0) throw InvalidValueError(kMessage);
    out.push_back(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Emits the EMA, RSI, Bollinger and Donchian entries in that order. An empty space gives 9 + 3 + 3
// + 3 = 18 specs.
std::vector<Json> bounded_grid_specs(const Json& space) {
  static constexpr std::int64_t kEmaFast[] = {8, 16, 24};
  static constexpr std::int64_t kEmaSlow[] = {40, 80, 120};
  static constexpr std::int64_t kRsiPeriod[] = {7, 14, 21};
  static constexpr std::int64_t kRsiLower[] = {30};
  static constexpr std::int64_t kRsiUpper[] = {70};
  static constexpr std::int64_t kBollingerPeriod[] = {20, 40, 60};
  static constexpr std::int64_t kDonchianPeriod[] = {20, 60, 100};

  // Every key is read and checked, in this order, before anything is counted: a bad later key
  // takes precedence over a too large space.
  const auto fast = grid(space, "ema_fast", kEmaFast, 2, 500);
  const auto slow = grid(space, "ema_slow", kEmaSlow, 3, 1000);
  const auto rsi_period = grid(space, "rsi_period", kRsiPeriod, 2, 500);
  const auto rsi_lower = grid(space, "rsi_lower", kRsiLower, 1, 49);
  const auto rsi_upper = grid(space, "rsi_upper", kRsiUpper, 51, 99);
  const auto bb_period = grid(space, "bollinger_period", kBollingerPeriod, 2, 500);
  const auto deviations = bollinger_deviations(space);
  const auto donchian = grid(space, "donchian_period", kDonchianPeriod, 2, 1000);

  // Count first: the grids can reach about half a million EMA pairs and a million RSI triples.
  std::size_t ema_pairs = 0;
  // upper_bound finds the first slow value strictly above f, so a fast of 40 against 40, 80 and
  // 120 counts two pairs. This must stay the same condition as f < s in the loop below.
  for (auto f : fast) ema_pairs += static_cast<std::size_t>(slow.end() - std::upper_bound(slow.begin(), slow.end(), f));
  std::size_t rsi_levels = 0;
  for (auto lo : rsi_lower) {
    // Counts the upper levels at least 35 above the lower one: a lower of 30 needs 65 or more, so
    // 70 counts. It mirrors the up - lo test below.
    rsi_levels += static_cast<std::size_t>(rsi_upper.end() - std::lower_bound(rsi_upper.begin(), rsi_upper.end(), lo + 35));
  }
  const std::size_t total =
      ema_pairs + rsi_period.size() * rsi_levels + bb_period.size() * deviations.size() + donchian.size();
  // Exactly 500 candidates are still accepted.
  if (total > kMaxCandidates) {
    throw InvalidValueError("Candidate parameter space exceeds 500 candidates; narrow the ranges");
  }

  std::vector<Json> out;
  out.reserve(total);
  for (auto f : fast) {
    for (auto s : slow) {
      if (f < s) out.push_back(family_spec(kEmaCrossover, {{"fast", f}, {"slow", s}}));
    }
  }
  for (auto period : rsi_period) {
    for (auto lo : rsi_lower) {
      for (auto up : rsi_upper) {
        // The gap test drops narrow levels: 40 and 70 are only 30 apart and give no spec.
        if (up - lo >= 35) out.push_back(family_spec(kRsiMeanReversion, {{"period", period}, {"lower", lo}, {"upper", up}}));
      }
    }
  }
  for (auto period : bb_period) {
    for (auto d : deviations) out.push_back(family_spec(kBollingerBreakout, {{"period", period}, {"deviations", d}}));
  }
  for (auto period : donchian) out.push_back(family_spec(kDonchianBreakout, {{"period", period}}));
  return out;
}

}  // namespace torvik::families
