/*
 * Picks a payload, opens the interface archive inside it and hands out single members from memory.
 * An asset read goes from read_static_asset through static_bundle, which turns the payload into
 * one shared archive, and ends in that archive's own read. Archive or base64 damage becomes one
 * log line and an empty result, so a caller can turn to the static folder, while payload and
 * key-share errors pass through to it. The expert-advisor source takes a separate path that loads
 * the payload on each call.
 */
#include "service/static/embedded_ui.hpp"

#include "service/core/log.hpp"
#include "service/static/seal.hpp"

#include <fstream>
#include <ostream>
#include <string>
#include <sstream>

namespace torvik::service::bundle {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw PayloadError("cannot read the payload file " + path.string());
  return std::move(out).str();
}

}  // namespace

std::shared_ptr<const Payload> load_payload(const PayloadSource& source) {
  if (source.outside) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*source.outside, ec)) {
      if (auto bytes = read_file(*source.outside)) {
        try {
          return std::make_shared<const Payload>(decode_payload(*bytes));
        } catch (const PayloadError& e) {
          // The decoder sees only bytes, so the path is added here to show which file failed.
          throw PayloadError(std::string(e.what()) + ": " + source.outside->string());
        }
      }
    }
  }
  // The built-in payload is not owned here, hence the deleter that does nothing; the object must
  // outlive the returned pointer.
  if (source.builtin) return std::shared_ptr<const Payload>(source.builtin, [](const Payload*) {});
  return nullptr;
}

bool has_embedded_bundle(const PayloadSource& source) {
  const auto p = load_payload(source);
  return p && (!p->SEALED_STATIC.empty() || !p->STATIC_ZIP.empty() || !p->STATIC_ZIP_PARTS.empty());
}

// Any name other than "SEALED_STATIC" selects SEALED_EA; the name itself goes on only for the
// error text.
std::string unseal(const Payload* payload, const std::string& name) {
  if (!payload) return {};
  const std::string& data = name == "SEALED_STATIC" ? payload->SEALED_STATIC : payload->SEALED_EA;
  return apply_seal(data, payload->K1, payload->K2, name);
}

EmbeddedUi::EmbeddedUi(PayloadSource source, std::ostream* log) : source_(std::move(source)), log_(log) {}

bool EmbeddedUi::has_payload() const {
  // Cheap on every request: the built-in payload is always loadable, and the outside file
  // counts when it exists (whether it loads is the archive's business).
  if (source_.builtin) return true;
  std::error_code ec;
  return source_.outside && std::filesystem::is_regular_file(*source_.outside, ec);
}

std::shared_ptr<const ZipArchive> EmbeddedUi::static_bundle() const {
  {
    std::lock_guard lock(cache_mutex_);
    if (cached_) return archive_;
  }
  // Loading and indexing run outside the lock, so a slow first open does not hold up other
  // readers. An exception here leaves cached_ false.
  const auto payload = load_payload(source_);
  std::string data = unseal(payload.get(), "SEALED_STATIC");
  if (data.empty() && payload) data = payload->STATIC_ZIP;
  if (data.empty() && payload && !payload->STATIC_ZIP_PARTS.empty()) data = decode_base64_pieces(payload->STATIC_ZIP_PARTS);
  std::shared_ptr<const ZipArchive> archive;
  if (!data.empty()) archive = std::make_shared<const ZipArchive>(std::move(data));
  std::lock_guard lock(cache_mutex_);
  // Two first readers may both have built an archive. The first to arrive stores its own and the
  // other's is dropped, so both return the same one.
  if (!cached_) {
    cached_ = true;
    archive_ = std::move(archive);
  }
  return archive_;
}

void EmbeddedUi::report_damage(const std::exception& e) const {
  // The exchange lets one thread through, even when several meet the damage at once.
  if (log_ && !damage_reported_.exchange(true)) {
    log_line(*log_, std::string("the interface bundle is damaged (") + e.what() + "); serving from the static folder");
  }
}

std::optional<std::string> EmbeddedUi::read_static_asset(const std::string& name) const {
  if (!has_payload()) return std::nullopt;
  try {
    const auto archive = static_bundle();
    if (!archive) return std::nullopt;
    return archive->read(name);
  } catch (const ArchiveError& e) {
    report_damage(e);
  } catch (const std::invalid_argument& e) {
    report_damage(e);
  }
  return std::nullopt;
}

std::optional<std::string> EmbeddedUi::read_mt5_link_source() const {
  const auto payload = load_payload(source_);
  std::string source = unseal(payload.get(), "SEALED_EA");
  if (source.empty() && payload) source = payload->MT5_EA;
  if (!source.empty()) return source;
  if (!payload || payload->MT5_EA_PARTS.empty()) return std::nullopt;
  try {
    return decode_base64_pieces(payload->MT5_EA_PARTS);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace torvik::service::bundle
