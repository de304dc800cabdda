// A client of one streamed reply on a raw loopback connection: sends the GET, then decodes the
// chunked body piece by piece as it arrives, so a test can wait for a frame, count bytes or drop
// the connection in the middle of the stream.
//
//   StreamReader r(port, "/api/runs/" + id + "/events", {{"X-Owner", "a@x"}});
//   r.read_until("event: run_start");   // the body so far
//   r.read_to_end();                     // through the last chunk
#pragma once

#include "tests/support/loopback_socket.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::service::runs::testing {

class StreamReader {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  StreamReader(int port, const std::string& target, const Fields& fields = {}, const std::string& from = "") {
    fd_ = torvik::testing::loopback_connect(port, from);
    if (fd_ < 0) return;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : fields) request += name + ": " + value + "\r\n";
    request += "\r\n";
    if (!torvik::testing::send_all(fd_, request)) close();
  }
  ~StreamReader() { close(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The reply's status, once its head has come (0 when it did not).
  int status(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!head_done_ && read_some(end)) {
    }
    return status_;
  }
  const std::string& head() const { return head_; }
  // Reads until the body holds `marker` after `from`, the stream ends or the time runs out.
  const std::string& read_until(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(20),
                                std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (body_.find(marker, from) == std::string::npos && !ended_ && read_some(end)) {
    }
    return body_;
  }
  const std::string& read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended_ && read_some(end)) {
    }
    return body_;
  }
  // True once the last chunk has come, or the connection closed after the head.
  bool ended() const { return ended_; }
  bool complete() const { return complete_; }  // the last chunk came
  const std::string& body() const { return body_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One read of what has arrived; false when nothing more can come by `end`.
  bool read_some(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char piece[16384];
    const ssize_t n = ::read(fd_, piece, sizeof piece);
    if (n <= 0) {
      ended_ = true;
      close();
      return false;
    }
    raw_.append(piece, static_cast<std::size_t>(n));
    decode();
    return true;
  }

  void decode() {
    if (!head_done_) {
      const auto at = raw_.find("\r\n\r\n");
      if (at == std::string::npos) return;
      head_ = raw_.substr(0, at + 4);
      raw_.erase(0, at + 4);
      head_done_ = true;
      if (head_.size() > 12) status_ = std::stoi(head_.substr(9, 3));
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
      if (!chunked_) {
        const auto length_at = head_.find("Content-Length: ");
        if (length_at != std::string::npos) length_ = std::stoul(head_.substr(length_at + 16));
      }
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      if (length_ && body_.size() >= *length_) ended_ = complete_ = true;
      return;
    }
    for (;;) {
      const auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) return;
      if (size == 0) {
        ended_ = complete_ = true;
        raw_.clear();
        return;
      }
      body_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  bool head_done_ = false, chunked_ = false, ended_ = false, complete_ = false;
  std::optional<std::size_t> length_;
  int status_ = 0;
};

}  // namespace torvik::service::runs::testing
