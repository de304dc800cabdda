// Two `serve` processes asked for one port: the second is refused and ends, the first serves on.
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

namespace {

using namespace std::chrono_literals;

// A serve process with its standard output and error read through pipes.
struct Serve {
  // A positive value means there is a child still to be reaped. The destructor acts on that, and
  // wait resets it to -1.
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  // Each serve gets its own database through name, so the second one is refused over the port and
  // not over a store shared with the first.
  Serve(const std::vector<std::string>& args, const torvik::testing::TempDir& dir, const std::string& name) {
    int o[2], e[2];
    EXPECT_EQ(::pipe(o), 0);
    EXPECT_EQ(::pipe(e), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, o[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, e[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, o[0]);
    posix_spawn_file_actions_addclose(&actions, e[0]);
    std::vector<std::string> all{TORVIK_QUARN_EXE, "serve"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers stay valid only while `all` is unchanged, and posix_spawn needs the closing
    // null to find the end of the list.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto p = dir.path().string();
    std::vector<std::string> env = {"SESSION_SECRET=serve test", "TORVIK_DB_PATH=" + p + "/" + name + ".sqlite3",
                                    "TORVIK_DATA_DIR=" + p + "/data", "TORVIK_RESULT_DIR=" + p + "/results",
                                    "TORVIK_EXPORT_DIR=" + p + "/exports"};
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the only
    // success.
    EXPECT_EQ(posix_spawn(&pid, TORVIK_QUARN_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(o[1]);
    ::close(e[1]);
    out = o[0];
    err = e[0];
  }
  // Kills without asking and then reaps, so a failed assertion leaves neither a running server nor
  // a zombie behind.
  ~Serve() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
    ::close(err);
  }
  // The first line of output is the port when --print-port is given. The read has no time limit;
  // it ends at a newline or when the child's output closes.
  std::string out_line() const {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
  std::string all_errors() const {
    std::string text;
    char piece[4096];
    for (ssize_t n; (n = ::read(err, piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(n));
    return text;
  }
  // Success resets pid, so a second call cannot reap the same child again. -1 means it was still
  // running at the limit, which differs from every exit code.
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

TEST(ServePort, ASecondServeOnAPortInUseIsRefusedWithExit1) {
  torvik::testing::TempDir dir;
  // Port 0 lets the system choose a free port, so parallel test runs do not collide.
  Serve first({"--port", "0", "--print-port"}, dir, "first");
  const std::string port = first.out_line();
  ASSERT_FALSE(port.empty());
  Serve second({"--port", port}, dir, "second");
  EXPECT_EQ(second.wait(10s), 1);
  const std::string errors = second.all_errors();
  // The newline in the expected text makes sure the message ends there.
  EXPECT_NE(errors.find("torvik-quarn serve: port " + port + " is already in use\n"), std::string::npos) << errors;
  // Asked after the second serve has ended, so a 200 shows that the refusal left the first one
  // working.
  httplib::Client c("127.0.0.1", std::stoi(port));
  auto r = c.Get("/openapi.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
