/*
 * Produces the price overview and the system figures shown for a live run. price_overview thins
 * the closes by a fixed step. SystemSampler reads the machine through its probes and turns
 * cumulative CPU seconds into a percentage by keeping the last wall and CPU reading of each run
 * id. sample and forget share that map under one mutex, and an entry stays until forget removes
 * it.
 */
#include "service/runs/run_samples.hpp"

#include "engine/scoring/screen_values.hpp"
#include "engine/series/time.hpp"
#include "engine/workers/governor.hpp"
#include "engine/workers/pool_factory.hpp"
#include "service/runs/run_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace torvik::service::runs {

using json::Json;

Json price_overview(const BarView& bars, double is_fraction, int points) {
  const std::size_t n = bars.close.size();
  if (n < 4 || points <= 0) return nullptr;
  // Integer division rounds the step down, so more closes than points can result: 1000 bars at 240
  // points give step 4 and 250 closes. The minimum of 1 keeps the loop advancing when there are
  // fewer bars than points.
  const std::size_t step = std::max<std::size_t>(1, n / static_cast<std::size_t>(points));
  Json close = Json::array();
  for (std::size_t i = 0; i < n; i += step) {
    const double c = bars.close[i];
    if (std::isnan(c)) continue;
    close.push_back(scoring::round_decimals(c, 4));
  }
  Json overview = Json::object();
  overview["close"] = std::move(close);
  overview["is_split"] = scoring::round_decimals(is_fraction, 4);
  overview["bars"] = static_cast<std::int64_t>(n);
  // The dates need one time per bar, and both ends are range-checked before they are formatted.
  if (bars.datetime.size() == n && series::in_time_range(bars.datetime.front()) &&
      series::in_time_range(bars.datetime.back())) {
    overview["from"] = series::format_timestamp(bars.datetime.front()).substr(0, 10);
    overview["to"] = series::format_timestamp(bars.datetime.back()).substr(0, 10);
  }
  return overview;
}

std::optional<int> memory_percent_of(const std::string& meminfo) {
  std::istringstream in(meminfo);
  std::string line;
  std::optional<double> total, available;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double kib = 0;
    if (!(fields >> name >> kib)) continue;
    // Reading up to whitespace leaves the colon on the name. The unit is ignored because it
    // cancels in the ratio.
    if (name == "MemTotal:") total = kib;
    if (name == "MemAvailable:") available = kib;
  }
  if (!total || !available || *total <= 0 || *available < 0 || *available > *total) return std::nullopt;
  // The cast drops the fraction: total 16000 with 9500 available is 40.625, shown as 40.
  return static_cast<int>((*total - *available) * 100.0 / *total);
}

int sample_workers(const char* setting) {
  // An explicit count is clamped against the logical CPUs, while an unset one falls back to
  // worker_count.
  const workers::WorkerSetting s = workers::read_worker_setting(setting);
  if (s.invalid) return 1;
  if (s.requested) return workers::clamp_workers(*s.requested, workers::logical_cpus());
  return std::max(1, workers::worker_count());
}

SampleProbes system_probes() {
  SampleProbes p;
  p.wall = epoch_seconds;
  p.cpu = []() -> std::optional<double> {
    timespec t{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return std::nullopt;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  p.memory = []() -> std::optional<int> {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return memory_percent_of(text.str());
  };
  p.workers = [] { return sample_workers(std::getenv("TORVIK_ENGINE_WORKERS")); };
  return p;
}

SystemSampler::SystemSampler(SampleProbes probes) : probes_(std::move(probes)) {}

Json SystemSampler::sample(const std::string& run_id) {
  const double wall = probes_.wall();
  const std::optional<double> cpu = probes_.cpu();
  Json cpu_pct = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = previous_.find(run_id);
    // Requiring the wall clock to have advanced rules out a zero or negative divisor, for instance
    // after the clock is set back.
    if (cpu && it != previous_.end() && wall > it->second.first) {
      // From wall 100 and CPU 10 to wall 110 and CPU 14 the share is 40. Several busy threads can
      // use more CPU than wall time, hence the clamp to 100.
      const double share = 100.0 * (*cpu - it->second.second) / (wall - it->second.first);
      cpu_pct = scoring::round_decimals(std::clamp(share, 0.0, 100.0), 1);
    }
    // A process whose CPU time cannot be read keeps the previous reading for the next sample.
    if (cpu) previous_[run_id] = {wall, *cpu};
  }
  Json sample = Json::object();
  sample["cpu_pct"] = std::move(cpu_pct);
  const std::optional<int> memory = probes_.memory();
  sample["memory_pct"] = memory ? Json(*memory) : Json();
  int workers = 1;
  // A failing worker probe costs only this figure; the sample still goes out with 1.
  try {
    workers = std::max(1, probes_.workers());
  } catch (const std::exception&) {
    workers = 1;
  }
  sample["workers"] = workers;
  return sample;
}

// A later sample under the same id starts afresh with a null cpu_pct.
void SystemSampler::forget(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  previous_.erase(run_id);
}

}  // namespace torvik::service::runs
