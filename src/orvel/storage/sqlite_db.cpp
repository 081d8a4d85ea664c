/*
 * Wraps the SQLite C API in a connection that opens a database file and lends out compiled
 * statements. The constructor first settles how the file may be touched (links, owner-only mode,
 * files lying beside it) and then opens it with the flags that follow from that. A statement from
 * the cache carries a pointer to its on-loan flag, which its release lowers again, while a one-use
 * statement is finalized. Result codes from binding and stepping go through the connection's fail,
 * which must read SQLite's message before another call on the connection replaces it. Cached
 * statements must be back from loan before the connection closes, because closing finalizes them.
 */
#include "orvel/storage/sqlite_db.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>

#include <sqlite3.h>

#include "orvel/base/log.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/sqlite_temp_vfs.hpp"
#include "orvel/storage/store_files.hpp"

namespace orvel::storage::sqlite {

// ---------------------------------------------------------------------------
// Errors

bool is_disk_full(const std::exception& e) noexcept {
  const auto* error = dynamic_cast<const SqliteError*>(&e);
  // code() holds the primary code, so the extended variants of a full disk match here too.
  return error != nullptr && error->code() == SQLITE_FULL;
}

bool is_file_failure(const SqliteError& e) noexcept {
  return e.code() == SQLITE_IOERR || e.code() == SQLITE_FULL || e.code() == SQLITE_CANTOPEN;
}

const char* sqlite_error_kind(int code) noexcept {
  // The low byte of an extended code is its primary code: 2067 (a UNIQUE violation) & 0xff is 19,
  // SQLITE_CONSTRAINT, which gives "IntegrityError".
  switch (code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND: return "InternalError";
    case SQLITE_NOMEM: return "MemoryError";
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA: return "OperationalError";
    case SQLITE_CORRUPT: return "DatabaseError";
    case SQLITE_TOOBIG: return "DataError";
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return "IntegrityError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE: return "ProgrammingError";
    default: return "DatabaseError";
  }
}

// The primary code is cut out here, so callers can compare code() with plain SQLITE_* constants
// whichever form was thrown. The extended code is kept whole.
SqliteError::SqliteError(int code, int extended_code, const std::string& message)
    : base::Error(message), code_(code & 0xff), extended_code_(extended_code) {}

const char* SqliteError::kind() const noexcept { return sqlite_error_kind(code_); }

std::string error_type_name(const std::exception& e) {
  // The SQLite case is tested first, since its name depends on the result code and not on the C++
  // type alone.
  if (const auto* se = dynamic_cast<const SqliteError*>(&e)) return se->kind();
  return base::error_type_name(e);
}

std::string cause_text(const std::exception& e) { return error_type_name(e) + ": " + e.what(); }

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), loan_(other.loan_) {
  // With its handle cleared, the destructor of `other` does nothing. Otherwise it would finalize
  // the statement, or hand it back to the cache, while this object still uses it.
  other.stmt_ = nullptr;
  other.loan_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // What this object held goes back first. The self-assignment test above matters because this
    // call would otherwise drop the very statement being assigned.
    release();
    conn_ = other.conn_;
    stmt_ = other.stmt_;
    loan_ = other.loan_;
    other.stmt_ = nullptr;
    other.loan_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  if (loan_) {
    // The reset ends a read that was left part way, and clearing the bindings drops pointers to
    // caller memory that was bound in place. Both come before the flag is lowered, so the next
    // borrower finds a statement at rest.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *loan_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  loan_ = nullptr;
}

void Statement::fail(int rc) const {
  // The connection's fail does not return, so the generic text below serves only a statement
  // without a connection.
  if (conn_) conn_->fail(rc);
  throw SqliteError(rc, rc, sqlite3_errstr(rc));
}

void Statement::bind(int index, const Value& value) {
  // The case numbers are the positions of the alternatives in Value (NULL, integer, double,
  // string, blob). Reordering that variant means reordering these cases.
  switch (value.index()) {
    case 0: bind_null(index); break;
    case 1: bind_int(index, std::get<std::int64_t>(value)); break;
    case 2: bind_double(index, std::get<double>(value)); break;
    case 3: bind_text(index, std::get<std::string>(value)); break;
    case 4: bind_blob(index, std::get<Blob>(value)); break;
    default: break;
  }
}

void Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(rc);
}

void Statement::bind_int(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(rc);
}

void Statement::bind_double(int index, double value) {
  // SQLite stores a NaN as NULL, as Python's sqlite3 does.
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(rc);
}

