/*
 * Brings the database file to the current layout and settles runs that an earlier process left
 * unfinished. prepare_database creates absent tables, then adds the two later columns of runs,
 * then marks interrupted runs as failed with the record from interrupted_run_record, stored as
 * text through stored_json. The order matters: the columns need the table, and the search for
 * interrupted runs reads request_json. Running it again on a prepared file changes no layout.
 */
#include "service/core/schema.hpp"

#include "service/core/database.hpp"

namespace torvik::service {

namespace {

// In creation order; an existing table is never changed by these.
constexpr const char* TABLES[] = {
    "CREATE TABLE IF NOT EXISTS runs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, dataset TEXT NOT NULL, "
    "status TEXT NOT NULL, result_json TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users (email TEXT PRIMARY KEY, password_hash TEXT, verified_at TEXT, "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS verifications (email TEXT NOT NULL, code_hash TEXT NOT NULL, "
    "expires_at TEXT NOT NULL, PRIMARY KEY(email))",
    "CREATE TABLE IF NOT EXISTS sessions (token_hash TEXT PRIMARY KEY, email TEXT NOT NULL, "
    "csrf_hash TEXT NOT NULL, expires_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS desktop_auth_handoffs (token_hash TEXT PRIMARY KEY, email TEXT NOT NULL, "
    "expires_at TEXT NOT NULL, used_at TEXT)",
    "CREATE TABLE IF NOT EXISTS strategies (id TEXT PRIMARY KEY, owner_email TEXT NOT NULL, name TEXT NOT NULL, "
    "payload_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS export_log (id TEXT PRIMARY KEY, owner_email TEXT NOT NULL, "
    "strategy_id TEXT NOT NULL, artifact_hash TEXT NOT NULL, created_at TEXT NOT NULL, "
    "UNIQUE(owner_email, strategy_id, artifact_hash))",
    "CREATE TABLE IF NOT EXISTS mt5_pairings (pair_hash TEXT PRIMARY KEY, owner_email TEXT NOT NULL, "
    "expires_at TEXT NOT NULL, consumed_at TEXT)",
    "CREATE TABLE IF NOT EXISTS mt5_links (token_hash TEXT PRIMARY KEY, owner_email TEXT NOT NULL, "
    "account_hash TEXT NOT NULL, broker TEXT, server_name TEXT, is_demo INTEGER, terminal_version TEXT, "
    "created_at TEXT NOT NULL, last_seen TEXT, revoked_at TEXT)",
    "CREATE TABLE IF NOT EXISTS mt5_import_jobs (ticket_hash TEXT PRIMARY KEY, owner_email TEXT NOT NULL, "
    "link_token_hash TEXT NOT NULL, symbol TEXT NOT NULL, timeframe TEXT NOT NULL, start_time TEXT NOT NULL, "
    "end_time TEXT NOT NULL, expires_at TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS mt5_import_chunks (ticket_hash TEXT NOT NULL, chunk_index INTEGER NOT NULL, "
    "chunk_hash TEXT NOT NULL, payload_json TEXT NOT NULL, PRIMARY KEY(ticket_hash, chunk_index))",
};

}  // namespace

std::string stored_json(const json::Json& value) {
  json::DumpOptions options;
  options.ensure_ascii = false;
  options.allow_nan = false;
  return json::dumps(value, options);
}

// The status here matches the status column that prepare_database sets beside it. The percentage
// is 0 however far the run had come.
json::Json interrupted_run_record(const std::string& run_id) {
  json::Json progress = json::Json::object();
  progress["phase"] = "failed";
  progress["percent"] = 0;
  progress["message"] = "Worker stopped before completion";
  json::Json record = json::Json::object();
  record["run_id"] = run_id;
  record["status"] = "failed";
  record["error"] = "Worker stopped before the run completed; start a new reproducible run.";
  record["progress"] = progress;
  return record;
}

std::size_t prepare_database(const std::filesystem::path& db_path) {
  return db(db_path, [](DatabaseConnection& c) {
    for (const char* table : TABLES) c.execute(table);

    // Reads the column list anew at each call, so the second check in add_column sees a column
    // that was added in between.
    const auto has_column = [&c](std::string_view name) {
      bool found = false;
      for (const auto& row : c.execute("PRAGMA table_info(runs)")) found |= row.text("name") == name;
      return found;
    };
    const auto add_column = [&](std::string_view name, const char* statement) {
      if (has_column(name)) return;
      try {
        c.execute(statement);
      } catch (const DatabaseError&) {
        if (!has_column(name)) throw;  // else another start on the same file added it meanwhile
      }
    };
    // The CREATE statement of runs lacks both columns, so a new file gets them here too. SQLite
    // accepts a NOT NULL column on an existing table only with a non-null default; rows already
    // there read as 'local'.
    add_column("owner_email", "ALTER TABLE runs ADD COLUMN owner_email TEXT NOT NULL DEFAULT 'local'");
    // The validated request of a queued run, so that a restart queues it again.
    add_column("request_json", "ALTER TABLE runs ADD COLUMN request_json TEXT");

    // A queued run that kept its request waits again; a run that was executing may be what
    // stopped the process, so it is not started again by itself.
    const auto active = c.execute(
        "SELECT id FROM runs WHERE status IN ('running','paused') OR (status='queued' AND request_json IS NULL)");
    // In a file that has just gained request_json, each old row holds NULL there, so its queued
    // runs are failed as well. The new record replaces the stored result_json of the run.
    for (const auto& row : active) {
      const std::string id = row.text("id");
      c.execute("UPDATE runs SET status='failed',result_json=? WHERE id=?", {stored_json(interrupted_run_record(id)), id});
    }
    // For one running run, one paused, one queued without a request and one queued with it, the
    // answer is 3. The failed ones no longer match at the next start.
    return active.size();
  });
}

}  // namespace torvik::service
