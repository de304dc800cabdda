// The verified installer download: a 500 MB installer from the loopback HTTPS fake, streamed
// through the digest into its partial file, and the reuse of such a file (hashed on disk, no
// request). rss_growth_MiB is the process's peak resident size over its size before the download
// (the fake's copy of the installer is already resident then).
#include "desktop/updates/updates.hpp"
#include "tests/support/update_feed.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using torvik::desktop::UpdateClient;
using torvik::json::Json;
using torvik::testing::UpdateFeed;

constexpr std::size_t kInstallerBytes = 500'000'000;

// VmRSS or VmHWM of this process, in MiB.
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  UpdateFeed feed;
  UpdateClient client{{.public_key_pem = feed.key.public_pem()}};
  Json manifest;
  Fixture() {
    std::string bytes(kInstallerBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    manifest = torvik::json::parse(UpdateFeed::manifest("1.0.0", feed.installer_url(), torvik::testing::sha256_hex(bytes)));
    // A declared length makes the fake stream its copy instead of copying it per reply.
    feed.host.script("/setup.run", {.body = std::move(bytes), .declared_length = kInstallerBytes, .piece_bytes = 1 << 20});
  }
};

void VerifiedDownload(benchmark::State& state) {
  Fixture f;
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.feed.root.path() / "updates");
    reset_peak();
    const double before = status_mib("VmRSS");
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.client.download_verified_installer(f.manifest));
    growth = std::max(growth, status_mib("VmHWM") - before);
  }
  state.counters["MB_per_s"] = benchmark::Counter(kInstallerBytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_growth_MiB"] = growth;
}
BENCHMARK(VerifiedDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void ReuseOfAVerifiedFile(benchmark::State& state) {
  Fixture f;
  f.client.download_verified_installer(f.manifest);
  for (auto _ : state) benchmark::DoNotOptimize(f.client.download_verified_installer(f.manifest));
  state.counters["requests"] = static_cast<double>(f.feed.host.hits("/setup.run"));
}
BENCHMARK(ReuseOfAVerifiedFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
