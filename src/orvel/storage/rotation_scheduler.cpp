/*
 * Grades the age of a store's wrapping key (KEK) and data key (DEK) from timestamps in its
 * metadata table, and replaces either key on demand or when it is overdue. Each rotation works on
 * a connection of its own and takes the write lock before it reads the envelope, so the new
 * envelope, timestamps and history entry are committed together or rolled back together. A KEK
 * rotation rewrites metadata alone, while a DEK rotation first proves that the rows open, then
 * seals them again under the new key. Companion stores are committed after the main store. The
 * encryption manager is shared with the caller, so a failed DEK rotation must put the old key back
 * into it.
 */
#include "orvel/storage/rotation_scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <span>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/security/crypto/memory_protection.hpp"
#include "orvel/storage/cold_tier.hpp"
#include "orvel/storage/sqlite_backend.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::storage {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::OpenOptions;

namespace {

const base::Logger& rotation_scheduler_logger() {
  static const base::Logger& l = base::get_logger("orvel.security.crypto.rotation_scheduler");
  return l;
}

constexpr int kRotationBusyMs = 30'000;
// Rows re-read per chunk of a re-seal pass.
constexpr std::int64_t kResealChunk = 512;

std::mutex& sibling_registry_mutex() {
  static std::mutex m;
  return m;
}
// Returns the shared pointer by reference, so a caller must hold sibling_registry_mutex for as
// long as it reads or replaces it.
std::shared_ptr<SiblingFieldStores>& sibling_registry() {
  // Never destroyed: threads and destructors that run as the process ends use it.
  static std::shared_ptr<SiblingFieldStores>& stores = *new std::shared_ptr<SiblingFieldStores>;
  return stores;
}

// Eight random bytes written as hex, so an id is 16 characters long. The same id ties together the
// history entry, the log lines and the events of one rotation.
std::string new_rotation_id() {
  const auto bytes = base::random_bytes(8);
  return base::hex_encode(bytes.data(), bytes.size());
}

// A connection of the scheduler's own: 30 s for locks, WAL journal. One
// that `rewrites` the store opens it only through its one name.
std::unique_ptr<Connection> open_rotation_connection(const std::string& db_path, bool foreign_keys,
                                                     bool rewrites = false) {
  OpenOptions o;
  o.create = false;
  o.busy_timeout_ms = kRotationBusyMs;
  o.one_name = rewrites;
  auto conn = std::make_unique<Connection>(db_path, o);
  conn->exec("PRAGMA journal_mode=WAL");
  conn->exec("PRAGMA busy_timeout=30000");
  if (foreign_keys) conn->exec("PRAGMA foreign_keys=ON");
  return conn;
}

// A missing row and a value that is not stored as text both come back as no value. An empty text
// is returned as it is, which is why callers that need content also test for empty.
std::optional<std::string> meta_text(Connection& conn, std::string_view key) {
  auto row = conn.query_one("SELECT value FROM metadata WHERE key = ?", {std::string(key)});
  if (!row || row->empty()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&(*row)[0])) return *s;
  return std::nullopt;
}

// Replaces the row of an existing key. Inside a rotation it runs in the open transaction, so the
// value disappears again on a rollback.
void put_meta(Connection& conn, std::string_view key, const std::string& value) {
  conn.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", {std::string(key), value});
}

// The statement must yield an integer in its first column, as COUNT(*) does; std::get throws on
// any other type.
std::int64_t count_rows(Connection& conn, const char* sql) {
  auto row = conn.query_one(sql);
  return row ? std::get<std::int64_t>((*row)[0]) : 0;
}

// The stored passphrase salt; StorageEncryptionError when there is none.
security::crypto::Bytes stored_salt(Connection& conn) {
  auto salt = meta_text(conn, "encryption_salt");
  if (!salt) throw StorageEncryptionError("No encryption salt in metadata");
  return base::hex_decode(*salt);
}

// Proves that `password` opens the envelope stored in the open transaction to
// the manager's active key, so a new envelope is never wrapped under a
// passphrase that nobody knows.
void require_passphrase_opens_store(Connection& conn, const StorageEncryptionManager& enc,
                                    const security::crypto::Bytes& salt, const Password& password,
                                    security::crypto::ByteView fingerprint) {
  auto wrapped = meta_text(conn, "wrapped_dek");
  if (!wrapped || wrapped->empty()) throw StorageEncryptionError("No wrapped data key in metadata");
  // An empty value is reported as missing, so a key that was blanked rather than deleted does not
  // count as part of the envelope.
  const auto pq = read_pq_envelope([&](std::string_view key) -> std::optional<std::string> {
    auto v = meta_text(conn, key);
    if (v && v->empty()) return std::nullopt;
    return v;
  });
  const auto wrapped_bytes = base::base64_decode(*wrapped);
  // The check uses the envelope as stored, not the key already in memory: an unlocked manager
  // alone says nothing about whether the passphrase given now is the right one.
  if (!enc.envelope_opens_to_active_dek(password, salt, fingerprint, wrapped_bytes, pq)) {
    throw StorageEncryptionError(
        "the passphrase given to the rotation does not open this store's key envelope (wrong passphrase or "
        "another machine); refusing to wrap the key under it");
  }
}

// Passphrase text of a provider's answer (none: the empty text).
std::string_view text_of(const std::optional<SecureBuffer>& answer) {
  return answer ? answer->str() : std::string_view();
}

std::int64_t whole_days(std::int64_t micros) { return base::floor_days(micros); }

// SQLite's identifier quoting: the name in double quotes, each '"' doubled.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string rotation_error_text(const std::exception& e) { return e.what(); }

// Three decimals for the stored record: 1.2346 seconds is kept as 1.235.
double round3(double seconds) { return base::py_round(seconds, 3); }

// The cast is made on a pointer, so an exception of another type gives null and therefore false
// instead of throwing bad_cast.
bool is_interruption(const std::exception& e) { return dynamic_cast<const platform::Interrupted*>(&e) != nullptr; }

}  // namespace

// ---- record ----------------------------------------------------------------------------------

base::Json StorageRotationRecord::to_dict() const {
  // recovery_key_display is left out on purpose of every text form: neither this map, which goes
  // into the stored history, nor repr carries it. What remains in the store is the short
  // fingerprint inside `notes`. An absent or empty error and empty notes are omitted rather than
  // written as blanks.
  base::Json d = base::Json::object();
  d["rotation_id"] = rotation_id;
  d["key_type"] = key_type;
  d["rotated_at"] = rotated_at;
  d["reason"] = reason;
  d["records_affected"] = records_affected;
  d["duration_seconds"] = duration_seconds;
  d["success"] = success;
  if (error && !error->empty()) d["error"] = *error;
  if (!notes.empty()) d["notes"] = notes;
  return d;
}

