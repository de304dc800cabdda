// The rig of the desktop window's tests and benchmark: a display of its own (Xvfb), a temporary
// home whose XDG folders name a recording default browser, outside payloads with a test page,
// and the built program as a child with exactly the environment given.
#pragma once

#include "service/static/payload.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/seal_bundle/bundle_writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace torvik::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvik::testing::read_file;
using torvik::testing::TempDir;

// Polls until `ready` holds or `limit` has passed: a bound on a hang, not a measurement.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A child with exactly `env` as its environment, its output in files.
struct Child {
  pid_t pid = -1;
  fs::path out, err;
  std::optional<int> status;

  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& dir,
        const std::string& name)
      : out(dir / (name + ".out")), err(dir / (name + ".err")) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
      std::vector<char*> a, e;
      for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env_text) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status once it has ended within `limit`; nothing while it runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually(
        [&] {
          int s = 0;
          if (::waitpid(pid, &s, WNOHANG) == pid) status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          return status.has_value();
        },
        limit);
    return status;
  }
  std::string errors() const { return read_file(err); }
};

// A display of its own: Xvfb picks a free number and tells it through -displayfd.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1100x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    display_ = ":" + number;
  }
  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

inline std::string payload_with_page(const std::string& page) {
  service::bundle::Payload p;
  p.STATIC_ZIP = tools::zip_members({{"index.html", page}});
  return service::bundle::encode_payload(p);
}

// The interface files (index.html among them) and the link expert advisor's source.
inline std::string payload_with(const std::map<std::string, std::string>& files, const std::string& link_source) {
  service::bundle::Payload p;
  p.STATIC_ZIP = tools::zip_members(files);
  p.MT5_EA = link_source;
  return service::bundle::encode_payload(p);
}

// The temporary home with its XDG folders, whose default browser (http, https and mailto) is a
// script appending every address it is given to opened.txt.
struct Home {
  TempDir dir;
  fs::path home = dir.path() / "home";
  // Not ASCII, so the bridge's replies carry an escaped character to the page.
  fs::path xdg_data = home / "Donn\xc3\xa9" "es";
  fs::path data_root = xdg_data / "TORVIK Quarn";
  fs::path opened = dir.path() / "opened.txt";

  Home() {
    fs::create_directories(xdg_data / "applications");
    fs::create_directories(home / ".config");
    fs::create_directories(dir.path() / "run");
    ::chmod((dir.path() / "run").c_str(), 0700);
    const fs::path script = dir.path() / "record.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(xdg_data / "applications" / "torvik-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
    std::ofstream(home / ".config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=torvik-test-recorder.desktop\n"
           "x-scheme-handler/https=torvik-test-recorder.desktop\nx-scheme-handler/mailto=torvik-test-recorder.desktop\n";
  }

  std::map<std::string, std::string> env(const std::optional<std::string>& display, const std::string& payload) const {
    std::map<std::string, std::string> e = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", xdg_data.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"NO_AT_BRIDGE", "1"},
        {"TORVIK_LINK_PORT", "0"},
        {"TORVIK_ENGINE_WORKERS", "1"},
        {"TORVIK_UI_PAYLOAD", dir.write("payload.bin", payload).string()},
    };
    if (display) e["DISPLAY"] = *display;
    // A sanitized build's settings go along; the toolkit's own allocations, held until the
    // process ends, are not leaks of ours.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) e[name] = v;
    }
    e["ASAN_OPTIONS"] = (e.count("ASAN_OPTIONS") ? e["ASAN_OPTIONS"] + ":" : std::string()) + "detect_leaks=0";
    return e;
  }

  std::vector<std::string> opened_addresses() const {
    std::vector<std::string> lines;
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

inline int served_port(const Child& c) {
  static const std::regex serving("serving on http://127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  const std::string err = c.errors();
  return std::regex_search(err, m, serving) ? std::stoi(m[1]) : 0;
}

inline std::string mapped_files(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); }

}  // namespace torvik::desktop::testing
