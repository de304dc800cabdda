// The serve command's log as a user reads it: with a damaged interface bundle, the line that says
// so comes from a request thread while the main thread says where it serves; many starts must
// never show the two run together.
#include "service/static/payload.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// A started `serve` with its output and its error stream on pipes of their own.
struct Server {
  pid_t pid = -1;
  int out = -1, err = -1;

  explicit Server(const std::vector<std::string>& env) {
    int out_fds[2], err_fds[2];
    EXPECT_EQ(::pipe(out_fds), 0);
    EXPECT_EQ(::pipe(err_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_fds[0]);
    posix_spawn_file_actions_addclose(&actions, err_fds[0]);
    const char* argv[] = {TORVIK_QUARN_EXE, "serve", "--port", "0", "--print-port", nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, TORVIK_QUARN_EXE, &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_fds[1]);
    ::close(err_fds[1]);
    out = out_fds[0];
    err = err_fds[0];
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
    ::close(err);
  }
  int port() const {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text.empty() ? 0 : std::stoi(text);
  }
  // Stops the server and answers everything it wrote to its error stream.
  std::string stop() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
};

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(ServeLog, ADamagedBundleAndTheServingLineNeverRunTogether) {
  torvik::testing::TempDir dir;
  torvik::service::bundle::Payload damaged;
  damaged.STATIC_ZIP = "these bytes are not a zip archive";
  const auto payload = dir.write("payload.bin", torvik::service::bundle::encode_payload(damaged));
  const auto p = dir.path().string();
  // No static folder: the bundle in front needs none, and an asset it cannot give is a 404.
  const std::vector<std::string> env = {
      "SESSION_SECRET=serve test", "TORVIK_DB_PATH=" + p + "/store.sqlite3", "TORVIK_DATA_DIR=" + p + "/data",
      "TORVIK_RESULT_DIR=" + p + "/results", "TORVIK_EXPORT_DIR=" + p + "/exports",
      "TORVIK_UI_PAYLOAD=" + payload.string(), "TORVIK_STATIC_DIR=" + p + "/no-static-folder"};
  constexpr int kRounds = 5, kParallel = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < kParallel; ++i) servers.push_back(std::make_unique<Server>(env));
    std::vector<int> ports;
    for (auto& s : servers) {
      ports.push_back(s->port());
      ASSERT_GT(ports.back(), 0) << s->stop();
      // At once, while the server may still be saying where it serves.
      httplib::Client c("127.0.0.1", ports.back());
      const auto asset = c.Get("/static/app.js");
      ASSERT_TRUE(asset);
      EXPECT_EQ(asset->status, 404);
      EXPECT_EQ(asset->body, R"({"detail":"Not Found"})");
      EXPECT_EQ(asset->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const std::string log = servers[i]->stop();
      SCOPED_TRACE(log);
      std::istringstream lines(log);
      int serving = 0, damage = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line == "serving on http://127.0.0.1:" + std::to_string(ports[i])) {
          ++serving;
        } else if (line.rfind("the interface bundle is damaged (", 0) == 0 &&
                   ends_with(line, "); serving from the static folder") && line.find("serving on") == std::string::npos) {
          ++damage;
        } else {
          EXPECT_EQ(line.rfind("warning: ", 0), 0u) << "a line run together: " << line;
        }
      }
      EXPECT_EQ(serving, 1);
      EXPECT_EQ(damage, 1);
    }
  }
}

}  // namespace
