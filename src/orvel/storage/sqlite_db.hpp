#pragma once
// A thin layer over the SQLite C API: one connection, a cache of prepared
// statements, values bound to placeholders (a value is never spliced into SQL
// text) and errors that carry SQLite's result code and message.
//
// Nothing here locks: a Connection is used by one thread at a time, which its
// owner guarantees (the SQLite backends guard theirs with their own lock).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/base/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvel::storage::sqlite {

using Blob = std::vector<std::uint8_t>;

// One SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A failed SQLite call. what() is SQLite's message ("FOREIGN KEY constraint
// failed"); kind() names the error class the way Python's sqlite3 module
// names it ("IntegrityError", "OperationalError", ...), so cause texts read
// "<kind>: <message>".
class SqliteError : public base::Error {
 public:
  SqliteError(int code, int extended_code, const std::string& message);
  int code() const noexcept { return code_; }                    // primary result code
  int extended_code() const noexcept { return extended_code_; }  // extended result code
  const char* kind() const noexcept;

 private:
  int code_;
  int extended_code_;
};

// The error class name Python's sqlite3 module uses for a primary result code.
const char* sqlite_error_kind(int code) noexcept;

// Whether `e` is SQLite finding the disk full (SQLITE_FULL).
bool is_disk_full(const std::exception& e) noexcept;
// Whether `e` is a failure of the file itself (its reading, writing or
// opening), which a full disk is among the causes of.
bool is_file_failure(const SqliteError& e) noexcept;

// "<type name>: <message>" of any error: SqliteError by its kind, the base
// errors by their Python names, anything else by a readable class name.
std::string cause_text(const std::exception& e);
std::string error_type_name(const std::exception& e);

class Connection;

// A prepared statement on loan from a Connection. Reset (and, when cached,
// returned to the cache with its bindings cleared) when the loan ends.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // 1-based parameter positions.
  void bind(int index, const Value& value);
  void bind_null(int index);
  void bind_int(int index, std::int64_t value);
  void bind_double(int index, double value);
  // Text and blobs are copied by SQLite unless `stable` says the bytes outlive
  // the next step (then they are bound in place).
  void bind_text(int index, std::string_view value, bool stable = false);
  void bind_blob(int index, std::span<const std::uint8_t> value, bool stable = false);
  void bind_all(std::span<const Value> values, bool stable = false);

  // One step: true when a row is ready, false when the statement is done.
  // Throws SqliteError.
  bool step();
  // Runs to completion (discarding rows) and resets; returns sqlite3_changes.
  std::int64_t run();
  // Ready for another run with new bindings (bindings kept until re-bound).
  void reset();

  int column_count() const;
  bool column_is_null(int i) const;
  int column_type(int i) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  std::int64_t column_int(int i) const;
  double column_double(int i) const;
  std::string_view column_text(int i) const;  // valid until the next step or reset
  std::span<const std::uint8_t> column_blob(int i) const;
  std::optional<std::string> column_opt_text(int i) const;
  Value column_value(int i) const;
  Row row() const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(const Connection* conn, sqlite3_stmt* stmt, bool* loan)
      : conn_(conn), stmt_(stmt), loan_(loan) {}
  void release() noexcept;
  [[noreturn]] void fail(int rc) const;

  const Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* loan_ = nullptr;  // the cache's on-loan flag; null for a one-use statement
};

struct OpenOptions {
  bool read_only = false;
  // Whether a missing file is created (ignored when read_only).
  bool create = true;
  // A missing file is made owner-only (0600) before SQLite creates it, and
  // SQLite gives the -wal and -shm files it makes the database file's mode,
  // so they are owner-only too; an existing file keeps its mode, but for an
  // empty one (nothing is stored in it yet), which is narrowed to 0600 before
  // the open. A path that is a link to nothing yet, or to an empty file, gets
  // that file where the link leads, where SQLite makes it, and a path whose
  // links go round or run longer than the kernel follows is refused
  // (platform::FileError) before SQLite opens it. A file that cannot be made
  // here is left to the open, which reports what is wrong as SQLite sees
  // it. Ignored for ":memory:", an empty path and a "file:" URI.
  bool owner_only = false;
  // SQLite's temporary files for this connection (the rebuilt copy a VACUUM
  // makes, sorts and temporary tables that outgrow memory) are made in the
  // folder of the database file, where its links lead, instead of the
  // system's temporary folder: what the database holds stays in its folder.
  // Each is removed from the folder as soon as it is open. Ignored for
  // ":memory:", an empty path and a "file:" URI.
  bool temp_files_beside = false;
  // With read_only: the file is read as it stands, for one that no process
  // has open now. SQLite takes no lock on it and makes no file beside it (a
  // read-only connection would leave a WAL database's -wal and -shm that it
  // made). Ignored for ":memory:", an empty path and a "file:" URI.
  bool immutable = false;
  // With read_only, for a reader that must leave every file of the database
  // as it is, whichever of its -wal, -shm and -journal lie beside it (where
  // its links lead): none of them, and the file is read as it stands
  // (immutable). Its log without its index (no process has it open as a WAL
  // database, yet the log holds pages the file does not): the connection
  // keeps the index in its own memory (the exclusive locking mode, set before
  // the first read), runs no statement that writes (query_only), and neither
  // folds the log into the file nor takes it away as it closes. Only a
  // connection that opens the file for writing may take the exclusive lock
  // that mode needs, so this one does, and holds the lock until it closes.
  // Otherwise the files their owner keeps are shared as any read-only
  // connection shares them. Ignored for ":memory:", an empty path and a
  // "file:" URI.
  bool makes_nothing = false;
  // For a writer of a store: the file and its -wal, -shm and -journal, where
  // they exist, must each have one name, since SQLite names those files after
  // the name it opens. One that has more is refused (StoreFileLinked, of
  // storage/store_files.hpp) before SQLite opens anything. Ignored when
  // read_only, and for ":memory:", an empty path and a "file:" URI.
  bool one_name = false;
  // Busy handler wait in milliseconds (0: fail at once on a lock).
  int busy_timeout_ms = 5000;
  // The busy wait also ends on the process's interrupt flag (Ctrl+C,
  // SIGTERM, SIGHUP): the statement then fails as busy. For a command's
  // reads before it writes anything; a write that must finish once begun
  // keeps SQLite's own wait.
  bool busy_ends_on_interrupt = false;
};

