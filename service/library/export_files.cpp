/*
 * Stores export artifacts in a folder per owner and builds the texts that go with them. A writer
 * hands complete bytes to write_replacing, which gives them their final name by a rename, and
 * read_artifact later loads the whole file for a download. A manifest is assembled as a JSON
 * object first and turned into text in a separate step, so the caller can hash exactly the text it
 * stores. The other helpers shape download names for the Content-Disposition header.
 */
#include "service/library/export_files.hpp"

#include "service/core/crypto.hpp"
#include "service/core/folders.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace torvik::library {

namespace fs = std::filesystem;
using json::Json;

fs::path export_folder(const service::Config& config, std::string_view owner) {
  return config.EXPORT_DIR / service::folder_key(owner);
}

void write_replacing(const fs::path& target, std::string_view bytes) {
  fs::create_directories(target.parent_path());
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system. The random part keeps two writers of the same target from sharing a temporary file.
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." +
                                                      service::to_hex(service::random_bytes(6)) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk shows in the stream state before the check. A
    // failed open ends up here too, because writing to an unopened stream sets its error state.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw std::runtime_error("cannot write the export file " + temporary.string());
    }
  }
  try {
    fs::rename(temporary, target);
  } catch (...) {
    // The non-throwing remove keeps a failed clean-up from replacing the rename's own exception,
    // which is passed on below.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

std::optional<std::string> read_artifact(const fs::path& path) {
  // With the error code, a missing path or an unreadable folder gives none instead of an
  // exception.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Answers null for a non-object as well as for an absent member, so lookups can be chained: a
// result without "dataset" gives a null dataset, and then a null name and hash.
Json member_or_null(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

Json build_manifest(const ManifestInput& in) {
  const Json dataset = member_or_null(in.result, "dataset");
  const Json run = member_or_null(in.result, "run");
  // The order of these assignments does not reach the stored text, since manifest_text sorts the
  // members.
  Json m = Json::object();
  m["product"] = "TORVIK Quarn";
  m["manifest_version"] = 1;
  m["artifact_sha256"] = in.artifact_hash;
  m["artifact_filename"] = "torvik-quarn-" + in.artifact_hash.substr(0, 12) + kSourceExtension;
  m["compiled"] = false;
  m["live_trading_default"] = false;
  m["strategy_name"] = in.strategy_name;
  m["strategy_id"] = in.strategy_id;
  m["strategy"] = in.strategy;
  m["source_run_id"] = in.run_id;
  m["provenance"] = in.provenance == Provenance::StoredRun ? "stored-run" : "client-snapshot";
  m["dataset"] = member_or_null(dataset, "name");
  m["dataset_sha256"] = member_or_null(dataset, "sha256");
  m["engine_version"] = member_or_null(run, "engine_version");
  m["research_execution_costs"] = member_or_null(run, "execution_costs");
  Json risk = Json::object();
  risk["risk_percent_equity"] = in.risk_percent;
  risk["stop_loss_points"] = in.stop_loss_points;
  risk["reward_risk"] = in.reward_risk;
  risk["max_spread_points"] = in.max_spread_points;
  m["export_risk_settings"] = std::move(risk);
  Json validation = Json::object();
  for (const char* name : {"is_metrics", "oos_metrics", "monte_carlo", "wfo"}) {
    validation[name] = member_or_null(in.result, name);
  }
  m["validation"] = std::move(validation);
  m["limitations"] = Json::array({
      "MQL5 source has not been compiled by MetaEditor.",
      "Research-engine historical returns and EA execution/risk settings have not been parity-validated.",
      "Historical statistics do not establish future profitability.",
      "The application/publisher license and commercial distribution terms are not yet configured.",
  });
  return m;
}

std::string manifest_text(const Json& manifest) {
  return json::dumps(manifest, {.sort_keys = true, .compact = false, .ensure_ascii = false, .allow_nan = false, .indent = 2});
}

std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t end = 0, seen = 0;
  while (end < text.size() && seen < count) {
    // Takes one lead byte, then its continuation bytes (10xxxxxx), so the cut falls between
    // characters. For "é1" and a count of 1, end moves to 1 and then to 2, and both bytes of "é"
    // are returned.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++seen;
  }
  return std::string(text.substr(0, end));
}

std::string attachment_header(std::string_view name) {
  std::string plain;
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      ascii = false;
      // The lead byte adds the underscore and continuation bytes add nothing, so "é" (C3 A9)
      // becomes a single "_".
      if ((c & 0xC0) != 0x80) plain.push_back('_');
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      ascii = false;
      plain.push_back('_');
      continue;
    }
    if (c == '"' || c == '\\') plain.push_back('\\');
    plain.push_back(static_cast<char>(c));
  }
  std::string header = "attachment; filename=\"" + plain + "\"";
  if (!ascii) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Encodes the original bytes, not the underscored form: "é" becomes %C3%A9 and a space becomes
    // %20.
    header += "; filename*=UTF-8''";
    for (unsigned char c : name) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      if (keep) {
        header.push_back(static_cast<char>(c));
      } else {
        header += '%';
        header.push_back(kDigits[c >> 4]);
        header.push_back(kDigits[c & 15]);
      }
    }
  }
  return header;
}

}  // namespace torvik::library
