#include "desktop/bridge/secret_protector.hpp"

#include "service/core/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <libsecret/secret.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace torvik::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kMagic = "TQL1";
constexpr const char* kPurpose = "remembered-login";

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw SealError("The secure random source is unavailable");
  }
  return out;
}

const SecretSchema* login_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kLoginSchema;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "purpose";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// True when a session bus is there to ask; without one GLib would try to start one.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

// Cancels the keyring call once the wait is over.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds wait) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, wait] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, wait, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

// The key in the keyring: nothing when no keyring answered in time; an empty text when one
// answered and holds none.
std::optional<std::string> keyring_lookup(std::chrono::milliseconds wait) {
  if (!session_bus_named()) return std::nullopt;
  Deadline deadline(wait);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(login_schema(), deadline.get(), &error, "purpose", kPurpose, nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  if (!secret) return std::string();
  std::string text(secret);
  secret_password_free(secret);
  return unhex(text).value_or(std::string());
}

bool keyring_store(const std::string& key, std::chrono::milliseconds wait) {
  Deadline deadline(wait);
  GError* error = nullptr;
  const std::string text = service::to_hex(key);
  const gboolean stored = secret_password_store_sync(login_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "TORVIK Quarn remembered login key", text.c_str(), deadline.get(),
                                                     &error, "purpose", kPurpose, nullptr);
  if (error) g_error_free(error);
  return stored && !error;
}

std::optional<std::string> read_key_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SealError("Could not read the login key " + path.string() + ": " + std::strerror(errno));
  }
  std::string key(kKeyBytes + 1, '\0');
  const ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyBytes)) throw SealError("The login key " + path.string() + " is damaged");
  key.resize(kKeyBytes);
  return key;
}

std::string make_key_file(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw SealError("Could not create " + path.parent_path().string() + ": " + ec.message());
  const std::string key = random_bytes(kKeyBytes);
  const fs::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw SealError("Could not write the login key " + temporary.string() + ": " + std::strerror(errno));
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  // A link, not a rename: a key another call made meanwhile is kept, never replaced.
  if (!written || (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST)) {
    ::unlink(temporary.c_str());
    throw SealError("Could not write the login key " + path.string() + ": " + std::strerror(errno));
  }
  ::unlink(temporary.c_str());
  return *read_key_file(path);
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

fs::path default_login_key_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/") / ".config";
  }
  return base / "torvik-quarn" / "login.key";
}

SecretProtector::SecretProtector(Options options) : options_(std::move(options)) {
  if (!options_.key_file) options_.key_file = default_login_key_file();
}

std::string SecretProtector::last_store() const {
  std::lock_guard lock(mutex_);
  return last_store_;
}

void SecretProtector::note_store(const char* store) const {
  std::lock_guard lock(mutex_);
  last_store_ = store;
}

std::string SecretProtector::sealing_key() const {
  if (options_.use_keyring) {
    if (std::optional<std::string> found = keyring_lookup(options_.keyring_wait)) {
      if (found->size() == kKeyBytes) {
        note_store("keyring");
        return *found;
      }
      const std::string made = random_bytes(kKeyBytes);
      if (keyring_store(made, options_.keyring_wait)) {
        note_store("keyring");
        return made;
      }
    }
  }
  note_store("file");
  if (std::optional<std::string> existing = read_key_file(*options_.key_file)) return *existing;
  return make_key_file(*options_.key_file);
}

std::vector<std::string> SecretProtector::opening_keys() const {
  std::vector<std::string> keys;
  if (options_.use_keyring) {
    if (std::optional<std::string> found = keyring_lookup(options_.keyring_wait); found && found->size() == kKeyBytes) {
      keys.push_back(*found);
    }
  }
  try {
    if (std::optional<std::string> existing = read_key_file(*options_.key_file)) keys.push_back(*existing);
  } catch (const SealError&) {
    if (keys.empty()) throw;
  }
  if (keys.empty()) throw SealError("No login key is stored");
  return keys;
}

std::string SecretProtector::seal(std::string_view plain) const {
  const std::string k = sealing_key();
  const std::string nonce = random_bytes(kNonceBytes);
  CipherContext c;
  std::string cipher(plain.size(), '\0');
  std::string tag(kTagBytes, '\0');
  int n = 0, total = 0;
  const std::string_view aad = kLoginAssociatedData;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(k), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, bytes_of(cipher), &n, bytes_of(plain), static_cast<int>(plain.size())) != 1) {
    throw SealError("The login could not be sealed");
  }
  total = n;
  if (EVP_EncryptFinal_ex(c.ctx, bytes_of(cipher) + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
    throw SealError("The login could not be sealed");
  }
  return std::string(kMagic) + nonce + tag + cipher;
}

std::string SecretProtector::open(std::string_view blob) const {
  if (blob.size() < kMagic.size() + kNonceBytes + kTagBytes || blob.substr(0, kMagic.size()) != kMagic) {
    throw SealError("The sealed login is damaged");
  }
  const std::string_view nonce = blob.substr(kMagic.size(), kNonceBytes);
  std::string tag(blob.substr(kMagic.size() + kNonceBytes, kTagBytes));
  const std::string_view cipher = blob.substr(kMagic.size() + kNonceBytes + kTagBytes);
  const std::string_view aad = kLoginAssociatedData;
  for (const std::string& k : opening_keys()) {
    CipherContext c;
    std::string plain(cipher.size(), '\0');
    int n = 0;
    if (c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(k), bytes_of(nonce)) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, bytes_of(plain), &n, bytes_of(cipher), static_cast<int>(cipher.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, bytes_of(plain) + n, &n) == 1) {
      return plain;
    }
  }
  throw SealError("The sealed login does not open with this key");
}

}  // namespace torvik::desktop
