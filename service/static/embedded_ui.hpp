// Read access to the sealed interface bundle and the link expert-advisor source.
//
// The payload is the outside payload file when TORVIK_UI_PAYLOAD names one that exists (it then
// replaces the built-in payload entirely), else the built-in payload the program was linked with,
// else none. Nothing is ever looked up beside the program, in the working folder or on a path.
//
// The interface archive is unsealed, decoded and indexed once per EmbeddedUi and kept for its
// life (also the fact that there is none); a failure to open it is not kept, so the next read
// tries again. Member reads are safe from any number of threads at once.
#pragma once

#include "service/static/payload.hpp"
#include "service/static/zip_archive.hpp"

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace torvik::service::bundle {

struct PayloadSource {
  const Payload* builtin = nullptr;           // none when the program carries no payload
  std::optional<std::filesystem::path> outside;  // the file TORVIK_UI_PAYLOAD names
};

// Loads the payload to use on this call: the outside file when it exists, the built-in one
// otherwise. Throws PayloadError (or a filesystem error) for an outside file that exists but
// does not load.
std::shared_ptr<const Payload> load_payload(const PayloadSource& source);

// True when the payload carries the interface archive in some form (nothing is unsealed).
bool has_embedded_bundle(const PayloadSource& source);

// The plain bytes of a sealed member of `payload` (empty with no payload or an empty member).
std::string unseal(const Payload* payload, const std::string& name);

class EmbeddedUi {
 public:
  // `log` hears once that the bundle is damaged (it may be null).
  EmbeddedUi(PayloadSource source, std::ostream* log);

  const PayloadSource& source() const { return source_; }
  bool has_embedded_bundle() const { return bundle::has_embedded_bundle(source_); }

  // The member of exactly that name, or none: also none when there is no payload or archive, or
  // the archive or member is damaged (bad data, CRC, size, base64). A sealed archive without its
  // key shares, or an outside payload that does not load, throws.
  std::optional<std::string> read_static_asset(const std::string& name) const;

  // The link expert-advisor source, or none; unsealed or decoded anew on every call.
  std::optional<std::string> read_mt5_link_source() const;

 private:
  bool has_payload() const;
  // The open archive or none (kept); throws ArchiveError or std::invalid_argument (not kept).
  std::shared_ptr<const ZipArchive> static_bundle() const;
  void report_damage(const std::exception& e) const;

  PayloadSource source_;
  std::ostream* log_;
  mutable std::mutex cache_mutex_;
  mutable bool cached_ = false;
  mutable std::shared_ptr<const ZipArchive> archive_;
  mutable std::atomic<bool> damage_reported_{false};
};

}  // namespace torvik::service::bundle
