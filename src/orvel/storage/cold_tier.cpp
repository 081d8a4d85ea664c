// The cold sidecar (archived node payloads) and the store's delete guard and
// delete audit triggers.
#include "orvel/storage/cold_tier.hpp"

#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

// Moves payloads of archived nodes into a separate SQLite file and puts triggers on the store that
// guard and record the deletion of their rows. The tier's operations take its recursive lock and
// reach the sidecar through _connect, which opens it on demand, so a closed tier comes back to
// life on the next call. Space is reclaimed by rebuild and then fold; a fold that cannot finish
// stays pending in _reclaim, which retries through retry_pending_reclaim. The free functions work
// on a store connection the caller passes in, and those that write also commit it, ending whatever
// transaction the caller had open.
const base::Logger& cold_tier_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.cold_tier");
  return l;
}

constexpr int kColdBusyTimeoutMs = 30000;

constexpr const char* kCreateColdNodes =
    "CREATE TABLE IF NOT EXISTS cold_nodes (id TEXT PRIMARY KEY, data TEXT NOT NULL, "
    "bytes INTEGER NOT NULL, archived_at TEXT NOT NULL)";

// The pointer test inside the triggers: the stored value as text, LIKE the
// prefix followed by anything.
#define ORVEL_COLD_ARCHIVED_TEST "CAST(OLD.data AS TEXT) LIKE 'OCOLDv1:%'"
// The same test on a row read, not one being deleted.
#define ORVEL_COLD_ARCHIVED_ROW_TEST "CAST(data AS TEXT) LIKE 'OCOLDv1:%'"

// Uses the triggers' own LIKE test, which is wider than is_cold_sentinel: LIKE ignores ASCII case
// and the CAST also admits blobs, so 'ocoldv1:n7' matches here but not there.
constexpr const char* kArchivedRowSql = "SELECT 1 FROM nodes WHERE id = ? AND " ORVEL_COLD_ARCHIVED_ROW_TEST;

// Dropping the trigger before creating it lets a repeated install replace its body, while the
// table and its rows stay. The audit row is written inside the deleting transaction, so a rollback
// removes it too.
constexpr const char* _INSTALL_AUDIT_SQL =
    "CREATE TABLE IF NOT EXISTS cold_delete_audit (node_id TEXT NOT NULL, "
    "deleted_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "DROP TRIGGER IF EXISTS trg_cold_delete_audit;"
    "CREATE TRIGGER trg_cold_delete_audit BEFORE DELETE ON nodes FOR EACH ROW "
    "WHEN " ORVEL_COLD_ARCHIVED_TEST " BEGIN "
    "INSERT INTO cold_delete_audit (node_id) VALUES (OLD.id); END;";

// ABORT undoes the whole DELETE statement but leaves the transaction open: if one of five matched
// rows is archived without a permit, none of the five goes.
constexpr const char* _INSTALL_GUARD_SQL =
    "CREATE TABLE IF NOT EXISTS cold_delete_permit (node_id TEXT PRIMARY KEY);"
    "DROP TRIGGER IF EXISTS trg_cold_delete_permit;"
    "CREATE TRIGGER trg_cold_delete_permit BEFORE DELETE ON nodes FOR EACH ROW "
    "WHEN " ORVEL_COLD_ARCHIVED_TEST
    " AND NOT EXISTS (SELECT 1 FROM cold_delete_permit WHERE node_id = OLD.id) BEGIN "
    "SELECT RAISE(ABORT, 'refusing to delete an archived node: the payload is in the cold "
    "sidecar, so a row that will not decrypt here means a read path that did not resolve the "
    "pointer, not a corrupt belief'); END;";

#undef ORVEL_COLD_ARCHIVED_TEST
#undef ORVEL_COLD_ARCHIVED_ROW_TEST

// Repeated outside the guard's script because permits can be given or revoked on a store where the
// guard was never installed.
constexpr const char* kCreatePermitTable =
    "CREATE TABLE IF NOT EXISTS cold_delete_permit (node_id TEXT PRIMARY KEY)";

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00"
std::string archived_now() { return base::format_iso(base::system_clock().now()); }

}  // namespace

// ---- pointers ------------------------------------------------------------------------------

std::string make_cold_sentinel(std::string_view node_id) {
  std::string out(COLD_SENTINEL_PREFIX);
  out.append(node_id);
  return out;
}

