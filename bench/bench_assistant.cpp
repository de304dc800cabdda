// The local AI assistant through the real program's serve command: the chat relay passing 200 MB
// of NDJSON from the model server fake (MB/s and the server's peak memory), the delay from a
// fake's write to the client's read of that line (p50 and p99), and a hub download from the TLS
// fake to disk with hashing (MB/s and the server's peak memory). TORVIK_BENCH_DOWNLOAD_MB sets
// the download's size (default 2048). The fake needs port 11434; the benchmarks skip when it is
// taken.
#include "service/core/crypto.hpp"
#include "tests/support/fake_https_server.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/serve_process.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using torvik::testing::ChatScript;
using torvik::testing::FakeModelServer;
using torvik::testing::ServeProcess;
using namespace std::chrono_literals;

// Lists one model under the name that kChat asks for.
const std::string kTags = R"({"models":[{"name":"m","model":"m"}]})";
constexpr const char* kChat = R"({"model": "m", "messages": [{"role": "user", "content": "hi"}]})";

// A raw chat request whose reply is read piece by piece by `on_piece` until the server closes.
template <class OnPiece>
void chat_over_raw_socket(int port, OnPiece on_piece) {
  // A failed connection returns without a single on_piece call, so callers recognise it by having
  // received nothing.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const std::string body = kChat;
  // "Connection: close" makes the end of the stream mark the end of the reply, so the loop below
  // needs no HTTP parsing. The pieces therefore include the status line and headers.
  const std::string request = "POST /api/ai/ollama/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The view given to on_piece points into this buffer and the next recv overwrites it, so a
  // callback must copy what it keeps. The loop ends on a close and on an error alike.
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) on_piece(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  ::close(fd);
}

