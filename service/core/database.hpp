// The SQLite store's connection discipline: every operation is one block on a fresh connection.
//
//   auto rows = db(config.DB_PATH, [&](DatabaseConnection& c) {
//     c.execute("INSERT INTO runs (id, created_at, dataset, status, result_json) VALUES (?,?,?,?,?)",
//               {id, now, name, "queued", json_text});
//     return c.execute("SELECT status FROM runs WHERE id=?", {id});
//   });
//
// A connection waits up to 30 s for a lock and runs in WAL mode. A statement that changes rows
// (INSERT, UPDATE, DELETE, REPLACE) opens a deferred transaction when none is open; reads,
// schema statements and pragmas open none. The block's normal end commits, an exception rolls
// back and continues to the caller, and the connection is closed in every case (also when the
// commit fails). Read-then-write operations start with begin_immediate() (or use db_immediate)
// so they hold the write lock before their first read. Statements are fixed texts with positional
// parameters only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;

namespace torvik::service {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A failing SQLite call; code() is SQLite's extended result code (SQLITE_BUSY after the wait).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// One result row, readable by position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SqlValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  const SqlValue& operator[](std::size_t index) const;
  const SqlValue& operator[](std::string_view column) const;  // throws std::out_of_range

  bool is_null(std::string_view column) const { return std::holds_alternative<std::nullptr_t>((*this)[column]); }
  // Typed reads; a value of another type throws DatabaseError naming the column.
  const std::string& text(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  double real(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<SqlValue> values_;
};

class DatabaseConnection {
 public:
  // Opens (creating an empty database when the file is missing; its folder must exist) with the
  // lock wait and WAL mode set. Throws DatabaseError naming the path.
  explicit DatabaseConnection(const std::filesystem::path& path);
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  // Runs one statement to the end and answers its rows.
  std::vector<Row> execute(std::string_view sql, const std::vector<SqlValue>& parameters = {});

  // "BEGIN IMMEDIATE": takes the write lock now (waiting up to the lock wait).
  void begin_immediate();
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Block endings used by db(): commit if a transaction is open / roll back if one is open.
  void commit();
  void rollback() noexcept;

 private:
  sqlite3* handle_ = nullptr;
  std::string path_;
};

// One operation as one block; answers what `work` answers.
template <class Work>
auto db(const std::filesystem::path& path, Work&& work) {
  DatabaseConnection connection(path);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&, DatabaseConnection&>>) {
      work(connection);
      connection.commit();
    } else {
      auto result = work(connection);
      connection.commit();
      return result;
    }
  } catch (...) {
    connection.rollback();
    throw;
  }
}

// A read-then-write block: "BEGIN IMMEDIATE" is its first statement.
template <class Work>
auto db_immediate(const std::filesystem::path& path, Work&& work) {
  return db(path, [&](DatabaseConnection& connection) {
    connection.begin_immediate();
    return work(connection);
  });
}

}  // namespace torvik::service