bool is_cold_sentinel(std::string_view value) noexcept { return value.starts_with(COLD_SENTINEL_PREFIX); }

bool is_cold_sentinel(const sqlite::Value& value) noexcept {
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && is_cold_sentinel(std::string_view(*text));
}

std::string sentinel_node_id(std::string_view value) {
  // substr throws when its start lies past the end, so short values return early. "OCOLDv1:n7"
  // gives "n7", and the bare prefix gives an empty string.
  if (value.size() <= COLD_SENTINEL_PREFIX.size()) return {};
  return std::string(value.substr(COLD_SENTINEL_PREFIX.size()));
}

base::Json ColdTierStats::to_dict() const {
  base::Json out = base::Json::object();
  out["nodes"] = nodes;
  out["bytes"] = bytes;
  out["path"] = path;
  return out;
}

void narrow_cold_sidecar(const std::string& path) {
  // SQLite keeps the -wal and -shm beside the file the links lead to.
  const std::string file = platform::follow_links(path).string();
  for (const char* suffix : {"", "-wal", "-shm"}) platform::narrow_to_owner_only(file + suffix);
}

// ---- the tier ------------------------------------------------------------------------------

ColdTier::ColdTier(std::string path)
    : _path(std::move(path)), _reclaim("orvel-coldrecl", [this] { return retry_pending_reclaim(); }) {}

// Goes through close so that the retry thread has ended before the connection, lock and path it
// uses are destroyed.
ColdTier::~ColdTier() { close(); }

// Takes no lock itself: two unlocked callers could both find _conn empty and open the sidecar
// twice.
sqlite::Connection& ColdTier::_connect() {
  if (_conn) return *_conn;
  const std::filesystem::path parent = std::filesystem::path(_path).parent_path();
  // A bare file name has an empty parent, for which there is no folder to create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  narrow_cold_sidecar(_path);
  sqlite::OpenOptions options;
  options.busy_timeout_ms = kColdBusyTimeoutMs;
  options.owner_only = true;
  options.temp_files_beside = true;  // a VACUUM's copy stays beside the sidecar
  options.one_name = true;           // written through its one name, as the store is
  auto conn = std::make_unique<sqlite::Connection>(_path, options);
  conn->exec("PRAGMA journal_mode=WAL");
  // Dropped payloads are zeroed where they stood, so folding the log in
  // takes them out of the file even before a VACUUM rebuilds it.
  conn->exec("PRAGMA secure_delete = ON");
  conn->exec(kCreateColdNodes);
  conn->commit();
  _conn = std::move(conn);
  // A truncation still pending when the tier was closed goes on.
  if (_reclaim.pending()) _reclaim.schedule();
  return *_conn;
}

std::int64_t ColdTier::put(std::string_view node_id, const std::optional<std::string>& payload) {
  if (node_id.empty()) throw base::ValueError("cold tier requires a node id");
  if (!payload) throw base::ValueError("refusing to archive a null payload");
  // Characters, as the sidecar counts them; sealed records are ASCII, so for
  // them this is the byte length.
  std::int64_t size = 0;
  try {
    // Counts code points, so "é" adds 1 although it takes two bytes in UTF-8. This number goes
    // into the bytes column and into the sum that stats reports.
    size = static_cast<std::int64_t>(base::cp_len(*payload));
  } catch (const std::exception&) {
    // Text that cannot be counted is still archived, with its byte length instead.
    size = static_cast<std::int64_t>(payload->size());
  }
  std::lock_guard<std::recursive_mutex> hold(_lock);
  sqlite::Connection& c = _connect();
  // Archiving the same id again overwrites its payload, size and time, so a node has at most one
  // row.
  c.execute(
      "INSERT INTO cold_nodes (id, data, bytes, archived_at) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO "
      "UPDATE SET data = excluded.data, bytes = excluded.bytes, archived_at = excluded.archived_at",
      {std::string(node_id), *payload, size, archived_now()});
  c.commit();
  return size;
}

// Dropping an unknown id is no error and returns false. The old payload can remain in the log
// until a fold succeeds.
bool ColdTier::drop(std::string_view node_id) {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  sqlite::Connection& c = _connect();
  const std::int64_t changed = c.execute("DELETE FROM cold_nodes WHERE id = ?", {std::string(node_id)});
  c.commit();
  return changed > 0;
}

