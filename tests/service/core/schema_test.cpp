/*
 * Checks that `prepare_database` brings a new or old file to the current tables and then settles
 * the runs that an earlier process left unfinished. Its result is the number of runs it marked
 * failed. Each test builds a file, prepares it and looks at the outcome in a separate `db` block.
 * Preparing a file again, or from several threads at once, has to end in the same state as doing
 * it once.
 */
#include "service/core/database.hpp"
#include "service/core/schema.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace torvik::service {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> column_names(DatabaseConnection& c, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : c.execute("SELECT name FROM pragma_table_info(?)", {table})) out.push_back(row.text("name"));
  return out;
}

TEST(Schema, AFreshFileGetsTheElevenTables) {
  testing::TempDir dir;
  const auto file = dir.path() / "new.sqlite3";
  EXPECT_EQ(prepare_database(file), 0u);
  db(file, [](DatabaseConnection& c) {
    std::vector<std::string> tables;
    // Ordering by `rowid` gives the tables in the order they were created, so the list below fixes
    // that order too.
    for (const auto& row : c.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid")) {
      tables.push_back(row.text("name"));
    }
    EXPECT_EQ(tables, (std::vector<std::string>{"runs", "users", "verifications", "sessions", "desktop_auth_handoffs",
                                                "strategies", "export_log", "mt5_pairings", "mt5_links",
                                                "mt5_import_jobs", "mt5_import_chunks"}));
    // The last two columns are the ones an old file lacks. SQLite adds columns at the end of a
    // table, so new and migrated files agree on the order.
    EXPECT_EQ(column_names(c, "runs"),
              (std::vector<std::string>{"id", "created_at", "dataset", "status", "result_json", "owner_email",
                                        "request_json"}));
    // `notnull` is quoted because it is a keyword in SQLite. The default is reported as SQL text,
    // which is why the expected value keeps its own quotes.
    auto owner = c.execute("SELECT \"notnull\" AS nn, dflt_value FROM pragma_table_info('runs') WHERE name='owner_email'");
    EXPECT_EQ(owner[0].integer("nn"), 1);
    EXPECT_EQ(owner[0].text("dflt_value"), "'local'");
    EXPECT_EQ(column_names(c, "mt5_links").size(), 10u);
    EXPECT_EQ(c.execute("SELECT COUNT(*) FROM runs")[0].integer("COUNT(*)"), 0);
    // The unique export row and the composite chunk key hold.
    c.execute("INSERT INTO export_log VALUES ('1','o','s','h','t')");
    // Only the first value differs from the row before, so the clash comes from the remaining
    // columns and not from the id.
    EXPECT_THROW(c.execute("INSERT INTO export_log VALUES ('2','o','s','h','t')"), DatabaseError);
    // Both rows share 't' and differ in the number, so neither column is unique alone; the
    // repeated pair is what gets refused.
    c.execute("INSERT INTO mt5_import_chunks VALUES ('t', 0, 'h', '[]')");
    c.execute("INSERT INTO mt5_import_chunks VALUES ('t', 1, 'h', '[]')");
    EXPECT_THROW(c.execute("INSERT INTO mt5_import_chunks VALUES ('t', 1, 'h', '[]')"), DatabaseError);
  });
}

// A file from before runs had an owner, with runs in every state.
fs::path old_store(const testing::TempDir& dir) {
  const auto file = dir.path() / "old.sqlite3";
  db(file, [](DatabaseConnection& c) {
    c.execute("CREATE TABLE runs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, dataset TEXT NOT NULL, "
              "status TEXT NOT NULL, result_json TEXT NOT NULL)");
    const char* states[] = {"queued", "running", "paused", "completed", "failed", "cancelled"};
    for (const char* state : states) {
      // The record has a space after the colon, as in {"status": "queued"}. Finished runs are
      // later compared with this exact text, so rewriting them, even with equal content, would be
      // noticed.
      c.execute("INSERT INTO runs VALUES (?, '2026-01-01T00:00:00Z', 'XAUUSD_M1.csv', ?, ?)",
                {std::string("run-") + state, state, std::string(R"({"status": ")") + state + "\"}"});
    }
  });
  return file;
}

