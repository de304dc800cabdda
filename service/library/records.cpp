/*
 * Makes the ids, timestamps and JSON text that strategy records are stored with, and reads
 * strategies and completed runs back from the database. Both lookups filter on the owner's email
 * as well as the id, so a row of another owner gives the same empty result as a missing one. The
 * archive body joins the parts: a payload's run_id leads to the completed run, whose result is
 * reduced to a snapshot and added to a copy of the payload.
 */
#include "service/library/records.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json_equal.hpp"
#include "service/core/crypto.hpp"
#include "service/core/database.hpp"
#include "service/web/http_error.hpp"

#include <cctype>
#include <chrono>
#include <ctime>

namespace torvik::library {

std::string new_record_id() {
  std::string bytes = service::random_bytes(16);
  // The high four bits of byte 6 become 0100 and the top two bits of byte 8 become 10, so 0xFF
  // turns into 0x4F and 0xBF; the other 122 bits stay random.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // variant
  return service::to_hex(bytes);
}

std::string iso_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // gmtime_r fills the local struct, whereas gmtime would share one static result between threads.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool is_hex_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (unsigned char c : id) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

std::string stored_text(const Json& record) {
  try {
    return json::dumps(record, {.sort_keys = false, .compact = false, .ensure_ascii = false, .allow_nan = false, .indent = -1});
  } catch (const InvalidValueError&) {
    throw service::web::HttpError(422, "Strategy record holds a number that is not finite");
  }
}

std::optional<StoredStrategy> find_strategy(const service::Config& config, std::string_view id, std::string_view owner) {
  auto rows = service::db(config.DB_PATH, [&](service::DatabaseConnection& c) {
    return c.execute("SELECT name, payload_json FROM strategies WHERE id=? AND owner_email=?",
                     {std::string(id), std::string(owner)});
  });
  if (rows.empty()) return std::nullopt;
  return StoredStrategy{rows[0].text("name"), json::parse(rows[0].text("payload_json"))};
}

std::optional<Json> completed_run_result(const service::Config& config, std::string_view run_id, std::string_view owner) {
  auto rows = service::db(config.DB_PATH, [&](service::DatabaseConnection& c) {
    return c.execute("SELECT result_json FROM runs WHERE id=? AND owner_email=? AND status='completed'",
                     {std::string(run_id), std::string(owner)});
  });
  if (rows.empty()) return std::nullopt;
  return json::parse(rows[0].text("result_json"));
}

Json source_run_snapshot(const Json& result) {
  // Gives null both for a missing member and for a result that is not an object, so the snapshot
  // has its four members whatever the run stored.
  const auto member = [&](const char* name) -> Json {
    if (!result.is_object()) return nullptr;
    auto it = result.find(name);
    return it == result.end() ? Json(nullptr) : *it;
  };
  const auto or_empty = [&](const char* name) {
    Json v = member(name);
    return json::is_falsy(v) ? Json::object() : v;
  };
  Json snapshot = Json::object();
  snapshot["selected_strategy"] = member("selected_strategy");
  snapshot["selection_config"] = or_empty("selection_config");
  snapshot["dataset"] = or_empty("dataset");
  snapshot["run"] = or_empty("run");
  return snapshot;
}

Json desktop_archive_body(const service::Config& config, std::string_view owner, const Json& name, const Json& payload) {
  Json copy = json::is_falsy(payload) ? Json::object() : payload;
  // A non-empty payload that is not an object, such as an array, gets a null run_id here and
  // passes through unchanged: the member calls below are reached for objects only.
  const Json run_id = copy.is_object() ? copy.value("run_id", Json(nullptr)) : Json(nullptr);
  if (run_id.is_string() && !json::is_falsy(run_id) && !copy.contains("source_run_snapshot")) {
    // When the owner has no completed run of that id, the body goes out without a snapshot instead
    // of failing.
    if (auto result = completed_run_result(config, run_id.get<std::string>(), owner)) {
      copy["source_run_snapshot"] = source_run_snapshot(*result);
    }
  }
  Json body = Json::object();
  body["name"] = name;
  body["payload"] = std::move(copy);
  return body;
}

}  // namespace torvik::library
