// EncryptedSQLiteBackend: opening, the encryption facts, the sealed row hooks,
// the metadata report, close, and the rules for rows that do not open.
#include "orvel/storage/encrypted_sqlite_backend.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/storage/cold_tier.hpp"
#include "orvel/storage/encrypted_sqlite_backend_internal.hpp"
#include "orvel/storage/encryption.hpp"
#include "orvel/storage/one_time_pass.hpp"
#include "orvel/storage/record_text.hpp"

namespace orvel::storage {

namespace encrypted_detail {

const base::Logger& logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.encrypted_sqlite_backend");
  return l;
}

// Tests the alphabet only, not length or padding, so true means "could be base64", not "is a valid
// record". A JSON record stored in clear fails at its first character, the brace, and empty data
// counts as not sealed. settle() therefore asks for a tag failure as well before it deletes a row.
bool looks_sealed(std::string_view data) noexcept {
  if (data.empty()) return false;
  for (char ch : data) {
    const bool b64 = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                     ch == '+' || ch == '/' || ch == '=';
    if (!b64) return false;
  }
  return true;
}

// An exception_ptr can only be read by throwing it again. The null check comes first because
// rethrowing a null pointer is undefined behaviour, and the last catch covers thrown values that
// are not std::exception.
std::string error_text(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return sqlite::cause_text(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace encrypted_detail

using encrypted_detail::logger;

namespace {

constexpr std::string_view kLockedManagerRefusal =
    "StorageEncryptionManager must be unlocked before creating EncryptedSQLiteBackend";

// Hands the path back so that the check can sit inside a constructor's initializer list, in front
// of the base constructor's argument. A null manager is refused the same way as a locked one.
const std::string& require_unlocked(const EncryptedSQLiteBackend::ManagerPtr& manager, const std::string& path) {
  if (!manager || !manager->is_unlocked()) throw StorageEncryptionError(std::string(kLockedManagerRefusal));
  return path;
}

// How many rows the key probe tries per table.
constexpr int kKeyProbeRows = 16;
// Rows named in one "kept" line.
constexpr std::size_t kKeptExamples = 5;

constexpr std::string_view kStaleEnvelopeWrite =
    "Refusing to write: the store's key envelope changed since this process unlocked it; open the store again";

}  // namespace

// ---- module functions -----------------------------------------------------------------------

OpenFailure open_failure_kind(const std::exception& e) noexcept {
  // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, which keeps
  // this function noexcept. The answer matters in ReadGuard::settle(): only a tag failure can lead
  // to a purge, and a refusal stops the whole read.
  if (dynamic_cast<const StorageTagFailure*>(&e) != nullptr) return OpenFailure::tag;
  if (dynamic_cast<const StorageEncryptionRefused*>(&e) != nullptr) return OpenFailure::refused;
  if (dynamic_cast<const StorageMalformedInput*>(&e) != nullptr) return OpenFailure::malformed;
  return OpenFailure::other;
}

// Works by cutting views of the compiler's location text. Any exception on the way, such as a
// failed allocation, becomes a fixed text, so naming a caller cannot stop the work being logged.
std::string _purge_caller(const std::source_location& caller) {
  try {
    const std::string_view file = caller.file_name();
    std::string_view function = caller.function_name();
    if (file.empty() || caller.line() == 0 || function.empty()) return "(caller not identifiable)";
    // "ret ns::Class::name(args)" -> "name"
    if (const auto paren = function.find('('); paren != std::string_view::npos) function = function.substr(0, paren);
    // The parameter list must already be gone here, since it may hold blanks and scopes of its
    // own. For example "bool ns::Store::load(const std::string&)" becomes "bool ns::Store::load",
    // then "ns::Store::load", then "load".
    if (const auto blank = function.rfind(' '); blank != std::string_view::npos) function = function.substr(blank + 1);
    if (const auto scope = function.rfind("::"); scope != std::string_view::npos) function = function.substr(scope + 2);
    std::string_view base = file;
    // Both separators are accepted because the compiler's file name may use either one.
    if (const auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) base = base.substr(slash + 1);
    return std::string(base) + ":" + std::to_string(caller.line()) + " in " + std::string(function);
  } catch (...) {
    return "(caller unavailable)";
  }
}

// ---- opening ----------------------------------------------------------------------------------

std::shared_ptr<EncryptedSQLiteBackend> EncryptedSQLiteBackend::open(const std::string& path,
                                                                     ManagerPtr encryption_manager,
                                                                     const SQLiteOptions& options) {
  // Before the base constructor makes the store's folder.
  require_unlocked(encryption_manager, path);
  // The check above has to stay ahead of this move, which leaves encryption_manager empty.
  return SQLiteBackend::open<EncryptedSQLiteBackend>(path, std::move(encryption_manager), options);
}

// The base is initialised before the members, so require_unlocked still sees the manager here, and
// only afterwards does the initializer of _enc move it away. A caller that constructs directly
// instead of through open() gets the same refusal.
EncryptedSQLiteBackend::EncryptedSQLiteBackend(OpenKey key, const std::string& path, ManagerPtr encryption_manager,
                                               const SQLiteOptions& options)
    : SQLiteBackend(key, require_unlocked(encryption_manager, path), options),
      _enc(std::move(encryption_manager)),
      _cold_path(path + ".cold") {}

EncryptedSQLiteBackend::~EncryptedSQLiteBackend() {
  // A reclaim under way on the reclaim thread (an owed rebuild nobody waits
  // for) uses the sidecar: it ends before the sidecar goes.
  _reclaim_thread->stop();
}

// The order matters: the metadata step needs the connection and schema from the base opening, the
// envelope has to be recorded before any purge can compare against it, and the heal comes last
// because it writes sealed rows through this class's hooks.
void EncryptedSQLiteBackend::_open() {
  // A sidecar an older version left open to others is narrowed with the
  // store's opening, not first when the tier is used (a daemon may serve for
  // long before its first forget). A path whose links go round is the
  // tier's to refuse when it opens the sidecar.
  try {
    narrow_cold_sidecar(_cold_path);
  } catch (const platform::FileError& e) {
    // A file error here is only logged, so a sidecar that cannot be narrowed does not keep the
    // store from opening.
    logger()->warn("[cold-tier] the sidecar {} was not checked for access by others: {}", _cold_path, e.what());
  }
  SQLiteBackend::_open();          // connection, schema (the sealed-store migration), marker
  _store_encryption_metadata();    // 4
  {
    // The envelope the manager was unlocked from.
    std::string envelope = read_envelope();
    // read_envelope() takes the store's lock, so it runs before this mutex is taken and the two
    // are not nested. envelope_unchanged() keeps to the same order.
    std::lock_guard<std::mutex> hold(_envelope_mu);
    _envelope = std::move(envelope);
    _envelope_generation = _enc->key_generation();
  }
  _refuse_plaintext_records = false;  // 5: every record this backend writes is sealed
  // 6: the heal's passes (nodes, edges, switch identities), the room their
  // log took given back once they have ended, then the rewrite that clears
  // away what they left in clear. A stop between them leaves that rewrite
  // owed, made once a later start serves the store.
  std::int64_t sealed = 0;
  // The count lives outside the step so that the catch below can still see it. If the node pass
  // returned 40 and the opening is then stopped in the edge pass, sealed is 40 and the clearing of
  // those rows is marked owed.
  try {
    _opening_step([this, &sealed] {
      sealed += _auto_encrypt_plaintext_nodes();
      sealed += _auto_encrypt_plaintext_edges();
      sealed += _auto_encrypt_plaintext_switch_identities();
      if (sealed > 0) _run_sealed_hook();
    });
    _clear_after_heal(sealed);
  } catch (const OpeningStopped&) {
    // With nothing counted as sealed there are no fresh clear-text copies to account for, so no
    // rebuild is owed. The stop is passed on in either case.
    if (sealed > 0) _owe_clearing_after_heal(sealed);
    throw;
  }
}

// Runs while OpeningStopped is being handled. A failure to mark the rebuild is logged and
// swallowed here, so that the caller still rethrows the stop and not this secondary error.
void EncryptedSQLiteBackend::_owe_clearing_after_heal(std::int64_t sealed) {
  const std::string name = std::filesystem::path(_path).filename().string();
  try {
    owe_rebuild();
  } catch (const std::exception& e) {
    logger()->warn(
        "[SEC-HEAL] the clear-text copies of {} sealed rows stay in {} until it is next vacuumed: the opening "
        "stopped before their clearing, and its rebuild could not be marked owed ({})",
        sealed, name, sqlite::cause_text(e));
    return;
  }
  logger()->warn(
      "[SEC-HEAL] the opening stopped before the clear-text copies of {} sealed rows were cleared out of {}: the "
      "rebuild of the store that clears them is owed, and made {}",
      sealed, name, OWED_REBUILD_IS_MADE);
}

// Brings the three metadata rows up to date in one commit, and writes nothing when they already
// agree, so an ordinary reopening leaves the table untouched.
void EncryptedSQLiteBackend::_store_encryption_metadata() {
  std::optional<std::string> version = _enc->envelope_version();
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Connection& c = conn();
  std::map<std::string, std::string> stored;
  for (auto& row : c.query("SELECT key, value FROM metadata WHERE key IN ('encrypted', 'encryption_version', "
                           "'schema_version')")) {
    // get_if gives null when a column does not hold text. Such a row is left out of the map, is
    // then treated as missing, and gets replaced below.
    const auto* key = std::get_if<std::string>(&row[0]);
    const auto* value = std::get_if<std::string>(&row[1]);
    if (key && value) stored[*key] = *value;
  }
  // The manager's own version wins, then a non-empty stored one, and the 2.0 default comes last.
  // Without the middle step, a manager that reports no version would overwrite what the store
  // already says.
  if (!version) {
    auto it = stored.find("encryption_version");
    version = (it != stored.end() && !it->second.empty()) ? it->second : std::string(STORAGE_ENCRYPTION_VERSION_V2);
  }
  auto stored_is = [&](const char* key, std::string_view value) {
    auto it = stored.find(key);
    return it != stored.end() && it->second == value;
  };
  // A store stamped by a newer version keeps its stamp (versions compare as
  // numbers, "10.0.0" is not older than "2.1.0").
  std::optional<std::string> schema;
  if (auto it = stored.find("schema_version"); it != stored.end()) schema = it->second;
  const bool schema_behind = _version_is_older(schema, SCHEMA_VERSION);
  // For example, a store holding "true", the same encryption version and schema "2.1.0" returns
  // here. With schema "2.0.0" it goes on and all three rows are written; with "10.0.0" and a
  // different encryption version only the first two are.
  if (stored_is("encrypted", "true") && stored_is("encryption_version", *version) && !schema_behind) return;
  const char* upsert = "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)";
  c.execute(upsert, {std::string("encrypted"), std::string("true")});
  c.execute(upsert, {std::string("encryption_version"), *version});
  if (schema_behind) c.execute(upsert, {std::string("schema_version"), std::string(SCHEMA_VERSION)});
  c.commit();
}

// Only the exact text "true" counts. A missing row, a number or "True" all answer false.
bool EncryptedSQLiteBackend::is_encrypted_database() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  auto row = conn().query_one("SELECT value FROM metadata WHERE key = ?", {std::string("encrypted")});
  if (!row) return false;
  const auto* value = std::get_if<std::string>(&(*row)[0]);
  return value != nullptr && *value == "true";
}

// ---- hooks ------------------------------------------------------------------------------------

RecordCipher* EncryptedSQLiteBackend::_embedding_enc() { return _enc.get(); }

// A changed envelope is refused before anything is sealed, since the record would go under a key
// the store may no longer use. The record type and id given to encrypt_record are part of the
// seal: a reader must pass the same pair, as probe_key() does, or the record will not open.
SQLiteBackend::NodeRowValues EncryptedSQLiteBackend::_node_row(const core::MemoryNode& node) {
  if (envelope_changed()) throw StorageEncryptionRefused(std::string(kStaleEnvelopeWrite));
  // The vector is sealed in its own column; the content in the record alone
  // (record_text.hpp).
  const std::string sealed = _enc->encrypt_record(node.record_text(true), "nodes", node.id);
  NodeRowValues row = _node_column_values(node, sealed);
  // Index 1 is the content column. It is overwritten last, so whatever _node_column_values put
  // there never reaches the table in clear.
  row[1] = std::string(ENCRYPTED_CONTENT_SENTINEL);
  return row;
}

// Endpoints, type and weight are written twice: in clear columns, so the graph can be walked
// without a key, and inside the sealed record in column 5. The edge's id is bound into the seal,
// so a record copied to another edge's row does not open.
SQLiteBackend::EdgeRowValues EncryptedSQLiteBackend::_edge_row(const core::MemoryEdge& edge) {
  if (envelope_changed()) throw StorageEncryptionRefused(std::string(kStaleEnvelopeWrite));
  EdgeRowValues row;
  row[0] = edge.id;
  row[1] = edge.source_node;
  row[2] = edge.target_node;
  row[3] = std::string(core::value_text(edge.relationship.type));
  row[4] = edge.weight.current;
  row[5] = _enc->encrypt_record(stored_record_text(edge.to_dict()), "edges", edge.id);
  return row;
}

// ---- metadata and lifecycle -------------------------------------------------------------------

StorageMetadata EncryptedSQLiteBackend::get_metadata() {
  StorageMetadata meta = SQLiteBackend::get_metadata();
  base::Json& extra = *meta.extra;
  // Assigning by key to a JSON value such as an array or a string throws, so anything that is not
  // an object is replaced first.
  if (!extra.is_object()) extra = base::Json::object();
  extra["encrypted"] = true;
  extra["encryption_version"] = _enc->envelope_version().value_or(std::string(STORAGE_ENCRYPTION_VERSION_V2));
  meta.version = std::string(SCHEMA_VERSION);
  return meta;
}

// The key is wiped before the connection is closed, so it is gone even if closing raises, and a
// failed wipe does not keep the connection open. The locks are taken in the order store, then
// sidecar.
void EncryptedSQLiteBackend::close() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (_enc) {
    try {
      _enc->wipe();
    } catch (const std::exception& e) {
      logger()->debug("Encryption manager wipe on close failed: {}", sqlite::cause_text(e));
    }
  }
  SQLiteBackend::close();
  std::lock_guard<std::mutex> cold_hold(_cold_mu);
  // Null when the cold tier was never used by this backend.
  if (_cold) _cold->close();
}

// ---- is the key the store's? ------------------------------------------------------------------

void EncryptedSQLiteBackend::note_key_opened() {
  // Stores the key generation instead of a plain flag, so the proof expires by itself: a success
  // noted at generation 3 no longer counts once the manager is re-keyed to 4. The release store
  // pairs with the acquire load in key_opens_store().
  _key_opened_generation.store(_enc->key_generation(), std::memory_order_release);
}

bool EncryptedSQLiteBackend::key_opens_store(std::string_view except_id) {
  const std::uint64_t generation = _enc->key_generation();
  if (generation != 0 && _key_opened_generation.load(std::memory_order_acquire) == generation) return true;
  // No row to try counts as no proof. In a store whose only sealed row is the one that failed, the
  // probe has nothing left, this answers false, and settle() raises instead of deleting that row.
  return probe_key(except_id).value_or(false);
}

std::optional<bool> EncryptedSQLiteBackend::probe_key(std::string_view except_id) {
  bool tried = false;
  struct Probe {
    const char* sql;
    const char* record_type;
  };
  static constexpr Probe kProbes[] = {
      {"SELECT id, data FROM nodes WHERE length(data) > 0 LIMIT ?", "nodes"},
      {"SELECT id, data FROM edges WHERE length(data) > 0 LIMIT ?", "edges"},
  };
  for (const Probe& probe : kProbes) {
    std::vector<SealedRow> rows;
    {
      // The lock covers the SELECT alone. Rows are copied out, so the slower decryption below does
      // not hold up other users of the connection.
      std::lock_guard<InstrumentedRLock> hold(_db_lock);
      sqlite::Statement st = conn().prepare(probe.sql);
      // One row more than the limit, because the excluded row may be among them: 17 are fetched
      // and 16 are still there to try.
      st.bind_int(1, kKeyProbeRows + 1);
      while (st.step()) {
        if (st.column_type(1) != 3 /* SQLITE_TEXT */) continue;
        rows.emplace_back(std::string(st.column_text(0)), std::string(st.column_text(1)));
      }
    }
    for (const auto& [id, data] : rows) {
      // None of these says anything about the key: the excluded row is the one in doubt, an
      // archive pointer has its payload in the sidecar, and a record in clear was never sealed.
      if (id == except_id || is_cold_sentinel(data) || !encrypted_detail::looks_sealed(data)) continue;
      // Set before the attempt, so that a failure ends as "no row opens" (false) and not as
      // "nothing to try" (no value).
      tried = true;
      try {
        // Only the fact that it opened matters, so the plaintext is wiped at once.
        _enc->decrypt_record(data, probe.record_type, id).wipe();
        note_key_opened();
        return true;
      } catch (const StorageEncryptionError&) {
        // this one does not open either; try the next
      }
    }
  }
  if (!tried) return std::nullopt;
  return false;
}

// ---- has the envelope changed? ----------------------------------------------------------------

std::string EncryptedSQLiteBackend::read_envelope() {
  // The sort makes the text repeatable: two readings of an unchanged envelope must compare equal
  // byte for byte, whatever order the table would return.
  std::string sql = "SELECT key, value FROM metadata WHERE key IN ('encryption_salt', 'encryption_version', "
                    "'wrapped_dek', 'wrapped_dek_recovery'";
  for (std::string_view key : PQEnvelope::METADATA_KEYS) sql += ", '" + std::string(key) + "'";
  sql += ") ORDER BY key";
  std::string envelope;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  for (auto& row : conn().query(sql)) {
    const auto* key = std::get_if<std::string>(&row[0]);
    const auto* value = std::get_if<std::string>(&row[1]);
    if (!key) continue;
    envelope += *key;
    envelope += '=';
    // A row without a text value still leaves its "key=" line, so it compares as different from a
    // row that is missing altogether.
    if (value) envelope += *value;
    envelope += '\n';
  }
  return envelope;
}

// Called by settle() as the last check before deleting. Once the answer has been false it stays
// false for the life of this backend.
bool EncryptedSQLiteBackend::envelope_unchanged(std::string_view kind, std::size_t rows) {
  if (envelope_changed()) return false;
  const std::uint64_t generation = _enc->key_generation();
  // Read afresh from the store, and before _envelope_mu is taken, because the reading needs the
  // store's lock.
  std::string now = read_envelope();
  {
    std::lock_guard<std::mutex> hold(_envelope_mu);
    if (generation != _envelope_generation) {
      // This process re-keyed the manager itself (it wrote that envelope):
      // the stored envelope is the one its key now belongs to.
      _envelope = std::move(now);
      _envelope_generation = generation;
      return true;
    }
    if (now == _envelope) return true;
  }
  // The exchange returns the earlier value, so of several readers that find the change at once
  // only the first sets the write lock and logs the error. The others just get false.
  if (!_envelope_changed.exchange(true, std::memory_order_acq_rel)) {
    set_incident_write_lock(true);
    logger()->error(
        "[AUTO-CLEANUP] NOT deleting {} {} row(s) that did not open: the store's key envelope is no longer the one "
        "this process unlocked it from (another process changed the key, e.g. a key rotation), so these rows are "
        "most likely sealed under a key this process does not hold. Nothing was deleted; record writes to this "
        "store are refused until it is opened again.",
        rows, kind);
  }
  return false;
}

// ---- ReadGuard --------------------------------------------------------------------------------

void EncryptedSQLiteBackend::ReadGuard::opened() {
  // One success per read is enough. It vouches for the key in settle() without a probe, and later
  // rows skip the atomic store.
  if (opened_any_) return;
  opened_any_ = true;
  backend_.note_key_opened();
}

// Only whether the data looked sealed and the error as text are kept, so a long list of failures
// does not hold the payloads in memory. Nothing is decided until settle(), when it is known
// whether any other row opened.
void EncryptedSQLiteBackend::ReadGuard::failed(const std::string& id, std::string_view data, OpenFailure failure,
                                               const std::exception_ptr& error) {
  failed_.push_back(Failed{id, encrypted_detail::looks_sealed(data), failure, encrypted_detail::error_text(error)});
}

void EncryptedSQLiteBackend::ReadGuard::keep(const Failed& row, std::string_view reason) {
  ++kept_count_;
  // The count goes up for each kept row, but only the first five are named. With seven kept rows
  // the log line says 7, lists five and ends in "; ...".
  if (kept_.size() < kKeptExamples) kept_.push_back((row.id.empty() ? "(empty-id)" : row.id) + " (" + std::string(reason) + ")");
}

void EncryptedSQLiteBackend::ReadGuard::log_kept() const {
  if (kept_count_ == 0) return;
  std::string examples;
  for (const auto& item : kept_) examples += (examples.empty() ? "" : "; ") + item;
  if (kept_count_ > kept_.size()) examples += "; ...";
  logger()->warn("[AUTO-CLEANUP] kept {} {} row(s) that did not open -- not proven corrupt, NOT deleted: {}",
                 kept_count_, kind_ == Kind::node ? "node" : "edge", examples);
}

// Decides the fate of the rows that failed during one read and returns how many were purged. Every
// check that can refuse the whole read stands before the purge loop, so when one of them throws,
// no row has been deleted.
std::int64_t EncryptedSQLiteBackend::ReadGuard::settle(const std::source_location& caller) {
  if (failed_.empty()) return 0;
  const char* kind = kind_ == Kind::node ? "node" : "edge";
  StorageEncryptionManager& enc = *backend_._enc;
  // A refusal is about the manager, not the row.
  for (const Failed& row : failed_) {
    // One refusal among the failures is enough. With three tag failures and one refused row this
    // throws, and all four stay.
    if (row.failure == OpenFailure::refused)
      throw StorageEncryptionRefused(std::string("Refusing to treat undecryptable ") + kind +
                                     " rows as corrupt: the storage encryption manager refused to open them (" +
                                     row.error + "). Nothing was deleted.");
  }
  // The pointers refer into failed_, which must not grow while they are in use. Nothing below adds
  // to it; keep() adds to kept_ only.
  std::vector<const Failed*> suspects;
  for (const Failed& row : failed_) {
    if (row.failure == OpenFailure::tag && row.sealed_form) suspects.push_back(&row);
  }
  if (!suspects.empty()) {
    if (!enc.is_unlocked())
      throw StorageEncryptionRefused(std::string("Refusing to treat undecryptable ") + kind +
                                     " rows as corrupt: the storage encryption manager is not unlocked. Nothing was "
                                     "deleted.");
    // A row cannot vouch for the key that failed on it, so the first suspect is left out of the
    // probe. The probe is skipped when this read already opened a row.
    if (!opened_any_ && !backend_.key_opens_store(suspects.front()->id))
      throw StorageEncryptionError(std::string("Refusing to treat undecryptable ") + kind + " row " +
                                   suspects.front()->id +
                                   " as corrupt: the current data key opens none of this store's rows, so it is not "
                                   "this store's key (wrong key envelope or another store's manager). Nothing was "
                                   "deleted.");
  }
  const bool may_purge = enc.holds_master_key();
  // The envelope is read again only when something is about to be deleted. Without a master key
  // the suspects are kept in any case, so the check is not needed.
  if (may_purge && !suspects.empty() && !backend_.envelope_unchanged(kind, suspects.size()))
    throw StorageEncryptionError(std::string("Refusing to treat undecryptable ") + kind +
                                 " rows as corrupt: the store's key envelope changed since this process unlocked "
                                 "it, so its key is no longer the store's. Nothing was deleted; record writes are "
                                 "refused until the store is opened again.");
  std::int64_t purged = 0;
  for (const Failed& row : failed_) {
    if (row.failure == OpenFailure::tag && row.sealed_form) {
      if (!may_purge) {
        // The legacy key could not be tried without a master key, so a tag failure is no proof of
        // damage and the row stays.
        keep(row, "did not authenticate, but without a master key a legacy 1.0 record cannot be told from a "
                  "damaged one");
        continue;
      }
      if (kind_ == Kind::node)
        backend_._purge_corrupt_node(row.id, caller);
      else
        backend_._purge_corrupt_edge(row.id);
      // Counts rows handed to a purge. Both purge functions return nothing, so this number does
      // not confirm that each delete succeeded.
      ++purged;
    } else if (!row.sealed_form) {
      keep(row, "not a sealed record: empty, or stored in clear");
    } else {
      // Malformed records and other errors end here: they look sealed, but no tag check failed, so
      // the row stays and the log gives the error's own text.
      keep(row, row.error);
    }
  }
  log_kept();
  return purged;
}

}  // namespace orvel::storage
