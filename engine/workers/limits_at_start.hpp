// The resource governor as a program applies it when it starts: the limits once, one warning
// when a limit the environment asks for cannot be had, and the number of workers the memory
// budget leaves room for.
#pragma once

#include "engine/json/json.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace torvik::workers {

// The memory of an engine worker of its own (its copy of the program, its share of the bars'
// mapping, its simulation buffers), rounded up from what a worker on a research run takes.
inline constexpr double kWorkerMemoryBytes = 70.0 * 1024 * 1024;

// Workers a memory budget of `ram_gb` GiB has room for, at least 1; no cap (a very large
// number) when the budget is switched off (0 or less) or not a number.
int memory_worker_cap(double ram_gb);
// The same for TORVIK_MAX_RAM_GB (default: the governor's default budget).
int memory_worker_cap();

// The one warning line (without its end of line) for a limit result of apply_resource_limits
// and the two settings as the environment holds them (nullptr: unset), or nothing when every
// limit that was asked for is in place. Only a setting that is set is warned about: a default
// that cannot be applied (no control group to be had) is no surprise to anyone.
std::optional<std::string> resource_limits_warning(const json::Json& result, const char* cpu_text,
                                                   const char* ram_text);

// apply_resource_limits with that warning written to `warnings`; the result is returned.
json::Json apply_resource_limits_at_start(std::ostream& warnings);

}  // namespace torvik::workers
