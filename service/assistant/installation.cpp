/*
 * Gathers the places where the program may lie, in order of preference, and answers the first that
 * is a regular file and can be resolved to a real path. The search path comes first, the Windows
 * folders after it.
 */
#include "service/assistant/installation.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::service::assistant {

namespace fs = std::filesystem;

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Walks the list between colons. An empty entry stands for the working folder, so "/usr/bin::/opt"
// tries /usr/bin, then ".", then /opt. A file without execute permission is passed over.
std::optional<fs::path> on_search_path(const std::string& program) {
  const std::string path = setting("PATH");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    const fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Tested after the candidate, so the last entry, which has no colon behind it, is still tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_ollama_installation() {
  std::vector<fs::path> candidates;
  if (auto found = on_search_path("ollama")) candidates.push_back(*found);
  if (const std::string local = setting("LOCALAPPDATA"); !local.empty()) {
    candidates.push_back(fs::path(local) / "Programs" / "Ollama" / "ollama.exe");
  }
  std::string program_files = setting("ProgramFiles");
  if (program_files.empty()) program_files = "C:\\Program Files";
  candidates.push_back(fs::path(program_files) / "Ollama" / "ollama.exe");
  candidates.push_back(fs::path(program_files) / "Ollama" / "ollama app.exe");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec) || ec) continue;
    // Resolving can fail even after the check above, for instance when the file has just gone; the
    // next candidate is tried then.
    fs::path resolved = fs::canonical(fs::absolute(candidate, ec), ec);
    if (!ec) return resolved;
  }
  return std::nullopt;
}

}  // namespace torvik::service::assistant
