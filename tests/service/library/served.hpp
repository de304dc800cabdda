// The served program in local mode for the library and export routes, with a small completed
// research run result, and direct access to its database and export folders for seeding and for
// "nothing written" checks.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/database.hpp"
#include "service/core/folders.hpp"
#include "tests/support/serve_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace torvik::library::testing {

namespace fs = std::filesystem;
using json::Json;

inline Json selected_strategy() {
  return json::parse(R"({"family": "EMA crossover", "params": {"fast": 12, "slow": 40, "slope_lookback": 2}})");
}

// A completed run's result with every member the exports read.
inline Json run_result(const Json& selected = selected_strategy()) {
  // These members are parsed apart from the strategy, so that a test can pass its own strategy and
  // keep the rest unchanged.
  Json r = json::parse(R"({"selection_config": {"session_filter": false},
    "dataset": {"name": "XAUUSD_M1.csv", "sha256": "5f0c1e7a9b3d2c4e6f8a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e"},
    "run": {"engine_version": "0.2.0", "execution_costs": {"spread_points": 20, "commission": 3.5}},
    "is_metrics": {"trades": 40, "sharpe": 1.25}, "oos_metrics": {"trades": 12}, "monte_carlo": {"p5": 0.1},
    "wfo": {"windows": 3}})");
  // Json keeps insertion order, so setting this member before the loop puts it first in the stored
  // result.
  Json out = Json::object();
  out["selected_strategy"] = selected;
  for (auto it = r.begin(); it != r.end(); ++it) out[it.key()] = it.value();
  return out;
}

// A status of 0 means that no HTTP response arrived. The raw text is kept beside the parsed body
// for exact comparisons and for bodies that are not JSON.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
  std::string content_type;
  std::string disposition;
};

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, so a test that must tell a missing file from an empty one needs files_below.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths are relative to the folder, so two listings can be compared directly. A folder that does
// not exist sets the error code and gives an empty set instead of throwing, which suits checks
// made before anything was exported.
inline std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), folder).string());
  }
  return out;
}

// Tests act on the program in two ways: the HTTP helpers go through its routes and come back as a
// Reply, while sql, count and the seed methods open the same database file directly and pass by
// the routes' checks.
struct Served {
  torvik::testing::ServeProcess serve;
  explicit Served(std::map<std::string, std::string> env = {}) : serve(TORVIK_QUARN_EXE, env) {}

  static Reply to_reply(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing,
    // and the caller can still look at the status and the text.
    out.body = json::Json::parse(r->body, nullptr, false);
    out.content_type = r->get_header_value("Content-Type");
    out.disposition = r->get_header_value("Content-Disposition");
    return out;
  }
  Reply get(const std::string& path) const { return to_reply(serve.client().Get(path)); }
  Reply del(const std::string& path) const { return to_reply(serve.client().Delete(path)); }
  Reply post(const std::string& path, const std::string& body) const {
    return to_reply(serve.client().Post(path, body, "application/json"));
  }
  Reply post_json(const std::string& path, const Json& body) const { return post(path, body.dump()); }
  Reply put_json(const std::string& path, const Json& body) const {
    return to_reply(serve.client().Put(path, body.dump(), "application/json"));
  }

  fs::path db_path() const { return serve.root() / "store.sqlite3"; }
  // The folder is named by the key of the owner, not by the owner's text. The default "local" is
  // the same owner that seed_run uses.
  fs::path exports(const std::string& owner = "local") const {
    return serve.root() / "exports" / service::folder_key(owner);
  }

  void sql(const std::string& statement, const std::vector<service::SqlValue>& values = {}) const {
    service::db(db_path(), [&](service::DatabaseConnection& c) { c.execute(statement, values); });
  }
  // A table name cannot be bound to a placeholder, so it is joined into the statement. The count
  // covers the rows of all owners, including those that the list route hides.
  long long count(const std::string& table) const {
    return service::db(db_path(), [&](service::DatabaseConnection& c) {
      return c.execute("SELECT COUNT(*) AS n FROM " + table)[0].integer("n");
    });
  }
  // Writes a finished row without running any research. Another status or owner gives a run that
  // is not completed or belongs to someone else.
  void seed_run(const std::string& id, const Json& result, const std::string& owner = "local",
                const std::string& status = "completed") const {
    sql("INSERT INTO runs (id, created_at, dataset, status, result_json, owner_email) VALUES (?,?,?,?,?,?)",
        {id, "2026-01-01T00:00:00Z", "XAUUSD_M1.csv", status, json::dumps(result), owner});
  }
  // The owner has no default here, so each caller states whose record it is. Name trimming and the
  // size and count limits of the archive route do not apply.
  void seed_strategy(const std::string& id, const Json& payload, const std::string& owner,
                     const std::string& name = "seeded") const {
    sql("INSERT INTO strategies (id, owner_email, name, payload_json, created_at, updated_at) VALUES (?,?,?,?,?,?)",
        {id, owner, name, json::dumps(payload), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
  }
  // Archives a record and answers its id.
  std::string archive(const Json& payload, const std::string& name = "Gold trend") const {
    Json body = Json::object();
    body["name"] = name;
    body["payload"] = payload;
    const Reply r = post_json("/api/strategies", body);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a string. An error object without an id then yields an empty string.
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("id", std::string());
  }
};

// A research record of run `run_id` holding `strategy`.
inline Json record(const Json& run_id, const Json& strategy = selected_strategy()) {
  // The run id is a Json value, so a test can also pass null or another type that is not a string.
  Json r = Json::object();
  r["strategy"] = strategy;
  r["run_id"] = run_id;
  return r;
}

// The id is normally the one that archive returned or seed_strategy was given; the defaults fill
// the other members, so a test changes only the number it is about.
inline Json ea_request(const std::string& strategy_id, double risk = 0.5, std::int64_t stop = 300, double rr = 2.0,
                       std::int64_t spread = 40) {
  return Json{{"strategy_id", strategy_id}, {"risk_percent", risk}, {"stop_loss_points", stop}, {"reward_risk", rr},
              {"max_spread_points", spread}};
}

// Names come in iteration order, so comparing the vector checks the order of members as well as
// their presence.
inline std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace torvik::library::testing
