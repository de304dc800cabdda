// A model server of our own on 127.0.0.1 (port 11434 unless told) for tests of the local AI
// bridge: version, tags, ps, generate (unloads unless told to keep the model), chat as NDJSON in
// pieces of a chosen size with 500 and drop modes or an endless stream, blob uploads checked
// against their digest, and create. Requests are recorded. When the port is taken it does not
// run (running() false) and tests skip.
//
//   FakeModelServer ollama;
//   if (!ollama.running()) GTEST_SKIP() << "port 11434 is taken";
//   ollama.set_tags(R"({"models":[{"name":"m:latest","model":"m:latest"}]})");
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace torvik::testing {

struct ModelServerRequest {
  std::string method, path, body;
  std::size_t body_bytes = 0;
};

struct ChatScript {
  // Endless: short lines until the client leaves; Clock: `repeat` lines {"t":<steady clock ns>},
  // each stamped as it is written.
  enum class Mode { Stream, Status500, Drop, Endless, Clock };
  Mode mode = Mode::Stream;
  std::string body = "{\"message\":{\"role\":\"assistant\",\"content\":\"hi\"},\"done\":false}\n{\"done\":true}\n";
  std::size_t piece_bytes = 7;             // odd-sized writes, lines split across them
  std::chrono::milliseconds delay{0};      // between writes
  std::size_t drop_after = 0;              // Drop: the connection closes after this many bytes
  std::size_t repeat = 1;                  // Stream: the body sent this many times over
};

class FakeModelServer {
 public:
  explicit FakeModelServer(int port = 11434);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  bool running() const { return running_; }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_version(std::string json_text);
  void set_tags(std::string json_text);
  void set_ps(std::string json_text);  // a {"models":[...]} object; generate removes the unloaded model
  void keep_loaded(bool keep);         // generate leaves ps as it is
  void script_chat(ChatScript script);
  void set_blob_status(int status);    // 0: 201 when the digest matches, else 400

  std::vector<ModelServerRequest> requests() const;
  std::size_t hits(const std::string& path) const;
  // When the last chat connection was found closed by its client.
  std::optional<std::chrono::steady_clock::time_point> chat_closed_at() const;
  // Whether the chat stream's connection has been found closed so far.
  bool chat_closed() const { return chat_closed_at().has_value(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_;
  bool running_ = false;
};

}  // namespace torvik::testing
