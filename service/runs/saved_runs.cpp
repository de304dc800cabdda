// The saved runs of one owner: the list, the detail (live progress for an active run), deletion
// and the download of the run result file. Another owner's run answers like a missing one.
#include "service/runs/run_store.hpp"
#include "service/runs/runs_service.hpp"
#include "service/web/http_error.hpp"

#include <fstream>
#include <sstream>

namespace torvik::service::runs {

using json::Json;
using web::HttpError;
namespace fs = std::filesystem;

namespace {

// These statuses keep a run from being deleted and make get_run answer with progress instead of
// the stored record.
bool is_active(const std::string& status) { return status == "queued" || status == "running" || status == "paused"; }

// record[outer][inner] when both are there and `outer` is a non-empty mapping, else null.
Json nested(const Json& record, const char* outer, const char* inner) {
  auto it = record.find(outer);
  if (it == record.end() || !it->is_object() || it->empty()) return nullptr;
  auto in = it->find(inner);
  return in == it->end() ? Json() : *in;
}

}  // namespace

// The owner is part of the query, and the newest runs come first, up to kListedRuns.
Json RunsService::list_runs(const std::string& owner) const {
  const auto rows = db(config_.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute(
        "SELECT id,created_at,dataset,status,result_json FROM runs WHERE owner_email=? ORDER BY created_at DESC LIMIT ?",
        {owner, std::int64_t{kListedRuns}});
  });
  Json items = Json::array();
  for (const auto& row : rows) {
    Json item = Json::object();
    for (const char* column : {"id", "created_at", "dataset", "status"}) item[column] = row.text(column);
    // Text that does not parse leaves the item without `family` and `oos_return`, while valid JSON
    // that is no object gives both as null. One bad row therefore does not fail the whole list.
    try {
      const Json record = json::parse(row.text("result_json"));
      if (record.is_object()) {
        item["family"] = nested(record, "selected_strategy", "family");
        item["oos_return"] = nested(record, "oos_metrics", "net_return_pct");
      } else {
        item["family"] = nullptr;
        item["oos_return"] = nullptr;
      }
    } catch (const std::exception&) {
      // listed with its four columns
    }
    items.push_back(std::move(item));
  }
  Json reply = Json::object();
  reply["items"] = std::move(items);
  return reply;
}

// The id is only bound as a query parameter here and never becomes a file name, so its format is
// not checked; an odd id simply finds no row. Stored text that does not parse raises the parser's
// error, unlike in the list.
Json RunsService::get_run(const std::string& run_id, const std::string& owner) const {
  const auto rows = db(config_.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute("SELECT status,result_json FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
  });
  if (rows.empty()) throw HttpError(404, kRunNotFound);
  const std::string status = rows[0].text("status");
  Json record = json::parse(rows[0].text("result_json"));
  // A finished run answers with its stored record as it is, without the run_id and status wrapper
  // used below.
  if (!is_active(status)) return record;
  Json reply = Json::object();
  reply["run_id"] = run_id;
  reply["status"] = status;
  // The in-memory record comes first; the row's own `progress` serves a run this process holds no
  // record for, such as one queued before a restart, and an empty object is the last resort.
  if (auto live = maps_.progress(run_id)) {
    reply["progress"] = live->snapshot();
  } else if (record.is_object() && record.contains("progress")) {
    reply["progress"] = record["progress"];
  } else {
    reply["progress"] = Json::object();
  }
  return reply;
}

Json RunsService::delete_run(const std::string& run_id, const std::string& owner) {
  if (!is_run_id(run_id)) throw HttpError(404, kRunNotFound);
  {
    // Taken before the database write lock, and every other user of both has to keep that order,
    // or two threads could each wait for the lock the other holds.
    std::lock_guard rerank(rerank_lock_);
    // The status check, the file removal and the row's deletion share one write transaction, so
    // the run cannot become active between the check and the delete.
    db_immediate(config_.DB_PATH, [&](DatabaseConnection& c) {
      const auto rows = c.execute("SELECT status FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
      if (rows.empty()) throw HttpError(404, kRunNotFound);
      if (is_active(rows[0].text("status"))) {
        throw HttpError(409, "Stop the run and wait for it to finish before deleting it");
      }
      const fs::path path = result_file(config_, run_id);
      std::error_code ec;
      // symlink_status looks at the link itself and not at its target, so a linked report is
      // refused even when it points back into the results folder.
      const bool link = fs::is_symlink(fs::symlink_status(path, ec));
      // weakly_canonical accepts a path whose last part does not exist, so a run without a report
      // file still passes the folder comparison.
      const fs::path folder = fs::weakly_canonical(path, ec).parent_path();
      std::error_code ec2;
      const fs::path results = fs::weakly_canonical(config_.RESULT_DIR, ec2);
      if (link || ec || ec2 || folder != results) throw HttpError(409, "The run report is outside the results directory");
      std::error_code removal;
      fs::remove(path, removal);
      // A report already gone counts as removed. Any other error throws before the row is deleted,
      // so the run stays listed and the deletion can be tried again.
      if (removal && removal != std::errc::no_such_file_or_directory) {
        throw HttpError(409, "Could not remove the run report. Close any application using it and retry");
      }
      c.execute("DELETE FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
    });
  }
  // Reached only once the transaction has succeeded; a refused deletion leaves the live records
  // and events in place.
  maps_.remove(run_id);
  events_->remove(run_id);
  Json reply = Json::object();
  reply["deleted"] = true;
  reply["run_id"] = run_id;
  return reply;
}

web::Response RunsService::download_run(const std::string& run_id, const std::string& owner) const {
  if (!is_run_id(run_id)) throw HttpError(404, kRunNotFound);
  const auto rows = db(config_.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute("SELECT status FROM runs WHERE id=? AND owner_email=?", {run_id, owner});
  });
  if (rows.empty()) throw HttpError(404, kRunNotFound);
  const fs::path path = result_file(config_, run_id);
  // Opened before the checks so that `!in` below covers a file that exists but cannot be read. An
  // unfinished run, a missing file and an unreadable one all give the same 404.
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (rows[0].text("status") != "completed" || !fs::is_regular_file(path, ec) || !in) {
    throw HttpError(404, "Run artifact not found");
  }
  std::ostringstream body;
  body << in.rdbuf();
  web::Response reply = web::text_response(body.str(), "application/json");
  // The id has passed is_run_id, so it holds no quote or line break that could end the header
  // value early.
  reply.headers.add("Content-Disposition", "attachment; filename=\"torvik-quarn-run-" + run_id + ".json\"");
  return reply;
}

}  // namespace torvik::service::runs
