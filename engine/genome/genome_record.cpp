/*
 * Converts genomes between the typed record and their JSON specification. Writing repeats the
 * three evolved parts under params, while reading uses only the top-level ones and ignores the
 * copy, the family and the architecture. Callers that may hold another kind of specification
 * therefore ask is_modular_genome first. Genomes are read part by part through
 * block_gene_from_json, and the first missing or mistyped part ends the read with an exception.
 */
#include "engine/genome/genome.hpp"
#include "engine/genome/json_access.hpp"

namespace torvik::genome {

using json::require;

Json to_json(const BlockGene& gene) {
  Json out = Json::object();
  out["block"] = gene.block;
  // Null parameters are written as an empty mapping, because block_gene_from_json refuses anything
  // else.
  out["params"] = gene.params.is_null() ? Json::object() : gene.params;
  return out;
}

Json to_json(const Genome& genome) {
  Json entries = Json::array();
  for (const auto& gene : genome.entry_conditions) entries.push_back(to_json(gene));
  Json order = to_json(genome.order_type);
  Json exits = Json::object();
  exits["sl_tp"] = to_json(genome.exit_blocks.sl_tp);
  exits["management"] = to_json(genome.exit_blocks.management);

  Json out = Json::object();
  out["family"] = std::string(MODULAR_GP_FAMILY_LABEL);
  out["architecture"] = std::string(MODULAR_GP_ARCHITECTURE);
  // These three assignments copy, and the params mapping below takes the originals by move. The
  // copies must come first, or the top-level keys would receive moved-from values.
  out["entry_conditions"] = entries;
  out["order_type"] = order;
  out["exit_blocks"] = exits;
  Json params = Json::object();
  params["entry_conditions"] = std::move(entries);
  params["order_type"] = std::move(order);
  params["exit_blocks"] = std::move(exits);
  out["params"] = std::move(params);
  return out;
}

BlockGene block_gene_from_json(const Json& gene) {
  // Both keys are looked up before either kind is checked, so a missing params is reported ahead
  // of a block id of the wrong kind.
  const Json& block = require(gene, "block");
  const Json& params = require(gene, "params");
  if (!block.is_string()) throw TypeMismatchError("block id must be a text, got " + json::dumps(block));
  if (!params.is_object()) {
    throw TypeMismatchError("params of block " + block.get<std::string>() + " must be a mapping, got " +
                            json::dumps(params));
  }
  return BlockGene{block.get<std::string>(), params};
}

Genome genome_from_json(const Json& spec) {
  const Json& entries = require(spec, "entry_conditions");
  if (!entries.is_array()) throw TypeMismatchError("entry_conditions must be a list, got " + json::dumps(entries));
  Genome genome;
  // An empty list is accepted and gives a genome without entries, which modular_gp_child repairs
  // when breeding.
  for (const auto& gene : entries) genome.entry_conditions.push_back(block_gene_from_json(gene));
  genome.order_type = block_gene_from_json(require(spec, "order_type"));
  const Json& exits = require(spec, "exit_blocks");
  genome.exit_blocks.sl_tp = block_gene_from_json(require(exits, "sl_tp"));
  genome.exit_blocks.management = block_gene_from_json(require(exits, "management"));
  return genome;
}

bool is_modular_genome(const Json& spec) {
  const Json* arch = json::find(spec, "architecture");
  return arch != nullptr && arch->is_string() && arch->get<std::string>() == MODULAR_GP_ARCHITECTURE;
}

}  // namespace torvik::genome