// The four text fields are required and throw KeyError when absent; the others keep the record's
// defaults. A present field of the wrong type throws TypeError, so 5.0 is refused for
// records_affected while 5 is accepted for duration_seconds. A null is tolerated for `error` but
// not for `notes`.
StorageRotationRecord StorageRotationRecord::from_dict(const base::Json& d) {
  if (!d.is_object()) throw base::TypeError("a rotation record must be an object");
  auto text = [&](const char* key) -> std::string {
    auto it = d.find(key);
    if (it == d.end()) throw base::KeyError(key);
    if (!it->is_string()) throw base::TypeError(std::string(key) + " must be a string");
    return it->get<std::string>();
  };
  StorageRotationRecord r;
  r.rotation_id = text("rotation_id");
  r.key_type = text("key_type");
  r.rotated_at = text("rotated_at");
  r.reason = text("reason");
  if (auto it = d.find("records_affected"); it != d.end()) {
    if (!it->is_number_integer()) throw base::TypeError("records_affected must be an integer");
    r.records_affected = it->get<std::int64_t>();
  }
  if (auto it = d.find("duration_seconds"); it != d.end()) {
    if (!it->is_number()) throw base::TypeError("duration_seconds must be a number");
    r.duration_seconds = it->get<double>();
  }
  if (auto it = d.find("success"); it != d.end()) {
    if (!it->is_boolean()) throw base::TypeError("success must be a boolean");
    r.success = it->get<bool>();
  }
  if (auto it = d.find("error"); it != d.end() && !it->is_null()) {
    if (!it->is_string()) throw base::TypeError("error must be a string");
    r.error = it->get<std::string>();
  }
  if (auto it = d.find("notes"); it != d.end()) {
    if (!it->is_string()) throw base::TypeError("notes must be a string");
    r.notes = it->get<std::string>();
  }
  return r;
}

// Formats the fields in Python's repr style, with True, False and None spelled that way.
std::string StorageRotationRecord::repr() const {
  return fmt::format(
      "StorageRotationRecord(rotation_id={}, key_type={}, rotated_at={}, reason={}, records_affected={}, "
      "duration_seconds={}, success={}, error={}, notes={})",
      base::py_repr(rotation_id), base::py_repr(key_type), base::py_repr(rotated_at), base::py_repr(reason),
      records_affected, base::float_repr(duration_seconds), success ? "True" : "False",
      error ? base::py_repr(*error) : std::string("None"), base::py_repr(notes));
}

// The first 8 hex digits, 32 bits of the digest: enough to tell which recovery key a history entry
// refers to, without keeping the key itself.
std::string _recovery_key_fingerprint(std::string_view recovery_key_display) {
  return base::sha256_hex(recovery_key_display).substr(0, 8);
}

// ---- companion stores ------------------------------------------------------------------------

void set_sibling_field_stores(std::shared_ptr<SiblingFieldStores> stores) {
  std::lock_guard<std::mutex> hold(sibling_registry_mutex());
  sibling_registry() = std::move(stores);
}

// Returns a copy of the shared pointer, so a rotation that is under way keeps its registry alive
// even if set_sibling_field_stores replaces it meanwhile.
std::shared_ptr<SiblingFieldStores> sibling_field_stores() {
  std::lock_guard<std::mutex> hold(sibling_registry_mutex());
  return sibling_registry();
}

// Used by rotate_dek when no registry is set, to find out whether databases beside the store hold
// values sealed with the data key. Keys of the result have the form file:table.column, for example
// notes.db:items.body, with the number of matching rows as the value; columns without a match are
// not listed.
std::map<std::string, std::int64_t> _scan_for_sibling_ciphertext(const fs::path& db_path) {
  std::map<std::string, std::int64_t> found;
  // A bare file name has no parent path, so the current folder is searched instead.
  const fs::path dir = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code forms are used so that a listing failure ends the loop and is turned into the
  // StorageEncryptionError below. A partial listing must not pass for a complete one.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // The store itself is passed over. Journal files drop out by extension as well, since that of
    // notes.db-wal is .db-wal and not .db.
    if (p.extension() != ".db" || p.filename() == db_path.filename()) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    files.push_back(p);
  }
  if (ec) {
    throw StorageEncryptionError("[SEC-14] could not list the folder beside the store to look for "
                                 "field-encrypted values: " +
                                 ec.message());
  }
  // Directory order is unspecified; sorting makes the same unreadable file the one reported on
  // each run.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    std::vector<std::string> tables;
    std::unique_ptr<Connection> conn;
    try {
      OpenOptions o;
      // Read-only, because these databases belong to others and the scan has no reason to change
      // them.
      o.read_only = true;
      o.busy_timeout_ms = 10'000;
      conn = std::make_unique<Connection>(file.string(), o);
      for (const auto& row : conn->query("SELECT name FROM sqlite_master WHERE type='table'")) {
        if (const auto* t = std::get_if<std::string>(&row[0])) tables.push_back(*t);
      }
    } catch (const sqlite::SqliteError& e) {
      // A file that merely carries the .db extension cannot hold field values and is skipped. Any
      // other SQLite error, such as a lock that outlasts the 10 seconds, leaves the question open
      // and therefore stops the rotation.
      if (e.code() == SQLITE_NOTADB) {
        rotation_scheduler_logger()->debug("[SEC-14] sibling scan: {} is not a database; skipped", name);
        continue;
      }
      throw StorageEncryptionError("[SEC-14] could not read " + base::py_repr(name) +
                                   " beside the store to rule out field-encrypted values (" + e.what() +
                                   "). Refusing to rotate: discarding the old DEK could make them permanently "
                                   "unreadable.");
    }
    for (const std::string& table : tables) {
      std::vector<std::string> columns;
      try {
        for (const auto& row : conn->query("PRAGMA table_info(" + quote_identifier(table) + ")")) {
          // Column 1 of a table_info row is the column's name; column 0 is its index.
          if (const auto* c = std::get_if<std::string>(&row[1])) columns.push_back(*c);
        }
      } catch (const sqlite::SqliteError& e) {
        rotation_scheduler_logger()->debug("[SEC-14] sibling scan: columns of {}:{} unreadable: {}", name, table,
                                           e.what());
        continue;
      }
      for (const std::string& column : columns) {
        try {
          // The cast to text lets the same pattern match values stored as blobs. LIKE is anchored
          // at the start, so the prefix in the middle of a text does not count.
          const std::string sql = "SELECT COUNT(*) FROM " + quote_identifier(table) + " WHERE CAST(" +
                                  quote_identifier(column) + " AS TEXT) LIKE 'encv1:%'";
          const std::int64_t n = count_rows(*conn, sql.c_str());
          if (n > 0) found[name + ":" + table + "." + column] = n;
        } catch (const sqlite::SqliteError& e) {
          rotation_scheduler_logger()->debug("[SEC-14] sibling scan: {}:{}.{} not counted: {}", name, table,
                                             column, e.what());
        }
      }
    }
  }
  return found;
}

