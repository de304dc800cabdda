/*
 * Spawns the server with an environment built from scratch, learns its port from the first line it
 * prints, and ends it by signal. The constructor returns only once that line has been read, so
 * port and client are usable from then on. pid_ tells whether there is a child left to signal:
 * stop sets it to -1 after reaping, and the destructor then does nothing.
 */
#include "tests/support/serve_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace torvik::testing {

ServeProcess::ServeProcess(const std::string& executable, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& extra_args) {
  const std::string root = dir_.path().string();
  std::map<std::string, std::string> all = {{"SESSION_SECRET", "serve test"},
                                            {"TORVIK_DB_PATH", root + "/store.sqlite3"},
                                            {"TORVIK_DATA_DIR", root + "/data"},
                                            {"TORVIK_RESULT_DIR", root + "/results"},
                                            {"TORVIK_EXPORT_DIR", root + "/exports"}};
  // Apart from PATH the child inherits no variable of the test process, so other settings must
  // come through env.
  if (const char* path = std::getenv("PATH")) all["PATH"] = path;
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after entries is complete, as a growing vector would move its strings
  // and leave them dangling. The same goes for args below.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {executable, "serve", "--port", "0", "--print-port"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const int spawned = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn reports failure through its return value, an error number, rather than through
  // errno.
  if (spawned != 0) {
    ::close(fds[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + executable);
  }
  // The parent has closed its own write end, so a child that exits silently gives end of file here
  // instead of a read that blocks forever. The empty line then makes stoi throw.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  try {
    port_ = std::stoi(line);
  } catch (const std::exception&) {
    throw std::runtime_error("serve printed no port: \"" + line + "\"");
  }
}

double ServeProcess::peak_resident_mib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives this value in kB and stod stops at the unit, so 204800 kB becomes 200.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

ServeProcess::~ServeProcess() {
  // Waiting after the kill leaves no zombie. dir_ is destroyed after this body, when the child is
  // already gone.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

httplib::Client ServeProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  c.set_write_timeout(60, 0);
  return c;
}

int ServeProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // WNOHANG makes this a poll, repeated every 10 ms until the limit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by a signal answers 128 plus its number, as shells do: 137 for SIGKILL.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // pid_ is kept on a timeout, so stop can be called again and the destructor still kills the
  // child.
  return -1;
}

}  // namespace torvik::testing
