/*
 * Stores outside MQL5 and Pine Script sources as strategy records with their review, and lets a
 * Pine Script record be edited and downloaded. Both imports run through import_source, steered by
 * an ImportKind that supplies the checks, the size limit and the texts. The edit and the download
 * start from an existing row and use is_pine_record to confirm its shape before they touch the
 * source. The review goes into the stored payload and into the reply, so the caller sees what was
 * saved.
 */
#include "service/library/imported_sources.hpp"

#include "service/core/database.hpp"
#include "service/library/export_files.hpp"
#include "service/library/mql5_import.hpp"
#include "service/library/pinescript_import.hpp"
#include "service/library/records.hpp"
#include "service/library/source_names.hpp"
#include "service/web/http_error.hpp"

#include <string>

namespace torvik::library {

using service::DatabaseConnection;
using service::web::HttpError;

namespace {

constexpr const char* kMql5Type = "external_mql5";
constexpr const char* kPineType = "external_pinescript";
constexpr const char* kPineTooLarge = "Pine Script source and review record exceed the portfolio size limit.";

// What one kind of import does differently.
struct ImportKind {
  const char* type;
  bool (*accepts)(std::string_view filename);
  const char* wrong_extension;
  Json (*review)(std::string_view filename, std::string_view source);
  std::string (*record_name)(std::string_view filename);
  std::size_t max_record_bytes;
  const char* too_large;
};

const ImportKind kMql5Import{kMql5Type,
                             has_mql5_extension,
                             "Choose an MQL5 Expert Advisor source file with the .mq5 extension.",
                             analyze_mql5_source,
                             mql5_record_name,
                             kMql5RecordBytes,
                             "MQL5 source and review record exceed the portfolio size limit."};
const ImportKind kPineImport{kPineType,
                             has_pinescript_extension,
                             "Choose a Pine Script source file with the .pine or .txt extension.",
                             analyze_pinescript_source,
                             pinescript_record_name,
                             kPineRecordBytes,
                             kPineTooLarge};

// The record has no "strategy" member, so the exports of research strategies refuse it with their
// 422 for a missing strategy.
Json imported_record(const char* type, std::string_view source, Json analysis) {
  Json record = Json::object();
  record["type"] = type;
  record["source"] = std::string(source);
  record["analysis"] = std::move(analysis);
  record["research_compatible"] = false;
  return record;
}

Json reply_of(std::string_view id, std::string_view name, const Json& analysis) {
  Json reply = Json::object();
  reply["id"] = std::string(id);
  reply["name"] = std::string(name);
  reply["analysis"] = analysis;
  return reply;
}

Json import_source(const ImportKind& kind, const service::Config& config, std::string_view owner,
                   std::string_view filename, std::string_view source) {
  if (!kind.accepts(filename)) throw HttpError(422, kind.wrong_extension);
  Json analysis = kind.review(filename, source);  // its refusal is the reply, nothing stored yet
  const std::string name = kind.record_name(filename);
  // One time value serves both columns, so a new record starts with equal creation and update
  // times.
  const std::string now = iso_now();
  const std::string id = new_record_id();
  // The review is copied into the record here, because the reply still needs it after the insert.
  const std::string text = stored_text(imported_record(kind.type, source, analysis));
  // The limit counts the whole serialised record: the source with its JSON escapes, the review and
  // the other members. An MQL5 source somewhat below 65,536 bytes can therefore still be refused.
  if (text.size() > kind.max_record_bytes) throw HttpError(413, kind.too_large);
  service::db_immediate(config.DB_PATH, [&](DatabaseConnection& c) {
    c.execute("INSERT INTO strategies (id, owner_email, name, payload_json, created_at, updated_at) VALUES (?,?,?,?,?,?)",
              {id, std::string(owner), name, text, now, now});
  });
  return reply_of(id, name, analysis);
}

// The object test comes first because the member lookups after it need an object. A missing type
// compares as null and fails, and an MQL5 import fails on its type. Callers rely on a true answer
// when they read the source as a string.
bool is_pine_record(const Json& record) {
  return record.is_object() && record.value("type", Json(nullptr)) == kPineType && record.contains("source") &&
         record["source"].is_string();
}

}  // namespace

json::Json import_mql5_source(const service::Config& config, std::string_view owner, std::string_view filename,
                              std::string_view source) {
  return import_source(kMql5Import, config, owner, filename, source);
}

json::Json import_pinescript_source(const service::Config& config, std::string_view owner, std::string_view filename,
                                    std::string_view source) {
  return import_source(kPineImport, config, owner, filename, source);
}

// Loads, checks and writes within one database call. A refusal is thrown before the UPDATE, so the
// stored source and review stay as they were.
json::Json update_pinescript_source(const service::Config& config, std::string_view owner, std::string_view id,
                                    std::string_view source) {
  return service::db(config.DB_PATH, [&](DatabaseConnection& c) {
    auto rows = c.execute("SELECT name, payload_json FROM strategies WHERE id=? AND owner_email=?",
                          {std::string(id), std::string(owner)});
    if (rows.empty()) throw HttpError(404, kPineNotFoundText);
    const std::string name = rows[0].text("name");
    Json record = json::parse(rows[0].text("payload_json"));
    if (!is_pine_record(record)) throw HttpError(422, "Only an imported Pine Script source can be edited here.");
    // The reviewer takes a file name, while the record name was stored without its extension, so
    // one is added: "Trend" is reviewed as "Trend.pine", even if it was imported from a ".txt"
    // file.
    Json analysis = analyze_pinescript_source(name + ".pine", source);
    record["source"] = std::string(source);
    record["analysis"] = analysis;
    const std::string text = stored_text(record);
    // The size is measured again on the whole record, including the members the edit keeps, so a
    // longer source or a longer review can exceed the limit.
    if (text.size() > kPineRecordBytes) throw HttpError(413, kPineTooLarge);
    c.execute("UPDATE strategies SET payload_json=?, updated_at=? WHERE id=? AND owner_email=?",
              {text, iso_now(), std::string(id), std::string(owner)});
    return reply_of(id, name, analysis);
  });
}

// The shape check must come before the source is read, because the library also holds research
// strategies and MQL5 imports, which get the 422 here.
service::web::Response download_pinescript_source(const service::Config& config, std::string_view owner,
                                                  std::string_view id) {
  auto stored = find_strategy(config, id, owner);
  if (!stored) throw HttpError(404, kPineNotFoundText);
  if (!is_pine_record(stored->record)) {
    throw HttpError(422, "This archived strategy does not contain editable Pine Script source.");
  }
  service::web::Response out =
      service::web::text_response(stored->record["source"].get<std::string>(), "text/plain; charset=utf-8");
  // The record name goes through pinescript_download_name before the extension is added, and
  // attachment_header then does the quoting and encoding for the header.
  out.headers.add("Content-Disposition", attachment_header(pinescript_download_name(stored->name) + ".pine"));
  return out;
}

}  // namespace torvik::library
