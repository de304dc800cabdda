// The terminal history import of the served program: 250,000 one-minute bars in 250 chunks of
// 1000 posted over loopback as the link expert advisor posts them, then the last chunk's
// assembly into the dataset file. Reports the time per chunk over the first and the last ten
// chunks, the assembly (the last chunk's whole request) and the whole transfer.
#include "tests/support/serve_process.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Plays the link's side of a history import against a freshly started server process: pair, start
// an import, then post the chunks in order on one connection. Each step needs a value from the
// reply before it: the pair code yields the link token and account hash, the hash yields the
// ticket, and the ticket goes into every chunk. Only the chunk posts are timed.
constexpr int kChunks = 250;
constexpr int kBarsPerChunk = 1000;

// Only chunk 249 carries complete as true; that request ends the transfer and includes the
// assembly.
std::string chunk_body(const std::string& ticket, int index) {
  std::string body = "{\"ticket\":\"" + ticket + "\",\"chunk_index\":" + std::to_string(index) +
                     ",\"complete\":" + (index == kChunks - 1 ? "true" : "false") + ",\"bars\":[";
  // A bar with its leading comma is 140 characters, so 160 each avoids regrowing the string, and
  // the 200-byte buffer below holds one whole.
  body.reserve(body.size() + kBarsPerChunk * 160);
  const std::time_t start = 1704067200;  // 2024-01-01 00:00
  for (int i = 0; i < kBarsPerChunk; ++i) {
    // Minutes run on across chunks without gap or overlap: chunk 1, bar 0 is minute 1000, or 16:40
    // on the first day. The last bar, minute 249,999, falls on 2024-06-22 at 14:39, inside the
    // range asked for at the start.
    const std::time_t t = start + 60LL * (index * kBarsPerChunk + i);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char bar[200];
    std::snprintf(bar, sizeof bar,
                  "%s{\"datetime\":\"%04d-%02d-%02dT%02d:%02d:00\",\"open\":1.10000,\"high\":1.10012,\"low\":1.09991,"
                  "\"close\":1.10003,\"tick_volume\":%d,\"real_volume\":0,\"spread\":12}",
                  i ? "," : "", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, 40 + i % 7);
    body += bar;
  }
  return body + "]}";
}

void BM_TerminalImport250kBars(benchmark::State& state) {
  for (auto _ : state) {
    torvik::testing::ServeProcess serve(TORVIK_QUARN_EXE);
    httplib::Client client("127.0.0.1", serve.port());
    // The last reply comes only after the assembly, so the client is given up to 120 seconds to
    // wait for it.
    client.set_read_timeout(120, 0);
    client.set_keep_alive(true);
    const auto code = nlohmann::json::parse(client.Post("/api/mt5/pairing")->body)["pair_code"].get<std::string>();
    const auto paired = nlohmann::json::parse(
        client.Post("/api/mt5/pair", "{\"pair_code\":\"" + code + "\",\"account_login\":\"5001234\",\"is_demo\":true}",
                    "application/json")
            ->body);
    const std::string token = paired["link_token"];
    const auto started = nlohmann::json::parse(
        client.Post("/api/mt5/import/start",
                    "{\"account_hash\":\"" + paired["account_id_hash"].get<std::string>() +
                        "\",\"symbol\":\"EURUSD\",\"timeframe\":\"M1\",\"start_time\":\"2024-01-01T00:00:00\","
                        "\"end_time\":\"2024-12-31T23:59:00\"}",
                    "application/json")
            ->body);
    const std::string ticket = started["ticket"];
    std::vector<std::string> bodies;
    // All bodies are made before the clock starts, so formatting 250,000 bars stays out of the
    // transfer time.
    for (int k = 0; k < kChunks; ++k) bodies.push_back(chunk_body(ticket, k));
    const httplib::Headers headers = {{"Authorization", "Bearer " + token}};

    std::vector<double> ms;
    const auto begin = std::chrono::steady_clock::now();
    for (int k = 0; k < kChunks; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = client.Post("/api/mt5/import/chunk", headers, bodies[static_cast<std::size_t>(k)], "application/json");
      // Taken before the reply is checked, so parsing the last reply is not part of the assembly
      // figure, though it is in the total.
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!r || r->status != 200) {
        state.SkipWithError(("chunk " + std::to_string(k) + " refused: " + (r ? r->body : "no reply")).c_str());
        return;
      }
      if (k == kChunks - 1 && nlohmann::json::parse(r->body)["rows"] != kChunks * kBarsPerChunk) {
        state.SkipWithError("the dataset lacks rows");
        return;
      }
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double first = 0, last = 0;
    for (int k = 0; k < 10; ++k) first += ms[static_cast<std::size_t>(k)] / 10;
    // Covers chunks 239 to 248. Chunk 249 is left out because its assembly time would swamp the
    // mean; it is reported alone below.
    for (int k = kChunks - 11; k < kChunks - 1; ++k) last += ms[static_cast<std::size_t>(k)] / 10;
    // Manual timing reports this value as the iteration's time, which keeps server start, pairing
    // and body building out.
    state.SetIterationTime(total);
    state.counters["first_chunks_ms"] = first;
    state.counters["last_chunks_ms"] = last;
    state.counters["assembly_ms"] = ms.back();
    state.counters["transfer_s"] = total;
  }
}
BENCHMARK(BM_TerminalImport250kBars)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
