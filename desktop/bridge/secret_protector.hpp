// Sealing of the remembered login: AES-256-GCM (a random 96-bit nonce per seal, the text
// "TORVIK Quarn remembered login" as associated data) under a random 256-bit key that never lies
// in the desktop user data root. The key is kept in the Secret Service through libsecret (schema
// "torvik-quarn-login") when a keyring answers within the wait; otherwise in a 0600 key file,
// by default $XDG_CONFIG_HOME/torvik-quarn/login.key (~/.config when the variable is unset).
//
//   SecretProtector protector({});
//   std::string blob = protector.seal(plain);     // "TQL1" nonce tag ciphertext
//   std::string again = protector.open(blob);     // throws SealError
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::desktop {

inline constexpr const char* kLoginSchema = "torvik-quarn-login";
inline constexpr const char* kLoginAssociatedData = "TORVIK Quarn remembered login";

class SealError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $XDG_CONFIG_HOME/torvik-quarn/login.key, or under ~/.config.
std::filesystem::path default_login_key_file();

class SecretProtector {
 public:
  struct Options {
    std::optional<std::filesystem::path> key_file = std::nullopt;  // default_login_key_file()
    bool use_keyring = true;
    std::chrono::milliseconds keyring_wait{2000};
  };
  explicit SecretProtector(Options options);

  // Seals under the key, making it when there is none yet. Throws SealError.
  std::string seal(std::string_view plain) const;
  // The plain text of a blob sealed under the keyring's or the file's key. Throws SealError
  // (no key, damaged, another key).
  std::string open(std::string_view blob) const;

  // Where the key was found or put by the last call: "keyring" or "file" (for diagnostics).
  std::string last_store() const;

 private:
  // The key to seal with, made when there is none.
  std::string sealing_key() const;
  // The keys a blob may have been sealed with: the keyring's, then the file's.
  std::vector<std::string> opening_keys() const;
  void note_store(const char* store) const;

  Options options_;
  mutable std::mutex mutex_;
  mutable std::string last_store_;
};

}  // namespace torvik::desktop
