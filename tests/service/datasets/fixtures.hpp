// Small price files, a raw loopback connection for requests a client library would tidy up, and
// the served program with the folders the dataset routes use.
#pragma once

#include "engine/json/json.hpp"
#include "engine/series/time.hpp"
#include "service/core/folders.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/serve_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace torvik::service::datasets::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bar file of `rows` one-minute bars from 2024-01-02 00:00, every line 36 bytes.
inline std::string bar_csv(int rows, const std::string& header = "datetime,open,high,low,close") {
  std::string out = header + "\n";
  out.reserve(out.size() + static_cast<std::size_t>(rows) * 36);
  const series::Timestamp start = series::make_timestamp(2024, 1, 2);
  for (int i = 0; i < rows; ++i) {
    out += series::format_timestamp(start + i * series::kNanosPerMinute);
    out += ",1.";
    out.push_back(static_cast<char>('1' + i % 8));
    out += ",1.9,1.0,1.5\n";
  }
  return out;
}

// A tick file of `rows` quotes a second apart.
inline std::string tick_csv(int rows) {
  std::string out = "timestamp,bid,ask\n";
  char line[96];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(line, sizeof line, "2024-01-02 10:00:%02d,1.10%d,1.11%d\n", i, i % 10, i % 10);
    out += line;
  }
  return out;
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below a folder with its size, for "nothing changed" checks.
inline std::set<std::pair<std::string, std::uintmax_t>> tree(const fs::path& folder) {
  std::set<std::pair<std::string, std::uintmax_t>> out;
  std::error_code ec;
  // The server may remove a staged file while the folder is walked: an entry gone meanwhile is
  // passed over, never an error of the test.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    if (!it->is_regular_file(gone)) continue;
    const std::uintmax_t size = it->file_size(gone);
    if (gone) continue;
    out.emplace(it->path().lexically_relative(folder).string(), size);
  }
  return out;
}

struct Reply {
  int status = 0;
  json::Json body;
  std::string text;
  std::string disposition;
  std::string head;  // raw replies only
};

// One request on a raw loopback connection: what was sent is exactly what the test wrote.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::torvik::testing::loopback_connect(port)) { EXPECT_GE(fd_, 0); }
  ~RawConnection() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) { return ::torvik::testing::send_all(fd_, bytes); }
  // Reads one reply with a Content-Length (or until the peer closes). Status 0 on time-out.
  Reply reply(std::chrono::milliseconds limit = 20s) {
    std::string data;
    Reply r;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) {
          const auto length = std::stoul(data.substr(cl + 16));
          if (data.size() >= head_end + 4 + length) {
            r.status = std::stoi(data.substr(9, 3));
            r.head = data.substr(0, head_end + 2);
            r.text = data.substr(head_end + 4, length);
            r.body = json::Json::parse(r.text, nullptr, false);
            return r;
          }
        }
      }
      if (!readable(50ms)) continue;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }
  // The head of the reply (status line and headers) as sent.
  std::string head(std::chrono::milliseconds limit = 10s) {
    std::string data;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && data.find("\r\n\r\n") == std::string::npos) {
      if (!readable(50ms)) continue;
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data.substr(0, data.find("\r\n\r\n"));
  }
  // True when the peer has closed the connection within the time.
  bool closed_by_peer(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!readable(50ms)) continue;
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  int fd_ = -1;
};

inline std::string upload_head(int port, const std::string& filename, const std::string& length_header) {
  return "POST /api/datasets/import?filename=" + filename + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + length_header + "\r\n";
}

// The served program in local mode with the shared folders `ship` (sample folder) and data.
struct Served {
  torvik::testing::ServeProcess serve;
  explicit Served(std::map<std::string, std::string> env = {}, const std::vector<std::string>& args = {})
      : serve(TORVIK_QUARN_EXE, env, args) {}

  fs::path data() const { return serve.data_dir(); }
  fs::path imports() const { return serve.data_dir() / "imports" / folder_key("local"); }

  static Reply to_reply(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    out.body = json::Json::parse(r->body, nullptr, false);
    out.disposition = r->get_header_value("Content-Disposition");
    return out;
  }
  static std::string path_part(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
        out.push_back(static_cast<char>(c));
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }
  Reply get(const std::string& path) const { return to_reply(serve.client().Get(path)); }
  Reply del(const std::string& path) const { return to_reply(serve.client().Delete(path)); }
  Reply upload(const std::string& filename, const std::string& body) const {
    return to_reply(serve.client().Post("/api/datasets/import?filename=" + path_part(filename), body, "text/csv"));
  }
  Reply post(const std::string& path) const { return to_reply(serve.client().Post(path)); }
};

}  // namespace torvik::service::datasets::testing
