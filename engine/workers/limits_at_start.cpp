/*
 * Turns the memory budget into a worker cap and reports limits set in the environment that did not
 * take effect. The start path applies the limits first, then builds at most one warning line from
 * that result and the raw text of both variables. The cap reads the RAM variable on its own and
 * does not depend on whether the limits were applied.
 */
#include "engine/workers/limits_at_start.hpp"

#include "engine/workers/governor.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace torvik::workers {

namespace {

constexpr double kGiB = 1073741824.0;

bool is_set(const char* text) { return text != nullptr && *text != '\0'; }

// "TORVIK_MAX_RAM_GB=4"
std::string assignment(const char* name, const char* text) { return std::string(name) + "=" + text; }

}  // namespace

int memory_worker_cap(double ram_gb) {
  // The negated test also catches NaN, for which every ordering comparison is false.
  if (!(ram_gb > 0.0)) return std::numeric_limits<int>::max();
  // 4 GiB is 4096 MiB, and 4096 / 70 = 58.5 gives 58 workers; 0.05 GiB gives 0, which the last
  // line raises to 1.
  const double room = std::floor(ram_gb * kGiB / kWorkerMemoryBytes);
  // Casting a double outside int's range is undefined, so huge and infinite budgets must leave
  // before the cast.
  if (!(room < static_cast<double>(std::numeric_limits<int>::max()))) return std::numeric_limits<int>::max();
  return std::max(1, static_cast<int>(room));
}

int memory_worker_cap() { return memory_worker_cap(env_number("TORVIK_MAX_RAM_GB", default_ram_gb())); }

std::optional<std::string> resource_limits_warning(const json::Json& result, const char* cpu_text,
                                                   const char* ram_text) {
  std::string unreadable, asked;
  int unreadable_count = 0;
  for (const auto& [name, text] : {std::pair{"TORVIK_MAX_CPU_PERCENT", cpu_text}, std::pair{"TORVIK_MAX_RAM_GB", ram_text}}) {
    if (!is_set(text)) continue;
    const auto value = parse_python_float(text);
    if (!value) {
      unreadable += (unreadable.empty() ? "" : " and ") + std::string(name) + "=\"" + text + "\"";
      ++unreadable_count;
    } else if (*value > 0.0 || std::isnan(*value)) {
      // Zero or a negative number asks for no limit, so its absence is not worth a warning.
      asked += (asked.empty() ? "" : " and ") + assignment(name, text);
    }
  }
  // One flag covers both limits, so when it is not true every setting collected in `asked` is
  // named.
  const bool applied = result.is_object() && result.contains("applied") && result["applied"] == true;
  std::string warning;
  if (!unreadable.empty()) {
    warning = unreadable + (unreadable_count == 1 ? " is not a number, so its default applies"
                                                   : " are not numbers, so their defaults apply");
  }
  if (!applied && !asked.empty()) {
    std::string reason = "the system refused the control group or its limits";
    if (result.is_object() && result.contains("error") && result["error"].is_string()) {
      reason = result["error"].get<std::string>();
    }
    warning += (warning.empty() ? "" : "; ") + asked + " cannot be applied (" + reason +
               "), so the program runs without that limit";
  }
  if (warning.empty()) return std::nullopt;
  return "torvik-quarn: warning: " + warning;
}

json::Json apply_resource_limits_at_start(std::ostream& warnings) {
  json::Json result = apply_resource_limits();
  if (auto warning = resource_limits_warning(result, std::getenv("TORVIK_MAX_CPU_PERCENT"), std::getenv("TORVIK_MAX_RAM_GB"))) {
    warnings << *warning << "\n" << std::flush;
  }
  return result;
}

}  // namespace torvik::workers