// ---- scheduler -------------------------------------------------------------------------------

RotationScheduler::RotationScheduler(std::string db_path, std::shared_ptr<StorageEncryptionManager> encryption_manager,
                                     PasswordProvider password_provider, FingerprintProvider hw_fingerprint_provider,
                                     int dek_rotation_days, int kek_rotation_days,
                                     RotationEventCallback event_callback, RotationSchedulerOptions options)
    : _db_path(std::move(db_path)),
      _enc(std::move(encryption_manager)),
      _password_provider(std::move(password_provider)),
      _hw_fingerprint_provider(std::move(hw_fingerprint_provider)),
      _dek_rotation_days(dek_rotation_days),
      _kek_rotation_days(kek_rotation_days),
      _event_callback(std::move(event_callback)),
      _options(std::move(options)) {
  // A rotation wraps or replaces the key the manager holds, so a locked manager is refused here
  // instead of in the middle of a rotation.
  if (!_enc || !_enc->is_unlocked()) {
    throw StorageEncryptionError("RotationScheduler requires an unlocked encryption manager");
  }
  // A caller can supply its own clock, which then drives both the timestamps and the durations; it
  // is held by raw pointer and must outlive the scheduler.
  if (_options.clock == nullptr) _options.clock = &base::system_clock();
}

// Errors of the callback are logged and go no further. After a commit a throwing listener would
// otherwise make a finished rotation look failed, and in a failure path it would replace the error
// that is about to be rethrown.
void RotationScheduler::_emit_event(const std::string& event_type, const base::Json& data) const {
  if (!_event_callback) return;
  try {
    _event_callback(event_type, data);
  } catch (const std::exception& e) {
    rotation_scheduler_logger()->debug("[SEC-14] Event callback failed for {}: {}", event_type, e.what());
  } catch (...) {
    rotation_scheduler_logger()->debug("[SEC-14] Event callback failed for {}", event_type);
  }
}

// Opens a short-lived connection for each read, so the checks hold no lock between calls. A
// missing row, an empty text and a text that does not parse all give no value, which lets the
// callers fall back to another key.
std::optional<base::ZonedTimestamp> RotationScheduler::_read_metadata_timestamp(std::string_view key) const {
  auto conn = open_rotation_connection(_db_path, false);
  auto value = meta_text(*conn, key);
  if (!value || value->empty()) return std::nullopt;
  return base::try_parse_zoned_timestamp(*value);
}

// Turns an age into a status and a message. For a 90-day DEK rotated 80 days ago, due_in is 10,
// inside the 14-day window, so the status is "warning"; at 98 days due_in is -8, past the 7-day
// grace, so it is "critical". A KEK at the same -8 is still "overdue", since its grace is 14 days.
base::Json RotationScheduler::_evaluate_compliance(const std::optional<base::ZonedTimestamp>& last_rotation,
                                                   int rotation_days, std::string_view key_type) const {
  const std::string key = base::ascii_upper(key_type);
  base::Json r = base::Json::object();
  r["key_type"] = key_type;
  // Without a timestamp the numeric fields are null, not zero: zero days since rotation would read
  // as a key that was just replaced. rotate_if_due does not act on "unknown".
  if (!last_rotation) {
    r["status"] = "unknown";
    r["days_since_rotation"] = nullptr;
    r["rotation_due_in"] = nullptr;
    r["last_rotation"] = nullptr;
    r["message"] = "No rotation timestamp found for " + key + ". Cannot determine age. Manual rotation recommended.";
    return r;
  }
  const std::int64_t now = _options.clock->now().us;
  const std::int64_t last = last_rotation->instant.us;
  const std::int64_t since = whole_days(now - last);
  // The limit is widened to 64 bits before the multiplication; 86,400,000,000 microseconds make a
  // day, and an int product would overflow.
  const std::int64_t deadline = last + std::int64_t{rotation_days} * 86'400'000'000LL;
  const std::int64_t due_in = whole_days(deadline - now);
  const bool dek = key_type == "dek";
  // A KEK gets a longer notice and a longer grace than a DEK: 30 and 14 days against 14 and 7.
  const std::int64_t warning_window = dek ? 14 : 30;
  const std::int64_t grace = dek ? 7 : 14;
  // Only the branches for due_in of zero or less read this value, where it is the number of days
  // past the deadline.
  const std::int64_t overdue_by = std::llabs(due_in);
  std::string status, message;
  if (due_in > warning_window) {
    status = "compliant";
    message = fmt::format("{} rotation in {} days", key, due_in);
  } else if (due_in > 0) {
    status = "warning";
    message = fmt::format("{} rotation due in {} days", key, due_in);
  } else if (overdue_by <= grace) {
    status = "overdue";
    message = fmt::format("{} rotation overdue by {} days (within grace period)", key, overdue_by);
  } else {
    status = "critical";
    message = fmt::format("{} rotation critically overdue by {} days (past grace period)", key, overdue_by);
  }
  r["status"] = status;
  r["days_since_rotation"] = since;
  r["rotation_due_in"] = due_in;
  r["last_rotation"] = base::format_iso(*last_rotation);
  r["message"] = message;
  return r;
}

base::Json RotationScheduler::check_dek_compliance() const {
  auto last = _read_metadata_timestamp(META_DEK_ROTATED_AT);
  // A store whose data key was never rotated has no rotation time, so its age is counted from the
  // key's creation. The KEK check falls back in the same way.
  if (!last) last = _read_metadata_timestamp(META_DEK_CREATED_AT);
  return _evaluate_compliance(last, _dek_rotation_days, "dek");
}

base::Json RotationScheduler::check_kek_compliance() const {
  auto last = _read_metadata_timestamp(META_KEK_ROTATED_AT);
  if (!last) last = _read_metadata_timestamp(META_KEK_CREATED_AT);
  return _evaluate_compliance(last, _kek_rotation_days, "kek");
}

base::Json RotationScheduler::check_all_compliance() const {
  // Order of severity for the overall status. "unknown" ranks above "compliant" and below
  // "warning", so a missing timestamp shows up unless the other key is in a worse state.
  static constexpr std::string_view kRank[] = {"compliant", "unknown", "warning", "overdue", "critical"};
  auto rank = [](const std::string& status) {
    for (std::size_t i = 0; i < std::size(kRank); ++i)
      if (kRank[i] == status) return i;
    // A status that is not in the list ranks as the mildest, so a new status has to be added to
    // kRank to influence the result.
    return std::size_t{0};
  };
  base::Json dek = check_dek_compliance();
  base::Json kek = check_kek_compliance();
  // Both statuses are copied out before the objects are moved into the result.
  const std::string dek_status = dek["status"].get<std::string>();
  const std::string kek_status = kek["status"].get<std::string>();
  base::Json r = base::Json::object();
  r["dek"] = std::move(dek);
  r["kek"] = std::move(kek);
  // The worse of the two wins: a compliant DEK with an overdue KEK gives "overdue".
  r["overall_status"] = rank(kek_status) > rank(dek_status) ? kek_status : dek_status;
  r["dek_rotation_days"] = _dek_rotation_days;
  r["kek_rotation_days"] = _kek_rotation_days;
  return r;
}