std::string ColdTier::get(std::string_view node_id) {
  std::optional<sqlite::Row> row;
  {
    std::lock_guard<std::recursive_mutex> hold(_lock);
    row = _connect().query_one("SELECT data FROM cold_nodes WHERE id = ?", {std::string(node_id)});
  }
  if (row) {
    // A row whose data is not text falls through to the same error as a missing row.
    if (const auto* text = std::get_if<std::string>(&(*row)[0])) return *text;
  }
  throw ColdPayloadMissing("node " + std::string(node_id) + " is marked archived but has no payload in " + _path +
                           ". The hot stub is intact and was NOT purged; restore the sidecar or re-archive from a "
                           "backup.");
}

bool ColdTier::has(std::string_view node_id) {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  return _connect().query_one("SELECT 1 FROM cold_nodes WHERE id = ?", {std::string(node_id)}).has_value();
}

bool ColdTier::vacuum() {
  // Held across both steps, and taken again inside each, so no other thread can write through this
  // tier between the rebuild and the fold.
  std::lock_guard<std::recursive_mutex> hold(_lock);
  _connect();  // a sidecar that cannot be opened is raised
  try {
    rebuild();
  } catch (const std::exception& e) {
    cold_tier_logger()->warn("[cold-tier] VACUUM failed on {} -- rows are gone but their pages are NOT reclaimed: {}",
                             _path, sqlite::cause_text(e));
    // Returns without folding, so a failed rebuild neither cuts the log nor schedules a retry.
    return false;
  }
  try {
    // False here means a reader held the log; fold has already scheduled the retry and dealt with
    // the warning.
    return fold();
  } catch (const std::exception& e) {
    cold_tier_logger()->warn("[cold-tier] the write-ahead log of {} could not be folded in: {}", _path,
                             sqlite::cause_text(e));
    return false;
  }
}

void ColdTier::open() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  _connect();
}

std::int64_t ColdTier::rebuilt_bytes() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  // The qualifier is needed: unqualified, the name would find this member, which takes no
  // arguments.
  return storage::rebuilt_bytes(_connect());
}

void ColdTier::rebuild() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  sqlite::Connection& c = _connect();
  run_reclaim_step_hook("rebuild", _path);
  // SQLite refuses VACUUM inside a transaction, so this relies on put and drop having committed
  // before they release the lock.
  c.exec("VACUUM");
}

bool ColdTier::fold() {
  std::lock_guard<std::recursive_mutex> hold(_lock);
  sqlite::Connection& c = _connect();
  // A reader of an older snapshot (a backup copying the sidecar) keeps the
  // dropped payloads in the old pages and the log for as long as it reads:
  // the wait is brief and the rest is left pending.
  try {
    run_reclaim_step_hook("fold", _path);
    if (truncate_wal(c, RECLAIM_BRIEF_BUSY_MS)) {
      // Also settles a truncation left pending by an earlier fold.
      _reclaim.complete();
      return true;
    }
  } catch (const std::exception&) {
    // An error leaves the log uncut just as a reader does, so the retry is scheduled before the
    // caller sees the exception.
    _reclaim.schedule();
    throw;
  }
  if (_reclaim.schedule())
    cold_tier_logger()->warn(
        "[cold-tier] the write-ahead log of {} could not be truncated: another connection is reading the sidecar; "
        "dropped payloads stay in it and its -wal until the last reader is done (retrying in the background)",
        _path);
  return false;
}

bool ColdTier::retry_pending_reclaim() {
  // Waiting here could deadlock with close, which may run with the lock held while it waits for
  // this thread to end. A missed try only means another one later.
  std::unique_lock<std::recursive_mutex> hold(_lock, std::try_to_lock);
  if (!hold.owns_lock() || !_conn) return false;
  run_reclaim_step_hook("fold", _path);
  // Zero wait, since foreground calls would be blocked on the lock meanwhile.
  if (!truncate_wal(*_conn, 0)) return false;
  cold_tier_logger()->info("[cold-tier] the pending truncation of {} is done: dropped payloads have left the sidecar "
                           "and its log",
                           _path);
  // Released first so that the callback can take its owner's locks without holding the tier's.
  hold.unlock();
  if (_on_retried_fold) _on_retried_fold();
  return true;
}

