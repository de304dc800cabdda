/*
 * Downloads one GGUF file from a public model hub repository and keeps it only if it matches the
 * hash the hub lists. run_download reads the repository's metadata, checks access, size, disk
 * space and file name, then streams the body into a partial file while hashing it. The partial is
 * renamed to its final name only after the size and hash checks. download_gguf_worker owns the
 * partial's path, so it can remove the file after a failure and record the error.
 * sweep_partial_downloads clears partials left in the folder by jobs that never reached that
 * point.
 */
#include "service/assistant/hub_download.hpp"

#include "service/core/config.hpp"
#include "service/core/crypto.hpp"
#include "service/core/https_client.hpp"
#include "service/core/text.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <vector>

namespace torvik::service::assistant {

namespace fs = std::filesystem;

namespace {

// Exactly one slash with text on both sides, as in "org/tiny".
const std::regex kRepoId("[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+");

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string user_agent() { return std::string("TORVIK-Quarn/") + PRODUCT_VERSION; }

// Accepts both letter cases. The cast is needed because isxdigit is undefined for negative char
// values.
bool is_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Only the redirect that leaves HTTPS gets the hub's wording; other errors keep their own text.
std::string away_from_https_text(const HttpsError& e) {
  const std::string text = e.what();
  if (e.kind() == HttpsError::Kind::Redirect && text.rfind("Redirected away from HTTPS", 0) == 0) {
    return "The model hub redirected away from HTTPS";
  }
  return text;
}

json::Json hub_metadata(const DownloadSettings& settings, const std::string& repo_id) {
  if (!std::regex_match(repo_id, kRepoId)) throw Failure("Invalid Hugging Face repository ID");
  HttpsRequest request;
  // The blobs=true query asks the hub for file sizes and LFS hashes, which run_download needs for
  // its checks.
  request.url = settings.hub_base + "/api/models/" + percent_encode(repo_id, true) + "?blobs=true";
  request.headers = {{"User-Agent", user_agent()}, {"Accept", "application/json"}};
  request.connect_timeout = request.read_timeout = std::chrono::seconds(30);
  request.max_bytes = 64 << 20;
  HttpsResponse reply;
  try {
    reply = https_fetch(request);
  } catch (const HttpsError& e) {
    if (e.kind() == HttpsError::Kind::Status) {
      throw Failure("Hugging Face returned HTTP " + std::to_string(e.status()) + " for this repository");
    }
    if (e.kind() == HttpsError::Kind::Redirect) throw Failure(away_from_https_text(e));
    throw Failure(std::string("Could not read the public Hugging Face model files: ") + e.what());
  }
  try {
    return json::parse(reply.body);
  } catch (const std::exception& e) {
    throw Failure(std::string("Could not read the public Hugging Face model files: ") + e.what());
  }
}

std::uint64_t as_size(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>() < 0 ? 0 : static_cast<std::uint64_t>(v.get<double>());
  return 0;
}

// Zero and empty strings, arrays and objects count as false, but a non-empty string counts as
// true, even "false".
bool truthy(const json::Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// The partial file: written in blocks, synced and closed before it is put in place.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Failure(errno_text("Could not create", path_));
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const char* data, std::size_t n) {
    // One write may take only part of the data, so the loop goes on from where it stopped; a call
    // interrupted by a signal is simply repeated.
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw Failure(errno_text("Could not write", path_));
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void finish() {
    // The sync comes first so that write errors the system has held back show up before the file
    // gets its final name.
    if (::fsync(fd_) != 0) throw Failure(errno_text("Could not sync", path_));
    const int fd = fd_;
    // Cleared before the close, so the destructor does not close the descriptor a second time,
    // even when this close fails.
    fd_ = -1;
    if (::close(fd) != 0) throw Failure(errno_text("Could not close", path_));
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Compares whole components, so /m/models2/a is not taken as inside /m/models, as a plain prefix
// test would do. The folder itself is not inside either. Both paths must be resolved beforehand.
bool inside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return p != path.end();
}

void run_download(JobMap& jobs, const std::string& id, const std::string& repo_id, const std::string& filename,
                  const DownloadSettings& settings, std::optional<fs::path>& partial) {
  jobs.update(id, {{"status", "checking"}, {"message", "Checking public repository metadata…"}});
  if (!is_https_url(settings.hub_base)) throw Failure("The model hub address must use HTTPS");
  const json::Json meta = hub_metadata(settings, repo_id);
  if (!meta.is_object()) throw Failure("Could not read the public Hugging Face model files: the reply is not an object");
  const json::Json gated = meta.value("gated", json::Json(nullptr));
  // The field may be a boolean or a string, so null, false and "false" pass and another value
  // refuses the repository.
  const bool gated_ok = gated.is_null() || gated == false || gated == "false";
  if (truthy(meta.value("private", json::Json(nullptr))) || !gated_ok) {
    throw Failure("Only public, non-gated GGUF repositories can be downloaded here");
  }
  // Points into meta, which must therefore stay alive and unchanged while the record is used.
  const json::Json* record = nullptr;
  if (ascii_lower(filename).ends_with(".gguf") && meta.contains("siblings") && meta["siblings"].is_array()) {
    for (const auto& s : meta["siblings"]) {
      if (s.is_object() && s.contains("rfilename") && s["rfilename"] == filename) {
        record = &s;
        break;
      }
    }
  }
  if (!record) throw Failure("The selected GGUF file is not listed in this public repository");
  const json::Json lfs = record->contains("lfs") && (*record)["lfs"].is_object() ? (*record)["lfs"] : json::Json::object();
  // A size of 0 means that none is listed; the LFS entry is then tried, and if that has none
  // either, the later size checks use the response's length.
  std::uint64_t listed = record->contains("size") ? as_size((*record)["size"]) : 0;
  if (listed == 0 && lfs.contains("size")) listed = as_size(lfs["size"]);
  std::string expected;
  for (const char* key : {"oid", "sha256"}) {
    if (lfs.contains(key) && lfs[key].is_string() && !lfs[key].get<std::string>().empty()) {
      expected = lfs[key].get<std::string>();
      break;
    }
  }
  // Prefix and letter case are evened out because hash.hex() is compared as plain text at the end.
  if (expected.rfind("sha256:", 0) == 0) expected = expected.substr(7);
  expected = ascii_lower(expected);
  if (!is_hex64(expected)) throw Failure("The repository metadata lists no SHA-256 for this GGUF");
  if (listed > kMaxGgufBytes) throw Failure("This GGUF is above the 20 GB download limit");
  const auto check_space = [&](std::uint64_t size) {
    std::uint64_t free_bytes = 0;
    try {
      free_bytes = settings.free_space(settings.model_dir);
    } catch (const std::exception& e) {
      throw Failure(e.what());
    }
    if (free_bytes < space_needed(size)) throw Failure("There is not enough free disk space for this GGUF download");
  };
  // With no listed size this check is skipped; the response hook repeats it with the announced
  // length.
  if (listed != 0) check_space(listed);

  std::vector<std::string> components;
  {
    if (filename.starts_with("/")) throw Failure("Invalid GGUF filename");
    // Splits at each slash and refuses empty, "." and ".." parts: "q4/m.gguf" gives "q4" and
    // "m.gguf", while "a//m.gguf" and "../m.gguf" are refused.
    std::string_view rest = filename;
    while (true) {
      const auto slash = rest.find('/');
      const std::string part(rest.substr(0, slash));
      if (part.empty() || part == "." || part == "..") throw Failure("Invalid GGUF filename");
      components.push_back(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // Only the last part is kept, so "q4/m.gguf" of "org/tiny" is saved as "org--tiny--m.gguf"
  // without a subfolder.
  const std::string saved = repo_slug(repo_id) + "--" + components.back();
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(settings.model_dir), ec);
  const fs::path destination = fs::weakly_canonical(folder / saved, ec);
  if (ec || !inside(folder, destination) || ascii_lower(destination.extension().string()) != ".gguf") {
    throw Failure("Invalid local model destination");
  }
  std::string path_part;
  // Parts are encoded one by one so that the slashes between them stay separators in the URL.
  for (const auto& c : components) path_part += (path_part.empty() ? "" : "/") + percent_encode(c, false);
  HttpsRequest request;
  request.url = settings.hub_base + "/" + percent_encode(repo_id, true) + "/resolve/main/" + path_part + "?download=true";
  request.headers = {{"User-Agent", user_agent()}};
  request.connect_timeout = request.read_timeout = std::chrono::seconds(60);
  // Set before the file exists, so the worker can remove it whatever fails next. The job id keeps
  // two jobs for the same file apart, and the folder is the destination's own, so the final rename
  // stays on one file system. The sweep's pattern depends on this name's form.
  partial = destination.parent_path() / (saved + "." + id + ".part");

  jobs.update(id, {{"status", "downloading"},
                   {"message", "Downloading GGUF from Hugging Face…"},
                   {"total_bytes", listed},
                   {"bytes_downloaded", 0},
                   {"saved_as", saved}});
  std::unique_ptr<PartialFile> file;
  Sha256 hash;
  std::uint64_t received = 0, announced = 0;
  std::vector<char> block;
  block.reserve(kDownloadBlockBytes);
  // File and hash get the same bytes in the same order, so the digest describes what was written.
  // Progress is reported per block, not per network piece.
  const auto flush = [&] {
    if (block.empty()) return;
    file->write(block.data(), block.size());
    hash.update(std::string_view(block.data(), block.size()));
    block.clear();
    jobs.update(id, {{"bytes_downloaded", received}, {"total_bytes", announced != 0 ? announced : listed}});
  };
  // The file is created here, not earlier, so a request that fails before its response leaves
  // nothing on the disk. A missing or unreadable length falls back to the listed size; limit and
  // free space are then checked before the body is stored.
  const ResponseHook on_response = [&](const HttpsResponse& reply) {
    file = std::make_unique<PartialFile>(*partial);
    if (auto length = reply.header("Content-Length")) {
      try {
        announced = std::stoull(std::string(trim(*length)));
      } catch (const std::exception&) {
        announced = 0;
      }
    }
    if (announced == 0) announced = listed;
    if (announced > kMaxGgufBytes) throw Failure("The download exceeds the 20 GB size limit");
    if (announced != 0) check_space(announced);
  };
  const BodySink sink = [&](std::string_view piece) {
    while (!piece.empty()) {
      // Fills the block exactly: with room for 10 bytes and a piece of 25, 10 are taken, the block
      // is flushed, and the other 15 go into the next round.
      const std::size_t take = std::min(piece.size(), kDownloadBlockBytes - block.size());
      received += take;
      // Counts what really arrives, since the announced length may be absent or wrong.
      if (received > kMaxGgufBytes) throw Failure("The download exceeded the 20 GB size limit");
      block.insert(block.end(), piece.data(), piece.data() + take);
      piece.remove_prefix(take);
      if (block.size() == kDownloadBlockBytes) flush();
    }
  };
  try {
    https_fetch(request, sink, on_response);
  } catch (const HttpsError& e) {
    throw Failure(away_from_https_text(e));
  }
  // Covers a transfer that ended without the hook having run, so the steps below have a file.
  if (!file) file = std::make_unique<PartialFile>(*partial);
  // The last, partly filled block must be written and hashed before the file is closed and the
  // digest taken.
  flush();
  file->finish();
  // The hash would catch this too, but the sizes give a clearer message for a cut-off transfer.
  if (listed != 0 && received != listed) {
    throw Failure("Downloaded size mismatch: expected " + std::to_string(listed) + " bytes, received " +
                  std::to_string(received));
  }
  const std::string digest = hash.hex();
  if (digest != expected) throw Failure("Downloaded file SHA-256 did not match the repository metadata");
  // Comes after the checks, so the final name is given only to verified content. An existing file
  // of that name is replaced.
  fs::rename(*partial, destination, ec);
  if (ec) throw Failure("Could not move the download into place: " + ec.message());
  partial.reset();
  jobs.update(id, {{"status", "complete"},
                   {"message", "GGUF downloaded and verified"},
                   {"bytes_downloaded", received},
                   {"total_bytes", received},
                   {"saved_as", saved},
                   {"sha256", digest}});
}

}  // namespace

// Counts the blocks open to ordinary users, without those reserved for root. Both factors are
// widened first to multiply in 64 bits: 1,000 blocks of 4,096 bytes give 4,096,000.
std::uint64_t volume_free_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    throw std::runtime_error("Could not read the free space of " + folder.string() + ": " + std::strerror(errno));
  }
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::string hub_base_from_environment() {
  const char* value = std::getenv(kModelHubSetting);
  std::string base = value && *value ? value : kDefaultModelHub;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string repo_slug(const std::string& repo_id) {
  std::string out;
  for (char c : repo_id) out += c == '/' ? std::string("--") : std::string(1, c);
  return out;
}

// Adds a tenth of the size, capped at kMaxFreeSpaceMargin: below the cap, 5,000 bytes need 5,500.
std::uint64_t space_needed(std::uint64_t size) { return size + std::min(kMaxFreeSpaceMargin, size / 10); }

void download_gguf_worker(JobMap& jobs, const std::string& job_id, const std::string& repo_id,
                          const std::string& filename, const DownloadSettings& settings) {
  // Declared outside the try so that the path outlives run_download. By the time a handler runs,
  // the file object is gone and its descriptor closed, so only the file itself is left to remove.
  std::optional<fs::path> partial;
  try {
    run_download(jobs, job_id, repo_id, filename, settings, partial);
  } catch (const std::exception& e) {
    if (partial) {
      std::error_code ec;
      fs::remove(*partial, ec);
    }
    jobs.update(job_id, {{"status", "failed"}, {"message", e.what()}});
  } catch (...) {
    if (partial) {
      std::error_code ec;
      fs::remove(*partial, ec);
    }
    jobs.update(job_id, {{"status", "failed"}, {"message", "The download failed"}});
  }
}

// Matches only names ending in 32 lower-case hex digits and ".part", so other .part files stay. A
// partial still being written matches too, so this must run while no download is active.
void sweep_partial_downloads(const fs::path& model_dir) {
  static const std::regex kPartial(R"(.+\.[0-9a-f]{32}\.part)");
  std::error_code ec;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (std::regex_match(it->path().filename().string(), kPartial) && it->is_regular_file(file_ec)) {
      fs::remove(it->path(), file_ec);
    }
  }
}

}  // namespace torvik::service::assistant