void Statement::bind_text(int index, std::string_view value, bool stable) {
  // The length is passed along, so the text needs no terminating zero. With `stable` SQLite keeps
  // only the pointer, and the bytes must stay unchanged and alive until the parameter is bound
  // again or cleared.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                               stable ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> value, bool stable) {
  // A zero-length blob stays a blob (not NULL): give SQLite a valid pointer.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? static_cast<const void*>(&kEmpty) : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(),
                               stable ? SQLITE_STATIC : SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_all(std::span<const Value> values, bool stable) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite counts parameters from 1, so values[0] goes to position 1. More values than
    // placeholders makes a bind fail with SQLITE_RANGE; with fewer, the remaining placeholders
    // keep what they had, which is NULL on a newly lent statement.
    const int pos = static_cast<int>(i) + 1;
    const Value& v = values[i];
    // Strings and blobs are picked out here because bind() has no `stable` argument and would have
    // SQLite copy them.
    if (const auto* s = std::get_if<std::string>(&v))
      bind_text(pos, *s, stable);
    else if (const auto* b = std::get_if<Blob>(&v))
      bind_blob(pos, *b, stable);
    else
      bind(pos, v);
  }
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before the connection's message is read
  // reliably for some errors; sqlite3_step (v2 interface) already reports the
  // specific code.
  const int code = rc;
  // The reset also keeps the failed statement from staying active while the exception travels up.
  sqlite3_reset(stmt_);
  fail(code);
}

std::int64_t Statement::run() {
  while (step()) {
  }
  // This is the connection's count for its latest INSERT, UPDATE or DELETE. A statement of another
  // kind leaves the earlier count standing, so the result has meaning only after one of those
  // three.
  const std::int64_t n = conn_ ? conn_->changes() : 0;
  sqlite3_reset(stmt_);  // ready for new bindings
  return n;
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string_view Statement::column_text(int i) const {
  // The text is asked for before its size, because this call may convert the value to UTF-8 and
  // the size has to be that of the converted bytes. NULL comes back as an empty view, the same as
  // an empty string; column_opt_text tells them apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::span<const std::uint8_t> Statement::column_blob(int i) const {
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both become an
  // empty span.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(n))
           : std::span<const std::uint8_t>();
}

std::optional<std::string> Statement::column_opt_text(int i) const {
  if (column_is_null(i)) return std::nullopt;
  return std::string(column_text(i));
}

Value Statement::column_value(int i) const {
  // The stored type decides the alternative, so no value is converted on the way. Text and blobs
  // are copied, which lets a Row outlive the next step.
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, i);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT: return std::string(column_text(i));
    case SQLITE_BLOB: {
      auto b = column_blob(i);
      return Blob(b.begin(), b.end());
    }
    default: return std::monostate{};
  }
}

Row Statement::row() const {
  const int n = column_count();
  Row out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(column_value(i));
  return out;
}

// ---------------------------------------------------------------------------
// Connection

namespace {

// A busy wait of SQLite's own pace (the pauses of its default handler, up to
// `*timeout_ms` in all) whose every pause ends at once on the interrupt flag.
int busy_wait_or_interrupt(void* timeout_ms, int count) {
  // `count` is the number of earlier waits for the same lock. After the table ends, each further
  // wait adds 100 ms: at count 13 the time waited is 228 + 2 * 100 = 428 ms.
  static constexpr int PAUSES_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  // The time waited before each of those pauses.
  static constexpr int WAITED_MS[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int LAST = static_cast<int>(std::size(PAUSES_MS)) - 1;
  const int limit = *static_cast<const int*>(timeout_ms);
  const long long waited = count <= LAST ? WAITED_MS[count]
                                         : WAITED_MS[LAST] + static_cast<long long>(count - LAST) * PAUSES_MS[LAST];
  // Returning 0 makes SQLite give up with SQLITE_BUSY, so a limit of 0 fails on the first call.
  // With a limit of 5000, count 58 has waited 4928 ms and pauses only the remaining 72; count 59
  // gives up.
  if (waited >= limit) return 0;
  const long long pause = std::min<long long>(PAUSES_MS[std::min(count, LAST)], limit - waited);
  // SQLite calls this function from C code, through which no exception may pass.
  try {
    return platform::sleep_unless_interrupted(std::chrono::milliseconds(pause)) ? 1 : 0;
  } catch (...) {
    return 0;  // no wait is possible: the statement fails as busy
  }
}

const base::Logger& sqlite_db_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_db");
  return l;
}

// Made before the open, never after: closing another descriptor of an open
// database would drop SQLite's locks on it. An empty file holds nothing yet:
// it is narrowed through its name, before its first byte.
void make_store_file_owner_only(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // Where SQLite opens or makes the file: at the end of the links.
  const std::filesystem::path made_at = platform::follow_links(path);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(made_at, ec);
  if (std::filesystem::exists(status)) {
    // `ec` is tested last because file_size sets it. A file that already has content returns here
    // and keeps its mode.
    if (!std::filesystem::is_regular_file(status) || std::filesystem::file_size(made_at, ec) != 0 || ec) return;
    platform::narrow_to_owner_only(made_at);
    return;
  }
  try {
    // Exclusive creation fails if the name has appeared since the check above, so another opener's
    // file is not taken for a new one.
    platform::open_private_file(made_at, platform::PrivateOpen::Exclusive);
  } catch (const platform::FileError& e) {
    // Made meanwhile by another opener (EEXIST), or not makeable here.
    if (e.code() != EEXIST) sqlite_db_logger()->debug("could not create {} owner-only: {}", path, e.what());
  }
}

// A store's writer opens its file through its one name.
void refuse_linked_sqlite_file(const std::string& path) {
  if (auto linked = sqlite_file_with_other_names(path)) throw StoreFileLinked(std::move(*linked));
}

// Which of its SQLite files lie beside the database file at `path`, where
// its links lead (a link to nothing counts as a file there).
enum class Beside { none, log_without_index, shared };

Beside files_beside(const std::string& path) {
  std::filesystem::path file;
  try {
    file = platform::follow_links(path);
  } catch (const platform::FileError&) {
    return Beside::shared;  // links that go round: the open refuses the path
  }
  const auto present = [&](const char* suffix) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(file.string() + suffix, ec));
  };
  const bool log = present("-wal");
  const bool index = present("-shm");
  // A rollback journal alone counts as shared. It may be needed to undo a half-finished
  // transaction, and an immutable open would ignore it.
  if (!log && !index && !present("-journal")) return Beside::none;
  if (log && !index) return Beside::log_without_index;
  return Beside::shared;
}

