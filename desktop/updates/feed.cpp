// The update check and the verified installer download over the HTTPS client.
#include "desktop/updates/updates.hpp"

#include "desktop/updates/update_text.hpp"
#include "service/core/config.hpp"
#include "service/core/crypto.hpp"
#include "service/core/https_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace torvik::desktop {
namespace fs = std::filesystem;
using service::HttpsError;

namespace {

std::string user_agent() { return std::string("TORVIK-Quarn/") + service::PRODUCT_VERSION; }

// The HTTP client's failure as this client's kind and text. `too_large` is the text of a body
// past its cap.
[[noreturn]] void rethrow_http(const HttpsError& e, const char* too_large) {
  switch (e.kind()) {
    case HttpsError::Kind::Status:
      throw UpdateError("HTTPError", e.what());
    case HttpsError::Kind::Redirect: {
      std::string text = e.what();
      const std::string away = "Redirected away from HTTPS to ";
      // The rest of the text after the prefix goes into this client's wording: "Redirected away
      // from HTTPS to X" becomes "Update server redirected away from HTTPS (to X)". Other redirect
      // errors keep their text.
      if (text.rfind(away, 0) == 0) throw UpdateError("HTTPError", "Update server redirected away from HTTPS (to " + text.substr(away.size()) + ")");
      throw UpdateError("HTTPError", text);
    }
    case HttpsError::Kind::TooLarge:
      throw UpdateError("ValueError", too_large);
    default:
      throw UpdateError("TransferError", e.what());
  }
}

// A final reply outside 200 to 299 that the HTTP client let through (a 3xx without a usable
// address, a 1xx).
std::string status_text(int status) { return "HTTP Error " + std::to_string(status); }

// Reads a whole body into memory, limited to `cap` bytes. HttpsError goes through rethrow_http and
// invalid_argument becomes a ValueError, so that check_for_update can build its message from a
// kind and a text.
std::string fetch_small(const std::string& url, std::uint64_t cap, const char* too_large, bool json_accept) {
  service::HttpsRequest request{.url = url,
                                .headers = {},
                                .connect_timeout = kManifestTimeout,
                                .read_timeout = kManifestTimeout,
                                .max_bytes = cap};
  if (json_accept) request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", user_agent());
  try {
    service::HttpsResponse reply = service::https_fetch(request);
    if (reply.status < 200 || reply.status > 299) throw UpdateError("HTTPError", status_text(reply.status));
    // Returning a member of a local does not move it implicitly; without std::move the body would
    // be copied.
    return std::move(reply.body);
  } catch (const HttpsError& e) {
    rethrow_http(e, too_large);
  } catch (const std::invalid_argument& e) {
    throw UpdateError("ValueError", e.what());
  }
}

Json base_record(bool configured, const UpdateSettings& s) {
  return Json{{"configured", configured},
              {"current_version", service::PRODUCT_VERSION},
              {"channel", kChannel},
              {"auto_update", s.auto_update}};
}

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UpdateError("OSError", "Could not read " + path.string());
  service::Sha256 digest;
  std::string buffer(kChunkBytes, '\0');
  // The last read is usually short and sets eof and fail, yet its bytes still count, hence
  // gcount(). With 1 MiB chunks a 2.5 MiB file is hashed as 1, 1 and 0.5 MiB, and then the loop
  // ends. Only bad() afterwards means a real read error.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw UpdateError("OSError", "Could not read " + path.string());
  return digest.hex();
}

void make_owner_executable(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, ec);
  if (ec) throw UpdateError("OSError", "Could not mark " + path.string() + " executable: " + ec.message());
}

