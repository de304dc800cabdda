/*
 * Runs `db` and `db_immediate` against real SQLite files, each test in its own temporary
 * directory. A block receives a connection; its writes are committed when it returns and discarded
 * when it throws. Results are therefore read through a further `db` call, since a new connection
 * sees only what was committed. The later tests put threads on one file at once, and the last one
 * passes paths that cannot be opened.
 */
#include "service/core/database.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace torvik::service {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte as stored, so the comparison with the original text is exact. A
// file that is empty or cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `file` is built from `dir`, so `dir` has to stay declared first. The columns besides `k` have no
// constraints, so a test may insert a key alone and leave the rest NULL.
struct Store {
  testing::TempDir dir;
  fs::path file = dir.path() / "store.sqlite3";
  Store() {
    db(file, [](DatabaseConnection& c) { c.execute("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL, b TEXT)"); });
  }
  std::int64_t count() const {
    return db(file, [](DatabaseConnection& c) { return c.execute("SELECT COUNT(*) AS n FROM t")[0].integer("n"); });
  }
};

TEST(Database, ConnectionSettingsAndRows) {
  Store s;
  db(s.file, [](DatabaseConnection& c) {
    EXPECT_EQ(std::get<std::string>(c.execute("PRAGMA journal_mode")[0][0]), "wal");
    EXPECT_EQ(std::get<std::int64_t>(c.execute("PRAGMA busy_timeout")[0][0]), 30000);
    EXPECT_FALSE(c.in_transaction());
    // The INSERT names no columns, so the values follow the table's order: text, integer, real and
    // null, one of each kind read back below.
    c.execute("INSERT INTO t VALUES (?, ?, ?, ?)", {"a", std::int64_t{7}, 2.5, nullptr});
    EXPECT_TRUE(c.in_transaction());  // opened implicitly by the INSERT
    auto rows = c.execute("SELECT k, n, r, b FROM t WHERE k=?", {"a"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("k"), "a");
    EXPECT_EQ(rows[0].integer("n"), 7);
    EXPECT_EQ(std::get<std::int64_t>(rows[0][1]), 7);
    EXPECT_DOUBLE_EQ(rows[0].real("r"), 2.5);
    EXPECT_TRUE(rows[0].is_null("b"));
    // An unknown column and a wrong type are told apart: the first is `std::out_of_range`, the
    // second a `DatabaseError`, because `n` holds an integer and `text` does not convert it.
    EXPECT_THROW(rows[0]["missing"], std::out_of_range);
    EXPECT_THROW(rows[0].text("n"), DatabaseError);
  });
  EXPECT_EQ(s.count(), 1);
  // Reads, like schema statements and pragmas, leave no transaction open.
  db(s.file, [](DatabaseConnection& c) {
    c.execute("SELECT * FROM t");
    c.execute("CREATE TABLE IF NOT EXISTS u (x)");
    EXPECT_FALSE(c.in_transaction());
  });
}

TEST(Database, StatementsAreOneFixedTextWithMatchingParameters) {
  Store s;
  db(s.file, [](DatabaseConnection& c) {
    // SQLite itself reads an unbound parameter as NULL, so without a check of the count this would
    // insert a row with a null key.
    EXPECT_THROW(c.execute("INSERT INTO t (k) VALUES (?)", {}), DatabaseError);
    // SQLite compiles just the first statement of a text and hands back the rest. Unless that rest
    // is refused, the DROP would be skipped without a word.
    EXPECT_THROW(c.execute("SELECT 1; DROP TABLE t"), DatabaseError);
    EXPECT_THROW(c.execute("SELEC 1"), DatabaseError);
    // A value that looks like SQL stays a value.
    c.execute("INSERT INTO t (k) VALUES (?)", {"x'); DROP TABLE t; --"});
  });
  // The three refusals were caught inside the block, so it returned normally and committed its
  // last INSERT. The count also shows that `t` still exists.
  EXPECT_EQ(s.count(), 1);
}

TEST(Database, AnExceptionLeavesNothingWritten) {
  Store s;
  // The exception has to come out with its own type, not wrapped in a `DatabaseError`.
  EXPECT_THROW(db(s.file,
                  [](DatabaseConnection& c) {
                    c.execute("INSERT INTO t (k) VALUES ('a')");
                    c.execute("UPDATE t SET n=1");
                    throw std::logic_error("after the writes");
                  }),
               std::logic_error);
  EXPECT_EQ(s.count(), 0);
  // A failing statement ends the block the same way, with SQLite's error.
  try {
    db(s.file, [](DatabaseConnection& c) {
      c.execute("INSERT INTO t (k) VALUES ('a')");
      c.execute("INSERT INTO t (k) VALUES ('a')");
    });
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    // This is SQLite's extended code, 1555, not the general constraint code 19, so the connection
    // has to report extended codes.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_EQ(s.count(), 0);
}

TEST(Database, AFailingCommitRollsBackClosesAndPropagates) {
  Store s;
  auto work = [](DatabaseConnection& c) {
    c.execute("PRAGMA foreign_keys=ON");
    c.execute("CREATE TABLE IF NOT EXISTS parent (id INTEGER PRIMARY KEY)");
    c.execute("CREATE TABLE IF NOT EXISTS child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    c.execute("INSERT INTO t (k) VALUES ('a')");
    c.execute("INSERT INTO child VALUES (42)");  // checked only at the commit
  };
  // After a COMMIT refused for a deferred foreign key, SQLite keeps the transaction open. Without
  // an explicit rollback the row in `t` and the write lock would linger.
  EXPECT_THROW(db(s.file, work), DatabaseError);
  EXPECT_EQ(s.count(), 0);
  // Nothing of that block holds the file: a writer gets in at once.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(s.file.c_str(), &raw), SQLITE_OK);
  // With no waiting time, a lock still held makes the next statement fail at once instead of being
  // waited out.
  sqlite3_busy_timeout(raw, 0);
  EXPECT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE; INSERT INTO t (k) VALUES ('b'); COMMIT", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(s.count(), 1);
}

TEST(Database, ReadThenWriteBlocksLoseNoUpdate) {
  Store s;
  db(s.file, [](DatabaseConnection& c) { c.execute("INSERT INTO t (k, n) VALUES ('counter', 0)"); });
  constexpr int N = 150;
  auto increment = [&] {
    for (int i = 0; i < N; ++i) {
      // The read and the write need one transaction that holds the write lock from its start. In a
      // plain `db` block the SELECT opens no transaction, so both threads could read 5 and both
      // write 6, losing one increment.
      db_immediate(s.file, [](DatabaseConnection& c) {
        const auto n = c.execute("SELECT n FROM t WHERE k='counter'")[0].integer("n");
        c.execute("UPDATE t SET n=? WHERE k='counter'", {n + 1});
      });
    }
  };
  // Nothing catches an exception inside these threads, so a database error in either one ends the
  // whole test program.
  std::thread a(increment), b(increment);
  a.join();
  b.join();
  EXPECT_EQ(db(s.file, [](DatabaseConnection& c) { return c.execute("SELECT n FROM t")[0].integer("n"); }), 2 * N);
}

TEST(Database, FirstConnectionsOfANewFileAtOnceAllOpen) {
  // Turning a new file to WAL takes a lock SQLite does not wait for: several first connections
  // at once (two services started together) must all open it, not report it locked.
  for (int round = 0; round < 5; ++round) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "store.sqlite3";
    std::atomic<bool> go{false};
    std::atomic<int> opened{0};
    // One slot per thread, sized beforehand: each thread writes its own element, so no lock is
    // needed. The 12 must match the count expected at the end.
    std::vector<std::string> failures(12);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        try {
          db(file, [](DatabaseConnection& c) { c.execute("CREATE TABLE IF NOT EXISTS t (k TEXT)"); });
          ++opened;
        } catch (const DatabaseError& e) {
          failures[i] = e.what();
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(opened, 12);
  }
}

TEST(Database, AFileThatCannotBeOpenedIsNamedAndLeftAsItWas) {
  testing::TempDir dir;
  const std::string text = "these are not the bytes of a database, but they are long enough to look like a header";
  const auto not_db = dir.write("notes.sqlite3", text);
  const auto missing = dir.path() / "no" / "such" / "store.sqlite3";
  for (const auto& path : {not_db, missing}) {
    SCOPED_TRACE(path);
    try {
      db(path, [](DatabaseConnection& c) { c.execute("SELECT 1"); });
      ADD_FAILURE() << "opened";
    } catch (const DatabaseError& e) {
      // The message must contain the path, so a caller can tell which file failed.
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_all(not_db), text);
  // One entry means that `notes.sqlite3` is alone: no journal or WAL file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

}  // namespace
}  // namespace torvik::service
