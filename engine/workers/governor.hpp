// The resource governor: one CPU share and one memory budget for the program and its engine
// workers, and the number of workers that CPU share allows.
//
// On Linux the engine job is a control group. apply_resource_limits makes one per launcher
// process (a scope of the user's service manager where one answers on the session bus, else a
// group of our own in the cgroup v2 hierarchy where our cgroup can delegate the cpu and memory
// controllers, else in the v1 cpu and memory hierarchies), gives it the CPU quota and the
// memory limit, moves the launcher into it and publishes its directories in TORVIK_ENGINE_JOB. Child
// processes inherit the group; join_engine_job moves a worker in explicitly. Every failure is
// reported in the result and otherwise ignored: the program then runs without the limit, and
// worker_budget still caps its parallelism.
//
//   apply_resource_limits()  -> {"applied": true, "cpu_percent": 50.0, "ram_gb": 12.6}
//   worker_budget()          -> 4 on 8 logical processors at the default 50 %
#pragma once

#include "engine/json/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::workers {

// Python float() grammar: blanks around, a sign, digits with single underscores between them,
// a fraction, an exponent, or inf / infinity / nan in any case. nullopt for any other text.
std::optional<double> parse_python_float(std::string_view text);
// Python int() grammar in base 10 (blanks, sign, single underscores); values beyond 64 bits
// saturate. nullopt for any other text.
std::optional<std::int64_t> parse_python_int(std::string_view text);

// The named environment variable as a number, or the default when absent or unreadable.
double env_number(const char* name, double fallback);

// Logical processors, 2 when the system reports none.
int logical_cpus();
// Physical memory in GiB; 4.0 when it cannot be read.
double detected_total_ram_gb();
// max(1.0, physical GiB x 0.8) rounded to one decimal place, halves to even.
double default_ram_gb_for(double physical_gb);
double default_ram_gb();

// Workers allowed by a CPU setting on `cores` logical processors, at least 1.
int worker_budget_for(double cpu_percent, int cores);
// The same for TORVIK_MAX_CPU_PERCENT (default 50) on this machine.
int worker_budget();

// The limits the settings ask for, as the control-group files take them.
struct LimitPlan {
  std::optional<std::int64_t> cpu_quota_us;  // per 100000 us period, over all processors
  std::optional<std::int64_t> memory_bytes;
};
inline constexpr std::int64_t kCpuPeriodUs = 100000;
// CPU when cpu_percent > 0 (clamped to 10..100 % of all `cores`), memory when ram_gb > 0
// (clamped to 1..64 GiB, truncated to whole bytes).
LimitPlan plan_limits(double cpu_percent, double ram_gb, int cores);

// Creates, limits and enters the engine job; never fails towards its caller. The result is
// {"applied": false}, {"applied", "cpu_percent", "ram_gb"} or {"applied": false, "error"}.
json::Json apply_resource_limits();

// Enters the engine job named in TORVIK_ENGINE_JOB; false when unset, empty or refused.
bool join_engine_job();

// The name of this process's engine job ("torvik-quarn-engine-<pid>").
std::string engine_job_name();

}  // namespace torvik::workers
