// The service's settings, read once from an environment mapping when the service is loaded and
// frozen afterwards: folders, the database file, the deployment mode, public addresses, cookie
// and cross-origin settings, administrators, the account service, the sample dataset and the
// three secrets. Loading refuses weak secrets in production before anything is created, then
// creates the folders the service writes to.
//
//   auto config = load_config(process_environment(), program_folder());
//   config.DB_PATH, config.PRODUCTION, ...
#pragma once

#include "service/core/version.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace torvik::service {

using Environment = std::map<std::string, std::string>;

inline constexpr const char* DEVELOPMENT_SESSION_SECRET = "example-cookie-signer-value-change-me-before-any-release";
inline constexpr const char* DEFAULT_PUBLIC_BASE_URL = "http://127.0.0.1:8765";
inline constexpr const char* DEFAULT_ACCOUNT_API_URL = "https://accounts.torvik-quarn.example";

// Members are named as the settings themselves are named (DATA_DIR, PRODUCTION, ...), not as constants.
struct Config {
  std::filesystem::path ROOT;
  std::filesystem::path DATA_DIR;
  std::filesystem::path SAMPLE_DATA_DIR;
  std::filesystem::path UPLOAD_DIR;
  std::filesystem::path RESULT_DIR;
  std::filesystem::path EXPORT_DIR;
  std::filesystem::path MODEL_DIR;
  std::filesystem::path STATIC_DIR;
  std::filesystem::path DB_PATH;
  std::string APP_ENV;
  bool PRODUCTION = false;
  // The desktop flag as it stood when the service was loaded (TORVIK_DESKTOP is "1").
  bool DESKTOP = false;
  std::string SESSION_SECRET;
  std::string VERIFICATION_SECRET;
  std::string ACCOUNT_HASH_SECRET;
  std::string PUBLIC_BASE_URL;
  std::string API_BASE_URL;
  std::optional<std::string> COOKIE_DOMAIN;
  std::vector<std::string> CORS_ALLOWED_ORIGINS;
  std::string DESKTOP_ACCOUNT_API_URL;
  std::set<std::string> ADMIN_EMAILS;
  bool SECURE_COOKIE = false;
  std::string SAMPLE_DATASET_URL;
  std::string SAMPLE_DATASET_SHA256;
  // Warnings of the loading pass (a development secret in use), for the caller to show once.
  std::vector<std::string> warnings;
};

// Reads the settings and creates the folders. Throws std::runtime_error with the production
// refusals and the cross-origin wildcard refusal (nothing created then), and
// std::filesystem::filesystem_error when a folder cannot be created. `program_dir` is the
// folder that holds the program's executable: ROOT is the folder above it.
Config load_config(const Environment& env, const std::filesystem::path& program_dir);

// The variables of this process.
Environment process_environment();

// The folder that holds the running executable, links resolved.
std::filesystem::path program_folder();

// Administrator check: the address case-folded the way ADMIN_EMAILS is stored.
bool is_admin_email(const Config& config, std::string_view email);

}  // namespace torvik::service
