// The local terminal download of 20 years of one-minute bars from the scripted terminal client
// (weekdays only, some 7.5 million bars in 82 windows): the whole job from start to the written
// CSV and sidecar, the number of progress records a poller saw, and the process's peak memory.
#include "service/datasets/local_terminal.hpp"
#include "tests/service/datasets/fake_terminal_client.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace {

using torvik::json::Json;
namespace ds = torvik::service::datasets;

void BM_LocalTerminalTwentyYearsOfMinutes(benchmark::State& state) {
  for (auto _ : state) {
    torvik::testing::TempDir dir;
    auto client = std::make_shared<ds::testing::FakeTerminalClient>(
        Json{{"symbols", {"EURUSD"}}, {"bars", "minutes"}, {"account", {{"login", 1}}}});
    ds::LocalTerminalJobs jobs({}, client);
    const auto begin = std::chrono::steady_clock::now();
    jobs.start("0a1b2c3d4e5f40718293a4b5c6d7e8f9", {"EURUSD", "M1", 20, dir.path()});
    Json last;
    int progress = 0;
    for (;;) {
      Json r = jobs.record("0a1b2c3d4e5f40718293a4b5c6d7e8f9").value();
      if (r != last) ++progress;
      last = r;
      if (r["status"] == "complete" || r["status"] == "error") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (last["status"] != "complete") state.SkipWithError(last.dump().c_str());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["bars"] = last["rows"].get<double>();
    state.counters["job_s"] = seconds;
    state.counters["progress_records"] = progress;
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(BM_LocalTerminalTwentyYearsOfMinutes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
