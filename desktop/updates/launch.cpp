// The detached start of a verified installer.
#include "desktop/updates/updates.hpp"

#include "desktop/updates/update_text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace torvik::desktop {
namespace fs = std::filesystem;

namespace {

// Ties both spawn objects to a scope, so they are also destroyed when start_failed() throws.
// Copying is disabled because two owners would destroy them twice.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// The posix_spawn family returns its error number instead of setting errno, so the number is
// passed in.
[[noreturn]] void start_failed(const fs::path& path, int error) {
  throw UpdateError("OSError", "Could not start the installer " + path.string() + ": " + std::strerror(error));
}

}  // namespace

// Starts the installer and returns its process id without waiting for it to finish.
int launch_installer(const fs::path& installer) {
  const char* desktop = std::getenv(kDesktopSetting);
  if (!desktop || std::string_view(desktop) != "1") {
    throw UpdateError("RuntimeError", "Updates can only be installed by the Windows desktop app");
  }
  std::error_code ec;
  if (!fs::is_regular_file(installer, ec) || ascii_lower(installer.extension().string()) != kInstallerSuffix) {
    throw UpdateError("FileNotFoundError", "Verified installer file was not found");
  }
  // Made absolute because the child changes its folder before it executes the program; a relative
  // path would then be looked up from the wrong place.
  const fs::path path = fs::absolute(installer);
  const std::string folder = path.parent_path().string();

  SpawnSettings s;
  int rc = 0;
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    // The child's standard streams go to /dev/null, and every descriptor from 3 up is closed next,
    // so it holds none of this process's files or sockets.
    rc = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&s.actions, folder.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attributes, &all);
  if (rc == 0) {
    // The signal mask and defaults set above take effect only with their flags. The new session
    // detaches the child from the launcher's terminal.
    rc = posix_spawnattr_setflags(&s.attributes,
                                  static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  if (rc != 0) start_failed(path, rc);

  std::string program = path.string();
  std::vector<std::string> args = {program, "/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-"};
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must stay unchanged until the spawn; the null
  // pointer ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attributes, argv.data(), environ);
  if (rc != 0) start_failed(path, rc);
  return static_cast<int>(pid);
}

}  // namespace torvik::desktop
