// Modular genomes that stand for fixed family specifications (the seeds of template presets).
#include "engine/families/families.hpp"
#include "engine/families/family_table.hpp"
#include "engine/errors/errors.hpp"

#include <string>
#include <utility>

namespace torvik::families {

namespace {

genome::BlockGene gene(std::string_view block, Json params) {
  // Every entry block gets the same shift, set here once so that the seed functions need not write
  // it; a shift already in the params would be overwritten.
  params["shift"] = 1;
  return genome::BlockGene{std::string(block), std::move(params)};
}

}  // namespace

std::vector<genome::BlockGene> legacy_spec_to_modular_entry_conditions(std::string_view family, const Json& p) {
  const detail::FamilyRow* row = detail::family_row(family);
  if (row == nullptr) throw InvalidValueError("No modular_gp block mapping for legacy family: " + std::string(family));
  const auto blocks = legacy_family_blocks(family);
  std::vector<genome::BlockGene> out;
  // The size of out before the append is the index of the current block, so the first params go
  // with blocks[0]. A seed may return fewer entries than the family has blocks, as Keltner does
  // with one of two, but must not return more.
  for (Json& params : row->seed(p)) out.push_back(gene(blocks[out.size()], std::move(params)));
  return out;
}

genome::Genome modular_gp_seed_from_legacy(std::string_view family, const Json& params) {
  genome::Genome g;
  g.entry_conditions = legacy_spec_to_modular_entry_conditions(family, params);
  // Keeps the genome to three entry conditions. The present seeds give one or two, so nothing is
  // cut.
  if (g.entry_conditions.size() > 3) g.entry_conditions.resize(3);
  g.order_type = genome::BlockGene{"order_market_next_open", Json::object()};
  Json sl_tp = Json::object();
  sl_tp["atr_period"] = 14;
  sl_tp["sl_mult"] = 2.0;
  sl_tp["tp_mult"] = 4.0;
  g.exit_blocks.sl_tp = genome::BlockGene{std::string(genome::MODULAR_GP_SL_TP_BLOCK), std::move(sl_tp)};
  Json management = Json::object();
  management["trail_atr_mult"] = 1.0;
  management["be_trigger_r"] = 1.0;
  // An integer, unlike the two reals above; the number type shows in the JSON text.
  management["max_bars"] = 0;
  g.exit_blocks.management = genome::BlockGene{std::string(genome::MODULAR_GP_MANAGEMENT_BLOCK), std::move(management)};
  return g;
}

}  // namespace torvik::families
