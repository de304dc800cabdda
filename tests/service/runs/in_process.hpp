// The loaded service in this process with the runs routes on a scripted driver, a callers'
// rule that takes the owner from the "X-Owner" header ("local" without one), and a few bar files.
#pragma once

#include "service/core/database.hpp"
#include "service/runs/install.hpp"
#include "service/runs/runs_service.hpp"
#include "tests/service/runs/fixtures.hpp"
#include "tests/service/web/served.hpp"

#include <gtest/gtest.h>

namespace torvik::service::runs::testing {

// `folders` is declared first and so destroyed last: the database and results stay on disk until
// the service is gone.
struct ScriptedService {
  torvik::testing::TempDir folders;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<web::testing::Served> served;

  explicit ScriptedService(RunsOptions options = {}) {
    // Written before the service starts. All three begin at 2024-01-02 00:00 but cover different
    // spans: 6000 minutes, 9000 minutes and 10000 minutes.
    write_file(data() / "XAUUSD_M1.csv", bars_csv(6000, 1));
    write_file(data() / "XAUUSD_M15.csv", bars_csv(600, 15));
    write_file(data() / "XAUUSD_M5.csv", bars_csv(2000, 5));
    Environment env{{"TORVIK_DATA_DIR", data().string()},
                         {"TORVIK_RESULT_DIR", results().string()},
                         {"TORVIK_DB_PATH", (folders.path() / "runs.sqlite3").string()}};
    // The callback borrows `options` from this constructor's parameter, so it can only be used
    // while the constructor runs.
    served = std::make_unique<web::testing::Served>(env, [this, &options](web::App& app) {
      app.set_identity_hook(web::Caller::User, [](web::Call& call) {
        return web::Identity{call.request.headers.get("X-Owner").value_or("local")};
      });
      // The driver belongs to the service but shares the script, so the test can steer a run and
      // still read what it saw.
      install_runs(app, std::make_unique<ScriptedDriver>(script), options);
    });
  }
  // Release comes first: a run inside a Hold would otherwise keep polling while the service tries
  // to end. The service is then destroyed explicitly, with the script and the folders still alive.
  ~ScriptedService() {
    script->release();
    served.reset();
  }

  fs::path data() const { return folders.path() / "data"; }
  fs::path results() const { return folders.path() / "results"; }
  fs::path db_path() const { return folders.path() / "runs.sqlite3"; }
  RunsService& runs() const { return served->app->states().get<RunsService>(); }

  httplib::Headers as(const std::string& owner) const { return {{"X-Owner", owner}}; }
  Reply post(const Json& body, const std::string& owner = "local") const {
    return to_reply(served->client()->Post("/api/runs", as(owner), body.dump(), "application/json"));
  }
  Reply get(const std::string& path, const std::string& owner = "local") const {
    return to_reply(served->client()->Get(path, as(owner)));
  }
  Reply del(const std::string& path, const std::string& owner = "local") const {
    return to_reply(served->client()->Delete(path, as(owner)));
  }

  // Reads the database directly, so it shows what was persisted and not the live progress. A
  // missing row answers "(none)", which cannot be mistaken for a status.
  std::string row_status(const std::string& id) const {
    return db(db_path(), [&](DatabaseConnection& c) {
      auto rows = c.execute("SELECT status FROM runs WHERE id=?", {id});
      return rows.empty() ? std::string("(none)") : rows[0].text("status");
    });
  }
  // Waits until the run's row is in a final state; answers the detail.
  Json finished(const std::string& id, const std::string& owner = "local") const {
    // One deadline covers both waits, for the final row and for the live records to go. The
    // records matter because the detail could otherwise still come from them.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string s = row_status(id);
      if (s == "completed" || s == "failed" || s == "cancelled") {
        // the in-memory records go right after the final write
        while (runs().maps().has(id) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
        // Asked through the route as `owner`, so a run of another owner must be awaited with that
        // owner's name.
        return get("/api/runs/" + id, owner).body;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Marks the test as failed without stopping it, and the caller gets null instead of a detail.
    ADD_FAILURE() << "run " << id << " did not finish";
    return nullptr;
  }
};

// Names only the dataset; the other settings are left out of the request.
inline Json run_body(const std::string& dataset = "XAUUSD_M1.csv") {
  Json b = Json::object();
  b["dataset"] = dataset;
  return b;
}

}  // namespace torvik::service::runs::testing
