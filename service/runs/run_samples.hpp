// What a run's live events show besides the engine's own records: the price overview of its
// start event (the market the run works on, before any result exists) and the system samples of
// its heartbeats (the service process's CPU load, the machine's memory load, the engine's
// worker count).
//
//   run_start["price"] = price_overview(bars.view(), 0.7);   // {"close", "is_split", "bars", "from", "to"}
//   SystemSampler sampler;
//   sampler.sample(id);   // {"cpu_pct": null, "memory_pct": 41, "workers": 4} the first time
//   sampler.forget(id);   // when the run ends
#pragma once

#include "engine/json/json.hpp"
#include "engine/records/bar_table.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace torvik::service::runs {

inline constexpr int kOverviewPoints = 240;

// The closes at positions 0, step, 2 x step, ... (step = max(1, n / points)), NaN dropped, each
// rounded to 4 decimals, with the in-sample fraction, the bar count and the first and last
// dates ("%Y-%m-%d"; both left out when either time is unreadable). Null below 4 bars.
json::Json price_overview(const BarView& bars, double is_fraction, int points = kOverviewPoints);

// The machine's memory in use as an integer percent, (total - available) / total of a
// /proc/meminfo text; nothing when its MemTotal or MemAvailable cannot be read.
std::optional<int> memory_percent_of(const std::string& meminfo);

// The worker count a heartbeat shows for a TORVIK_ENGINE_WORKERS text (null: unset): the
// engine's count for the setting, at least 1; 1 for a text that is no whole number.
int sample_workers(const char* setting);

// What a sample reads, each replaceable for tests.
struct SampleProbes {
  std::function<double()> wall;                  // seconds since the epoch
  std::function<std::optional<double>()> cpu;    // CPU seconds of this process, all threads
  std::function<std::optional<int>()> memory;    // percent of physical memory in use
  std::function<int()> workers;                  // the engine's worker count
};
// The probes of this machine: the system clock, CLOCK_PROCESS_CPUTIME_ID, /proc/meminfo and
// sample_workers of the process environment.
SampleProbes system_probes();

// The heartbeat content of each run: "cpu_pct" is the CPU time used since the run's previous
// sample as a percentage of the wall time between them, limited to 0..100 and rounded to one
// decimal, null at a run's first sample and while the wall clock has not moved on.
class SystemSampler {
 public:
  explicit SystemSampler(SampleProbes probes = system_probes());
  json::Json sample(const std::string& run_id);
  void forget(const std::string& run_id);

 private:
  SampleProbes probes_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<double, double>> previous_;  // wall, cpu
};

}  // namespace torvik::service::runs