// The URI that opens the file at `path` read-only and immutable: its
// absolute path with the characters a URI gives a meaning of their own
// escaped.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file://";
  for (const char c : std::filesystem::absolute(path).string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || c == '?' || c == '#' || byte < 0x20 || byte == 0x7f) {
      static constexpr char HEX[] = "0123456789ABCDEF";
      uri += '%';
      uri += HEX[byte >> 4];
      uri += HEX[byte & 0xf];
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro&immutable=1";
}

}  // namespace

Connection::Connection(const std::string& path, const OpenOptions& options) {
  // SQLite would open a FIFO at the name and wait there for a writer that
  // may never come; a store is never anything but a regular file.
  if (path != ":memory:" && !path.empty()) {
    // status() follows links, so a link to a regular file passes, and so does a name that does not
    // exist yet.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      throw SqliteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, path + " is not a regular file");
  }
  const bool a_file = !path.empty() && path != ":memory:" && !path.starts_with("file:");
  // This check comes before the next step, which may create or narrow the file, so a refused store
  // is left untouched.
  if (options.one_name && !options.read_only && a_file) refuse_linked_sqlite_file(path);
  if (options.owner_only && !options.read_only && options.create) make_store_file_owner_only(path);
  // A null name selects SQLite's default VFS in the open below.
  const char* file_layer = nullptr;
  if (options.temp_files_beside && !path.empty() && path != ":memory:" && !path.starts_with("file:"))
    file_layer = temp_files_in(std::filesystem::absolute(platform::follow_links(path)).parent_path().string());
  bool read_only = options.read_only;
  bool immutable = options.immutable;
  bool index_in_own_memory = false;
  // The choice made here may override the caller's read_only and immutable, so the code below must
  // use the local copies and not `options`.
  if (options.read_only && options.makes_nothing && a_file) {
    switch (files_beside(path)) {
      case Beside::none: immutable = true; break;
      case Beside::log_without_index:
        read_only = false;
        index_in_own_memory = true;
        break;
      case Beside::shared: break;
    }
  }
  int flags = SQLITE_OPEN_FULLMUTEX;
  // SQLITE_OPEN_CREATE is withheld when only a log was found: a reader must not create a missing
  // database file next to it.
  if (read_only)
    flags |= SQLITE_OPEN_READONLY;
  else
    flags |= SQLITE_OPEN_READWRITE | (options.create && !index_in_own_memory ? SQLITE_OPEN_CREATE : 0);
  std::string name = path;
  // Immutability can be asked for only as a URI parameter, so only this case turns the path into a
  // URI.
  if (read_only && immutable && a_file) {
    name = immutable_uri(path);
    flags |= SQLITE_OPEN_URI;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, file_layer);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when the open fails, and the message belongs to it, so
    // it is copied before the close. A null handle means there was no memory for one.
    const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int ext = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(rc, ext, msg);
  }
  db_ = db;
  // From here on calls return extended codes, which is why the primary code is masked out wherever
  // codes are compared.
  sqlite3_extended_result_codes(db_, 1);
  if (index_in_own_memory) {
    try {
      // This is set first, so that the close in the handler below also leaves the log alone if a
      // later step fails.
      if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) fail(SQLITE_ERROR);
      exec("PRAGMA locking_mode = EXCLUSIVE");
      exec("PRAGMA query_only = ON");
    } catch (...) {
      // A constructor that throws gets no destructor call, so the handle has to be closed here.
      close();
      throw;
    }
  }
  if (options.busy_ends_on_interrupt) {
    // The handler reads this member through its address at each wait. It is kept at 0 or above
    // because a negative value means that SQLite's own handler is in use.
    interruptible_busy_ms_ = std::max(options.busy_timeout_ms, 0);
    sqlite3_busy_handler(db_, busy_wait_or_interrupt, &interruptible_busy_ms_);
  } else {
    sqlite3_busy_timeout(db_, options.busy_timeout_ms);
  }
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (!db_) return;
  // Cached statements are finalized first. If a one-use statement is still alive, sqlite3_close_v2
  // puts off the real close until that one is finalized.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::fail(int rc) const {
  if (!db_) throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "Cannot operate on a closed database.");
  const int ext = sqlite3_extended_errcode(db_);
  // Prefer the connection's own code when it names the same failure in detail.
  const int code = ((ext & 0xff) == (rc & 0xff)) ? ext : rc;
  throw SqliteError(code, ext, sqlite3_errmsg(db_));
}

