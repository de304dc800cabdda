// A scripted HTTPS server on 127.0.0.1 for tests of outbound requests: the stand-in for every
// outside host (data host, account service, model hub, update feed). It makes a P-256 key and a
// self-signed certificate for 127.0.0.1 and localhost in memory at start and writes the
// certificate to a temporary folder; point TORVIK_CA_FILE at ca_file() and the HTTPS client
// trusts it with verification on.
//
//   FakeHttpsServer host;
//   host.script("/sample.csv", {.body = csv, .length = FakeReply::Length::None});
//   setenv(kCaFileSetting, host.ca_file().c_str(), 1);
//   https_fetch({.url = host.url("/sample.csv")});
//
// Each reply can be scripted: status, headers, body, declared or no length or chunked, pieces of
// a given size with a delay before the reply and between pieces, a close after N body bytes, and
// redirects. Unscripted paths answer 404. Requests are recorded.
#pragma once

#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvik::testing {

struct FakeReply {
  enum class Length { Declared, None, Chunked };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::string content_type = "application/octet-stream";
  Length length = Length::Declared;
  // Declared: the Content-Length sent in place of the body's size (to promise more than is sent).
  std::optional<std::size_t> declared_length = std::nullopt;
  std::size_t piece_bytes = 64 * 1024;
  std::chrono::milliseconds delay_before{0};   // before the status line
  std::chrono::milliseconds delay_between{0};  // between body pieces
  // Closes the connection once this many body bytes are out (the rest is never sent).
  std::optional<std::size_t> close_after = std::nullopt;
  // Waits before the piece that starts at or after this many bytes until release() is called.
  std::optional<std::size_t> pause_at = std::nullopt;

  // A redirect to `location` (absolute or relative) with the given status.
  static FakeReply redirect(std::string location, int status = 302);
  // A JSON reply (application/json) with these extra headers.
  static FakeReply json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;
};

class FakeHttpsServer {
 public:
  FakeHttpsServer();
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  // The reply of every later request for the path (the query is not part of it).
  void script(const std::string& path, FakeReply reply);
  // Lets paused replies go on.
  void release();

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  std::vector<SeenRequest> requests() const;
  std::size_t hits(const std::string& path) const;

 private:
  struct Impl;
  TempDir dir_;
  std::filesystem::path ca_file_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvik::testing