void ChatRelay200MB(benchmark::State& state) {
  FakeModelServer ollama;
  if (!ollama.running()) {
    state.SkipWithError("port 11434 is taken");
    return;
  }
  ollama.set_tags(kTags);
  // One line is 239 bytes with its newline. 4387 of them fit into 1 MiB, making a block of
  // 1,048,493 bytes that ends on a line boundary and can be repeated as valid NDJSON.
  std::string line = R"({"message":{"role":"assistant","content":")" + std::string(180, 'x') + R"("},"done":false})" "\n";
  std::string block;
  while (block.size() + line.size() <= (1 << 20)) block += line;
  // Integer division gives 209,715,200 / 1,048,493 = 200 repeats, about 209.7 MB in all.
  const std::size_t repeat = (200u << 20) / block.size();
  ollama.script_chat({.mode = ChatScript::Mode::Stream, .body = block, .piece_bytes = 65536, .repeat = repeat});
  ServeProcess serve(TORVIK_QUARN_EXE);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Restarted in each iteration, so after the loop it holds the last reply's size, which is then
    // multiplied by the iteration count.
    bytes = 0;
    std::string first;
    chat_over_raw_socket(serve.port(), [&](std::string_view piece) {
      if (first.empty()) first = piece.substr(0, 400);
      bytes += piece.size();
    });
    // The start of the reply holds the status line. An empty string, left by a failed connection,
    // fails this test too; otherwise the text doubles as the error message.
    if (first.find(" 200 ") == std::string::npos) {
      state.SkipWithError(first.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["received_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["server_peak_MiB"] = serve.peak_resident_mib();
}

void ChatRelayDelay(benchmark::State& state) {
  FakeModelServer ollama;
  if (!ollama.running()) {
    state.SkipWithError("port 11434 is taken");
    return;
  }
  ollama.set_tags(kTags);
  // A thousand lines with a 1 ms delay setting, each carrying the time of its writing for the
  // client to compare.
  ollama.script_chat({.mode = ChatScript::Mode::Clock, .delay = 1ms, .repeat = 1000});
  ServeProcess serve(TORVIK_QUARN_EXE);
  std::vector<double> delays_ms;
  for (auto _ : state) {
    std::string pending;
    chat_over_raw_socket(serve.port(), [&](std::string_view piece) {
      // Read once per piece and before parsing, so parsing time is not counted and lines that
      // arrive together share one arrival time. The subtraction below needs the written time to be
      // steady-clock nanoseconds as well.
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      pending.append(piece);
      for (auto at = pending.find("{\"t\":"); at != std::string::npos; at = pending.find("{\"t\":")) {
        const auto end = pending.find('}', at);
        // A record cut off at the end of a piece stays in pending until the next piece completes
        // it.
        if (end == std::string::npos) break;
        // The marker is five characters long, so the digits start at offset 5; atoll stops at the
        // first character after them.
        const long long written = std::atoll(pending.c_str() + at + 5);
        delays_ms.push_back(static_cast<double>(now - written) / 1e6);
        // Also drops whatever stood before the record, such as the reply's headers.
        pending.erase(0, end + 1);
      }
    });
  }
  // The percentiles are read by position and need sorted data: with 1000 delays, p50 is index 500
  // and p99 index 990.
  std::sort(delays_ms.begin(), delays_ms.end());
  if (!delays_ms.empty()) {
    state.counters["p50_ms"] = delays_ms[delays_ms.size() / 2];
    state.counters["p99_ms"] = delays_ms[delays_ms.size() * 99 / 100];
    state.counters["lines"] = static_cast<double>(delays_ms.size()) / static_cast<double>(state.iterations());
  }
}

void HubDownloadToDisk(benchmark::State& state) {
  const char* mb_setting = std::getenv("TORVIK_BENCH_DOWNLOAD_MB");
  // The setting is in MiB, and the shift turns it into bytes: 2048 becomes 2 GiB, held in memory
  // as one string.
  const std::size_t size = static_cast<std::size_t>(mb_setting ? std::atoll(mb_setting) : 2048) << 20;
  std::string body(size, '\0');
  // Writes the low byte of the page number at the start of each 4096-byte page, so the content is
  // not uniformly zero.
  for (std::size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>(i >> 12);
  // Must be computed before body is moved into the script below; the listing announces this digest
  // and the size to the server.
  const std::string digest = torvik::service::sha256_hex(body);
  torvik::testing::FakeHttpsServer hub;
  hub.script("/api/models/o/r", {.body = R"({"siblings":[{"rfilename":"m.gguf","size":)" + std::to_string(size) +
                                            R"(,"lfs":{"oid":")" + digest + R"("}}]})",
                                 .content_type = "application/json"});
  hub.script("/o/r/resolve/main/m.gguf", {.body = std::move(body), .piece_bytes = 1 << 20});
  ServeProcess serve(TORVIK_QUARN_EXE, {{"TORVIK_CA_FILE", hub.ca_file().string()}, {"TORVIK_MODEL_HUB_URL", hub.url("")}});
  for (auto _ : state) {
    auto started = serve.client().Post("/api/ai/gguf/download", R"({"repo_id":"o/r","filename":"m.gguf"})", "application/json");
    if (!started || started->status != 200) {
      state.SkipWithError("the download did not start");
      return;
    }
    // The id is cut out by position: two past the first colon skips the colon and the opening
    // quote, then 32 characters follow. A space after the colon or another field in front would
    // shift it.
    const std::string id = started->body.substr(started->body.find(':') + 2, 32);
    // Polls until the status names an end state; a request without a reply is simply tried again.
    // The 5 ms pause limits how finely the end is timed.
    for (;;) {
      auto status = serve.client().Get("/api/ai/gguf/download/" + id);
      if (status && (status->body.find("\"complete\"") != std::string::npos || status->body.find("\"failed\"") != std::string::npos)) {
        if (status->body.find("\"complete\"") == std::string::npos) state.SkipWithError(status->body.c_str());
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["server_peak_MiB"] = serve.peak_resident_mib();
}

}  // namespace

// Real time is used because the measured work happens largely in the server process, which this
// process's CPU time does not include. The iteration counts are fixed, as one pass moves a lot of
// data or takes long.
BENCHMARK(ChatRelay200MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ChatRelayDelay)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(HubDownloadToDisk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