ColdTierStats ColdTier::stats() {
  ColdTierStats out;
  out.path = _path;
  std::lock_guard<std::recursive_mutex> hold(_lock);
  // SUM over an empty table is NULL, which COALESCE turns into 0. Two payloads of 120 and 80
  // characters give nodes 2 and bytes 200.
  if (auto row = _connect().query_one("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM cold_nodes")) {
    if (const auto* n = std::get_if<std::int64_t>(&(*row)[0])) out.nodes = *n;
    if (const auto* b = std::get_if<std::int64_t>(&(*row)[1])) out.bytes = *b;
  }
  return out;
}

void ColdTier::close() {
  // The retry thread only tries the lock, so it ends at once even when the
  // caller holds it.
  _reclaim.stop();
  std::lock_guard<std::recursive_mutex> hold(_lock);
  // A tier that was never opened, or is already closed, has nothing to settle.
  if (!_conn) return;
  // The last try needs the live connection, so it comes before the close below. Failure is only
  // logged, and closing goes on.
  if (!_reclaim.settle(*_conn)) {
    cold_tier_logger()->warn(
        "[cold-tier] closing {} with its write-ahead log still untruncated (another connection is reading it): "
        "dropped payloads stay in it and its -wal until it is next vacuumed",
        _path);
  }
  _conn->close();
  _conn.reset();
}

// ---- delete guard and audit --------------------------------------------------------------------

void install_delete_audit(sqlite::Connection& conn) {
  conn.exec(_INSTALL_AUDIT_SQL);
  conn.commit();
}

void install_delete_guard(sqlite::Connection& conn) {
  conn.exec(_INSTALL_GUARD_SQL);
  conn.commit();
}

// Removes the trigger only; the recorded deletions stay readable through read_delete_audit.
void uninstall_delete_audit(sqlite::Connection& conn) {
  conn.exec("DROP TRIGGER IF EXISTS trg_cold_delete_audit");
  conn.commit();
}

// Permits stay in their table, so those not revoked count again if the guard is reinstalled.
void uninstall_delete_guard(sqlite::Connection& conn) {
  conn.exec("DROP TRIGGER IF EXISTS trg_cold_delete_permit");
  conn.commit();
}

namespace {

// Matches by name alone and does not compare the trigger's body.
bool cold_trigger_exists(sqlite::Connection& conn, const char* name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?", {std::string(name)})
      .has_value();
}

}  // namespace

bool delete_audit_is_installed(sqlite::Connection& conn) { return cold_trigger_exists(conn, "trg_cold_delete_audit"); }

bool delete_guard_is_installed(sqlite::Connection& conn) { return cold_trigger_exists(conn, "trg_cold_delete_permit"); }

// Looks only at the row, so it can return true while neither trigger is installed.
bool delete_guard_applies(sqlite::Connection& conn, std::string_view node_id) {
  return conn.query_one(kArchivedRowSql, {std::string(node_id)}).has_value();
}

// Call this before the delete, and revoke_delete_permit after it: the trigger only reads the
// permit and does not use it up. Permitting the same id twice changes nothing.
void permit_delete(sqlite::Connection& conn, std::string_view node_id) {
  conn.exec(kCreatePermitTable);
  conn.execute("INSERT OR IGNORE INTO cold_delete_permit (node_id) VALUES (?)", {std::string(node_id)});
  conn.commit();
}

void revoke_delete_permit(sqlite::Connection& conn, std::string_view node_id) {
  // With the table created first, revoking on a store that never had a permit does nothing instead
  // of failing.
  conn.exec(kCreatePermitTable);
  conn.execute("DELETE FROM cold_delete_permit WHERE node_id = ?", {std::string(node_id)});
  conn.commit();
}

std::vector<std::pair<std::string, std::string>> read_delete_audit(sqlite::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    // deleted_at has whole seconds, so rowid orders deletions that share one.
    for (auto& row : conn.query("SELECT node_id, deleted_at FROM cold_delete_audit ORDER BY deleted_at, rowid")) {
      const auto* id = std::get_if<std::string>(&row[0]);
      const auto* at = std::get_if<std::string>(&row[1]);
      out.emplace_back(id ? *id : std::string(), at ? *at : std::string());
    }
  } catch (const sqlite::SqliteError& e) {
    if (std::string_view(e.kind()) != "OperationalError") throw;
    cold_tier_logger()->debug("cold delete audit not readable: {}", e.what());
    // Drops rows already collected, so a read that fails midway yields an empty list and not a
    // partial one.
    return {};
  }
  return out;
}

}  // namespace orvel::storage
