// The desktop update client: the two update settings in the desktop user data root, the vendor's
// signed update feed (a JSON manifest and its detached Ed25519 signature, fetched over HTTPS with
// redirects only to https), the verified installer download into "updates", and the detached
// start of a verified installer. Plain functions over an UpdateClient that keeps nothing in memory
// between calls: what lasts is on disk.
//
//   UpdateClient client({.public_key_pem = kUpdateSigningKeyPem});
//   Json record = client.check_for_update();          // never throws
//   if (record["update_available"] == true) {
//     auto installer = client.download_verified_installer(record["manifest"]);
//     launch_installer(installer);
//   }
//
// Failures throw UpdateError: a kind ("ValueError" for this client's own checks, "HTTPError" for
// an error status or a redirect away from https, "TransferError" for connection, TLS and
// time-out failures, "OSError" for the file system) and a text.
#pragma once

#include "engine/json/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvik::desktop {

using json::Json;

inline constexpr const char* kAppId = "com.torvik.quarn";
inline constexpr const char* kChannel = "stable";
inline constexpr const char* kDefaultUpdateManifestUrl = "https://updates.torvik-quarn.com/download/update-manifest.json";
inline constexpr std::uint64_t kMaxManifestBytes = 1'000'000;
inline constexpr std::uint64_t kMaxInstallerBytes = 1'000'000'000;
inline constexpr std::size_t kMaxSignatureBytes = 1024;
inline constexpr std::size_t kChunkBytes = 1 << 20;
inline constexpr std::size_t kMaxFeedUrlChars = 2048;
inline constexpr std::size_t kMaxReleaseNotesChars = 8000;
inline constexpr std::chrono::seconds kManifestTimeout{12};
inline constexpr std::chrono::seconds kInstallerTimeout{60};
inline constexpr const char* kUpdateUrlSetting = "TORVIK_UPDATE_MANIFEST_URL";
inline constexpr const char* kUserDataRootSetting = "TORVIK_USER_DATA_ROOT";
inline constexpr const char* kDesktopSetting = "TORVIK_DESKTOP";
inline constexpr const char* kInstallerPrefix = "TORVIK-Quarn-Setup-";
inline constexpr const char* kInstallerSuffix = ".run";

// The vendor's Ed25519 public key (PEM), compiled in from desktop/update-signing-key.pem.
extern const char* const kUpdateSigningKeyPem;

class UpdateError : public std::runtime_error {
 public:
  UpdateError(std::string kind, const std::string& text) : std::runtime_error(text), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// The desktop user data root, looked up afresh: TORVIK_USER_DATA_ROOT (a leading "~" expanded,
// made absolute with links resolved), else "TORVIK Quarn" in LOCALAPPDATA, else in
// $XDG_DATA_HOME or ~/.local/share.
std::filesystem::path user_data_root();

// Settings record (auto_update, update_manifest_url) and saved-settings record
// (the same followed by update_url_pinned_by_build).
struct UpdateSettings {
  bool auto_update = true;
  std::string update_manifest_url;
};

// Three numbers of a MAJOR.MINOR.PATCH text of Unicode decimal digits (any length, leading
// zeros allowed), each as plain ASCII digits without leading zeros; throws UpdateError
// "Update version must use MAJOR.MINOR.PATCH format".
struct VersionNumbers {
  std::string major, minor, patch;
};
VersionNumbers version_numbers(std::string_view text);
// -1, 0 or 1 as a is older, the same or newer than b (both valid version texts).
int compare_versions(std::string_view a, std::string_view b);

// Any JSON value to the validated manifest, or the first failure of the manifest table.
Json validate_manifest(const Json& manifest);

// True when `signature_b64` (base64 of 64 bytes, blanks around it ignored) is the Ed25519
// signature of `body` under the PEM public key. Throws std::invalid_argument for a key that does
// not load.
bool signature_matches(std::string_view public_key_pem, std::string_view body, std::string_view signature_b64);

struct UpdateOptions {
  std::string public_key_pem;
  std::uint64_t max_manifest_bytes = kMaxManifestBytes;
  std::uint64_t max_installer_bytes = kMaxInstallerBytes;
};

class UpdateClient {
 public:
  // Throws std::invalid_argument when the key is not an Ed25519 public key.
  explicit UpdateClient(UpdateOptions options);

  UpdateSettings get_settings() const;
  // auto_update taken by its truth; the address null keeps the current one. Returns the
  // saved-settings record. Saves of every client are serialised.
  Json save_settings(const Json& auto_update, const Json& update_manifest_url) const;
  // The update check record; never throws.
  Json check_for_update() const;
  // Path of the verified installer in "updates" of the data root.
  std::filesystem::path download_verified_installer(const Json& manifest) const;

 private:
  UpdateOptions options_;
};

// Starts the verified installer detached (its own session, its own folder, stdio on /dev/null,
// no other descriptor) with the four silent-install arguments, without waiting. Returns its pid.
int launch_installer(const std::filesystem::path& installer);

}  // namespace torvik::desktop
