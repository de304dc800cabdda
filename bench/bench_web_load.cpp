// The server under many clients: 1,000 keep-alive connections on loopback, each asking for
// /api/health again as soon as its reply is in, for two seconds; reported as requests per second
// and the median and 99th-percentile latency of one request. SlowDrip runs the same with 100
// further connections sending their heads a byte every 100 ms (reconnecting when the server
// closes them at their head deadline), and the processor time per request of the whole process.
// The clients run on three threads over epoll; they come
// from 127.0.0.<n>, 16 to an address, as the server admits 16 connections per address.
#include "bench/health_service.hpp"
#include "service/web/web.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace torvik::service;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 1000;
constexpr int kClientThreads = 3;
constexpr int kSlowDrips = 100;
constexpr auto kRunTime = 2s;

struct Server {
  torvik::testing::TempDir dir;
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;
  Server() {
    std::ostringstream warnings;
    app = web::load_service({{"SESSION_SECRET", "bench"}, {"TORVIK_DB_PATH", (dir.path() / "db.sqlite3").string()}},
                            dir.path() / "bin", warnings, {torvik::bench::health_only()});
    server = std::make_unique<web::HttpServer>(*app, web::ServerOptions{});
    server->start();
  }
};

int connect_from(int port, int n) {
  const int fd = torvik::testing::loopback_connect(port, "127.0.0." + std::to_string(1 + n / 16));
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Client {
  int fd = -1;
  std::string reply;
  Clock::time_point sent;
};

// One client thread: its connections each send a request, wait for the whole reply, note the
// latency and send the next, until `end`.
void run_clients(int port, int first, int count, const std::string& request, Clock::time_point end,
                 std::vector<double>& latencies_ms, std::atomic<int>& failures) {
  const int ep = ::epoll_create1(0);
  std::vector<Client> clients(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& c = clients[static_cast<std::size_t>(i)];
    c.fd = connect_from(port, first + i);
    if (c.fd < 0) {
      ++failures;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    c.sent = Clock::now();
    (void)!::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  epoll_event events[256];
  char piece[4096];
  while (Clock::now() < end) {
    const int n = ::epoll_wait(ep, events, 256, 50);
    for (int i = 0; i < n; ++i) {
      auto& c = *static_cast<Client*>(events[i].data.ptr);
      const ssize_t got = ::recv(c.fd, piece, sizeof piece, 0);
      if (got <= 0) {
        ++failures;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.reply.append(piece, static_cast<std::size_t>(got));
      const auto head_end = c.reply.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto at = c.reply.find("Content-Length: ");
      const std::size_t length = at < head_end ? std::stoul(c.reply.substr(at + 16)) : 0;
      if (c.reply.size() < head_end + 4 + length) continue;
      if (c.reply.rfind("HTTP/1.1 200", 0) != 0) ++failures;
      c.reply.clear();
      const auto now = Clock::now();
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
      c.sent = now;
      (void)!::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  for (auto& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep);
}

// Connections that send a request head a byte every 100 ms until `stop`, reconnecting when closed.
void drip(int port, int first, const std::string& request, const std::atomic<bool>& stop) {
  std::vector<int> fds(kSlowDrips, -1);
  std::vector<std::size_t> sent(kSlowDrips, 0);
  while (!stop) {
    for (int i = 0; i < kSlowDrips; ++i) {
      auto k = static_cast<std::size_t>(i);
      if (fds[k] < 0 || sent[k] + 1 >= request.size()) {
        if (fds[k] >= 0) ::close(fds[k]);
        fds[k] = connect_from(port, first + i);
        sent[k] = 0;
      }
      if (fds[k] >= 0 && ::send(fds[k], request.data() + sent[k], 1, MSG_NOSIGNAL) == 1) {
        ++sent[k];
      } else if (fds[k] >= 0) {
        ::close(fds[k]);
        fds[k] = -1;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

void load(benchmark::State& state, bool slow_drips) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4 * kClients) {
    state.SkipWithError("too few file descriptors allowed for 1,000 clients");
    return;
  }
  Server server;
  const int port = server.server->port();
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::atomic<bool> stop_drip{false};
  std::thread dripper;
  if (slow_drips) {
    dripper = std::thread([&] { drip(port, 1024, request, stop_drip); });
    std::this_thread::sleep_for(300ms);
  }
  std::vector<double> latencies;
  std::atomic<int> failures{0};
  double seconds = 0;
  auto cpu_seconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
  };
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    std::vector<std::vector<double>> per_thread(kClientThreads);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + kRunTime;
    for (int t = 0; t < kClientThreads; ++t) {
      const int first = t * kClients / kClientThreads;
      const int count = (t + 1) * kClients / kClientThreads - first;
      threads.emplace_back([&, t, first, count] {
        run_clients(port, first, count, request, end, per_thread[static_cast<std::size_t>(t)], failures);
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& v : per_thread) latencies.insert(latencies.end(), v.begin(), v.end());
  }
  const double cpu_used = cpu_seconds() - cpu_before;
  stop_drip = true;
  if (dripper.joinable()) dripper.join();
  if (latencies.empty()) {
    state.SkipWithError("no request answered");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  auto quantile = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["requests_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_ms"] = quantile(0.50);
  state.counters["p99_ms"] = quantile(0.99);
  state.counters["failures"] = failures.load();
  // Processor time of the whole process (server and clients) per request: the cost, whatever
  // else the machine is running.
  state.counters["cpu_us_per_request"] = cpu_used * 1e6 / static_cast<double>(latencies.size());
}

void ThousandKeepAliveClients(benchmark::State& state) { load(state, false); }
void ThousandKeepAliveClientsBesideSlowDrips(benchmark::State& state) { load(state, true); }

BENCHMARK(ThousandKeepAliveClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ThousandKeepAliveClientsBesideSlowDrips)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
