// generate_pinescript: the route to the modular script, and the script of a fixed family whose
// signal drives market entries and a flat exit.
#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/export_strategy.hpp"
#include "exporters/exporters.hpp"
#include "exporters/pine_family_table.hpp"
#include "exporters/pine_modular.hpp"
#include "exporters/pine_text.hpp"

#include <vector>

namespace torvik::exporters {

namespace {

// Needs a family name that has a row in the table. The loop checks the parameters in table order
// and builds the input lines in the same pass, so the first bad one stops the export before any
// script text exists.
std::string family_script(const FamilySpec& spec, const PineRequest& request) {
  const pine::PineFamily& row = *pine::find_pine_family(spec.family);
  const Json& params = spec.params;

  std::vector<std::string> inputs;
  double fast = 0.0, slow = 0.0;
  for (const pine::PineParam& p : row.params) {
    const Json* value = json::find(params, p.key);
    // A named local, because `value` may point to it until the end of the pass.
    const Json fallback = p.fallback;
    if (value == nullptr && !p.required) value = &fallback;
    const double checked = pine::checked_number(value, p.label, p.low, p.high, p.integer);
    if (p.key == "fast") fast = checked;
    if (p.key == "slow") slow = checked;
    inputs.push_back(std::string(p.input_prefix) + pine::number_text(checked, p.integer) + std::string(p.input_suffix));
  }
  // Runs after the range checks. Equal periods are refused too: 20 and 20 fail, 19 and 20 pass.
  if (row.fast_below_slow && !(fast < slow)) {
    throw InvalidValueError("Fast EMA period must be shorter than the slow EMA period");
  }

  pine::ScriptLines out;
  out.add("//@version=6");
  out.add(pine::archive_line("strategy", request.strategy_id));
  out.add(pine::kEditableComment);
  out.add(pine::kParityComment);
  out.add(pine::kPropertiesComment);
  out.add(pine::strategy_declaration(pine::title(request.name)));
  out.add("");
  out.add_all(inputs);
  // Follows the inputs, since the code lines use the variables declared there.
  out.add_all(row.code);
  out.add("");
  out.add("if signal > 0 and strategy.position_size <= 0");
  out.add("    strategy.entry(\"Long\", strategy.long)");
  out.add("else if signal < 0 and strategy.position_size >= 0");
  out.add("    strategy.entry(\"Short\", strategy.short)");
  // Unlike the modular script, this one has no stop or target, so a flat signal is what closes a
  // position without a reversal.
  out.add("else if signal == 0 and strategy.position_size != 0");
  out.add("    strategy.close_all(comment = \"Signal flat\")");
  out.add("");
  out.add(pine::kSignalPlot);
  return out.take();
}

}  // namespace

std::string generate_pinescript(const Json& strategy, const PineRequest& request) {
  if (!strategy.is_object()) throw TypeMismatchError("strategy must be a mapping, got " + json::dumps(strategy));
  (void)pine::title(request.name);
  (void)pine::safe_id(request.strategy_id);
  // Name and id go through their functions first, with the results discarded, so whatever those
  // refuse is reported ahead of errors in the strategy.
  const ExportStrategy read = read_export_strategy(strategy, ExportTarget::PineScript);
  if (const auto* genome = std::get_if<ModularGenome>(&read)) return pine::generate_modular_gp_pinescript(*genome, request);
  return family_script(std::get<FamilySpec>(read), request);
}

}  // namespace torvik::exporters
