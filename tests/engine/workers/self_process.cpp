/*
 * Starts the running test binary again as a child that runs one chosen test, and watches processes
 * until they end. start_self hands back a pid for wait_exit to reap. process_gone and all_gone
 * reap nothing, so they also work on processes the caller did not start.
 */
#include "tests/engine/workers/self_process.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace torvik::workers::testing {

pid_t start_self(const std::string& test, const std::map<std::string, std::string>& env) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test program");
  exe[n] = '\0';
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // An inherited variable is dropped when env names it, so the child sees one value: with ROLE=a
    // inherited and ROLE set to b in env, only ROLE=b is passed.
    if (!env.count(v.substr(0, v.find('=')))) vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of vars, so vars must not grow after this loop and must outlive
  // the spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  char also[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe, filter.data(), also, nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data());
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may contain some itself, so the last one counts: in
  // "12 (a) b) Z 1" the state is two places after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool all_gone(const std::vector<pid_t>& pids, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    bool gone = true;
    for (pid_t p : pids) gone = gone && process_gone(p);
    if (gone) return true;
    // The deadline is checked after a look, so zero seconds still gives one try.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace torvik::workers::testing
