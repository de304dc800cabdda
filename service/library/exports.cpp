/*
 * Turns an archived strategy into MQL5 or Pine Script source and serves the stored files back. An
 * export first passes checked_source, then generates and hashes the text, and then enters one
 * database call that either finds the earlier export row or writes the files and adds a row. The
 * hash in the row is also the stem of the file name, so a download needs just the row and the
 * owner's folder. Files are written before the row is inserted, so a failed write leaves no new
 * row without its file.
 */
#include "service/library/exports.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json_equal.hpp"
#include "exporters/exporters.hpp"
#include "service/core/crypto.hpp"
#include "service/core/database.hpp"
#include "service/library/export_files.hpp"
#include "service/library/records.hpp"
#include "service/web/http_error.hpp"

#include <filesystem>
#include <optional>

namespace torvik::library {

namespace fs = std::filesystem;
using service::DatabaseConnection;
using service::web::HttpError;

namespace {

constexpr const char* kMismatch = "Archived strategy does not match the selected strategy in its source run";
constexpr const char* kNoSourceRun = "The strategy's source run is not available to this account";

// The texts of one export kind for the record checks.
struct RecordTexts {
  const char* no_strategy;
  const char* no_run;
};
constexpr RecordTexts kEaTexts{"Archived strategy record has no serializable strategy specification",
                               "Export requires a completed, saved research run"};
constexpr RecordTexts kPineTexts{"Pine export requires an archived TORVIK research strategy",
                                 "Pine export requires a completed, saved research run"};

// Owns the record and the result for the whole export; the manifest input refers to the result by
// reference, so this must outlive the building of the manifest.
struct Source {
  StoredStrategy stored;
  Json result;
  Provenance provenance;
};

// The run id as the runs table's id column compares it; none for a value no id can equal.
std::optional<std::string> run_id_text(const Json& run_id) {
  if (run_id.is_string()) return run_id.get<std::string>();
  // A numeric id is compared by its JSON text, so 17 becomes "17". Other types, such as an array,
  // give none, and the caller goes straight to the snapshot.
  if (run_id.is_number()) return json::dumps(run_id);
  return std::nullopt;
}

// The checked record and its source run result, or the refusal of the first failing check.
Source checked_source(const service::Config& config, std::string_view owner, const std::string& strategy_id,
                      const RecordTexts& texts) {
  auto stored = find_strategy(config, strategy_id, owner);
  if (!stored) throw HttpError(404, "Archive the strategy before exporting");
  const Json& record = stored->record;
  // Points into the stored record, which is why that record is moved out only in the final return,
  // after the comparison. A record that is not an object, one without a strategy and one whose
  // strategy is not an object all get the same refusal.
  const Json* strategy = record.is_object() && record.contains("strategy") ? &record["strategy"] : nullptr;
  if (!strategy || !strategy->is_object()) throw HttpError(422, texts.no_strategy);
  // The record is known to be an object here, because a strategy was found in it.
  const Json run_id = record.value("run_id", Json(nullptr));
  if (json::is_falsy(run_id)) throw HttpError(422, texts.no_run);
  std::optional<Json> result;
  Provenance provenance = Provenance::StoredRun;
  if (auto id = run_id_text(run_id)) result = completed_run_result(config, *id, owner);
  if (!result) {
    // Reached when the run id has no text form or no completed run of this owner was found. The
    // snapshot must be an object, and the provenance changes with it so that the manifest reports
    // "client-snapshot".
    auto snapshot = record.find("source_run_snapshot");
    if (snapshot == record.end() || !snapshot->is_object()) throw HttpError(422, kNoSourceRun);
    result = *snapshot;
    provenance = Provenance::ClientSnapshot;
  }
  // Applies to a stored run and a snapshot alike. Without it, the manifest could show validation
  // figures that belong to a different strategy from the one exported.
  const bool equal = result->is_object() && result->contains("selected_strategy") &&
                     json::json_equal((*result)["selected_strategy"], *strategy);
  if (!equal) throw HttpError(422, kMismatch);
  return {std::move(*stored), std::move(*result), provenance};
}

// Runs a generator and turns its InvalidValueError into a 422 with the same text. Other exceptions
// pass through unchanged.
template <class Generate>
std::string generated(Generate&& generate) {
  try {
    return generate();
  } catch (const InvalidValueError& e) {
    throw HttpError(422, e.what());
  }
}

// A repeat needs the same owner, strategy and hash. The same text under a second strategy of one
// owner would get its own row while sharing the file, since the path holds just the folder and the
// hash.
std::optional<std::string> existing_export(DatabaseConnection& c, std::string_view owner, const std::string& strategy_id,
                                           const std::string& hash) {
  auto rows = c.execute("SELECT id FROM export_log WHERE owner_email=? AND strategy_id=? AND artifact_hash=?",
                        {std::string(owner), strategy_id, hash});
  if (rows.empty()) return std::nullopt;
  return rows[0].text("id");
}

void insert_export(DatabaseConnection& c, const std::string& id, std::string_view owner, const std::string& strategy_id,
                   const std::string& hash) {
  c.execute("INSERT INTO export_log (id, owner_email, strategy_id, artifact_hash, created_at) VALUES (?,?,?,?,?)",
            {id, std::string(owner), strategy_id, hash, iso_now()});
}

}  // namespace

// The hash covers the source text alone, so a setting leads to a new export only where it changes
// the generated text. Run figures appear in the manifest and do not by themselves make a new
// export.
Json export_expert_advisor(const service::Config& config, std::string_view owner, const EaExportSettings& s) {
  const Source src = checked_source(config, owner, s.strategy_id, kEaTexts);
  const Json& strategy = src.stored.record["strategy"];
  Json time_filters = src.result.value("selection_config", Json(nullptr));
  // A missing or falsy selection_config reaches the generator as an empty object, not as null.
  if (json::is_falsy(time_filters)) time_filters = Json::object();
  // Generation runs before the database call, so a refusal here leaves no file and no row.
  const std::string source = generated([&] {
    return exporters::generate_ea(strategy, {.name = src.stored.name,
                                             .strategy_id = s.strategy_id,
                                             .risk_percent = s.risk_percent,
                                             .stop_loss_points = s.stop_loss_points,
                                             .reward_risk = s.reward_risk,
                                             .max_spread_points = s.max_spread_points,
                                             .time_filters = time_filters});
  });
  const std::string hash = service::sha256_hex(source);
  const std::string manifest = manifest_text(build_manifest({.artifact_hash = hash,
                                                             .strategy_name = src.stored.name,
                                                             .strategy_id = s.strategy_id,
                                                             .strategy = strategy,
                                                             .run_id = src.stored.record["run_id"],
                                                             .result = src.result,
                                                             .risk_percent = s.risk_percent,
                                                             .stop_loss_points = s.stop_loss_points,
                                                             .reward_risk = s.reward_risk,
                                                             .max_spread_points = s.max_spread_points,
                                                             .provenance = src.provenance}));
  const std::string manifest_hash = service::sha256_hex(manifest);
  const fs::path folder = export_folder(config, owner);
  return service::db_immediate(config.DB_PATH, [&](DatabaseConnection& c) {
    Json reply = Json::object();
    // A repeat answers with the first row's id and returns before a file is written or a row
    // added.
    if (auto id = existing_export(c, owner, s.strategy_id, hash)) {
      reply["export_id"] = *id;
      reply["download"] = "/api/exports/" + *id + "/download";
      reply["manifest_download"] = "/api/exports/" + *id + "/manifest";
      reply["artifact_sha256"] = hash;
      reply["manifest_sha256"] = manifest_hash;
      reply["idempotent"] = true;
      reply["compiled"] = false;
      reply["live_trading_default"] = false;
      return reply;
    }
    const std::string id = new_record_id();
    const fs::path source_file = folder / (hash + kSourceExtension);
    std::error_code ec;
    // An existing file of this name already holds this text, because the name is the text's hash.
    // The manifest is named by the source's hash and not its own, so its content can differ and it
    // is written without this check.
    if (!fs::exists(source_file, ec)) write_replacing(source_file, source);
    write_replacing(folder / (hash + kManifestExtension), manifest);
    insert_export(c, id, owner, s.strategy_id, hash);
    reply["export_id"] = id;
    reply["download"] = "/api/exports/" + id + "/download";
    reply["artifact_sha256"] = hash;
    reply["manifest_download"] = "/api/exports/" + id + "/manifest";
    reply["manifest_sha256"] = manifest_hash;
    reply["idempotent"] = false;
    reply["compiled"] = false;
    reply["live_trading_default"] = false;
    reply["note"] = "MQL5 source is not MetaEditor-compiled or strategy-validated for live use.";
    return reply;
  });
}

// Follows the same path as the expert advisor export, but without risk settings or a manifest.
Json export_pinescript(const service::Config& config, std::string_view owner, const std::string& strategy_id) {
  const Source src = checked_source(config, owner, strategy_id, kPineTexts);
  const std::string source = generated([&] {
    return exporters::generate_pinescript(src.stored.record["strategy"], {.name = src.stored.name, .strategy_id = strategy_id});
  });
  const std::string hash = service::sha256_hex(source);
  const fs::path target = export_folder(config, owner) / (hash + kPineExtension);
  return service::db_immediate(config.DB_PATH, [&](DatabaseConnection& c) {
    auto id = existing_export(c, owner, strategy_id, hash);
    const bool repeated = id.has_value();
    std::error_code ec;
    // A first export writes the file in any case. A repeat writes it only when it is gone, and can
    // restore it from the fresh text because the equal hash shows that the text is the same.
    if (!repeated || !fs::exists(target, ec)) write_replacing(target, source);
    if (!repeated) {
      // From here on the id is set on both paths, from the earlier row or as a new one, which the
      // reply below relies on.
      id = new_record_id();
      insert_export(c, *id, owner, strategy_id, hash);
    }
    Json reply = Json::object();
    reply["export_id"] = *id;
    reply["download"] = "/api/exports/" + *id + "/pinescript";
    reply["artifact_sha256"] = hash;
    reply["idempotent"] = repeated;
    reply["compiled"] = false;
    reply["note"] = "Add this source to a TradingView chart and compile it in Pine Editor before use or publication.";
    return reply;
  });
}

// The query matches the id and the owner together, so another owner's export answers with the same
// 404 as an unknown id. The path is then built from the hash in the row, not from request text.
service::web::Response download_export(const service::Config& config, std::string_view owner, std::string_view export_id,
                                       Download kind) {
  auto rows = service::db(config.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute("SELECT artifact_hash, strategy_id FROM export_log WHERE id=? AND owner_email=?",
                     {std::string(export_id), std::string(owner)});
  });
  if (rows.empty()) throw HttpError(404, "Export not found");
  const std::string hash = rows[0].text("artifact_hash");
  const fs::path folder = export_folder(config, owner);
  struct Kind {
    const char* extension;
    const char* media_type;
    const char* missing;
  };
  // The row does not record which kind of export it was; the extension decides. Asking for the
  // Pine Script of an expert advisor export finds the row but no ".pine" file, and gives the 404
  // with that kind's text.
  const Kind k = kind == Download::Source     ? Kind{kSourceExtension, "text/plain", "Export artifact is missing"}
                 : kind == Download::Manifest ? Kind{kManifestExtension, "application/json", "Export manifest is missing"}
                                              : Kind{kPineExtension, "text/plain", "Pine Script export artifact is missing"};
  auto bytes = read_artifact(folder / (hash + k.extension));
  if (!bytes) throw HttpError(404, k.missing);
  // A Pine Script file is named by the first 8 code points of the strategy id, the other two by
  // the first 12 characters of the hash, as in the manifest's artifact_filename.
  const std::string name = kind == Download::PineScript
                               ? "torvik-quarn-" + first_code_points(rows[0].text("strategy_id"), 8) + kPineExtension
                               : "torvik-quarn-" + hash.substr(0, 12) + k.extension;
  service::web::Response reply = service::web::text_response(std::move(*bytes), k.media_type);
  reply.headers.add("Content-Disposition", attachment_header(name));
  return reply;
}

}  // namespace torvik::library