// Entries come back in stored order, newest first. One entry that from_dict refuses makes the
// whole history come back empty with a warning, so a caller never sees a list with silent gaps.
std::vector<StorageRotationRecord> RotationScheduler::get_rotation_history() const {
  auto conn = open_rotation_connection(_db_path, false);
  auto row = conn->query_one("SELECT value FROM metadata WHERE key = ?", {std::string(META_ROTATION_HISTORY)});
  if (!row) return {};
  std::vector<StorageRotationRecord> out;
  try {
    const auto* text = std::get_if<std::string>(&(*row)[0]);
    if (text == nullptr) throw base::ValueError("rotation history is not text");
    const base::Json parsed = base::loads(*text);
    if (!parsed.is_array()) throw base::ValueError("rotation history is not a list");
    for (const auto& entry : parsed) out.push_back(StorageRotationRecord::from_dict(entry));
  } catch (const std::exception&) {
    rotation_scheduler_logger()->warn("[SEC-14] Corrupt rotation history in metadata");
    return {};
  }
  return out;
}

// Puts the record at the front of the stored list and writes the list back on the caller's
// connection, so the entry is committed or rolled back with the rotation it describes.
void RotationScheduler::_append_rotation_history(Connection& conn, const StorageRotationRecord& record) const {
  if (!conn.in_transaction()) {
    throw base::Error(
        "i-0124: _append_rotation_history requires an OPEN write transaction -- it read-modify-writes the "
        "rotation history blob, and outside a transaction a concurrent rotation in another process silently "
        "drops an audit record. Take the write lock (any INSERT/UPDATE, or BEGIN IMMEDIATE) first.");
  }
  base::Json history = base::Json::array();
  if (auto stored = meta_text(conn, META_ROTATION_HISTORY); stored && !stored->empty()) {
    try {
      base::Json parsed = base::loads(*stored);
      // A valid JSON value that is not a list is replaced just like unreadable text. The entries
      // of a list are not checked here; they are carried over as they stand.
      if (parsed.is_array()) history = std::move(parsed);
    } catch (const std::exception&) {
      // Not JSON: a new history starts with this entry.
    }
  }
  history.insert(history.begin(), record.to_dict());
  // Once the list is full, each new entry pushes out the oldest, which is at the end.
  if (history.size() > MAX_ROTATION_HISTORY) history.erase(history.begin() + MAX_ROTATION_HISTORY, history.end());
  put_meta(conn, META_ROTATION_HISTORY, base::dumps(history));
}

base::Json RotationScheduler::get_status() const {
  base::Json compliance = check_all_compliance();
  const auto history = get_rotation_history();
  // The history runs from newest to oldest, so the first entry of a type is its latest rotation. A
  // type with no entry gives null.
  auto last_of = [&](std::string_view type) -> base::Json {
    for (const auto& r : history)
      if (r.key_type == type) return r.rotated_at;
    return nullptr;
  };
  base::Json config = base::Json::object();
  config["dek_rotation_days"] = _dek_rotation_days;
  config["kek_rotation_days"] = _kek_rotation_days;
  config["db_path"] = _db_path;
  base::Json hist = base::Json::object();
  hist["total_rotations"] = history.size();
  hist["last_dek_rotation"] = last_of("dek");
  hist["last_kek_rotation"] = last_of("kek");
  base::Json r = base::Json::object();
  r["compliance"] = std::move(compliance);
  r["config"] = std::move(config);
  r["history"] = std::move(hist);
  return r;
}

// ---- KEK rotations ---------------------------------------------------------------------------

StorageRotationRecord RotationScheduler::rotate_kek(const std::string& reason) {
  return rotate_kek_impl(reason, std::nullopt);
}

// Checks the new password before any connection is opened, so a refused one leaves no trace in the
// store. Surrounding whitespace is stripped first and the stripped text is what the key is wrapped
// under.
StorageRotationRecord RotationScheduler::rotate_kek_with_new_password(std::string_view new_password,
                                                                     const std::string& reason,
                                                                     std::optional<std::size_t> min_password_len) {
  const std::string_view trimmed = base::py_strip(new_password);
  // Tested apart from the length, so a caller that passes a minimum of 0 still cannot set an empty
  // password.
  if (trimmed.empty()) throw base::ValueError("new_password must not be empty or whitespace-only");
  const std::size_t minimum = min_password_len.value_or(_STANDARD_MIN_PASSWORD_LEN);
  // Counted in code points, not bytes: a password of eight accented letters has length 8 although
  // its UTF-8 form is longer.
  const std::size_t length = base::cp_len(trimmed);
  if (length < minimum) {
    throw base::ValueError(fmt::format("new_password must be at least {} characters (received {})", minimum, length));
  }
  const auto current = _password_provider ? _password_provider() : std::nullopt;
  // Both sides are compared stripped, so adding a space to the current password does not count as
  // a change.
  if (trimmed == base::py_strip(text_of(current))) {
    throw base::ValueError(
        "new_password must differ from the current password (received identical value -- would be a no-op "
        "rotation that still costs a recovery-key regeneration)");
  }
  return rotate_kek_impl(reason, SecureBuffer(security::crypto::ByteView(trimmed)));
}

