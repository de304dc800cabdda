// The dataset routes of the served program: a 100 MB generated price file uploaded over loopback
// (body streamed to disk and validated; MB/s of the whole request and the server's peak memory),
// the validation alone in process, and a repeated preview of a large file answered from the
// preview cache (the first preview's one load reported next to it). TORVIK_BENCH_PREVIEW_MB sets
// the preview file's size (default 500).
#include "engine/market/bar_loader.hpp"
#include "tests/support/price_generator.hpp"
#include "tests/support/serve_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using torvik::testing::PriceFileLayout;
using torvik::testing::PriceGeneratorOptions;

// The rows-per-megabyte ratio behind this count, 1,750,000 / 100 = 17,500, is used again to size
// the preview file, so a change of the plain layout's row width affects both.
constexpr std::size_t kUploadRows = 1'750'000;  // about 100 MB in the plain layout

// Generates the file on the first call and hands the same path to every later one, so the upload
// and the validation benchmarks measure identical bytes. Both call it before their timed loop,
// which keeps the generation out of the results.
const fs::path& upload_file() {
  static torvik::testing::TempDir dir;
  // Initialised after `dir`, whose path it needs. Both are statics, so the directory lasts until
  // the process ends and the path stays valid between benchmarks.
  static const fs::path file = torvik::testing::write_price_file(
      dir.path() / "XAUUSD_M1.csv", PriceGeneratorOptions{.rows = kUploadRows}, PriceFileLayout::PlainCsv);
  return file;
}

// Sends the file as the raw body of one upload and answers the reply's status.
int upload(int port, const fs::path& file) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The socket API takes port and address in network byte order, hence htons here and htonl for
  // the loopback address.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // The body follows the head as raw bytes, so Content-Length tells the server where it ends.
  // Connection: close makes the server end the stream after its reply, which is what ends the
  // receive loop below.
  const std::string head = "POST /api/datasets/import?filename=XAUUSD_M1.csv HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(port) + "\r\nContent-Length: " + std::to_string(fs::file_size(file)) +
                           "\r\nConnection: close\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::ifstream in(file, std::ios::binary);
  std::string piece(1 << 20, '\0');
  // A read that hits the end of the file fails but still leaves its bytes in the buffer, so gcount
  // decides whether a last short piece is due. A file of 2.5 MiB gives two full pieces and one of
  // half a MiB; the fourth read gets 0 bytes and ends the loop.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const char* p = piece.data();
    auto left = static_cast<std::size_t>(in.gcount());
    while (left > 0) {
      // One send may take fewer bytes than asked, so the pointer and the remaining count move on
      // by what was taken. MSG_NOSIGNAL turns a connection closed by the server into an error
      // return instead of a SIGPIPE that would end the benchmark.
      const auto n = ::send(fd, p, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // In a status line such as "HTTP/1.1 200 OK" the code sits at offsets 9 to 11. A reply too short
  // to hold it yields 0, which the caller treats like any other status than 200.
  return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

void UploadThroughServe(benchmark::State& state) {
  const fs::path& file = upload_file();
  // The server is started for this benchmark alone, so its peak memory reflects these uploads and
  // not the work of another benchmark.
  torvik::testing::ServeProcess serve(TORVIK_QUARN_EXE);
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  for (auto _ : state) {
    if (upload(serve.port(), file) != 200) state.SkipWithError("the upload was refused");
  }
  state.counters["MB"] = mb;
  // The invariant-rate flag multiplies the value by the iteration count and divides by the elapsed
  // time: 100 MB over 3 iterations in 1.5 s reports 200 MB/s.
  state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["server_peak_MiB"] = serve.peak_resident_mib();
}
// Much of the work happens in the server process, which this process's CPU time would not show, so
// the wall clock is used.
BENCHMARK(UploadThroughServe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void ValidateInProcess(benchmark::State& state) {
  const fs::path& file = upload_file();
  for (auto _ : state) {
    // The loaded result is local to the loop body, so each iteration also pays for freeing it.
    auto loaded = torvik::market::load_csv(file, "user-upload");
    benchmark::DoNotOptimize(loaded.first.size());
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(fs::file_size(file)) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ValidateInProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void RepeatedPreviewFromCache(benchmark::State& state) {
  // Without the variable the size is 500 MB. Fractions are accepted, and text that std::stod
  // cannot parse throws before anything is generated.
  const char* mb_setting = std::getenv("TORVIK_BENCH_PREVIEW_MB");
  const double target_mb = mb_setting ? std::stod(mb_setting) : 500.0;
  torvik::testing::TempDir dir;
  fs::create_directories(dir.path() / "data");
  // At 17,500 rows per MB the default of 500 becomes 8,750,000 rows. The file is written before
  // the server starts on this directory.
  torvik::testing::write_price_file(dir.path() / "data" / "XAUUSD_M1.csv",
                                    PriceGeneratorOptions{.rows = static_cast<std::size_t>(target_mb * 17'500)},
                                    PriceFileLayout::PlainCsv);
  torvik::testing::ServeProcess serve(TORVIK_QUARN_EXE, {{"TORVIK_DATA_DIR", (dir.path() / "data").string()}});
  auto client = serve.client();
  // The first preview has to load the file, so it is timed by hand outside the loop; the loop then
  // measures only the repeated requests.
  const auto started = std::chrono::steady_clock::now();
  auto first = client.Get("/api/datasets/XAUUSD_M1.csv/preview");
  const double first_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Without a good first reply the cache was not filled and the loop would not measure hits, so
  // the benchmark stops here.
  if (!first || first->status != 200) {
    state.SkipWithError("the first preview failed");
    return;
  }
  for (auto _ : state) {
    auto r = client.Get("/api/datasets/XAUUSD_M1.csv/preview");
    if (!r || r->status != 200) state.SkipWithError("a repeated preview failed");
  }
  // Taken from the file on disk, since the requested size is only approximated by the row count.
  state.counters["file_MB"] = static_cast<double>(fs::file_size(dir.path() / "data" / "XAUUSD_M1.csv")) / 1e6;
  state.counters["first_load_s"] = first_s;
  state.counters["server_peak_MiB"] = serve.peak_resident_mib();
}
BENCHMARK(RepeatedPreviewFromCache)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
