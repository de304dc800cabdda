// The strategy of an export as the generators take it (internal to the exporters): a modular
// genome or a fixed family's specification, read once from the strategy mapping where it enters
// generate_ea or generate_pinescript, with the structural checks of a genome in one place.
//
//   const ExportStrategy read = read_export_strategy(spec, ExportTarget::PineScript);
//   if (const auto* genome = std::get_if<ModularGenome>(&read)) ...
//
// The parameters of each block or family stay mappings: each generator reads them in its own
// order, as it writes them, and their refusals are its own.
#pragma once

#include "engine/json/json.hpp"

#include <string>
#include <variant>
#include <vector>

namespace torvik::exporters {

// One entry block of a genome: its id and its params mapping.
struct ModularEntry {
  std::string block;
  json::Json params;
};

// A modular genome: one to three entry blocks, the order block, and the parameters of the ATR
// stop-loss and take-profit and of the trailing and time management (each a mapping, empty when
// the genome gives none).
struct ModularGenome {
  std::vector<ModularEntry> entries;
  bool stop_order = false;  // the ATR stop breakout; otherwise the market order at the next open
  json::Json order_params;
  json::Json exit_params;
  json::Json management_params;
};

// A fixed family's specification: a family the target writes, and its params mapping.
struct FamilySpec {
  std::string family;
  json::Json params;
};

using ExportStrategy = std::variant<ModularGenome, FamilySpec>;

// Where the two generators read a strategy differently:
//   ExpertAdvisor  entry_conditions that is no list fails the count's sentence; each entry block
//                  id must be a text (MissingKeyError "block", TypeMismatchError), and an id
//                  outside the catalogue is left to the block writer, whose sentence names it;
//                  the families are the engine's fixed families ("This strategy family has no
//                  MQL5 transpiler").
//   PineScript     entry_conditions that is no list is a TypeMismatchError; every entry block id
//                  is tested against the catalogue before anything else of the blocks is read
//                  ("Unsupported modular_gp entry block"); the families are those of the Pine
//                  Script table ("This strategy family has no Pine Script generator").
enum class ExportTarget { ExpertAdvisor, PineScript };

// Reads `strategy` (a mapping: TypeMismatchError otherwise) for `target`. A modular genome,
// whatever its family says, is checked in this order, each refusal an InvalidValueError:
//   "A modular_gp strategy must carry 1 to 3 entry_conditions blocks"
//   "Unsupported modular_gp exit blocks"
//   "Unsupported modular_gp order block"
//   the entry block ids as the target reads them (above)
// then every params value that is given and not empty must be a mapping (TypeMismatchError).
// Otherwise the family must be one the target writes, and then its params likewise a mapping.
ExportStrategy read_export_strategy(const json::Json& strategy, ExportTarget target);

}  // namespace torvik::exporters