// Shared body of both KEK rotations; a value in new_password selects the standard mode. The data
// key stays the same and no record is sealed again: only its envelope, the timestamps and the
// history change.
StorageRotationRecord RotationScheduler::rotate_kek_impl(const std::string& reason,
                                                        std::optional<SecureBuffer> new_password) {
  const bool standard = new_password.has_value();
  const std::string rotation_id = new_rotation_id();
  // Durations come from the monotonic clock, so a change of the system time during the rotation
  // does not distort them; the wall clock supplies only rotated_at.
  const double started = _options.clock->monotonic();
  const std::string rotated_at = base::format_iso(_options.clock->now());
  auto conn = open_rotation_connection(_db_path, false, true);

  StorageRotationRecord record;
  try {
    // The write lock first: the envelope is read and replaced under one lock.
    conn->exec("BEGIN IMMEDIATE");
    platform::check_interrupt();
    std::optional<SecureBuffer> current;
    if (!standard) current = _password_provider ? _password_provider() : std::nullopt;
    const security::crypto::Bytes fingerprint = _hw_fingerprint_provider();
    // The proof is needed when the current passphrase is used again, since a mistyped one would
    // otherwise become the one the envelope is wrapped under. A new password is not expected to
    // open the old envelope, so it is not tested against it.
    if (!standard) {
      require_passphrase_opens_store(*conn, *_enc, stored_salt(*conn), Password(text_of(current)), fingerprint);
    }
    const KEKRotationResult result =
        _enc->rotate_kek(Password(standard ? new_password->str() : text_of(current)), fingerprint);
    for (const auto& [key, value] : result.metadata_entries()) put_meta(*conn, key, value);
    put_meta(*conn, META_KEK_ROTATED_AT, rotated_at);
    // The creation time is moved forward with the rotation time, because a rotation issues a new
    // wrapping key rather than extending the old one.
    put_meta(*conn, META_KEK_CREATED_AT, rotated_at);
    const double duration = _options.clock->monotonic() - started;
    record.rotation_id = rotation_id;
    record.key_type = "kek";
    record.rotated_at = rotated_at;
    record.reason = reason;
    // Zero because no row of nodes or edges is rewritten.
    record.records_affected = 0;
    record.duration_seconds = round3(duration);
    record.success = true;
    record.notes = std::string(standard ? "Standard mode (new password). " : "") +
                   "Recovery key fingerprint (SHA-256[:8]): " + _recovery_key_fingerprint(result.recovery_key_display);
    // Set on the returned record only, so the caller can show the key; to_dict leaves it out of
    // the history written next.
    record.recovery_key_display = result.recovery_key_display;
    _append_rotation_history(*conn, record);
    // Ctrl+C up to here: no key is shown and nothing is kept.
    platform::check_interrupt();
    // Called before the commit so that a callback that throws rolls the rotation back. The store
    // therefore never ends up wrapped with a recovery key that could not be handed over.
    if (_options.recovery_key_callback) _options.recovery_key_callback(result.recovery_key_display);
    // An interruption while the key was being shown still cancels the rotation; the key just shown
    // then belongs to no stored envelope.
    platform::check_interrupt();
    conn->commit();
    conn->close();
    if (standard) {
      rotation_scheduler_logger()->info(
          "[SEC-14] Standard-mode KEK rotation complete in {:.3f}s (rotation_id={}, new password + new recovery key "
          "issued)",
          duration, rotation_id);
    } else {
      rotation_scheduler_logger()->info("[SEC-14] KEK rotation complete in {:.3f}s (rotation_id={}, new recovery key issued)",
                                        duration, rotation_id);
    }
  } catch (const std::exception& e) {
    // Closed before the logging and the event, so the write lock is already released when the
    // listener runs.
    conn->close();  // rolls the open transaction back
    const std::string text = rotation_error_text(e);
    if (is_interruption(e)) {
      rotation_scheduler_logger()->warn("[SEC-14] {}KEK rotation interrupted (rolled back)",
                                        standard ? "Standard-mode " : "");
    } else {
      rotation_scheduler_logger()->error("[SEC-14] {}KEK rotation FAILED (rolled back): {}",
                                         standard ? "Standard-mode " : "", text);
    }
    base::Json data = base::Json::object();
    data["rotation_id"] = rotation_id;
    data["key_type"] = "kek";
    data["error"] = text;
    data["reason"] = reason;
    if (standard) data["mode"] = "standard";
    _emit_event("STORAGE_ROTATION_FAILED", data);
    // Storage errors and interruptions keep their type, because callers tell them apart by it.
    // Anything else is wrapped, with the original nested inside.
    if (dynamic_cast<const StorageEncryptionError*>(&e) != nullptr || is_interruption(e)) throw;
    std::throw_with_nested(
        StorageEncryptionError((standard ? "Standard-mode KEK rotation failed: " : "KEK rotation failed: ") + text));
  }
  // The success event goes out only after the commit and carries no key material, just the id,
  // duration and reason.
  base::Json data = base::Json::object();
  data["rotation_id"] = rotation_id;
  data["duration_seconds"] = record.duration_seconds;
  data["reason"] = reason;
  if (standard) data["mode"] = "standard";
  _emit_event("STORAGE_KEK_ROTATED", data);
  return record;
}

// ---- DEK rotation ----------------------------------------------------------------------------

namespace {

// Calls the progress callback; its errors never reach the rotation, except
// an interruption (Ctrl+C) up to the commit.
class RotationProgress {
 public:
  // Holds a reference to the callback, not a copy, so the object must not outlive the caller's
  // function.
  explicit RotationProgress(const RotationProgressCallback& callback) : callback_(callback) {}
  void operator()(std::string_view phase, std::int64_t current = 0, std::int64_t total = 0) const {
    if (!callback_) return;
    try {
      callback_(phase, current, total);
    } catch (const platform::Interrupted&) {
      // The user's stop, not a failing printer; once committed there is
      // nothing left to stop.
      if (!committed_) throw;
      rotation_scheduler_logger()->debug("[SEC-14] progress_callback interrupted at phase={} after the commit", phase);
    } catch (const std::exception& e) {
      rotation_scheduler_logger()->debug("[SEC-14] progress_callback raised at phase={}; swallowing: {}", phase,
                                         e.what());
    } catch (...) {
      rotation_scheduler_logger()->debug("[SEC-14] progress_callback raised at phase={}; swallowing", phase);
    }
  }
  // Limits the reports inside a row loop to every _PROGRESS_STRIDE-th row, so that a large table
  // does not spend its time in the callback. The callers report the end of a phase separately, as
  // the last row seldom falls on a multiple.
  void stride(std::string_view phase, std::int64_t i, std::int64_t total) const {
    if (i % _PROGRESS_STRIDE == 0) (*this)(phase, i, total);
  }
  // To be called right after the store's commit. From then on an interruption raised by the
  // callback is logged instead of thrown, as a throw would report a rollback that can no longer
  // happen.
  void committed() { committed_ = true; }

 private:
  const RotationProgressCallback& callback_;
  bool committed_ = false;
};

// Lets one pair of passes serve nodes and edges alike. The passes read columns by position:
// scan_sql must give id, data and chunk_sql must give rowid, id, data. update_sql binds the new
// data first and the rowid second.
struct RecordTable {
  const char* table;        // also the record type
  const char* count_sql;
  const char* scan_sql;
  const char* chunk_sql;
  const char* update_sql;
  const char* phase_decrypt;
  const char* phase_reencrypt;
};

constexpr RecordTable kNodeTable{"nodes",
                                 "SELECT COUNT(*) FROM nodes",
                                 "SELECT id, data FROM nodes",
                                 "SELECT rowid, id, data FROM nodes WHERE rowid > ? ORDER BY rowid LIMIT ?",
                                 "UPDATE nodes SET data = ? WHERE rowid = ?",
                                 "decrypt_nodes",
                                 "reencrypt_nodes"};
constexpr RecordTable kEdgeTable{"edges",
                                 "SELECT COUNT(*) FROM edges",
                                 "SELECT id, data FROM edges",
                                 "SELECT rowid, id, data FROM edges WHERE rowid > ? ORDER BY rowid LIMIT ?",
                                 "UPDATE edges SET data = ? WHERE rowid = ?",
                                 "decrypt_edges",
                                 "reencrypt_edges"};

// Accepts a sealed value stored as text or as a blob. NULL and numbers give an empty text, which
// is then left to the decryption to judge.
std::string text_column(const sqlite::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<sqlite::Blob>(&v)) return std::string(b->begin(), b->end());
  return {};
}

