// The desktop window under Xvfb: from the program's start to the first paint of its page, from
// the service reporting started to the window being open, and from SIGTERM to the process's end
// with 20 idle kept-alive connections open to the service (the window's own among them in real
// use). Each iteration is one start of the built program; the times are the program's own
// reports and the benchmark's clock around SIGTERM.
#include "tests/desktop/window/desktop_rig.hpp"
#include "tests/support/loopback_socket.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

using namespace torvik::desktop::testing;
using Clock = std::chrono::steady_clock;

constexpr int kIdleConnections = 20;

long reported_ms(const std::string& log, const std::string& what) {
  const std::regex line(what + " ([0-9]+) ms after start");
  std::smatch m;
  return std::regex_search(log, m, line) ? std::stol(m[1]) : -1;
}

void BM_DesktopStartPaintAndClose(benchmark::State& state) {
  Xvfb x;
  double paint = 0, window_after_service = 0, close = 0;
  for (auto _ : state) {
    Home h;
    Child desktop({TORVIK_QUARN_EXE, "desktop"},
                  h.env(x.display(), payload_with_page("<!doctype html><title>bench</title><p>ready</p>")),
                  h.dir.path(), "bench");
    if (!eventually([&] { return reported_ms(desktop.errors(), "first page paint") >= 0; })) {
      state.SkipWithError("the page did not paint");
      break;
    }
    const std::string log = desktop.errors();
    const long service_ms = [&] {
      std::smatch m;
      static const std::regex started("serving on \\S+ \\(([0-9]+) ms after start\\)");
      return std::regex_search(log, m, started) ? std::stol(m[1]) : -1;
    }();
    paint += static_cast<double>(reported_ms(log, "first page paint"));
    window_after_service += static_cast<double>(reported_ms(log, "window open") - service_ms);
    // Idle kept-alive connections: each asks once (the answer is the window gate's 403) and
    // then stays open, from two addresses as the server admits 16 per address.
    std::vector<int> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
      const int fd = torvik::testing::loopback_connect(served_port(desktop), i < 10 ? "127.0.0.1" : "127.0.0.2");
      if (fd >= 0) {
        torvik::testing::send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served_port(desktop)) + "\r\n\r\n");
        idle.push_back(fd);
      }
    }
    std::this_thread::sleep_for(200ms);
    const auto before = Clock::now();
    ::kill(desktop.pid, SIGTERM);
    if (desktop.wait(20s) != 0) state.SkipWithError("the desktop did not end with 0");
    close += std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    for (int fd : idle) ::close(fd);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["start_to_paint_ms"] = paint / n;
  state.counters["service_to_window_ms"] = window_after_service / n;
  state.counters["close_to_exit_ms"] = close / n;
}
BENCHMARK(BM_DesktopStartPaintAndClose)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
