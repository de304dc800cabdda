// Starting the built torvik-quarn as a user would, with its output in files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace torvik::app::program {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Started {
  pid_t pid = -1;
  fs::path out, err;
};

// Starts the program in a process group of its own (as a terminal's foreground job), its
// standard output and error in files of `dir`.
inline Started start(const fs::path& dir, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
  static int serial = 0;
  Started s;
  s.out = dir / ("stdout" + std::to_string(serial) + ".txt");
  s.err = dir / ("stderr" + std::to_string(serial++) + ".txt");
  std::vector<std::string> argv_text = {TORVIK_QUARN_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  s.pid = ::fork();
  if (s.pid == 0) {
    ::setpgid(0, 0);
    if (!std::freopen(s.out.c_str(), "w", stdout) || !std::freopen(s.err.c_str(), "w", stderr)) ::_exit(126);
    ::unsetenv("TORVIK_ENGINE_WORKERS");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return s;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Finished {
  int status;
  std::string out, err;
};

inline Finished run(const fs::path& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
  const Started s = start(dir, args, env);
  const int status = wait_exit(s.pid);
  Finished f{status, read_file(s.out), read_file(s.err)};
  fs::remove(s.out);
  fs::remove(s.err);
  return f;
}

}  // namespace torvik::app::program