// The decrypt pass: every record opens under the current key (each plaintext
// is wiped at once). Returns the row count.
std::int64_t prove_records_open(Connection& conn, const StorageEncryptionManager& enc, const RecordTable& t,
                                const RotationProgress& progress) {
  // Counted in the same transaction as the scan, so the total matches the rows that follow.
  const std::int64_t total = count_rows(conn, t.count_sql);
  const std::string phase = t.phase_decrypt;
  progress(phase + "_begin", 0, total);
  std::int64_t i = 0;
  // Steps through the rows one at a time, so the size of the table does not decide how much memory
  // this pass takes.
  auto stmt = conn.prepare(t.scan_sql);
  while (stmt.step()) {
    const std::string id(stmt.column_text(0));
    // An archived row holds a marker in place of its sealed data. Stopping here, before the first
    // write, avoids replacing the key under data that lives elsewhere.
    if (is_cold_sentinel(stmt.column_text(1))) {
      throw StorageEncryptionError("node " + base::py_repr(base::short_id(id)) +
                                   " is archived to the cold sidecar, which a data-key rotation cannot re-seal; "
                                   "nothing was changed");
    }
    { const SecureContent plain = enc.decrypt_record(stmt.column_text(1), t.table, id); }
    progress.stride(phase, ++i, total);
    platform::check_interrupt();
  }
  progress(phase + "_done", total, total);
  return total;
}

// The re-seal pass: rows re-read in rowid chunks, opened under the old key
// (`opener`) and sealed under the new one (`sealer`).
void reseal_records(Connection& conn, const StorageEncryptionManager& opener, const StorageEncryptionManager& sealer,
                    const RecordTable& t, std::int64_t total, const RotationProgress& progress) {
  const std::string phase = t.phase_reencrypt;
  progress(phase + "_begin", 0, total);
  std::int64_t i = 0;
  // Starts at the lowest 64-bit value instead of 0, because SQLite allows negative rowids.
  std::int64_t last_rowid = std::numeric_limits<std::int64_t>::min();
  while (true) {
    // Each chunk is fetched whole before its rows are updated, so no read cursor is open on the
    // table while it changes. Asking for rowids above the last one, rather than using an offset,
    // visits each row once; updating data does not move a row.
    const auto rows = conn.query(t.chunk_sql, {last_rowid, kResealChunk});
    if (rows.empty()) break;
    for (const auto& row : rows) {
      const std::int64_t rowid = std::get<std::int64_t>(row[0]);
      const std::string id = text_column(row[1]);
      // Declared outside the block so that the plaintext is gone before the UPDATE runs, while the
      // sealed text lives on.
      std::string sealed;
      {
        const SecureContent plain = opener.decrypt_record(text_column(row[2]), t.table, id);
        sealed = sealer.encrypt_record(plain.view().str(), t.table, id);
      }
      conn.execute(t.update_sql, {sealed, rowid});
      progress.stride(phase, ++i, total);
      last_rowid = rowid;
      platform::check_interrupt();
    }
  }
  progress(phase + "_done", total, total);
}

// Drops the 8 magic bytes, leaving what encrypt_blob produced. The blob must have passed
// is_encrypted_embedding first, since subspan is undefined when the offset lies beyond the end.
std::span<const std::uint8_t> sealed_part(const sqlite::Blob& blob) {
  return std::span<const std::uint8_t>(blob).subspan(sizeof(EMBEDDING_ENVELOPE_MAGIC));
}

// Sealed vectors that open under the current key; M is the number of rows
// that carry a vector.
std::int64_t prove_embeddings_open(Connection& conn, StorageEncryptionManager& enc, std::int64_t& rows_with_vector) {
  std::int64_t sealed = 0;
  rows_with_vector = 0;
  auto stmt = conn.prepare("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL");
  while (stmt.step()) {
    ++rows_with_vector;
    // Values of another type, and blobs without the magic below, count as vectors but have nothing
    // to decrypt.
    if (stmt.column_type(1) != SQLITE_BLOB) continue;
    const auto blob = stmt.column_blob(1);
    if (!is_encrypted_embedding(blob)) continue;
    const std::string id(stmt.column_text(0));
    Bytes plain = enc.decrypt_blob(blob.subspan(sizeof(EMBEDDING_ENVELOPE_MAGIC)), EMBEDDING_AAD_RECORD_TYPE, id);
    security::crypto::secure_wipe_bytes(plain);
    ++sealed;
    platform::check_interrupt();
  }
  return sealed;
}

}  // namespace

namespace {

// The re-seal of the sealed vectors; returns how many were re-sealed.
std::int64_t reseal_embeddings(Connection& conn, StorageEncryptionManager& opener, StorageEncryptionManager& sealer) {
  std::int64_t done = 0;
  std::int64_t last_rowid = std::numeric_limits<std::int64_t>::min();
  while (true) {
    const auto rows = conn.query(
        "SELECT rowid, id, embedding FROM nodes WHERE embedding IS NOT NULL AND rowid > ? ORDER BY rowid LIMIT ?",
        {last_rowid, kResealChunk});
    if (rows.empty()) break;
    for (const auto& row : rows) {
      // Advanced before the skip below. Were it set after the update, a chunk of 512 clear vectors
      // would be read again and again without end.
      last_rowid = std::get<std::int64_t>(row[0]);
      const auto* blob = std::get_if<sqlite::Blob>(&row[2]);
      // Clear vectors stay in clear: a rotation changes the key of what is sealed and does not
      // seal anything new.
      if (blob == nullptr || !is_encrypted_embedding(*blob)) continue;
      const std::string id = text_column(row[1]);
      Bytes plain = opener.decrypt_blob(sealed_part(*blob), EMBEDDING_AAD_RECORD_TYPE, id);
      // The magic is not part of the sealed bytes, so it is put back in front. A vector of 3
      // floats is 12 plain bytes and 48 stored ones: 8 magic, 28 nonce and tag, 12 ciphertext.
      sqlite::Blob stored(std::begin(EMBEDDING_ENVELOPE_MAGIC), std::end(EMBEDDING_ENVELOPE_MAGIC));
      const Bytes sealed = sealer.encrypt_blob(plain, EMBEDDING_AAD_RECORD_TYPE, id);
      security::crypto::secure_wipe_bytes(plain);
      stored.insert(stored.end(), sealed.begin(), sealed.end());
      conn.execute("UPDATE nodes SET embedding = ? WHERE rowid = ?", {std::move(stored), last_rowid});
      ++done;
      platform::check_interrupt();
    }
  }
  return done;
}

// A companion value's plaintext under `enc`'s active key.
std::string open_sibling_value(const StorageEncryptionManager& enc, std::string_view type, std::string_view id,
                               std::string_view value) {
  const std::string_view rest = value.size() > _SIB_PREFIX.size() ? value.substr(_SIB_PREFIX.size()) : "";
  return enc.decrypt_record(rest, type, id).get_str();
}

}  // namespace

