// Static delivery over loopback: a 1 MiB interface asset and a small page, each served from a
// sealed bundle (unsealed and indexed once, the member inflated per request) through every layer
// of the web core, on one keep-alive client; latency per request and MB/s. StaticMemberRead
// measures the member read alone, without HTTP.
#include "service/static/static.hpp"
#include "service/web/web.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/seal_bundle/bundle_writer.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <random>
#include <sstream>

namespace {

using namespace torvik::service;

// Builds repeatable script-like text, seals it with a page into a bundle, and starts one web
// server that the benchmarks share. Two benchmarks fetch a member over HTTP through a common
// request loop; the third calls the bundle's read directly. The fixture records the plain sizes,
// which serve both to check replies and to turn iterations into bytes per second.
std::string script_like(std::size_t size) {
  // Text with the redundancy of minified script: words from a small vocabulary.
  static const char* words[] = {"function", "return", "const", "value", "=>", "{", "}", "(", ")", ";", "this",
                                "document", "query", "length", "0", "1", "if", "else", "map", "filter"};
  std::mt19937 rng(11);
  std::string out;
  while (out.size() < size) out += std::string(words[rng() % 20]) + (rng() % 4 ? " " : "\n");
  // The loop stops only after passing the size, so the last word is cut to make the length exact.
  out.resize(size);
  return out;
}

// Members are destroyed in reverse order: the server goes before the app it refers to, and the
// temporary directory last.
struct StaticFixture {
  torvik::testing::TempDir dir;
  std::ostringstream log;
  std::unique_ptr<web::App> app;
  std::shared_ptr<const bundle::EmbeddedUi> ui;
  std::unique_ptr<web::HttpServer> server;
  std::size_t big_size = std::size_t{1} << 20;
  std::size_t page_size = 0;

  StaticFixture() {
    const std::string page = "<!doctype html><title>x</title>" + script_like(2000);
    // The page is 31 characters of markup and 2000 of text, so 2031 bytes are expected back.
    page_size = page.size();
    const auto payload = torvik::tools::sealed_payload(
        torvik::tools::zip_members({{"assets/app.js", script_like(big_size)}, {"index.html", page}}), "",
        torvik::tools::random_shares());
    const Environment env = {{"SESSION_SECRET", "bench"},
                             {"TORVIK_DB_PATH", (dir.path() / "db.sqlite3").string()},
                             {"TORVIK_STATIC_DIR", (dir.path() / "static").string()},
                             {bundle::PAYLOAD_SETTING, dir.write("payload.bin", bundle::encode_payload(payload)).string()}};
    std::ostringstream warnings;
    // The installer callback fills ui while the service loads, so ui is usable only after this
    // call. It also writes to log, a member declared ahead of app so that it outlives it.
    app = web::load_service(env, dir.path() / "bin", warnings,
                            {[&](web::App& a) { ui = bundle::install_static(a, env, nullptr, log); }});
    server = std::make_unique<web::HttpServer>(*app, web::ServerOptions{});
    server->start();
  }
};

// Built on the first call and then kept, so sealing and server start are paid once, outside the
// timed loops.
StaticFixture& fixture() {
  static StaticFixture f;
  return f;
}

void serve(benchmark::State& state, const char* path, std::size_t size) {
  auto& f = fixture();
  httplib::Client client("127.0.0.1", f.server->port());
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto res = client.Get(path);
    // The length is compared too, so a short or substituted body ends the run instead of counting
    // as a fast reply.
    if (!res || res->status != 200 || res->body.size() != size) {
      state.SkipWithError("unexpected reply");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void StaticAsset1MiB(benchmark::State& state) { serve(state, "/static/assets/app.js", fixture().big_size); }
void StaticPage(benchmark::State& state) { serve(state, "/", fixture().page_size); }

void StaticMemberRead(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto bytes = f.ui->read_static_asset("assets/app.js");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.big_size));
}

// The server works on other threads, so wall time is used for the HTTP runs; the client thread's
// processor time would leave that work out.
BENCHMARK(StaticAsset1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(StaticPage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(StaticMemberRead)->Unit(benchmark::kMicrosecond);

}  // namespace
