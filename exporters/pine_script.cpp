// generate_pinescript: the route to the modular script, and the script of a fixed family whose
// signal drives market entries and a flat exit.
#include "engine/errors/errors.hpp"
#include "engine/genome/genome.hpp"
#include "engine/json/value_reader.hpp"
#include "exporters/exporters.hpp"
#include "exporters/pine_family_table.hpp"
#include "exporters/pine_modular.hpp"
#include "exporters/pine_text.hpp"

#include <vector>

namespace torvik::exporters {

namespace {

std::string family_script(const Json& strategy, const PineRequest& request) {
  const Json* family = json::find(strategy, "family");
  const pine::PineFamily* row =
      family != nullptr && family->is_string() ? pine::find_pine_family(family->get_ref<const std::string&>()) : nullptr;
  if (row == nullptr) throw InvalidValueError("This strategy family has no Pine Script generator");

  static const Json no_params = Json::object();
  const Json* params_value = json::find(strategy, "params");
  const Json& params = params_value == nullptr || !json::is_truthy(*params_value) ? no_params : *params_value;
  if (!params.is_object()) throw TypeMismatchError("params must be a mapping, got " + json::dumps(params));

  std::vector<std::string> inputs;
  double fast = 0.0, slow = 0.0;
  for (const pine::PineParam& p : row->params) {
    const Json* value = json::find(params, p.key);
    const Json fallback = p.fallback;
    if (value == nullptr && !p.required) value = &fallback;
    const double checked = pine::checked_number(value, p.label, p.low, p.high, p.integer);
    if (p.key == "fast") fast = checked;
    if (p.key == "slow") slow = checked;
    inputs.push_back(std::string(p.input_prefix) + pine::number_text(checked, p.integer) + std::string(p.input_suffix));
  }
  if (row->fast_below_slow && !(fast < slow)) {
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
  out.add_all(row->code);
  out.add("");
  out.add("if signal > 0 and strategy.position_size <= 0");
  out.add("    strategy.entry(\"Long\", strategy.long)");
  out.add("else if signal < 0 and strategy.position_size >= 0");
  out.add("    strategy.entry(\"Short\", strategy.short)");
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
  if (genome::is_modular_genome(strategy)) return pine::generate_modular_gp_pinescript(strategy, request);
  return family_script(strategy, request);
}

}  // namespace torvik::exporters