// Runs in phases under a single write lock: prove that records, vectors and passphrase open,
// create the new key, seal everything again, write the metadata, commit, then commit the companion
// stores. Nothing is written until the proofs have passed, and until the commit any error or
// Ctrl+C rolls back to the old key. After the commit the rotation counts as done.
StorageRotationRecord RotationScheduler::rotate_dek(const std::string& reason,
                                                   const RotationProgressCallback& progress_callback) {
  RotationProgress emit(progress_callback);
  const std::string rotation_id = new_rotation_id();
  const double started = _options.clock->monotonic();
  const std::string rotated_at = base::format_iso(_options.clock->now());
  // Kept for the failure path, which has to put this key back if the manager was already switched
  // to the new one.
  const SecureBuffer old_dek = _enc->get_dek_bytes();
  auto conn = open_rotation_connection(_db_path, true, true);
  const fs::path store_dir = fs::path(_db_path).has_parent_path() ? fs::path(_db_path).parent_path() : fs::path(".");

  StorageRotationRecord record;
  // Declared outside the try so that the catch block can close these stores uncommitted, and the
  // code after the commit can finish them.
  std::vector<std::unique_ptr<SiblingFieldStores::PendingStore>> sibling_pending;
  std::size_t sibling_items = 0;
  double duration = 0.0;
  try {
    // Every row is read under the write lock it is re-sealed under, so no
    // other writer can add or change a row between the passes.
    conn->exec("BEGIN IMMEDIATE");
    platform::check_interrupt();
    const security::crypto::Bytes salt = stored_salt(*conn);
    const std::int64_t nodes = prove_records_open(*conn, *_enc, kNodeTable, emit);
    const std::int64_t edges = prove_records_open(*conn, *_enc, kEdgeTable, emit);
    std::int64_t rows_with_vector = 0;
    const std::int64_t sealed_vectors = prove_embeddings_open(*conn, *_enc, rows_with_vector);
    emit("decrypt_embeddings_done", sealed_vectors, rows_with_vector);

    // One pointer is taken for the whole rotation, so collecting and writing go through the same
    // registry even if another thread sets a new one.
    const std::shared_ptr<SiblingFieldStores> siblings = sibling_field_stores();
    std::shared_ptr<SiblingFieldStores::Items> items;
    // With a registry, companion values are opened now, under the old key, so that one that fails
    // does so before any change. Without one nobody here can seal such values again, so finding
    // any is reason enough to refuse.
    if (siblings) {
      items = siblings->collect_sibling_ciphertexts(
          store_dir, [this](std::string_view type, std::string_view id, std::string_view value) {
            return open_sibling_value(*_enc, type, id, value);
          });
      sibling_items = items ? items->size() : 0;
      emit("decrypt_siblings_done", static_cast<std::int64_t>(sibling_items), static_cast<std::int64_t>(sibling_items));
      rotation_scheduler_logger()->info("[SEC-14] sibling field-encrypted rows to re-key: {}", sibling_items);
    } else {
      const auto found = _scan_for_sibling_ciphertext(_db_path);
      if (!found.empty()) {
        std::int64_t total = 0;
        std::string places = "[";
        for (const auto& [where, n] : found) {
          // Adds up the rows over all places: 3 in one column and 2 in another are reported as 5
          // values, with both places named.
          total += n;
          if (places.size() > 1) places += ", ";
          places += base::py_repr(where);
        }
        places += "]";
        throw StorageEncryptionError("[SEC-14] the sibling field-store registry could not be imported, but " +
                                     std::to_string(total) + " field-encrypted value(s) were found in " + places +
                                     ". Refusing to rotate: discarding the old DEK would make them permanently "
                                     "unreadable.");
      }
      rotation_scheduler_logger()->info(
          "[SEC-14] no sibling field-store registry and no PAA-3 ciphertext found beside the store -- nothing to "
          "re-key (standalone engine)");
    }

    emit("derive_new_dek");
    platform::check_interrupt();
    const auto password = _password_provider ? _password_provider() : std::nullopt;
    const security::crypto::Bytes fingerprint = _hw_fingerprint_provider();
    // Done before the new key exists. The new envelope is wrapped under this passphrase, so a
    // wrong one would lock the owner out at the next unlock.
    require_passphrase_opens_store(*conn, *_enc, salt, Password(text_of(password)), fingerprint);
    auto [result, new_dek] = _enc->prepare_dek_rotation(Password(text_of(password)), salt, fingerprint);
    // The new key in a container of its own; the manager keeps opening with
    // the old one (and its legacy fallback) until the rows are re-sealed.
    StorageEncryptionManager sealer;
    // Using a second manager for sealing keeps the two keys apart: _enc opens and `sealer` seals
    // throughout the passes, and a row is never opened with the key it is about to get.
    sealer._activate_dek(new_dek.view());

    // The totals come from the proving pass; they hold because the write lock has kept other
    // writers out since then.
    reseal_records(*conn, *_enc, sealer, kNodeTable, nodes, emit);
    reseal_records(*conn, *_enc, sealer, kEdgeTable, edges, emit);
    const std::int64_t resealed_vectors = reseal_embeddings(*conn, *_enc, sealer);
    emit("reencrypt_embeddings_done", resealed_vectors, resealed_vectors);
    // The switch identities beside the records; one that does not open is
    // dropped (with a warning), as reads already pass it by.
    reseal_switch_identities(*conn, _enc.get(), &sealer);

    // The stores returned here are written but not committed. They wait in sibling_pending until
    // the main store has committed, so a failure before that leaves the companions on the old key
    // too.
    if (siblings && items && items->size() > 0) {
      sibling_pending = siblings->write_sibling_ciphertexts(
          store_dir, *items,
          [&sealer](std::string_view type, std::string_view id, std::string_view plain) {
            // Values go back with the same prefix that open_sibling_value strips, so they stay
            // recognisable as sealed fields.
            return std::string(_SIB_PREFIX) + sealer.encrypt_record(plain, type, id);
          },
          [&sealer](std::string_view type, std::string_view id, std::string_view value) {
            return open_sibling_value(sealer, type, id, value);
          });
    }

    emit("write_metadata");
    platform::check_interrupt();
    // Written in the same transaction as the rows: an envelope for the new key beside rows under
    // the old one, or the reverse, would make the store unreadable.
    for (const auto& [key, value] : result.metadata_entries()) put_meta(*conn, key, value);
    put_meta(*conn, META_DEK_ROTATED_AT, rotated_at);
    put_meta(*conn, META_DEK_CREATED_AT, rotated_at);
    duration = _options.clock->monotonic() - started;
    record.rotation_id = rotation_id;
    record.key_type = "dek";
    record.rotated_at = rotated_at;
    record.reason = reason;
    // Counts nodes, edges and sealed vectors: 100 nodes, 40 edges and 60 vectors give 200, so a
    // node with a sealed vector counts twice. Companion rows are not included; they appear only in
    // the log.
    record.records_affected = nodes + edges + resealed_vectors;
    record.duration_seconds = round3(duration);
    record.success = true;
    record.notes = "Recovery key fingerprint (SHA-256[:8]): " + _recovery_key_fingerprint(result.recovery_key_display);
    record.recovery_key_display = result.recovery_key_display;
    _append_rotation_history(*conn, record);
    // Ctrl+C up to here: no key is shown and nothing is kept.
    platform::check_interrupt();
    // Before the commit for the same reason as in rotate_kek_impl: if the key cannot be handed
    // over, the rotation must not stand.
    if (_options.recovery_key_callback) _options.recovery_key_callback(result.recovery_key_display);
    // Switched before the commit, so that an error here can still be rolled back. The catch block
    // undoes the switch if a later step fails.
    _enc->_activate_dek(new_dek.view());
    emit("commit");
    // The last point at which a Ctrl+C leaves the store as it was.
    platform::check_interrupt();
    conn->commit();
    // Has to come before the next emit, which would otherwise let an interruption escape into the
    // rollback path of a store that is already committed.
    emit.committed();
    emit("committed");
  } catch (const std::exception& e) {
    // Closed without a commit, so the companion stores give up their new values along with the
    // main store.
    for (auto& pending : sibling_pending) pending->close();
    // A failing rollback is set aside instead of thrown at once, because the connection must still
    // be closed and the old key restored first.
    std::exception_ptr rollback_error;
    try {
      conn->rollback();
    } catch (...) {
      rollback_error = std::current_exception();
    }
    conn->close();
    try {
      // Done whether or not the switch to the new key had happened; activating the old key again
      // covers both cases and makes the manager match the rolled-back rows.
      _enc->_activate_dek(old_dek.view());
    } catch (const std::exception&) {
      rotation_scheduler_logger()->error("[SEC-14] CRITICAL: Failed to re-activate old DEK after rotation failure");
    }
    // Takes precedence over the original error, and no failure event is sent in this case.
    if (rollback_error) std::rethrow_exception(rollback_error);
    const std::string text = rotation_error_text(e);
    if (is_interruption(e)) {
      rotation_scheduler_logger()->warn("[SEC-14] DEK rotation interrupted (rolled back)");
    } else {
      rotation_scheduler_logger()->error("[SEC-14] DEK rotation FAILED (rolled back): {}", text);
    }
    base::Json data = base::Json::object();
    data["rotation_id"] = rotation_id;
    data["key_type"] = "dek";
    data["error"] = text;
    data["reason"] = reason;
    _emit_event("STORAGE_ROTATION_FAILED", data);
    if (dynamic_cast<const StorageEncryptionError*>(&e) != nullptr || is_interruption(e)) throw;
    std::throw_with_nested(StorageEncryptionError("DEK rotation failed: " + text));
  }
  // Releases the main store before the companion stores are committed, since that part needs
  // nothing more from it.
  conn->close();

  if (!sibling_pending.empty()) {
    const auto count = static_cast<std::int64_t>(sibling_pending.size());
    emit("commit_siblings_begin", 0, count);
    std::exception_ptr first_failure;
    // Each store is tried even after another has failed, because every one that commits is one
    // more whose values the new key opens. The first failure is the one kept for the log.
    for (auto& pending : sibling_pending) {
      try {
        pending->commit();
      } catch (...) {
        if (!first_failure) first_failure = std::current_exception();
      }
      pending->close();
    }
    if (first_failure) {
      // The store is committed under the new key; a companion store that did
      // not commit keeps values the new envelope cannot open.
      try {
        std::rethrow_exception(first_failure);
      } catch (const std::exception& e) {
        rotation_scheduler_logger()->error(
            "[SEC-14] CRITICAL: a companion store did not commit after the DEK rotation (rotation_id={}): {}",
            rotation_id, e.what());
      }
    }
    emit("commit_siblings_done", count, count);
    rotation_scheduler_logger()->info("[SEC-14] re-keyed {} sibling field-encrypted row(s) across {} store(s)",
                                      sibling_items, sibling_pending.size());
  }
  rotation_scheduler_logger()->info("[SEC-14] DEK rotation complete: {} records re-encrypted in {:.1f}s (rotation_id={})",
                                    record.records_affected, duration, rotation_id);
  base::Json data = base::Json::object();
  data["rotation_id"] = rotation_id;
  data["records_affected"] = record.records_affected;
  data["duration_seconds"] = record.duration_seconds;
  data["reason"] = reason;
  _emit_event("STORAGE_DEK_ROTATED", data);
  return record;
}

