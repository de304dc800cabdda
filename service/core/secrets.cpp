/*
 * Keeps generated secrets in one file per name and derives others from a base secret.
 * stored_secret reads the file and checks its form, or makes a random secret and has write_secret
 * put it in place before answering it. A damaged or unreadable file throws and is never replaced,
 * since a new secret would not match what was made with the old one.
 */
#include "service/core/secrets.hpp"

#include "service/core/crypto.hpp"
#include "service/core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvik::service {

namespace {

constexpr std::size_t SECRET_BYTES = 32;

// The form is strict: 64 lower-case hex digits and nothing else, so even a line end added by an
// editor counts as damage.
bool is_secret_text(const std::string& text) {
  if (text.size() != SECRET_BYTES * 2) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw std::runtime_error("Cannot " + what + " the secret file " + file.string());
}

[[noreturn]] void damaged(const std::filesystem::path& file) {
  throw std::runtime_error("The secret file " + file.string() + " is damaged: remove it to make a new secret");
}

// Written under a temporary name with owner-only permissions, synced, then renamed into place.
void write_secret(const std::filesystem::path& file, const std::string& text) {
  // The temporary file sits in the same folder, so the rename stays on one file system and readers
  // see either no file or a complete one.
  auto temp = file;
  temp += ".tmp-" + to_hex(random_bytes(6));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) fail(file, std::string("make (") + std::strerror(errno) + ")");
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    ::unlink(temp.c_str());
    fail(file, std::string("make (") + std::strerror(err) + ")");
  }
}

}  // namespace

std::filesystem::path secret_file(const std::filesystem::path& folder, std::string_view name) {
  return folder / (ascii_lower(name) + ".key");
}

std::string stored_secret(const std::filesystem::path& folder, std::string_view name) {
  const auto file = secret_file(folder, name);
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  // A failed check is not the same as a missing file; going on would make a new secret over one
  // that may exist.
  if (ec) fail(file, "read");
  if (!exists) {
    std::string text = to_hex(random_bytes(SECRET_BYTES));
    write_secret(file, text);
    return text;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) fail(file, "read");
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) fail(file, "read");
  std::string text = content.str();
  if (!is_secret_text(text)) damaged(file);
  return text;
}

// Nothing is stored: the same base and name give the same key again at each start.
std::string derived_secret(std::string_view base, std::string_view name) {
  return to_hex(hkdf_sha256(base, name, SECRET_BYTES));
}

}  // namespace torvik::service
