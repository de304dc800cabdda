/*
 * Lists, adds and deletes one owner's rows in the strategies table and shapes each outcome as a
 * JSON reply. Nothing is kept in memory between calls: each function opens the database itself and
 * does its SQL inside one callback. A payload is written as JSON text and parsed again for the
 * list. Refusals leave as HttpError, so a returned object means the work was done.
 */
#include "service/library/strategies.hpp"

#include "service/core/database.hpp"
#include "service/core/text.hpp"
#include "service/library/records.hpp"
#include "service/web/http_error.hpp"

#include <string>

namespace torvik::library {

using service::DatabaseConnection;
using service::web::HttpError;

json::Json list_strategies(const service::Config& config, std::string_view owner) {
  auto rows = service::db(config.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute("SELECT id, name, payload_json, created_at, updated_at FROM strategies WHERE owner_email=? "
                     "ORDER BY updated_at DESC, rowid DESC",
                     {std::string(owner)});
  });
  Json items = Json::array();
  for (const auto& row : rows) {
    Json item = Json::object();
    item["id"] = row.text("id");
    item["name"] = row.text("name");
    item["strategy"] = json::parse(row.text("payload_json"));
    item["created_at"] = row.text("created_at");
    item["updated_at"] = row.text("updated_at");
    items.push_back(std::move(item));
  }
  Json reply = Json::object();
  reply["items"] = std::move(items);
  return reply;
}

json::Json archive_strategy(const service::Config& config, std::string_view owner, std::string_view name,
                            const json::Json& payload) {
  const std::string text = stored_text(payload);
  // The limit counts bytes of the serialized text, not characters, and is checked before the
  // database is opened.
  if (text.size() > kRecordBytes) throw HttpError(413, "Strategy record exceeds 64 KB");
  const std::string id = new_record_id();
  const std::string now = iso_now();
  const std::string trimmed(service::trim(name));
  service::db_immediate(config.DB_PATH, [&](DatabaseConnection& c) {
    // The count and the insert share one write transaction, so two requests at 999 records cannot
    // both add one: the second counts 1000 and is refused.
    const auto count = c.execute("SELECT COUNT(*) AS n FROM strategies WHERE owner_email=?", {std::string(owner)});
    if (count[0].integer("n") >= kArchiveLimit) throw HttpError(403, "Strategy archive limit reached (1000)");
    // Both times get the same value, so a new record sorts by its archive time.
    c.execute("INSERT INTO strategies (id, owner_email, name, payload_json, created_at, updated_at) VALUES (?,?,?,?,?,?)",
              {id, std::string(owner), trimmed, text, now, now});
  });
  Json reply = Json::object();
  reply["id"] = id;
  reply["name"] = trimmed;
  reply["archived_at"] = now;
  return reply;
}

json::Json delete_strategy(const service::Config& config, std::string_view owner, std::string_view id) {
  const auto deleted = service::db(config.DB_PATH, [&](DatabaseConnection& c) {
    c.execute("DELETE FROM strategies WHERE id=? AND owner_email=?", {std::string(id), std::string(owner)});
    // Read inside the callback because the count belongs to this connection's last statement; 0
    // means that no row had both this id and this owner.
    return c.changes();
  });
  if (deleted == 0) throw HttpError(404, "Archived strategy not found");
  Json reply = Json::object();
  reply["deleted"] = true;
  return reply;
}

}  // namespace torvik::library