// Rotates what is "overdue" or "critical" and returns the records of the rotations that succeeded;
// an empty list means that nothing was due or that the attempts failed. An ordinary failure is
// only logged, so a failed KEK rotation does not keep the DEK from being tried.
std::vector<StorageRotationRecord> RotationScheduler::rotate_if_due() {
  std::vector<StorageRotationRecord> done;
  auto overdue = [](const base::Json& compliance) {
    const std::string status = compliance["status"].get<std::string>();
    return status == "overdue" || status == "critical";
  };
  // The KEK goes first because a DEK rotation writes a new envelope anyway. Both compliance checks
  // read the metadata afresh, so the second sees what the first rotation stored.
  if (overdue(check_kek_compliance())) {
    try {
      done.push_back(rotate_kek("scheduled"));
    } catch (const platform::Interrupted&) {
      // Caught ahead of the general handler so that a Ctrl+C stops the whole run instead of moving
      // on to the DEK rotation.
      throw;
    } catch (const std::exception& e) {
      rotation_scheduler_logger()->warn("[SEC-14] Scheduled KEK rotation failed (non-critical): {}", e.what());
    }
  }
  if (overdue(check_dek_compliance())) {
    try {
      done.push_back(rotate_dek("scheduled"));
      // The DEK rotation wrapped the store anew under its own recovery key:
      // the one the KEK rotation issued no longer opens anything.
      for (auto& r : done)
        if (r.key_type == "kek") r.recovery_key_display.reset();
    } catch (const platform::Interrupted&) {
      // A KEK rotation done before keeps its record: the recovery key it
      // issued is shown nowhere else.
      if (done.empty()) throw;
      rotation_scheduler_logger()->warn("[SEC-14] Scheduled DEK rotation interrupted (rolled back); the KEK rotation stands");
    } catch (const std::exception& e) {
      rotation_scheduler_logger()->warn("[SEC-14] Scheduled DEK rotation failed (non-critical): {}", e.what());
    }
  }
  return done;
}

}  // namespace orvel::storage