// The partial installer file: created on the first reply, written through one 1 MiB buffer,
// removed unless it was kept.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) { buffer_.reserve(kChunkBytes); }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    // Runs on every exit by exception as well, so a failed or unverified download leaves no
    // partial file behind.
    if (!kept_) ::unlink(path_.c_str());
  }
  void open() {
    // O_TRUNC discards what an interrupted earlier download left. Mode 0600 keeps the file
    // non-executable until finish().
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("Could not create");
  }
  // Pieces of any size are regrouped into full chunks. With 1,000,000 bytes buffered, a piece of
  // 100,000 first adds 48,576 to reach 1,048,576 and flush, and the other 51,424 wait in the
  // emptied buffer. The remainder reaches the disk only through finish().
  void write(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kChunkBytes - buffer_.size());
      buffer_.append(piece.data(), n);
      piece.remove_prefix(n);
      if (buffer_.size() == kChunkBytes) flush();
    }
  }
  void finish() {
    flush();
    if (::fchmod(fd_, 0700) != 0) fail("Could not mark executable");
    // A delayed write error can surface at close, so its result is checked. The descriptor is set
    // to -1 before throwing, otherwise the destructor would close the same number again.
    if (::close(fd_) != 0) {
      fd_ = -1;
      fail("Could not write");
    }
    fd_ = -1;
  }
  void keep() { kept_ = true; }
  bool is_open() const { return fd_ >= 0; }

 private:
  void flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      // write() may accept fewer bytes than asked, so the loop continues from `done`; a call
      // interrupted by a signal is simply repeated.
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("Could not write");
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  [[noreturn]] void fail(const char* what) {
    throw UpdateError("OSError", std::string(what) + " " + path_.string() + ": " + std::strerror(errno));
  }

  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
  std::string buffer_;
};

}  // namespace

// Once the settings are read, failures to fetch, verify or parse are returned as a record with a
// message instead of being thrown. `configured` is false only for an empty or non-HTTPS URL; a
// failed check keeps it true with `update_available` false.
Json UpdateClient::check_for_update() const {
  const UpdateSettings s = get_settings();
  const std::string& url = s.update_manifest_url;
  if (url.empty()) {
    Json r = base_record(false, s);
    r["message"] = "Update feed has not been configured for this release.";
    return r;
  }
  if (!starts_with_https(url)) {
    Json r = base_record(false, s);
    r["message"] = "Update feed URL must use HTTPS.";
    return r;
  }
  try {
    const std::string body = fetch_small(url, options_.max_manifest_bytes, "Update manifest exceeds the size limit", true);
    const char* const kBadSignature = "Update manifest signature is missing or invalid";
    std::string signature;
    try {
      signature = fetch_small(url + ".sig", kMaxSignatureBytes, kBadSignature, false);
    } catch (const UpdateError& e) {
      // A status error on the signature file, such as a 404, is reported as a missing signature.
      // Timeouts and other transfer failures are rethrown unchanged, since they say nothing about
      // the signature.
      if (e.kind() == "HTTPError" && std::string_view(e.what()).rfind("HTTP Error ", 0) == 0) {
        throw UpdateError("ValueError", kBadSignature);
      }
      throw;
    }
    // The signature covers the exact bytes received, so it is checked before the body is decoded
    // or parsed. Nothing from an unsigned manifest reaches the JSON parser.
    if (!signature_matches(options_.public_key_pem, body, signature)) throw UpdateError("ValueError", kBadSignature);
    if (!is_utf8(body)) throw UpdateError("UnicodeDecodeError", "Update manifest is not UTF-8 text");
    Json doc;
    try {
      doc = json::parse(body);
    } catch (const std::exception& e) {
      throw UpdateError("JSONDecodeError", e.what());
    }
    const Json manifest = validate_manifest(doc);
    const std::string& version = manifest["version"].get_ref<const std::string&>();
    // Strictly greater: an equal or older feed version counts as up to date, and the record then
    // carries a null manifest.
    const bool newer = compare_versions(version, service::PRODUCT_VERSION) > 0;
    Json r = base_record(true, s);
    r["update_available"] = newer;
    r["latest_version"] = version;
    r["release_notes"] = manifest["release_notes"];
    r["manifest"] = newer ? manifest : Json(nullptr);
    r["message"] = newer ? "Version " + version + " is available." : std::string("TORVIK Quarn is up to date.");
    return r;
  } catch (const UpdateError& e) {
    Json r = base_record(true, s);
    r["update_available"] = false;
    r["message"] = "Could not check updates: " + e.kind() + ": " + e.what();
    return r;
  } catch (const std::exception& e) {
    Json r = base_record(true, s);
    r["update_available"] = false;
    r["message"] = std::string("Could not check updates: Error: ") + e.what();
    return r;
  }
}

