// The real executable's serve command, started as a child process on a free loopback port.
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;

  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv{const_cast<char*>(TORVIK_QUARN_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, TORVIK_QUARN_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out = pipe_fds[0];
  }
  ~Child() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
  }
  std::string line() const {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
  // The exit status, or -1 when the child has not ended within the time.
  int wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

std::vector<std::string> service_env(const torvik::testing::TempDir& dir) {
  const auto p = dir.path().string();
  return {"SESSION_SECRET=serve test", "TORVIK_DB_PATH=" + p + "/store.sqlite3", "TORVIK_DATA_DIR=" + p + "/data",
          "TORVIK_RESULT_DIR=" + p + "/results", "TORVIK_EXPORT_DIR=" + p + "/exports"};
}

TEST(ServeCommand, ServesUntilTerminatedAndStopsInTime) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    torvik::testing::TempDir dir;
    Child child({"serve", "--port", "0", "--print-port"}, service_env(dir));
    const int port = std::stoi(child.line());
    ASSERT_GT(port, 0);
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);  // left idle when the signal comes
    auto r = c.Get("/openapi.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = c.Get("/api/health");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    r = c.Get("/");  // the page sealed into the program at build time
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.rfind("<!doctype html>", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "store.sqlite3"));
    ::kill(child.pid, signal);
    EXPECT_EQ(child.wait(8s), 0);
  }
}

TEST(ServeCommand, RefusesBadArgumentsAndWideAddressesOutsideProduction) {
  torvik::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"serve", "--host", "0.0.0.0", "--port", "0"}, 1},
      {{"serve", "--port", "http"}, 2},
      {{"serve", "--port", "70000"}, 2},
      {{"serve", "--listen"}, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[1]);
    Child child(k.args, service_env(dir));
    EXPECT_EQ(child.wait(10s), k.status);
  }
  // A production refusal stops loading before anything is served.
  Child child({"serve", "--port", "0"}, {"APP_ENV=production", "TORVIK_DB_PATH=" + (dir.path() / "p.sqlite3").string()});
  EXPECT_EQ(child.wait(10s), 1);
}

}  // namespace
