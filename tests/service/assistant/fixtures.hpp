// The served program with the model server fake, and a raw loopback connection for a client
// that leaves in the middle of a stream.
#pragma once

#include "engine/json/json.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/serve_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace torvik::service::assistant::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvik::testing::ChatScript;
using torvik::testing::FakeModelServer;

// A macro because GTEST_SKIP returns from the function it stands in. Inside a helper it would
// leave the helper and let the test go on.
#define SKIP_WITHOUT_FAKE(fake) \
  if (!(fake).running()) GTEST_SKIP() << "the model server port " << (fake).port() << " is taken"

// A status of 0 means that no HTTP response arrived.
struct Reply {
  int status = 0;
  json::Json body;
  std::string text;
  std::string content_type, cache_control, buffering;
};

inline Reply to_reply(const httplib::Result& r) {
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.text = r->body;
  // With exceptions switched off, a body that is not JSON gives a discarded value instead of
  // throwing. The raw bytes stay readable in text.
  out.body = json::Json::parse(r->body, nullptr, false);
  out.content_type = r->get_header_value("Content-Type");
  out.cache_control = r->get_header_value("Cache-Control");
  out.buffering = r->get_header_value("X-Accel-Buffering");
  return out;
}

// Replaces an existing file. The temporary stream is closed at the end of its statement, so the
// content is written out before the caller starts anything that reads it.
inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Served {
  torvik::testing::ServeProcess serve;
  using Env = std::map<std::string, std::string>;
  Served() : serve(TORVIK_QUARN_EXE, Env{}) {}
  explicit Served(const Env& env) : serve(TORVIK_QUARN_EXE, env) {}
  // Holds for the default layout. A test that sets TORVIK_MODEL_DIR has to use its own path.
  fs::path models() const { return serve.data_dir() / "models"; }
  Reply get(const std::string& path) const { return to_reply(serve.client().Get(path)); }
  Reply post(const std::string& path, const json::Json& body) const {
    return to_reply(serve.client().Post(path, json::dumps(body), "application/json"));
  }
};

inline json::Json chat_body(const std::string& model, json::Json messages) {
  return json::Json{{"model", model}, {"messages", std::move(messages)}};
}
inline json::Json user_message(const std::string& content, const std::string& role = "user") {
  return json::Json{{"role", role}, {"content", content}};
}

// One request on a raw loopback connection, read as far as the test wants, then dropped.
class RawConnection {
 public:
  // EXPECT and not ASSERT, since a fatal assertion returns a value-less result and cannot be used
  // in a constructor.
  explicit RawConnection(int port) : fd_(::torvik::testing::loopback_connect(port)) { EXPECT_GE(fd_, 0); }
  ~RawConnection() { close(); }
  // Setting the descriptor to -1 makes a second call harmless, so a test may hang up early and the
  // destructor can still run.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
  // whole test process. The request must go out in one call.
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Reads until `count` bytes have come or the time is up.
  std::string read(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::string data;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polling in steps of 50 ms lets the deadline be checked while nothing arrives. The result can
    // be longer than count, as a whole chunk of up to 4096 bytes is appended, or shorter when the
    // peer closes or time runs out.
    while (data.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  int fd_ = -1;
};

// Content-Length is counted from the body in bytes, so the server knows where the request ends
// while the connection stays open.
inline std::string post_request(int port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace torvik::service::assistant::testing