sqlite3_stmt* Connection::compile(std::string_view sql, bool persistent) {
  if (!db_) fail(SQLITE_MISUSE);
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled, as the position where the rest begins is not
  // asked for. Text holding several statements belongs in exec.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail(rc);
  }
  return stmt;
}

Statement Connection::prepare(std::string_view sql) {
  // The whole text is the key and entries stay until close, so text that varies from call to call
  // should go to prepare_once or the cache keeps growing.
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    // Compiling comes before the insertion, so text that fails to compile leaves no entry behind.
    sqlite3_stmt* stmt = compile(sql, true);
    it = cache_.emplace(std::string(sql), CacheEntry{stmt, false}).first;
  }
  // Two users of one compiled statement would reset each other's position and bindings, hence the
  // separate one.
  if (it->second.on_loan) return prepare_once(sql);
  it->second.on_loan = true;
  return Statement(this, it->second.stmt, &it->second.on_loan);
}

Statement Connection::prepare_once(std::string_view sql) {
  return Statement(this, compile(sql, false), nullptr);
}

void Connection::exec(const char* sql) {
  if (!db_) fail(SQLITE_MISUSE);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied before being freed. Statements ahead of
    // the failing one in the same text have already run.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    const int ext = sqlite3_extended_errcode(db_);
    throw SqliteError(rc, ext, msg);
  }
}

std::int64_t Connection::execute(std::string_view sql, std::span<const Value> params) {
  Statement st = prepare(sql);
  // The values are bound as copies, so a caller may pass temporaries.
  st.bind_all(params);
  return st.run();
}

std::vector<Row> Connection::query(std::string_view sql, std::span<const Value> params) {
  Statement st = prepare(sql);
  st.bind_all(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, std::span<const Value> params) {
  Statement st = prepare(sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  // The row is copied out before `st` is destroyed. Its release then resets the statement, which
  // drops any further rows and ends the read.
  return st.row();
}

bool Connection::in_transaction() const {
  if (!db_) fail(SQLITE_MISUSE);
  // Autocommit is off from a BEGIN, or an outermost SAVEPOINT, until the transaction ends.
  return sqlite3_get_autocommit(db_) == 0;
}

void Connection::commit() {
  if (in_transaction()) exec("COMMIT");
}

void Connection::rollback() {
  // SQLite may already have rolled back by itself after some errors, such as a full disk. A bare
  // ROLLBACK would then fail and hide the first error.
  if (in_transaction()) exec("ROLLBACK");
}

std::int64_t Connection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

int Connection::variable_limit() const {
  // The -1 reads the limit without changing it.
  return db_ ? sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 999;
}

void Connection::set_busy_timeout_ms(int ms) {
  // A connection has one busy handler, and sqlite3_busy_timeout would replace the interruptible
  // one. Changing the number it reads is enough.
  if (interruptible_busy_ms_ >= 0)
    interruptible_busy_ms_ = std::max(ms, 0);
  else if (db_)
    sqlite3_busy_timeout(db_, ms);
}

}  // namespace orvel::storage::sqlite