class Connection {
 public:
  Connection() = default;
  // Opens `path` (":memory:" for a private in-memory database). Throws SqliteError.
  explicit Connection(const std::string& path, const OpenOptions& options = {});
  // Statements on loan point at their connection, so it stays where it is.
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const noexcept { return db_ != nullptr; }
  // Finalizes every statement and closes; an open transaction is rolled back
  // (never committed). Closing a closed connection does nothing.
  void close() noexcept;

  // A cached statement for constant SQL text (prepared once per connection).
  // A statement already on loan (nested use) is prepared afresh instead.
  Statement prepare(std::string_view sql);
  // A statement prepared for one use only.
  Statement prepare_once(std::string_view sql);

  // Runs constant SQL text without parameters (statements, PRAGMAs); result
  // rows are discarded.
  void exec(const char* sql);
  // Runs one statement with bound values; returns the changed-row count.
  std::int64_t execute(std::string_view sql, std::span<const Value> params = {});
  std::int64_t execute(std::string_view sql, std::initializer_list<Value> params) {
    return execute(sql, std::span<const Value>(params.begin(), params.size()));
  }
  // Every row of one statement.
  std::vector<Row> query(std::string_view sql, std::span<const Value> params = {});
  std::vector<Row> query(std::string_view sql, std::initializer_list<Value> params) {
    return query(sql, std::span<const Value>(params.begin(), params.size()));
  }
  // The first row, or nothing.
  std::optional<Row> query_one(std::string_view sql, std::span<const Value> params = {});
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Value> params) {
    return query_one(sql, std::span<const Value>(params.begin(), params.size()));
  }

  // A transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // Commit / roll back the open transaction; nothing when none is open.
  void commit();
  void rollback();

  std::int64_t changes() const;
  // sqlite3_limit(SQLITE_LIMIT_VARIABLE_NUMBER) of this connection.
  int variable_limit() const;
  void set_busy_timeout_ms(int ms);

  sqlite3* handle() const noexcept { return db_; }
  // Throws SqliteError for `rc` with this connection's current message.
  [[noreturn]] void fail(int rc) const;

 private:
  friend class Statement;
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool on_loan = false;
  };
  sqlite3_stmt* compile(std::string_view sql, bool persistent);

  sqlite3* db_ = nullptr;
  // The time-out of a busy wait that ends on the interrupt; -1 when SQLite's
  // own busy handler waits instead.
  int interruptible_busy_ms_ = -1;
  // Node-based map: entries (and their on-loan flags) keep their addresses.
  std::unordered_map<std::string, CacheEntry> cache_;
};

// Runs `select` ("SELECT <columns> FROM <table>") with "WHERE id IN (...)"
// over `ids`, in pieces of at most `piece` ids (and never more than the
// connection binds); `row` takes each row as it comes. One cached statement
// per piece size.
template <class OnRow>
void select_where_id_in(Connection& c, std::string_view select, const std::vector<std::string>& ids,
                        std::size_t piece, OnRow&& row) {
  piece = std::max<std::size_t>(1, std::min<std::size_t>(piece, static_cast<std::size_t>(std::max(1, c.variable_limit()))));
  for (std::size_t start = 0; start < ids.size(); start += piece) {
    const std::size_t end = std::min(ids.size(), start + piece);
    std::string sql(select);
    sql += " WHERE id IN (";
    for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
    sql += ")";
    Statement st = c.prepare_once(sql);
    for (std::size_t i = start; i < end; ++i) st.bind_text(static_cast<int>(i - start) + 1, ids[i], true);
    while (st.step()) row(st);
  }
}

}  // namespace orvel::storage::sqlite
