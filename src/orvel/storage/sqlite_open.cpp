// SQLiteBackend: construction, the connection and its settings, the
// encrypted-store marker and the plaintext write guard, closing.
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/plaintext_gate.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& opening_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

int timeout_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ms = std::floor(seconds * 1000.0);
  return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

}  // namespace

SQLiteBackend::SQLiteBackend(OpenKey, const std::string& path, const SQLiteOptions& options)
    : StorageBackend(options.clock ? *options.clock : base::system_clock()) {
  // 1-2: the path as text; a file store gets its folders.
  _path = path;
  if (!is_memory()) {
    const std::filesystem::path parent = std::filesystem::path(_path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
  }
  // 3-6
  _timeout = options.timeout;
  _check_same_thread = options.check_same_thread;
  _mmap_size = options.mmap_size;
  _schema_metadata = options.schema_metadata;
  _schema_metadata_dropped = options.schema_metadata_dropped;
  _opener_thread = std::this_thread::get_id();
  _last_unsaved_node_ids = std::make_shared<const IdSet>();
  _last_unsaved_edge_ids = std::make_shared<const IdSet>();
  _reclaim = std::make_unique<PendingReclaim>("orvel-reclaim", [this] { return _retry_pending_reclaim(); });
  _reclaim_thread = std::make_unique<ReclaimThread>("orvel-vacuum");
}

SQLiteBackend::~SQLiteBackend() {
  _reclaim_thread->stop();
  _reclaim->stop();
  // Never commits: a transaction still open is rolled back by the close.
  if (_conn) {
    _finish_pending_reclaim();
    _conn->close();
  }
}

void SQLiteBackend::_open() {
  _connect();                                       // 7
  _opening_step([this] { _init_schema(); });        // 8, with the schema migration
  _opening_step([this] {
    // An identity table an earlier version wrote is moved to keys here, or
    // served as it is when that cannot be done now.
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    move_switch_identities_to_keys(conn(), _path);
  });
  _refuse_plaintext_records = _detect_encrypted_marker();  // 9
}

void SQLiteBackend::_opening_step(const std::function<void()>& step) {
  const std::uint64_t begun = one_time_passes_begun_here();
  try {
    step();
  } catch (...) {
    if (one_time_passes_begun_here() != begun) _cut_log_at_open();
    throw;
  }
  if (one_time_passes_begun_here() != begun) _cut_log_at_open();
}

void SQLiteBackend::_cut_log_at_open() {
  if (is_memory()) return;
  const std::string name = std::filesystem::path(_path).filename().string();
  // SQLite keeps the log beside the file the links lead to.
  std::string log_path;
  try {
    log_path = platform::follow_links(_path).string() + "-wal";
  } catch (const platform::FileError&) {
    return;  // links that go round: the store did not open through them
  }
  std::error_code ec;
  const auto log_size = std::filesystem::file_size(log_path, ec);
  if (ec || log_size == 0) return;
  bool truncated = false;
  try {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    truncated = truncate_wal(conn(), RECLAIM_BRIEF_BUSY_MS);
  } catch (const std::exception& e) {
    opening_logger()->warn("the write-ahead log of {} could not be checkpointed at open: {}", name,
                           sqlite::cause_text(e));
    return;
  }
  if (truncated) {
    _reclaim->complete();
    return;
  }
  if (_check_same_thread) {
    // The connection serves its opening thread only: the next vacuum there
    // finishes the truncation.
    opening_logger()->info(
        "[IBA-2] the write-ahead log of {} could not be truncated at open: another connection is reading the store",
        name);
    return;
  }
  if (_reclaim->schedule())
    opening_logger()->info(
        "[IBA-2] the write-ahead log of {} could not be truncated at open: another connection is reading the "
        "store; retrying in the background until the last reader is done",
        name);
}

sqlite::Connection& SQLiteBackend::conn() {
  if (!_conn || !_conn->is_open())
    throw sqlite::SqliteError(21 /* SQLITE_MISUSE */, 21, "Cannot operate on a closed database.");
  if (_check_same_thread && std::this_thread::get_id() != _opener_thread)
    throw sqlite::SqliteError(21, 21,
                              "SQLite objects created in a thread can only be used in that same "
                              "thread.");
  return *_conn;
}

bool SQLiteBackend::_is_new_database() {
  std::error_code ec;
  if (!std::filesystem::exists(_path, ec)) return true;
  const auto size = std::filesystem::file_size(_path, ec);
  if (ec) return true;
  return size == 0;
}

void SQLiteBackend::_connect() {
  sqlite::OpenOptions opts;
  opts.busy_timeout_ms = timeout_ms(_timeout);
  // The store holds the user's private memories: a new file, with its -wal
  // and -shm, is owner-only. A path whose links go round is refused before
  // SQLite would follow them to their end and write there.
  opts.owner_only = true;
  // A VACUUM's rebuilt copy of the store is made in the store's folder.
  opts.temp_files_beside = true;
  // Written through its one name: a file with another is refused here.
  opts.one_name = true;
  _conn = std::make_unique<sqlite::Connection>(_path, opts);
  sqlite::Connection& c = *_conn;
  const bool file_store = !is_memory();
  // Before the first table exists, so a new store reclaims space step by step.
  if (file_store && _is_new_database()) c.exec("PRAGMA auto_vacuum = INCREMENTAL");
  c.exec("PRAGMA foreign_keys = ON");
  if (file_store) {
    c.exec("PRAGMA journal_mode = WAL");
    c.exec("PRAGMA busy_timeout = 30000");
    // Integers from our own constants and options, never outside text.
    c.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", WAL_AUTOCHECKPOINT_PAGES).c_str());
  }
  c.exec(fmt::format("PRAGMA cache_size = -{}", PAGE_CACHE_MB * 1000).c_str());
  if (file_store && _mmap_size > 0)
    c.exec(fmt::format("PRAGMA mmap_size = {}", _mmap_size).c_str());
  c.exec("PRAGMA synchronous = NORMAL");
  c.exec("PRAGMA temp_store = MEMORY");
  // Deletion is final: freed pages are zeroed, so forgotten content does not
  // linger in the file's free pages.
  c.exec("PRAGMA secure_delete = ON");
}

bool SQLiteBackend::_detect_encrypted_marker() {
  // Fails closed: only a store without a metadata table counts as not
  // encrypted; any other failure to read the marker is raised, so a busy or
  // broken read never lets plaintext records into an encrypted store.
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  return read_encrypted_marker(conn());
}

void SQLiteBackend::_guard_plaintext_record_write(std::string_view kind) const {
  if (!_refuse_plaintext_records) return;
  throw PermanentPersistError(
      "Refusing to write a plaintext " + std::string(kind) + " into encrypted DB " +
      base::py_repr(_path) +
      " with the PLAIN SQLite backend: the encrypted backend cannot decrypt it and purges "
      "undecryptable rows on boot (see the plaintext-row purge note, S1552 -- the i-0096 "
      "edge-loss cause). Route node/edge writes through the daemon or the 'encrypted_sqlite' "
      "backend with the unlocked StorageEncryptionManager. (Metadata reads/writes remain "
      "allowed.)");
}

void SQLiteBackend::_guard_raw_record_write(std::string_view kind) {
  _guard_plaintext_record_write(kind);
  // Raw records carry their data in clear. On a store marked encrypted (also
  // when this backend may seal, or the marker appeared after opening) they
  // are refused until sealed raw writes exist.
  if (_detect_encrypted_marker())
    throw PermanentPersistError("Refusing to write plaintext raw " + std::string(kind) +
                                " records into encrypted DB " + base::py_repr(_path) +
                                ": raw record writes store their data unsealed. Import into an "
                                "encrypted store through the daemon or the 'encrypted_sqlite' "
                                "backend.");
}

void SQLiteBackend::close() {
  // A reclaim under way ends first; one that waits for the lock the caller
  // holds ends after the close, on a closed store. The retry thread never
  // waits for the lock, so it ends at once even when the caller holds it.
  _reclaim_thread->stop(!_db_lock.held_by_current_thread());
  _reclaim->stop();
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  _write_group_open = false;  // closing rolls back what the group held
  if (_conn) {
    _finish_pending_reclaim();
    _conn->close();
    _conn.reset();
  }
}

IdSet SQLiteBackend::last_unsaved_node_ids() const {
  std::lock_guard<std::mutex> g(unsaved_mu_);
  return *_last_unsaved_node_ids;
}

IdSet SQLiteBackend::last_unsaved_edge_ids() const {
  std::lock_guard<std::mutex> g(unsaved_mu_);
  return *_last_unsaved_edge_ids;
}

void SQLiteBackend::set_last_unsaved_node_ids(IdSet ids) {
  auto p = std::make_shared<const IdSet>(std::move(ids));
  std::lock_guard<std::mutex> g(unsaved_mu_);
  _last_unsaved_node_ids = std::move(p);
}

void SQLiteBackend::set_last_unsaved_edge_ids(IdSet ids) {
  auto p = std::make_shared<const IdSet>(std::move(ids));
  std::lock_guard<std::mutex> g(unsaved_mu_);
  _last_unsaved_edge_ids = std::move(p);
}

}  // namespace orvel::storage
