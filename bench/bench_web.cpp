// The web core's cost per request: a small JSON route served over loopback by the full web core
// (every layer, routing, JSON reply) next to a bare HTTP library handler answering the same
// bytes, each with keep-alive clients on 1 and 8 threads; the difference is the core's share.
// WebCoreInProcess measures the core alone, without sockets.
#include "bench/health_service.hpp"
#include "service/web/web.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace torvik::service;

// Sends the same health request along three paths: over loopback to the full web core, over
// loopback to a bare library handler, and straight into the core by a function call. Both servers
// are built on first use and kept until the process exits, so all threads of a run share one
// server while each has its own client.
const char* const PING = "{\"ok\":true,\"version\":\"0.2.0\"}";

// The server holds a reference to the app, so it is declared after it and destroyed first.
struct WebFixture {
  torvik::testing::TempDir dir;
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;
  WebFixture() {
    std::ostringstream warnings;
    app = web::load_service({{"SESSION_SECRET", "bench"}, {"TORVIK_DB_PATH", (dir.path() / "db.sqlite3").string()}},
                            dir.path() / "bin", warnings, {torvik::bench::health_only()});
    server = std::make_unique<web::HttpServer>(*app, web::ServerOptions{});
    server->start();
  }
};

struct BareFixture {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  BareFixture() {
    server.set_tcp_nodelay(true);
    server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) { res.set_content(PING, "application/json"); });
    // Binding on this thread makes the port known before the listener starts. The wait below then
    // holds the constructor until the server is running, so no client can come too early.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping makes the listen call return, which lets the join finish; destroying the thread while
  // still joinable would end the program.
  ~BareFixture() {
    server.stop();
    thread.join();
  }
};

WebFixture& web_fixture() {
  static WebFixture f;
  return f;
}

BareFixture& bare_fixture() {
  static BareFixture f;
  return f;
}

void run_client(benchmark::State& state, int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  // Set for both servers' clients alike, so delayed small packets do not blur the difference
  // between them.
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto r = client.Get("/api/health");
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void WebCoreRoute(benchmark::State& state) { run_client(state, web_fixture().server->port()); }
void BareHandler(benchmark::State& state) { run_client(state, bare_fixture().port); }

void WebCoreInProcess(benchmark::State& state) {
  auto& app = *web_fixture().app;
  const std::string host = "127.0.0.1:" + std::to_string(web_fixture().server->port());
  for (auto _ : state) {
    // A fresh request is filled in on each pass, so building it is part of the measured time.
    web::Request request;
    request.method = "GET";
    request.path = "/api/health";
    request.raw_path = request.path;
    request.remote_addr = "127.0.0.1";
    request.headers.add("Host", host);
    request.headers.add("Accept", "*/*");
    auto reply = app.handle(request);
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time, because the servers answer on threads other than the clients' own.
BENCHMARK(WebCoreRoute)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BareHandler)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(WebCoreInProcess)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