TEST(Schema, OldFilesGainTheOwnerOnceAndInterruptedRunsFail) {
  testing::TempDir dir;
  const auto file = old_store(dir);
  // Three of the six states are unfinished: queued, running and paused. The queued run counts
  // because an old file has no request from which it could be started again.
  EXPECT_EQ(prepare_database(file), 3u);
  EXPECT_EQ(prepare_database(file), 0u);  // a second start changes nothing
  db(file, [](DatabaseConnection& c) {
    EXPECT_EQ(column_names(c, "runs").size(), 7u);
    for (const auto& row : c.execute("SELECT * FROM runs ORDER BY rowid")) {
      const std::string id = row.text("id");
      SCOPED_TRACE(id);
      EXPECT_EQ(row.text("owner_email"), "local");
      EXPECT_EQ(row.text("dataset"), "XAUUSD_M1.csv");
      // Drops the four characters of "run-", leaving the state the run had before.
      const std::string was = id.substr(4);
      if (was == "queued" || was == "running" || was == "paused") {
        EXPECT_EQ(row.text("status"), "failed");
        auto record = json::parse(row.text("result_json"));
        EXPECT_TRUE(json::strictly_equal(record, interrupted_run_record(id)));
        std::vector<std::string> keys, progress_keys;
        // The keys are collected in stored order. The expected order is not alphabetical, so the
        // JSON type has to keep the order of insertion.
        for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
        for (auto it = record["progress"].begin(); it != record["progress"].end(); ++it) progress_keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "status", "error", "progress"}));
        EXPECT_EQ(progress_keys, (std::vector<std::string>{"phase", "percent", "message"}));
        EXPECT_EQ(record["run_id"], id);
        EXPECT_EQ(record["error"], "Worker stopped before the run completed; start a new reproducible run.");
        EXPECT_TRUE(record["progress"]["percent"].is_number_integer());
        EXPECT_EQ(record["progress"]["message"], "Worker stopped before completion");
      } else {
        EXPECT_EQ(row.text("status"), was);
        // Completed, failed and cancelled runs keep their record byte for byte.
        EXPECT_EQ(row.text("result_json"), R"({"status": ")" + was + "\"}");
      }
    }
  });
}

// A queued run that kept its request waits for the runs service again; a queued run without one,
// and every run that was executing, fails.
TEST(Schema, QueuedRunsWithTheirRequestStayQueued) {
  testing::TempDir dir;
  const auto file = dir.path() / "kept.sqlite3";
  // This first call creates the current tables, including `request_json`; the call after the
  // inserts is the one under test.
  prepare_database(file);
  db(file, [](DatabaseConnection& c) {
    const char* rows[][3] = {{"a", "queued", "{}"}, {"b", "queued", nullptr}, {"c", "running", "{}"}, {"d", "paused", "{}"}};
    for (const auto& r : rows) {
      // A null pointer must not reach `std::string`, so a missing request is bound as SQL NULL.
      // Both branches are `SqlValue` because the conditional needs a common type.
      c.execute("INSERT INTO runs (id, created_at, dataset, status, result_json, request_json) "
                "VALUES (?, '2026-01-01T00:00:00Z', 'x.csv', ?, '{}', ?)",
                {r[0], r[1], r[2] ? SqlValue(std::string(r[2])) : SqlValue(nullptr)});
    }
  });
  // Run a is kept; b has no request, and c and d had already begun.
  EXPECT_EQ(prepare_database(file), 3u);
  db(file, [](DatabaseConnection& c) {
    std::string states;
    for (const auto& row : c.execute("SELECT status FROM runs ORDER BY id")) states += row.text("status") + " ";
    EXPECT_EQ(states, "queued failed failed failed ");
  });
}

TEST(Schema, StartsAtOnceOnOneOldFileMigrateItOnce) {
  for (int round = 0; round < 5; ++round) {
    testing::TempDir dir;
    const auto file = old_store(dir);
    std::atomic<bool> go{false};
    std::vector<std::string> errors(8);
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      starts.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        try {
          // The return value is not checked, since which of the eight calls does the recovery
          // depends on timing.
          prepare_database(file);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    go = true;
    for (auto& t : starts) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    db(file, [](DatabaseConnection& c) {
      EXPECT_EQ(column_names(c, "runs").size(), 7u);
      // Three runs interrupted now, plus the one that had already failed in the old file.
      EXPECT_EQ(c.execute("SELECT COUNT(*) AS n FROM runs WHERE status='failed'")[0].integer("n"), 4);
    });
  }
}

TEST(Schema, TheRecoveryIsOneTransaction) {
  testing::TempDir dir;
  const auto file = old_store(dir);
  db(file, [](DatabaseConnection& c) {
    // The trigger makes the update of one run fail. Queued and running were inserted before it, so
    // any change already made to them must be undone along with it.
    c.execute("CREATE TRIGGER refuse BEFORE UPDATE ON runs WHEN OLD.id='run-paused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  EXPECT_THROW(prepare_database(file), DatabaseError);
  db(file, [](DatabaseConnection& c) {
    // The tables and the columns were made; no run was marked failed.
    EXPECT_EQ(column_names(c, "runs").back(), "request_json");
    // The one left is the run that was stored as failed from the beginning.
    EXPECT_EQ(c.execute("SELECT COUNT(*) AS n FROM runs WHERE status='failed'")[0].integer("n"), 1);
    EXPECT_EQ(c.execute("SELECT status FROM runs WHERE id='run-queued'")[0].text("status"), "queued");
  });
}

}  // namespace
}  // namespace torvik::service
