// What the live-run tests share: a clock the script moves, heartbeat readings that follow it,
// a price file whose closes are known, control calls and the frames of a stream text.
#pragma once

#include "tests/service/runs/in_process.hpp"
#include "tests/service/runs/stream_reader.hpp"

#include <atomic>
#include <deque>

namespace torvik::service::runs::testing {

inline constexpr double kStartTime = 1767225600.0;  // 2026-01-01T00:00:00Z

// Wall time that moves only when the script observes: each Observe step adds the next advance.
struct ScriptClock {
  std::atomic<double> now{kStartTime};
  std::mutex mutex;
  std::deque<double> advances;

  void attach(Script& script) {
    script.on_observe = [this] {
      std::lock_guard lock(mutex);
      if (advances.empty()) return;
      now = now + advances.front();
      advances.pop_front();
    };
  }
  // Options whose stamps, heartbeat cadence and readings all follow this clock: the process
  // uses 40 % of one processor, the machine 41 % of its memory, the engine 3 workers.
  RunsOptions options() {
    RunsOptions o;
    o.wall_clock = [this] { return now.load(); };
    SampleProbes p;
    p.wall = [this] { return now.load(); };
    p.cpu = [this]() -> std::optional<double> { return 0.4 * (now.load() - kStartTime); };
    p.memory = []() -> std::optional<int> { return 41; };
    p.workers = [] { return 3; };
    o.probes = p;
    return o;
  }
};

// `rows` one-minute bars from 2026-01-01 whose close at minute i is 2000 + i / 100.
inline std::string linear_minutes_csv(int rows) {
  std::string out = "datetime,open,high,low,close\n";
  const series::Timestamp start = series::make_timestamp(2026, 1, 1);
  char line[160];
  for (int i = 0; i < rows; ++i) {
    const double close = 2000.0 + i / 100.0;
    const auto t = series::format_timestamp(start + static_cast<series::Timestamp>(i) * series::kNanosPerMinute);
    std::snprintf(line, sizeof line, "%s,%.2f,%.2f,%.2f,%.2f\n", t.c_str(), close, close + 0.05, close - 0.05, close);
    out += line;
  }
  return out;
}

inline Reply control(const ScriptedService& s, const std::string& id, const char* action,
                     const std::string& owner = "local") {
  return to_reply(s.served->client()->Post("/api/runs/" + id + "/" + action, s.as(owner), "", "application/json"));
}

// The frames of a stream text, each with its closing blank line.
inline std::vector<std::string> frames_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find("\n\n", at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

inline std::string fixture(const std::string& name) { return read_file(fs::path(TORVIK_RUNS_FIXTURES) / name); }

// Waits until `check` holds, at most 20 s; answers whether it did.
inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace torvik::service::runs::testing
