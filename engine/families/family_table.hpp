// The family table (internal to the families folder): one row per fixed family, in the order of
// GENETIC_FAMILIES, joining what signals(), genetic_random_spec() and the modular seeding need of
// it. Adding a family is one name in families.hpp, one row here and its signal rule.
#pragma once

#include "engine/families/families.hpp"
#include "engine/families/param_drawer.hpp"

#include <span>
#include <vector>

namespace torvik::families::detail {

struct FamilyRow {
  std::string_view name;
  // The raw signal series of the family on a bar table (signals() finishes it).
  Series (*rule)(const BarView& df, const Json& params);
  // Draws every parameter of the family, in the family's draw order.
  Json (*draw)(ParamDrawer& d);
  // The params of each entry block of its LEGACY_FAMILY_TO_MODULAR_BLOCKS row, in block order,
  // read from a family specification's params.
  std::vector<Json> (*seed)(const Json& params);
};

std::span<const FamilyRow> family_table();
// The row of a family, or nullptr for a name that is none of the eleven.
const FamilyRow* family_row(std::string_view name);

}  // namespace torvik::families::detail
