#include "service/core/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace torvik::service {

namespace {

constexpr int LOCK_WAIT_MS = 30000;

// Finalises on every way out of execute, including exceptions; sqlite3_finalize accepts null.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

[[noreturn]] void raise(sqlite3* handle, const std::string& context) {
  // Code and message describe the latest call on the handle, so they are read before anything else
  // uses it.
  const int code = sqlite3_extended_errcode(handle);
  throw DatabaseError(context + sqlite3_errmsg(handle), code);
}

// The statements that make Python's sqlite3 open a transaction implicitly.
bool changes_rows(std::string_view sql) {
  // Only the first word decides, in either case and after leading blanks: "  insert into t" gives
  // INSERT.
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
  }
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

void bind(sqlite3* handle, sqlite3_stmt* stmt, int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt, index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the value need not outlive the call. The
    // explicit length keeps embedded zero bytes.
    rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) raise(handle, "cannot bind parameter " + std::to_string(index) + ": ");
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    default: {
      // Text and blobs both become strings. The pointer is fetched before the size, the order
      // SQLite asks for, and an empty blob comes as null, hence the "" fallback.
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }
}

[[noreturn]] void wrong_type(std::string_view column, const char* kind) {
  throw DatabaseError("column " + std::string(column) + " does not hold " + kind, SQLITE_MISMATCH);
}

}  // namespace

const SqlValue& Row::operator[](std::size_t index) const { return values_.at(index); }

const SqlValue& Row::operator[](std::string_view column) const {
  auto it = std::find(columns_->begin(), columns_->end(), column);
  if (it == columns_->end()) throw std::out_of_range("no column " + std::string(column) + " in the row");
  return values_[static_cast<std::size_t>(it - columns_->begin())];
}

const std::string& Row::text(std::string_view column) const {
  const auto* v = std::get_if<std::string>(&(*this)[column]);
  if (!v) wrong_type(column, "text");
  return *v;
}

std::int64_t Row::integer(std::string_view column) const {
  const auto* v = std::get_if<std::int64_t>(&(*this)[column]);
  if (!v) wrong_type(column, "an integer");
  return *v;
}

double Row::real(std::string_view column) const {
  const auto& v = (*this)[column];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  // A column may hold 3 as an integer and 2.5 as a real, so both are accepted here. integer() is
  // stricter and refuses a real.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  wrong_type(column, "a number");
}

DatabaseConnection::DatabaseConnection(const std::filesystem::path& path) : path_(path.string()) {
  const int rc = sqlite3_open_v2(path_.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and has to be closed.
    // The message is copied first, since closing ends its storage.
    std::string message = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    throw DatabaseError("Cannot open the database " + path_ + ": " + message, rc);
  }
  sqlite3_extended_result_codes(handle_, 1);
  sqlite3_busy_timeout(handle_, LOCK_WAIT_MS);
  try {
    // Turning a new file to WAL takes a lock SQLite does not wait for behind its busy handler
    // (two first connections at once): try again within the lock wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOCK_WAIT_MS);
    for (;;) {
      try {
        execute("PRAGMA journal_mode=WAL");
        break;
      } catch (const DatabaseError& e) {
        // The low byte of an extended code is its primary code: SQLITE_BUSY_RECOVERY is 261, and
        // 261 & 0xFF is 5, SQLITE_BUSY. Other errors leave the loop at once.
        if ((e.code() & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    execute("PRAGMA busy_timeout=30000");
  } catch (const DatabaseError& e) {
    // The destructor does not run for a constructor that throws, so the handle is closed here. The
    // code is passed on unchanged for callers that test it.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    throw DatabaseError("Cannot open the database " + path_ + ": " + e.what(), e.code());
  }
}

DatabaseConnection::~DatabaseConnection() { sqlite3_close_v2(handle_); }

std::vector<Row> DatabaseConnection::execute(std::string_view sql, const std::vector<SqlValue>& parameters) {
  // The nested call ends there, because BEGIN is not a row-changing word. If the statement then
  // fails, the new transaction is still open for rollback().
  if (changes_rows(sql) && sqlite3_get_autocommit(handle_)) execute("BEGIN");
  Statement s;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &s.stmt, &tail) != SQLITE_OK) {
    raise(handle_, "");
  }
  // SQLite compiles only the first statement and points tail at the rest. "DELETE FROM a; DELETE
  // FROM b" is refused before anything is deleted, while a closing semicolon or line break passes.
  if (tail && std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))
                      .find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    throw DatabaseError("one statement per call: " + std::string(sql), SQLITE_MISUSE);
  }
  if (!s.stmt) return {};  // only blanks or a comment
  const int count = sqlite3_bind_parameter_count(s.stmt);
  // SQLite would read an unbound parameter as NULL without complaint, so a count that differs is
  // refused before the first step.
  if (count != static_cast<int>(parameters.size())) {
    throw DatabaseError("the statement takes " + std::to_string(count) + " parameters, " +
                            std::to_string(parameters.size()) + " given",
                        SQLITE_RANGE);
  }
  for (int i = 0; i < count; ++i) bind(handle_, s.stmt, i + 1, parameters[static_cast<std::size_t>(i)]);

  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> columns;
  const int width = sqlite3_column_count(s.stmt);
  for (;;) {
    const int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise(handle_, "");
    // The names are built once, at the first row, and shared by all rows of the result. A
    // statement without rows builds none.
    if (!columns) {
      columns = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < width; ++i) columns->emplace_back(sqlite3_column_name(s.stmt, i));
    }
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) values.push_back(column_value(s.stmt, i));
    rows.emplace_back(columns, std::move(values));
  }
  return rows;
}

void DatabaseConnection::begin_immediate() { execute("BEGIN IMMEDIATE"); }

bool DatabaseConnection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

std::int64_t DatabaseConnection::changes() const { return sqlite3_changes64(handle_); }

void DatabaseConnection::commit() {
  // A block that only read has no open transaction, and COMMIT would then be an error.
  if (in_transaction()) execute("COMMIT");
}

void DatabaseConnection::rollback() noexcept {
  // SQLite rolls back by itself after some errors, so the state is tested first. sqlite3_exec
  // reports failure by its result, whereas execute would throw inside a noexcept function and end
  // the process.
  if (in_transaction()) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace torvik::service
