// Secrets of the desktop application: each one the user did not set is made once, from 32
// random bytes, kept in a file beside the database that only the user can read, and read back on
// every later load. Secrets that fall back to another secret get a key derived from it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace torvik::service {

// The file that keeps the secret `name` (for example "SESSION_SECRET") in `folder`.
std::filesystem::path secret_file(const std::filesystem::path& folder, std::string_view name);

// The secret kept in its file in `folder`, made (64 hex digits) when the file does not exist.
// Throws std::runtime_error naming the file when it cannot be read, is damaged or cannot be made.
std::string stored_secret(const std::filesystem::path& folder, std::string_view name);

// A key for the secret `name` derived from `base` (HKDF-SHA256 labelled with the name), as 64
// hex digits: never the same bytes as `base`.
std::string derived_secret(std::string_view base, std::string_view name);

}  // namespace torvik::service
