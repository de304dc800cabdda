/*
 * Chooses the per-user data root, creates its folders and builds the table of variables the
 * service reads. prepare_environment only reads the environment it is given; apply_writes and
 * apply_to_process then carry the same table into a map and into the process, with the same rule
 * for inherited values. The folders come first, so a folder that cannot be created throws before a
 * table exists to apply.
 */
#include "desktop/launcher/launcher.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace torvik::desktop {
namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both come back empty, so callers pass on to their next
// choice in either case.
std::string value_of(const service::Environment& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

fs::path home_folder(const service::Environment& env) {
  if (std::string home = value_of(env, "HOME"); !home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("The desktop data folder cannot be found: neither LOCALAPPDATA, XDG_DATA_HOME nor HOME is set");
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists is no error. If ec is clear and the path still is no folder,
  // not_a_directory gives the exception a real code.
  if (ec || !fs::is_directory(folder)) {
    throw fs::filesystem_error("Could not create the folder " + folder.string(), folder,
                               ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace

fs::path desktop_data_root(const service::Environment& env) {
  // The first non-empty base wins: with LOCALAPPDATA empty and XDG_DATA_HOME=/d the root is
  // /d/TORVIK Quarn.
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    if (std::string base = value_of(env, name); !base.empty()) return fs::path(base) / kDataRootName;
  }
  return home_folder(env) / ".local" / "share" / kDataRootName;
}

std::vector<EnvironmentWrite> prepare_environment(const service::Environment& env, const fs::path& install_root,
                                                  bool has_bundle) {
  const fs::path root = desktop_data_root(env);
  create_folder(root);
  for (const char* folder : {"data", "results", "exports"}) create_folder(root / folder);
  std::vector<EnvironmentWrite> writes = {
      {"TORVIK_DESKTOP", "1", true},
      {"TORVIK_ACCOUNT_API_URL", service::DEFAULT_ACCOUNT_API_URL, false},
  };
  fs::path static_dir;
  if (has_bundle) {
    static_dir = root / "static_fallback";
    create_folder(static_dir);
  } else {
    static_dir = static_folder_of(install_root);
    // With an error code, a path that cannot be examined counts as missing and gets the message
    // below.
    std::error_code ec;
    if (!fs::is_directory(static_dir, ec)) {
      throw std::runtime_error("The bundled application UI is missing: " + static_dir.string() +
                               ". Copy the complete portable folder and keep its subfolders together.");
    }
  }
  // Entries marked true replace inherited values, which keeps the service in the folders just
  // created; those marked false give way to a value already set.
  const std::vector<EnvironmentWrite> rest = {
      {"TORVIK_STATIC_DIR", static_dir.string(), true},
      {"TORVIK_USER_DATA_ROOT", root.string(), true},
      {"TORVIK_DATA_DIR", (root / "data").string(), true},
      {"TORVIK_SAMPLE_DATA_DIR", (install_root / "external_data").string(), true},
      {"TORVIK_SAMPLE_DATASET_URL", kSampleDatasetUrl, false},
      {"TORVIK_SAMPLE_DATASET_SHA256", kSampleDatasetSha256, false},
      {"TORVIK_RESULT_DIR", (root / "results").string(), true},
      {"TORVIK_EXPORT_DIR", (root / "exports").string(), true},
      {"TORVIK_DB_PATH", (root / "torvik_quarn.sqlite3").string(), true},
      {"APP_ENV", "local", false},
  };
  writes.insert(writes.end(), rest.begin(), rest.end());
  return writes;
}

void apply_writes(service::Environment& env, const std::vector<EnvironmentWrite>& writes) {
  for (const auto& w : writes) {
    if (w.set) {
      env[w.name] = w.value;
    } else {
      // emplace leaves an existing entry alone even if its value is empty, as setenv does with
      // overwrite 0.
      env.emplace(w.name, w.value);
    }
  }
}

void apply_to_process(const std::vector<EnvironmentWrite>& writes) {
  for (const auto& w : writes) ::setenv(w.name.c_str(), w.value.c_str(), w.set ? 1 : 0);
}

}  // namespace torvik::desktop
