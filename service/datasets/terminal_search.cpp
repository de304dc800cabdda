/*
 * Collects possible terminal program files from the environment's folders, then returns the first
 * that still resolves. find_mt5_installation fills one candidate list from PATH and from scan, and
 * the order of insertion is the order of preference. File system errors are taken as misses
 * through error codes, so an unreadable place costs its own candidates and not the search.
 */
#include "service/datasets/terminal_search.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace torvik::service::datasets {

namespace {

namespace fs = std::filesystem;

std::string variable(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

// The first folder of PATH holding `name` as a regular file.
std::optional<fs::path> on_search_path(const std::string& path_variable, const char* name) {
  std::size_t begin = 0;
  // The <= lets the last segment be handled and then ends the loop: "/a::/b" has size 6 and gives
  // "/a", an empty segment that is skipped, and "/b", after which begin is 7.
  while (begin <= path_variable.size()) {
    std::size_t end = path_variable.find(':', begin);
    if (end == std::string::npos) end = path_variable.size();
    const std::string folder = path_variable.substr(begin, end - begin);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      if (regular_file(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

// The entries of `folder` in name order; empty when it cannot be listed.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void scan(const fs::path& base, std::initializer_list<const char*> names, std::vector<fs::path>& candidates) {
  for (const fs::path& entry : entries(base)) {
    for (const char* name : names) {
      std::error_code ec;
      const bool found = fs::is_regular_file(entry / name, ec);
      // An entry without the file, or one that is itself a plain file, is an ordinary miss.
      // Another error ends this scan, but candidates already added stay.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return;
      if (found) candidates.push_back(entry / name);
    }
  }
}

}  // namespace

std::optional<std::string> find_mt5_installation(const Environment& env) {
  std::vector<fs::path> candidates;
  const std::string path_variable = variable(env, "PATH");
  // The whole PATH is searched for the first name before the second is tried, so terminal64.exe in
  // a late folder wins over terminal.exe in an early one.
  if (auto hit = on_search_path(path_variable, "terminal64.exe")) {
    candidates.push_back(*hit);
  } else if (auto hit32 = on_search_path(path_variable, "terminal.exe")) {
    candidates.push_back(*hit32);
  }
  for (const char* base : {"ProgramFiles", "ProgramFiles(x86)"}) {
    const std::string folder = variable(env, base);
    if (!folder.empty()) scan(folder, {"terminal64.exe", "terminal.exe"}, candidates);
  }
  const std::string appdata = variable(env, "APPDATA");
  if (!appdata.empty()) scan(fs::path(appdata) / "MetaQuotes" / "Terminal", {"terminal64.exe"}, candidates);
  for (const fs::path& candidate : candidates) {
    if (!regular_file(candidate)) continue;
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::absolute(candidate, ec), ec);
    // A candidate that cannot be resolved gives way to the next one.
    if (!ec) return resolved.string();
  }
  return std::nullopt;
}

}  // namespace torvik::service::datasets
