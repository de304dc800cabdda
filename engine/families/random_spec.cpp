// genetic_random_spec: one random specification of a family, drawn from built-in ranges that a
// caller's custom ranges may narrow but never widen.
#include "engine/families/families.hpp"
#include "engine/families/family_table.hpp"
#include "engine/errors/errors.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace torvik::families {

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
  detail::ParamDrawer drawer(rng, custom);
  // A name outside the catalogue draws the parameters of the last row, EMA + ADX.
  const detail::FamilyRow* row = detail::family_row(*family);
  if (row == nullptr) row = &detail::family_table().back();
  Json spec = Json::object();
  spec["family"] = std::string(*family);
  spec["params"] = row->draw(drawer);
  return spec;
}

}  // namespace torvik::families
