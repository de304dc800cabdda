#include "tests/support/worker_processes.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace torvik::testing {

namespace {

// The whole of a small /proc file (read through the stream buffer: empty when it cannot be read).
std::string text_of(std::ifstream& in) {
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

bool is_zombie(const std::filesystem::path& proc) {
  std::ifstream stat(proc / "stat");
  const std::string text = text_of(stat);
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

}  // namespace

std::vector<pid_t> worker_processes_of(pid_t parent) {
  const std::string expected = std::string("--engine-worker") + '\0' + std::to_string(parent) + '\0';
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH): it is no worker left.
    try {
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      const std::string args = text_of(cmdline);
      const auto first_end = args.find('\0');
      if (first_end == std::string::npos || args.compare(first_end + 1, expected.size(), expected) != 0) continue;
      if (!is_zombie(entry.path())) out.push_back(static_cast<pid_t>(std::stol(name)));
    } catch (const std::exception&) {
    }
  }
  return out;
}

bool no_workers_left(pid_t parent, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!worker_processes_of(parent).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace torvik::testing
