// candidate_specs: the candidate list a research run starts from, by preset.
#include "engine/families/candidate_grids.hpp"
#include "engine/families/families.hpp"
#include "engine/families/param_values.hpp"
#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"

#include <algorithm>
#include <string>

namespace torvik::families {

namespace {

Json family_spec(std::string_view family, Json params) {
  Json spec = Json::object();
  spec["family"] = std::string(family);
  spec["params"] = std::move(params);
  return spec;
}

// Nine pairs of ATR period and multiplier each give six specs, which makes 54. The default grid
// adds 18 and the single EMA and ADX entry one more, hence the 73 reserved.
std::vector<Json> xauusd_auto_specs() {
  std::vector<Json> out;
  out.reserve(73);
  for (std::int64_t a : {10, 14, 21}) {
    for (double m : {1.5, 2.0, 2.5}) {
      out.push_back(family_spec(kSupertrend, {{"atr_period", a}, {"multiplier", m}}));
      out.push_back(
          family_spec(kKeltner, {{"period", a}, {"atr_period", a}, {"multiplier", m}}));
      out.push_back(
          family_spec(kChandelier, {{"period", 2 * a}, {"atr_period", a}, {"multiplier", m}}));
      out.push_back(family_spec(kAtrImpulse, {{"atr_period", a}, {"threshold", m}}));
      out.push_back(family_spec(kAtrPullback,
                                {{"fast", std::max<std::int64_t>(5, a)}, {"slow", 3 * a}, {"atr_period", a}, {"depth", m}}));
      // The expansion grows with the multiplier on a smaller scale: 1.5, 2.0 and 2.5 become 1.1,
      // 1.2 and 1.3.
      out.push_back(family_spec(kAtrExpansion,
                                {{"period", 2 * a}, {"atr_period", a}, {"expansion", 1.1 + (m - 1.5) * 0.2}}));
    }
  }
  // The default grid: this preset reads no grid key of the space.
  for (auto& spec : bounded_grid_specs(Json::object())) out.push_back(std::move(spec));
  out.push_back(family_spec(kEmaAdxTrend,
                            {{"fast", 30}, {"slow", 100}, {"adx_period", 10}, {"min_adx", 30.0}}));
  return out;
}

// `family_ranges` of a custom search is read inside the run, family by family; checking it here
// lets a bad entry be refused when the run is created instead of failing mid-run.
void check_family_ranges(const Json& space) {
  const Json* ranges = json::find(space, "family_ranges");
  if (ranges == nullptr || ranges->is_null()) return;
  if (!ranges->is_object()) throw InvalidValueError("Custom family parameter ranges must be an object");
  // Every entry must name a supported family, even one the search does not list. A falsy value
  // passes whatever its type; any other value must be an object.
  for (const auto& entry : ranges->items()) {
    if (!is_genetic_family(std::string_view(entry.key()))) {
      throw InvalidValueError("Custom family parameter ranges must name supported indicator families");
    }
    if (json::is_truthy(entry.value()) && !entry.value().is_object()) {
      throw InvalidValueError("Custom family parameter ranges must map each family to an object");
    }
  }
}

// Gives one starting spec per distinct family, in the order of first appearance.
std::vector<Json> custom_specs(const Json& space) {
  static const std::string kMessage = "Custom search must include one or more supported indicator families";
  auto it = space.find("families");
  // A missing key becomes an empty array, so it ends in the same error as an empty list.
  const Json families = it == space.end() ? Json::array() : *it;
  if (!families.is_array() || families.empty()) throw InvalidValueError(kMessage);
  // The whole list is checked before anything is drawn. This also ensures that each name is text,
  // which the get_ref call below needs to avoid a JSON type error.
  for (const auto& name : families) {
    if (!is_genetic_family(name)) throw InvalidValueError(kMessage);
  }
  check_family_ranges(space);

  // The fixed seed makes the same list of families start from the same draws on every run. One
  // generator serves the whole list, so the order of the families can change what each one gets.
  random::MersenneRandom rng(0);
  std::vector<std::string> seen;
  std::vector<Json> out;
  for (const auto& name_json : families) {
    const auto& name = name_json.get_ref<const std::string&>();
    // A repeated name is skipped before the draw, so it does not advance the generator and the
    // families after it keep their parameters.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    // The draw receives only the generator and the name, so family_ranges has no effect on these
    // starting parameters.
    Json drawn = genetic_random_spec(rng, name);
    out.push_back(family_spec(name, drawn["params"]));
  }
  return out;
}

// A single entry with empty params that only marks the run as modular; it carries no genome.
Json modular_placeholder() {
  Json spec = Json::object();
  spec["family"] = std::string(genome::MODULAR_GP_FAMILY_LABEL);
  spec["architecture"] = "modular_gp";
  spec["params"] = Json::object();
  return spec;
}

}  // namespace

// A null space counts as an empty one and so ends in the default grid. Any other value that is not
// an object is refused.
std::vector<Json> candidate_specs(const Json& space_arg) {
  const Json space = space_arg.is_null() ? Json::object() : space_arg;
  if (!space.is_object()) throw InvalidValueError("Candidate space must be an object");

  auto it = space.find("preset");
  // A preset that is explicitly null is treated like a missing one.
  const Json preset = it == space.end() ? Json(nullptr) : *it;
  if (preset.is_null()) return bounded_grid_specs(space);

  // A preset that is no text (a list, a mapping, a number) is simply not one of the known ones.
  if (preset.is_string()) {
    const auto& name = preset.get_ref<const std::string&>();
    // Template ids are tried before the fixed names below, so a template with the same id as one
    // of them would win.
    if (const auto* tpl = find_template(name)) {
      // The template's family and params are converted into a modular genome, so the result is one
      // seed in genome form rather than a family and params spec. The template id is added to it
      // afterwards.
      Json seed = genome::to_json(modular_gp_seed_from_legacy(tpl->family, tpl->params_json()));
      seed["template"] = name;
      return {std::move(seed)};
    }
    if (name == "custom") return custom_specs(space);
    if (name == "xauusd_auto") return xauusd_auto_specs();
    if (name == "modular_gp") return {modular_placeholder()};
  }
  throw InvalidValueError("Unknown research preset");
}

}  // namespace torvik::families
