/*
 * Finds the installation folder by looking for the interface's index.html under each candidate,
 * beginning beside the running executable.
 */
#include "desktop/launcher/launcher.hpp"

namespace torvik::desktop {
namespace fs = std::filesystem;

fs::path static_folder_of(const fs::path& install_root) { return install_root / "torvik_quarn" / "static"; }

fs::path installation_root(const std::vector<fs::path>& candidates) {
  if (candidates.empty()) throw std::invalid_argument("installation_root needs at least one candidate folder");
  for (const auto& folder : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(static_folder_of(folder) / "index.html", ec)) return folder;
  }
  // Without a match the first candidate still comes back, so prepare_environment can name a
  // concrete folder in its message.
  return candidates.front();
}

fs::path project_root() {
  const fs::path exe = fs::canonical("/proc/self/exe");
  const fs::path folder = exe.parent_path();
  return installation_root({folder, folder.parent_path()});
}

}  // namespace torvik::desktop
