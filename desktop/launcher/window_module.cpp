/*
 * Loads the window module with dlopen and wraps its table of C function pointers in a
 * WindowPlatform of std::functions. The table's interface number is checked before any of its
 * functions is called, because a mismatch would mean calling through a different layout.
 */
#include "desktop/launcher/window_platform.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace torvik::desktop {
namespace fs = std::filesystem;

WindowPlatform load_window_module(const fs::path& path) {
  // Kept loaded for the life of the process: the toolkit cannot be unloaded safely.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw std::runtime_error("The desktop window module could not be loaded: " + std::string(why ? why : path.string()));
  }
  using Entry = const WindowModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWindowModuleEntry));
  if (!entry) throw std::runtime_error("The desktop window module " + path.string() + " has no " + kWindowModuleEntry);
  const WindowModule* module = entry();
  if (!module || module->abi != kWindowModuleAbi) {
    // A null table is reported as interface 0.
    throw std::runtime_error("The desktop window module " + path.string() + " does not match this program (interface " +
                             std::to_string(module ? module->abi : 0) + ", expected " +
                             std::to_string(kWindowModuleAbi) + ")");
  }
  // The lambdas keep a bare pointer to the module's table, which stays valid because the handle is
  // never closed.
  return WindowPlatform{
      .open_display = [module] { return module->open_display(); },
      .prepare = [module](const WindowSpec& spec) { module->prepare(spec); },
      .run = [module](const WindowSpec& spec, WindowHost& host) { module->run(spec, host); },
      .show_error = [module](const std::string& title, const std::string& text) { module->show_error(title, text); },
  };
}

// For a program at /opt/app/bin/x this tries /opt/app/bin first, then /opt/app/lib/torvik-quarn.
// When neither has the module the first path is returned, so the load error names it.
fs::path window_module_path() {
  const fs::path folder = fs::canonical("/proc/self/exe").parent_path();
  const fs::path beside = folder / kWindowModuleFile;
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  const fs::path installed = folder.parent_path() / "lib" / "torvik-quarn" / kWindowModuleFile;
  return fs::exists(installed, ec) ? installed : beside;
}

}  // namespace torvik::desktop