// Returns the path of an installer whose SHA-256 matches the manifest, reusing an earlier download
// when it still matches. The manifest is validated again because it comes from the caller. Unlike
// check_for_update, failures are thrown.
fs::path UpdateClient::download_verified_installer(const Json& given) const {
  const Json manifest = validate_manifest(given);
  const std::string& expected = manifest["installer"]["sha256"].get_ref<const std::string&>();
  const fs::path folder = user_data_root() / "updates";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw UpdateError("OSError", "Could not create " + folder.string() + ": " + ec.message());
  const fs::path target = folder / (kInstallerPrefix + manifest["version"].get<std::string>() + kInstallerSuffix);

  if (fs::is_regular_file(target, ec)) {
    if (file_digest(target) == expected) {
      make_owner_executable(target);
      return target;
    }
    // A file with the wrong digest is deleted before the new download, so a failure later on
    // cannot leave it under the final name.
    fs::remove(target, ec);
    if (ec) throw UpdateError("OSError", "Could not delete " + target.string() + ": " + ec.message());
  }

  PartialFile part(fs::path(target.string() + ".part"));
  service::Sha256 digest;
  std::uint64_t received = 0;
  int bad_status = 0;
  service::HttpsRequest request{.url = manifest["installer"]["url"].get<std::string>(),
                                .headers = {{"User-Agent", user_agent()}},
                                .connect_timeout = kInstallerTimeout,
                                .read_timeout = kInstallerTimeout,
                                .max_bytes = options_.max_installer_bytes};
  try {
    service::https_fetch(
        request,
        [&](std::string_view piece) {
          // Hashing happens as the pieces arrive, so the digest covers the received bytes without
          // a second pass over the file.
          received += piece.size();
          digest.update(piece);
          part.write(piece);
        },
        [&](const service::HttpsResponse& reply) {
          if (reply.status < 200 || reply.status > 299) {
            // The status is kept in a local because the exception comes back from https_fetch as
            // an HttpsError of kind Sink. A nonzero bad_status then separates a refused reply from
            // a failed file operation.
            bad_status = reply.status;
            throw std::runtime_error(status_text(reply.status));
          }
          part.open();
        });
  } catch (const HttpsError& e) {
    if (e.kind() == HttpsError::Kind::Sink && bad_status) throw UpdateError("HTTPError", status_text(bad_status));
    if (e.kind() == HttpsError::Kind::Sink) {
      // The sink's own failure (a write) keeps its kind.
      throw UpdateError("OSError", e.what());
    }
    rethrow_http(e, "Installer exceeds the 1 GB download limit");
  } catch (const std::invalid_argument& e) {
    throw UpdateError("ValueError", e.what());
  }
  if (!part.is_open()) part.open();
  if (received == 0 || digest.hex() != expected) {
    throw UpdateError("ValueError", "Downloaded installer SHA-256 verification failed");
  }
  part.finish();  // owner-executable only now that the digest is proven
  // The partial file sits in the same folder, so the rename replaces the name in one step and the
  // final name never shows a half-written installer. Until keep() is called, a failed rename still
  // gets the partial file removed.
  fs::rename(target.string() + ".part", target, ec);
  if (ec) throw UpdateError("OSError", "Could not move the installer to " + target.string() + ": " + ec.message());
  part.keep();
  return target;
}

}  // namespace torvik::desktop
