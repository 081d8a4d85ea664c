#pragma once
// SQLiteBackend: the production store, one SQLite file (or ":memory:") behind
// one connection that every thread shares under the backend's re-entrant lock.
//
// Store format. Tables `metadata` (key, value), `nodes` (21 columns: the
// node's record as JSON without content and embedding in `data`, in the form
// of record_text.hpp, the content
// in `content`, the embedding in `embedding` in the stored embedding layout of
// record_cipher.hpp, and 18 clear copies for indexes and boot reads),
// `edges` (id, endpoints, type, current weight, the whole record as JSON in
// the same form),
// `staging_queue`, `tombstones` and, once a switch keeps any,
// `switch_identities` (below). Schema version "2.0.0"; older stores are
// migrated when opened.
//
// Opening is two-phase: `SQLiteBackend::open<T>(...)` constructs T, then runs
// the opening steps (connect, schema, encrypted-marker test) through T's
// overrides, so a derived backend takes part in its own opening.
//
// Reporting. Single writes answer true/false (delete_node throws when the
// delete itself fails, so a failure is not mistaken for an unknown id); bulk
// writes skip and name the records they cannot write (last_unsaved_*_ids);
// a plain backend on a store marked encrypted refuses record writes with
// PermanentPersistError.
//
// Transactions. Record writes run in `_transaction`: "BEGIN IMMEDIATE" when
// none is open, a savepoint inside an open one; only the scope that began the
// transaction commits or rolls it back, so a nested scope never commits its
// enclosing scope's half-done work.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/storage/backend.hpp"
#include "orvel/storage/factory.hpp"
#include "orvel/storage/pending_reclaim.hpp"
#include "orvel/storage/record_cipher.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::storage {

// The tombstones' column of the switch record identities a forgotten memory
// came from, each row's a JSON array of texts, NULL for none: what an
// earlier version wrote (this one keeps them in SWITCH_IDENTITIES_TABLE and
// leaves the column NULL, and reads both). A store without the column has
// none there, and a version that does not know it reads and writes the
// table's other columns as before.
inline constexpr std::string_view TOMBSTONE_SWITCH_RECORDS_COLUMN = "switch_records";
// The switch record identities that answered each memory, one row each
// (node_key BLOB, identity), indexed by the key, and kept when the memory is
// forgotten (they are its tombstone's then). `node_key` names the memory by
// the first SWITCH_IDENTITY_KEY_BYTES bytes of the SHA-256 of its id: the
// same for the memory and its tombstone, and a store holds each memory's id
// once however many identities it has. `identity` holds the identity as
// TEXT, or, in an encrypted store, a BLOB sealed with encrypt_blob for the
// node id under SWITCH_IDENTITY_RECORD_TYPE (the id itself, not the key).
// The first identity a store keeps makes the table.
//
// An earlier version named the memory by its id (node_id TEXT, indexed by
// idx_switch_identities_node). The first writable open of such a store moves
// it (move_switch_identities_to_keys); until then every reader and writer
// here reads and writes the table in the form it has.
inline constexpr std::string_view SWITCH_IDENTITIES_TABLE = "switch_identities";
inline constexpr std::string_view SWITCH_IDENTITY_RECORD_TYPE = "switch_identities";
inline constexpr std::size_t SWITCH_IDENTITY_KEY_BYTES = 16;
// Identity rows sealed or opened together, in one call of the cipher's.
inline constexpr std::size_t SEALED_IDENTITIES_PER_PIECE = 16384;
inline constexpr std::string_view SWITCH_IDENTITIES_TABLE_SQL =
    "CREATE TABLE switch_identities (node_key BLOB NOT NULL, identity NOT NULL)";
inline constexpr std::string_view SWITCH_IDENTITIES_INDEX_SQL =
    "CREATE INDEX idx_switch_identities_key ON switch_identities(node_key)";
// Whether the store has that table.
bool keeps_switch_identity_rows(sqlite::Connection& c);
// The form of the store's identity table: none, by the memory's id (an
// earlier version's), or by its key.
enum class SwitchIdentityForm { none, by_node_id, by_node_key };
SwitchIdentityForm switch_identity_form(sqlite::Connection& c);
// A memory's key: the first SWITCH_IDENTITY_KEY_BYTES bytes of the SHA-256
// of its id's bytes.
sqlite::Blob switch_identity_key(std::string_view node_id);
// The column that names a row's memory in a table of `form` ("node_id", or
// "node_key" for this version's form), and, bound at `index` of `st`, the
// value that names `node_id` there. With `form` none: this version's.
const char* switch_identity_owner_column(SwitchIdentityForm form);
void bind_switch_identity_owner(sqlite::Statement& st, int index, SwitchIdentityForm form, std::string_view node_id);
// The stored identity rows of one memory at a time, in the order they were
// written, on a connection its caller holds (the statement is prepared once,
// in the form the table had when this was made). Nothing without the table.
class SwitchIdentityRows {
 public:
  explicit SwitchIdentityRows(sqlite::Connection& c);
  SwitchIdentityForm form() const noexcept { return form_; }
  // The stored values of `node_id`'s rows (texts, or sealed blobs).
  std::vector<sqlite::Value> values(std::string_view node_id);
  // The same, when `node_id` has at most `most` rows; none, with `more`
  // set, when it has more (only `most` + 1 of them are read).
  std::vector<sqlite::Value> values(std::string_view node_id, std::size_t most, bool& more);
  // How many rows `node_id` has.
  std::int64_t count(std::string_view node_id);
  // Each of them opened: `take(identity)` for those that open (texts as
  // they are, blobs with `enc`); how many did not.
  std::int64_t opened(std::string_view node_id, RecordCipher* enc, const std::function<void(std::string&&)>& take);

 private:
  SwitchIdentityForm form_ = SwitchIdentityForm::none;
  sqlite::Connection* conn_;
  std::optional<sqlite::Statement> stmt_;
  std::optional<sqlite::Statement> count_;
};
// Removes the identity rows of `node_id` on the caller's transaction, in
// either form; the rows removed.
std::int64_t delete_switch_identities_of(sqlite::Connection& c, std::string_view node_id);
// Removes the identity rows of every memory the nodes table holds.
void delete_switch_identities_of_nodes(sqlite::Connection& c);
// What the first writable open of a store did with its identity table.
enum class SwitchIdentityMove {
  none_needed,  // no table, or one in this version's form
  moved,        // moved to keys, in one transaction
  no_room,      // the folder lacks the room: kept as it was, tried again at the next open
  failed,       // the move failed (logged) and was rolled back: kept as it was
};
// Moves an identity table an earlier version wrote to this version's form in
// one transaction: every row once, in the order written, its value (a sealed
// one too) copied unchanged, so no key is needed; the old table and its
// index go. Needs about three times the table's size free in the store's
// folder (the new table in the file; it and the old table's freed pages,
// zeroed, in the log): without it, nothing is done and WARNING says how much
// room it needs. `path` is the store file (":memory:" needs no room). Never throws
// for a failed move: the store is kept in the form it had.
SwitchIdentityMove move_switch_identities_to_keys(sqlite::Connection& c, const std::string& path);
// Tests: in place of the folder's free space as the move and the settling
// of tombstones read it (free_room_for_pass), and a call at each step of the
// move ("copied": every row is in the new table, before the old one goes;
// "moved": before the commit). None: the defaults.
struct SwitchIdentityMoveHooks {
  std::function<std::optional<std::uint64_t>(const std::string& folder)> free_bytes;
  std::function<void(std::string_view step)> at;
};
void set_switch_identity_move_hooks(SwitchIdentityMoveHooks hooks);
// The room free in `folder` as a one-time pass of an opening weighs it
// before it begins; none when it cannot be read.
std::optional<std::uint64_t> free_room_for_pass(const std::string& folder);
// "about <needed> free in <folder>, and <free> are", the two figures told
// apart however close they are.
std::string room_wanted_text(std::uint64_t needed, const std::string& folder, std::uint64_t free);
// The stored value of an identity: its text, or with a cipher the sealed blob.
sqlite::Value stored_switch_identity(const std::string& identity, RecordCipher* enc, std::string_view node_id);
// The identity a stored value holds: a text as it stands, a blob opened with
// `enc`. None for a blob without a cipher or that does not open, and for a
// value of another kind.
std::optional<std::string> opened_switch_identity(const sqlite::Value& value, RecordCipher* enc,
                                                  std::string_view node_id);
// Rewrites every identity row of the store: opened with `opener` (a text
// stands as it is), stored with `sealer` (none: as text), on the caller's
// open transaction, in the chunks of SwitchIdentityChunks. A row that does
// not open (sealed under another key, damaged, or sealed with no `opener`
// given) is dropped, with one warning for all of them. The number of rows
// rewritten; 0 without the table.
// `after_chunk`, when given, runs after each chunk's writes (an error it
// lets through ends the pass).
std::int64_t reseal_switch_identities(sqlite::Connection& c, RecordCipher* opener, RecordCipher* sealer,
                                      const std::function<void()>& after_chunk = {});

// The one way the identity rows are sealed, re-sealed or opened in place (the
// re-seal above, the encrypted backend's heal of rows left in clear). The
// rows are read in rowid order and rewritten chunk by chunk: a chunk ends at
// `rows` rows or once the values it has made for its rows reach `bytes`,
// whichever comes first, and its rows are written before the next is read.
// The statement that reads them is reset at each chunk's end and the one
// that writes binds each value in place, so no statement holds a value past
// its chunk. What a pass holds at once is thus about `bytes` plus, for the
// row at hand, the value read, its opened form and its new form: a row of
// any size is held a small constant number of times, never beside a chunk of
// others.
struct SwitchIdentityChunks {
  std::int64_t rows = 4096;
  std::size_t bytes = std::size_t{8} << 20;  // 8 MiB
};
// What one pass did: rows rewritten and dropped (counted once their chunk's
// work returned), chunks, and the most bytes of identity values it held at
// once (each row's value as read, opened and made anew, and those its chunk
// still had to write).
struct SwitchIdentityPass {
  std::int64_t rewritten = 0;
  std::int64_t dropped = 0;
  std::int64_t chunks = 0;
  std::size_t peak_held_bytes = 0;
};
struct SwitchIdentityRewrite {
  RecordCipher* opener = nullptr;  // opens sealed rows; none: a sealed row does not open
  RecordCipher* sealer = nullptr;  // seals the new values; none: they are stored as text
  // Only the rows stored as text (the others are passed by, neither opened
  // nor dropped).
  bool text_rows_only = false;
  // Runs one chunk, its reads and its writes (a transaction of its own, for
  // a caller that commits chunk by chunk); none: on the caller's open
  // transaction. An error it lets through ends the pass.
  std::function<void(const std::function<void()>& chunk)> in_chunk;
};
// A pass over the store's identity rows as `how` says, figures in `pass`
// (what the chunks done before an error did stays there). Nothing without
// the table.
void rewrite_switch_identities(sqlite::Connection& c, const SwitchIdentityRewrite& how, SwitchIdentityPass& pass);
// Tests: the chunks of every pass from here on (none: the defaults above),
// and a call that hears each pass's figures as it ends (also one an error
// ended). Not a setting: a pass keeps the defaults unless a test sets them.
void set_switch_identity_pass_hook(std::optional<SwitchIdentityChunks> chunks,
                                   std::function<void(const SwitchIdentityPass&)> hook);
// The store metadata key whose presence says that every tombstone's switch
// record identities are settled by this version's rule
// (SQLiteBackend::settle_tombstone_switch_records); its value is the ISO-8601
// UTC time they were. Set at the first opening of a store by this version.
inline constexpr std::string_view SWITCH_TOMBSTONES_SETTLED_META_KEY = "switch_tombstones_settled";
// What that settling holds at most, about, at a store's opening.
inline constexpr std::size_t SETTLE_HELD_BYTES = std::size_t{64} << 20;
// Whether the store's tombstones table has that column.
bool tombstones_keep_switch_records(sqlite::Connection& c);
// The identities of one stored value of the column: none for NULL; a value
// that is no JSON array of texts is refused (ValueError).
std::vector<std::string> stored_switch_records(const sqlite::Value& value);

// Whether any node row on `c` holds a stored vector (SQLiteBackend::holds_stored_vectors).
bool holds_stored_vectors(sqlite::Connection& c);
// The refusal of a store whose vectors `recorded` made, by a service running
// `running`: "embedding model mismatch: ...".
std::string embedding_model_mismatch_text(std::string_view recorded, std::string_view running);

// What a transaction that adds `new_pages` pages of `page_size` bytes to a
// store and writes `rewritten_pages` of the pages it held takes once
// committed: the new pages in the store file, and every page it wrote in the
// write-ahead log (a frame header beside each).
std::uint64_t store_bytes_written(std::int64_t new_pages, std::int64_t rewritten_pages, std::int64_t page_size);
// What a store of `page_size` byte pages may hold, in pages, for the store
// file and its log together to stay within `most_bytes` once a transaction
// that writes every page commits: each page once in the file and once in
// the log.
std::int64_t store_pages_within(std::uint64_t most_bytes, std::int64_t page_size);

// A raw import that would take the store past its bound
// (SQLiteBackend::set_raw_import_size_limit).
class StoreSizeLimitPassed : public base::ValueError {
 public:
  explicit StoreSizeLimitPassed(std::uint64_t most_bytes);
  std::uint64_t most_bytes() const noexcept { return most_bytes_; }

 private:
  std::uint64_t most_bytes_;
};

// ---- tunables ------------------------------------------------------------------
inline constexpr std::int64_t WAL_AUTOCHECKPOINT_PAGES = 20000;  // pages
inline constexpr std::int64_t PAGE_CACHE_MB = 32;                // applied as 1000 KiB each
inline constexpr int AUTO_VACUUM_INCREMENTAL = 2;                // "PRAGMA auto_vacuum" code
inline constexpr std::int64_t DEFAULT_AUTOVACUUM_CONVERT_MAX_BYTES = 4294967296LL;  // 4 GiB
inline constexpr std::int64_t DEFAULT_RECLAIM_PAGES_PER_TICK = 20000;
inline constexpr std::int64_t DEFAULT_RECLAIM_MIN_FREELIST_PAGES = 1000;
inline constexpr std::int64_t DEFAULT_MIN_TAIL_BYTES = 67108864;  // 64 MiB
inline constexpr std::size_t _UNSAVABLE_EXAMPLES_PER_CAUSE = 5;
// What a row takes beside its values, as a raw import counts what it writes
// between two looks at the store's size: its cell's header and pointer, and
// its entries in the indexes.
inline constexpr std::uint64_t RAW_IMPORT_ROW_OVERHEAD_BYTES = 64;

// ---- space reclaim results -----------------------------------------------------------
struct ReclaimResult {
  bool ran = false;
  // "reclaimed", or why not: "memory_db", "disabled", "not_incremental",
  // "below_threshold", "error"
  std::string reason;
  std::int64_t pages_freed = 0;
  std::int64_t bytes_freed = 0;
  std::int64_t freelist_before = 0;
  std::int64_t freelist_after = 0;
  double duration_s = 0.0;
};

// What a reclaim of a store's files did (SQLiteBackend::vacuum_files).
struct VacuumOutcome {
  // Every file was rebuilt: the space the deletions freed is given back.
  bool rebuilt = false;
  // Deleted content has left every file and its write-ahead log.
  bool cleared = false;
};

// Metadata keys of a store whose files' rebuild is owed (a reclaim's rebuild
// failed, or was cut short): the store's own and its cold sidecar's, each
// holding the ISO-8601 UTC time since when, and removed once that file's
// rebuild succeeds.
inline constexpr std::string_view REBUILD_OWED_META_KEY = "rebuild_owed_since";
inline constexpr std::string_view COLD_REBUILD_OWED_META_KEY = "cold_rebuild_owed_since";
// Beside an owed mark that a close left because a reader held that file's
// log (its fold is what is owed): the mark's own value. A mark written anew
// later by an earlier version, which knows nothing of this key and leaves it
// behind, holds another value and is never taken for this cause; an owed
// mark without it, or with another value, is a rebuild a reclaim could not
// make. Earlier versions read the mark alone and make the rebuild it asks
// for, which folds the log in as well.
inline constexpr std::string_view REBUILD_OWED_READER_HELD_META_KEY = "rebuild_owed_reader_held";
inline constexpr std::string_view COLD_REBUILD_OWED_READER_HELD_META_KEY = "cold_rebuild_owed_reader_held";
// The reader-held key beside the owed mark `owed_key`.
std::string_view reader_held_key_of(std::string_view owed_key);
// When an owed rebuild is made, as every message about one says: an engine's
// start makes none (it also serves imports, restores and switches); the
// daemon asks for it once it listens, a host through its engine's
// start_owed_reclaim() or reclaim_space(), and every forget tries it.
inline constexpr std::string_view OWED_REBUILD_IS_MADE =
    "at the daemon's next start, at a host's call of start_owed_reclaim() or reclaim_space(), or at the next forget";

// Where a rebuild of the SQLite file at `path` makes its copy (the folder of
// the file its links lead to), and about the room it needs there: twice the
// size of the rebuilt database (`rebuilt_bytes`), for the copy and for the
// log it is written back through.
struct RebuildRoom {
  std::string folder;
  std::int64_t bytes = 0;
};
RebuildRoom room_for_rebuild(const std::string& path, std::int64_t rebuilt_bytes);
// The size a rebuild makes of the database on `c`: its pages in use (the
// log's newer pages counted), free pages left out.
std::int64_t rebuilt_bytes(sqlite::Connection& c);

class ColdTier;

struct AutoVacuumConversion {
  bool converted = false;
  int mode = 0;
  // "missing", "already_incremental", "over_budget", "conversion_failed",
  // "converted", "error"
  std::string reason;
  std::int64_t bytes_before = 0;
  std::int64_t bytes_after = 0;
  double duration_s = 0.0;
};

// Cuts the free tail beyond the database image (page count x page size) off
// the store file once it is at least `min_tail_bytes` long; returns the bytes
// cut (0 when nothing was cut). The page count is read and the file cut while
// an exclusive SQLite lock keeps every other writer out. Never throws for a
// problem with the file or the database. `busy_timeout_ms` is how long its
// connection waits on other connections' locks.
std::int64_t reclaim_file_tail(const std::filesystem::path& path,
                               std::int64_t min_tail_bytes = DEFAULT_MIN_TAIL_BYTES,
                               int busy_timeout_ms = 30000);
// Converts a store once to incremental auto-vacuum (a full VACUUM) when it is
// not larger than `max_convert_bytes`. Never throws for a problem with the
// file or the database.
AutoVacuumConversion ensure_incremental_autovacuum(
    const std::filesystem::path& path,
    std::int64_t max_convert_bytes = DEFAULT_AUTOVACUUM_CONVERT_MAX_BYTES,
    int busy_timeout_ms = 30000);

// ---- MS-1 node columns ------------------------------------------------------------------
// The fourteen indexed node columns that stores older than MS-1 lack, in table
// order, with the statement that adds each.
struct Ms1Column {
  std::string_view name;
  std::string_view add_statement;
};
inline constexpr std::array<Ms1Column, 14> MS1_COLUMNS = {{
    {"accessibility", "ALTER TABLE nodes ADD COLUMN accessibility REAL DEFAULT 1.0"},
    {"salience_score", "ALTER TABLE nodes ADD COLUMN salience_score REAL DEFAULT 0.5"},
    {"cluster_id", "ALTER TABLE nodes ADD COLUMN cluster_id TEXT"},
    {"is_gateway", "ALTER TABLE nodes ADD COLUMN is_gateway INTEGER DEFAULT 0"},
    {"last_accessed", "ALTER TABLE nodes ADD COLUMN last_accessed TEXT"},
    {"access_count", "ALTER TABLE nodes ADD COLUMN access_count INTEGER DEFAULT 0"},
    {"superseded_by", "ALTER TABLE nodes ADD COLUMN superseded_by TEXT"},
    {"supersedes", "ALTER TABLE nodes ADD COLUMN supersedes TEXT"},
    {"significant", "ALTER TABLE nodes ADD COLUMN significant INTEGER DEFAULT 0"},
    {"decay_resistance", "ALTER TABLE nodes ADD COLUMN decay_resistance REAL DEFAULT 1.0"},
    {"has_spec", "ALTER TABLE nodes ADD COLUMN has_spec INTEGER DEFAULT 0"},
    {"sensitivity", "ALTER TABLE nodes ADD COLUMN sensitivity TEXT"},
    {"embedding", "ALTER TABLE nodes ADD COLUMN embedding BLOB"},
    {"consolidated_at", "ALTER TABLE nodes ADD COLUMN consolidated_at TEXT"},
}};
// "['a', 'b']": names as a Python list of texts prints them.
std::string py_names_repr(const std::vector<std::string>& names);
// The float32 values of a decoded JSON list of numbers (booleans count as 1
// and 0); nothing when it is not a list or an element is not a number.
std::optional<std::vector<float>> json_embedding_values(const base::Json& value);

// ---- bulk reporting --------------------------------------------------------------------
// (edge, cause text "<error type>: <message>")
using EdgeFailure = std::pair<EdgePtr, std::string>;
using IdSet = std::unordered_set<std::string>;

// Logs edges a bulk write could not save, grouped by cause (first-seen order),
// at most _UNSAVABLE_EXAMPLES_PER_CAUSE named per cause, then one summary.
void log_unsavable_edges(const std::vector<EdgeFailure>& failures, std::int64_t attempted,
                         std::string_view label);

// True when `stored` is absent or empty, when either version is not
// dot-separated integers, or when `stored` is lower than `current` part by
// part (an equal but shorter sequence is lower).
bool _version_is_older(const std::optional<std::string>& stored, std::string_view current);

// ---- InstrumentedRLock ----------------------------------------------------------------
// A re-entrant lock that tracks its owner and depth itself, and, for threads
// that register, the time they waited for it and held it. Releasing it from a
// thread that does not hold it is an error (base::Error), not undefined
// behaviour. Satisfies Lockable (lock / try_lock / unlock).
class InstrumentedRLock {
 public:
  InstrumentedRLock();
  ~InstrumentedRLock();
  InstrumentedRLock(const InstrumentedRLock&) = delete;
  InstrumentedRLock& operator=(const InstrumentedRLock&) = delete;

  // Registers the calling thread for accounting (totals kept on re-registration).
  void measure_current_thread();
  // blocking false: no wait. timeout -1: wait without limit; otherwise at most
  // `timeout` seconds. True when the lock was taken.
  bool acquire(bool blocking = true, double timeout = -1);
  // Releases one acquisition of the calling thread; base::Error when it holds none.
  void release();

  void lock() { acquire(); }
  bool try_lock() { return acquire(false); }
  void unlock() { release(); }

  // (wait seconds, hold seconds, outermost acquisitions) of the calling
  // thread; (0.0, 0.0, 0) for a thread that never registered.
  std::tuple<double, double, std::int64_t> thread_totals() const;
  bool held_by_current_thread() const noexcept;

 private:
  // The five accounting slots of a measured thread.
  struct State {
    std::int64_t depth = 0;
    std::int64_t hold_start_ns = 0;
    std::int64_t wait_total_ns = 0;
    std::int64_t hold_total_ns = 0;
    std::int64_t acquisitions = 0;
  };
  State* state_of_current() const;
  bool acquire_raw(bool blocking, double timeout);
  void release_raw();

  std::timed_mutex _lock;
  std::atomic<std::thread::id> owner_{};
  std::int64_t owner_depth_ = 0;  // written only by the owner
  // Registry of measured threads; a record is read and written only by its thread.
  mutable std::shared_mutex registry_mu_;
  std::unordered_set<std::thread::id> _measured;
  std::unordered_map<std::thread::id, std::unique_ptr<State>> _state;
  std::atomic<int> measured_count_{0};
};

// ---- options ----------------------------------------------------------------------------
struct SQLiteOptions {
  double timeout = 30.0;           // seconds the opening waits on a locked database
  bool check_same_thread = false;  // refuse use from threads other than the opener's
  std::int64_t mmap_size = 0;      // bytes of memory-mapped I/O for a file store
  const base::Clock* clock = nullptr;  // "now" for stamps; the system clock when null
  // When this opening makes the store's schema: pairs written into
  // `metadata`, and keys deleted from it, in the transaction that makes the
  // schema and writes its stamps (an import's mark that its seal is owed,
  // say), so that no state holds the one without the other. Nothing is
  // written when the schema is there already.
  std::vector<std::pair<std::string, std::string>> schema_metadata;
  std::vector<std::string> schema_metadata_dropped;
};

class SQLiteBackend;

// What a bulk write session's body throws when its writer cuts the batch
// short on purpose (the engine's close() came while it wrote): the batch
// rolls back as on any error, and its writer withdraws what it offered; the
// session says so at DEBUG, as no failure of the store.
class BulkWriteCutShort : public base::Error {
 public:
  using base::Error::Error;
};

// ---- BulkWriteSession --------------------------------------------------------------------
// The accounts of one bulk write transaction (bulk_write_session). Write calls
// may come from another thread than the one that opened the session, as long
// as nothing else uses the store's connection meanwhile and the results are
// read after the writing thread has finished.
class BulkWriteSession {
 public:
  explicit BulkWriteSession(SQLiteBackend& backend);

  void write_nodes(const std::vector<NodePtr>& nodes);
  void write_edges(const std::vector<EdgePtr>& edges);
  // Records the rollback of the session's transaction because of `exc`.
  void _rollback(const std::exception& exc);

  bool write_locked = false;
  std::int64_t saved_nodes = 0;
  std::int64_t saved_edges = 0;
  IdSet unsaved_node_ids;
  IdSet unsaved_edge_ids;
  std::vector<EdgeFailure> edge_failures;
  std::optional<std::string> rolled_back;

  const IdSet& all_node_ids() const { return _all_node_ids; }
  const IdSet& all_edge_ids() const { return _all_edge_ids; }

 private:
  friend class SQLiteBackend;
  SQLiteBackend* _backend;
  sqlite::Connection* _cursor = nullptr;  // set only while the transaction is open
  IdSet _all_node_ids;
  IdSet _all_edge_ids;
};

// ---- BulkLoadWindow ----------------------------------------------------------------------
// Open while the three edge indexes are dropped (SQLiteBackend::bulk_load).
// leave() rebuilds them; a window still open when destroyed leaves then.
// A failed rebuild is logged, never thrown: the store stays correct and the
// next opening recreates the indexes.
class BulkLoadWindow {
 public:
  BulkLoadWindow(BulkLoadWindow&& other) noexcept;
  BulkLoadWindow& operator=(BulkLoadWindow&& other) noexcept;
  BulkLoadWindow(const BulkLoadWindow&) = delete;
  BulkLoadWindow& operator=(const BulkLoadWindow&) = delete;
  ~BulkLoadWindow();

  void leave() noexcept;
  bool is_open() const noexcept { return backend_ != nullptr; }
  const std::vector<std::string>& dropped() const noexcept { return dropped_; }

 private:
  friend class SQLiteBackend;
  BulkLoadWindow(std::shared_ptr<SQLiteBackend> backend, std::vector<std::string> dropped)
      : backend_(std::move(backend)), dropped_(std::move(dropped)) {}
  std::shared_ptr<SQLiteBackend> backend_;
  std::vector<std::string> dropped_;
};

// ---- SQLiteBackend ------------------------------------------------------------------------
class SQLiteBackend : public StorageBackend {
 protected:
  // Only open<T>() makes one: constructors that take it are reachable only
  // through the two-phase open.
  struct OpenKey {
   private:
    OpenKey() = default;
    friend class SQLiteBackend;
  };

 public:
  using NodeRowValues = std::array<sqlite::Value, 21>;
  using EdgeRowValues = std::array<sqlite::Value, 6>;

  // ---- class constants (read through the object where a derived class may differ)
  static constexpr std::string_view SCHEMA_VERSION = "2.0.0";
  static constexpr std::string_view EMBEDDING_MODEL_META_KEY = "embedding_model";
  // The longest name a store is pinned to (a model may be named by its folder path).
  static constexpr std::size_t MAX_EMBEDDING_MODEL_NAME_BYTES = 4096;
  static constexpr std::string_view RECENT_IDS_SQL =
      "SELECT id FROM nodes ORDER BY created_at DESC LIMIT ?";
  static constexpr std::string_view _TOMBSTONE_COVERAGE_KEY = "tombstone_coverage_start";
  static constexpr std::array<std::string_view, 13> _SCHEMA_OBJECTS = {
      "metadata",
      "nodes",
      "edges",
      "staging_queue",
      "idx_nodes_kind",
      "idx_nodes_state",
      "idx_nodes_classification",
      "idx_nodes_superseded_by",
      "idx_nodes_created_at",
      "idx_edges_source",
      "idx_edges_target",
      "idx_edges_type",
      "idx_staging_priority_order"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _EDGE_INDEXES = {{
      {"idx_edges_source", "CREATE INDEX IF NOT EXISTS idx_edges_source ON edges(source_node)"},
      {"idx_edges_target", "CREATE INDEX IF NOT EXISTS idx_edges_target ON edges(target_node)"},
      {"idx_edges_type", "CREATE INDEX IF NOT EXISTS idx_edges_type ON edges(relationship_type)"},
  }};
  static constexpr std::array<std::string_view, 19> _STUB_COLUMNS = {
      "id",          "content",         "memory_kind",      "epistemic_classification",
      "state",       "created_at",      "accessibility",    "salience_score",
      "cluster_id",  "is_gateway",      "last_accessed",    "access_count",
      "superseded_by", "supersedes",    "significant",      "decay_resistance",
      "has_spec",    "sensitivity",     "consolidated_at"};
  static constexpr std::string_view _NODE_UPSERT_SQL =
      "INSERT INTO nodes (id, content, memory_kind, epistemic_classification, state, "
      "created_at, data, accessibility, salience_score, cluster_id, is_gateway, "
      "last_accessed, access_count, superseded_by, supersedes, significant, "
      "decay_resistance, has_spec, sensitivity, embedding, consolidated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET content = excluded.content, "
      "memory_kind = excluded.memory_kind, "
      "epistemic_classification = excluded.epistemic_classification, "
      "state = excluded.state, created_at = excluded.created_at, data = excluded.data, "
      "accessibility = excluded.accessibility, salience_score = excluded.salience_score, "
      "cluster_id = excluded.cluster_id, is_gateway = excluded.is_gateway, "
      "last_accessed = excluded.last_accessed, access_count = excluded.access_count, "
      "superseded_by = excluded.superseded_by, supersedes = excluded.supersedes, "
      "significant = excluded.significant, decay_resistance = excluded.decay_resistance, "
      "has_spec = excluded.has_spec, sensitivity = excluded.sensitivity, "
      "embedding = excluded.embedding, consolidated_at = excluded.consolidated_at";
  static constexpr std::string_view _EDGE_UPSERT_SQL =
      "INSERT OR REPLACE INTO edges (id, source_node, target_node, relationship_type, "
      "weight, data) VALUES (?, ?, ?, ?, ?, ?)";

  // ---- opening ---------------------------------------------------------------------
  // Builds T (this class or a derived backend) and runs the opening steps
  // through T's overrides. Errors of any step reach the caller; the partly
  // built backend is discarded with its connection.
  template <typename T = SQLiteBackend, typename... Args>
  static std::shared_ptr<T> open(Args&&... args) {
    static_assert(std::is_base_of_v<SQLiteBackend, T>);
    auto backend = std::make_shared<T>(OpenKey{}, std::forward<Args>(args)...);
    SQLiteBackend* const opening = backend.get();
    opening->_open();
    opening->_opening_step([opening] { opening->_settle_tombstone_switch_records_at_open(); });
    return backend;
  }

  // Construction steps 1-6 only (no connection yet); use open<T>().
  SQLiteBackend(OpenKey, const std::string& path = std::string(DEFAULT_SQLITE_PATH),
                const SQLiteOptions& options = {});
  SQLiteBackend(OpenKey key, const std::filesystem::path& path, const SQLiteOptions& options = {})
      : SQLiteBackend(key, path.string(), options) {}
  SQLiteBackend(OpenKey key, const char* path, const SQLiteOptions& options = {})
      : SQLiteBackend(key, std::string(path), options) {}
  ~SQLiteBackend() override;

  // The schema version of this backend class (SCHEMA_VERSION; a derived
  // backend answers its own).
  virtual std::string_view schema_version() const { return SCHEMA_VERSION; }

  const std::string& path() const noexcept { return _path; }
  double timeout() const noexcept { return _timeout; }
  bool check_same_thread() const noexcept { return _check_same_thread; }
  std::int64_t mmap_size() const noexcept { return _mmap_size; }
  const std::optional<StoreTime>& created_at() const noexcept { return _created_at; }
  bool refuses_plaintext_records() const noexcept { return _refuse_plaintext_records; }
  InstrumentedRLock& db_lock() noexcept { return _db_lock; }
  // The ids the latest bulk node / edge save left unwritten.
  IdSet last_unsaved_node_ids() const;
  IdSet last_unsaved_edge_ids() const;

  // ---- incident write lock ----------------------------------------------------------
  void set_incident_write_lock(bool locked) noexcept { _incident_write_locked.store(locked); }
  bool is_write_locked() const noexcept { return _incident_write_locked.load(); }

  // ---- nodes ----------------------------------------------------------------------------
  bool save_node(const NodePtr& node) override;
  NodePtr load_node(const std::string& node_id) override;
  // The stored record (plain store: without content and embedding), or none
  // when there is no row or the record is not a readable JSON value.
  virtual std::optional<base::Json> load_node_raw_dict(const std::string& node_id);
  std::vector<std::string> list_spec_node_ids();
  core::NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids) override;
  // The content column (the record's content when the column is NULL) and
  // the record's confidence; a record that is not JSON gives no confidence.
  std::vector<core::StoredNodeText> load_node_texts(const std::vector<std::string>& node_ids) override;
  // True when the node row was deleted, false when no row held the id. A
  // failure of the delete is logged and thrown (the edges stay as they were).
  bool delete_node(const std::string& node_id,
                   std::source_location caller = std::source_location::current()) override;
  bool node_exists(const std::string& node_id) override;
  std::vector<NodePtr> load_all_nodes() override;
  std::int64_t count_nodes() override;
  // Newest first by created_at.
  std::vector<std::string> get_recent_node_ids(std::int64_t limit = 1000) override;
  // SQL LIKE '%query%' (ASCII case-insensitive; '%' and '_' in the query are wildcards).
  std::vector<NodePtr> search_nodes_by_content(const std::string& query,
                                               std::int64_t limit = 100) override;

  // ---- metadata -------------------------------------------------------------------------
  std::optional<std::string> get_meta_value(std::string_view key);
  void set_meta_value(std::string_view key, std::string_view value);
  // Pins the store to one embedding model; null when nothing was pinned before
  // (or the name is empty), the pinned name when it matches. A store pinned
  // to another model that holds no stored vector (holds_stored_vectors) takes
  // `model_name` as its pin and gives null; one that holds any vector is
  // refused with base::ValueError, the pin unchanged. A name longer than
  // MAX_EMBEDDING_MODEL_NAME_BYTES is refused with base::ValueError before
  // the pin is looked at.
  std::optional<std::string> assert_embedding_model(std::string_view model_name);
  StorageMetadata get_metadata() override;
  void close() override;

  // ---- edges ------------------------------------------------------------------------------
  bool save_edge(const EdgePtr& edge) override;
  EdgePtr load_edge(const std::string& edge_id) override;
  bool delete_edge(const std::string& edge_id) override;
  bool edge_exists(const std::string& edge_id) override;
  std::vector<EdgePtr> load_all_edges() override;
  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override;
  std::int64_t count_edges() override;

  // ---- bulk writes -------------------------------------------------------------------------
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>& nodes) override;
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>& edges) override;
  // Rewrites the embedding column of the given nodes in one transaction (an
  // absent vector sets it to NULL); returns the rows updated. Refused with
  // PermanentPersistError on a store marked encrypted; a failed transaction
  // is thrown, not reported as 0.
  std::int64_t update_embeddings_bulk(const std::vector<EmbeddingUpdate>& embeddings) override;
  // The stored nodes that hold no vector (no embedding, or an empty one): how
  // many there are, and their ids in id order, read `batch_size` at a time. A
  // stored vector that does not open is a vector: its node is not among them.
  std::int64_t count_nodes_without_embedding();
  // Whether any node row holds a stored vector: a non-empty embedding, plain
  // or sealed, whether or not it opens. An archived node keeps its vector in
  // its row here, not in the cold sidecar, so this covers archived nodes too.
  bool holds_stored_vectors();
  Cursor<std::string> iter_node_ids_without_embedding(std::int64_t batch_size = DEFAULT_BATCH_SIZE);
  std::int64_t delete_edges_bulk(const std::vector<std::string>& edge_ids);
  // Runs `body` inside one write transaction for a whole bulk write and
  // returns the session (its accounts). On an error in `body`, in the stamp or
  // the commit, the batch rolls back as a unit, every id offered is reported
  // unsaved in the session and the error reaches the caller. Under the
  // incident write lock the session is write-locked and nothing is written.
  std::shared_ptr<BulkWriteSession> bulk_write_session(
      const std::function<void(const std::shared_ptr<BulkWriteSession>&)>& body);
  // Drops the three edge indexes until the returned window is left. The
  // backend must be held by a std::shared_ptr (open<T>() does that).
  BulkLoadWindow bulk_load();

  // Import path: records as JSON maps, written without building nodes or
  // edges; all or nothing per call (errors reach the caller). Refused on a
  // store marked encrypted. A node record's switch record identities
  // (provenance.switch_records, a list of texts) become the node's identity
  // rows, each once, and its record is stored without them; a node written
  // again keeps the later record's. A node's row is in the store's own form
  // (record_text.hpp): its content in the content column alone.
  std::int64_t save_nodes_raw_bulk(const std::vector<base::Json>& records);
  std::int64_t save_edges_raw_bulk(const std::vector<base::Json>& records);
  // One transaction around many raw bulk writes (an import fed in pieces):
  // begins it; the raw bulk writes until `end_raw_import` go straight into it
  // rather than into a savepoint each, whose page copies would grow with the
  // transaction. `end_raw_import` commits (throwing when SQLite has already
  // rolled the transaction back) or rolls back. Edges are not checked
  // against their nodes while it is open, so records may come in any order:
  // `raw_import_dangling_edges` tells, before the commit, which edges name a
  // node the store does not hold.
  //
  // The import's tombstones are decided as they are written, against the
  // landings of the nodes written before them, once the import says it has
  // written every node the file holds (set_raw_import_nodes_complete); the
  // landings are gathered as the nodes go in, held within about a quarter of
  // `settle_held_bytes` (beyond it, in a private scratch database). What the
  // file's order leaves undecided (a tombstone written before the last node,
  // a tombstone's identities that come apart from its line) is decided by
  // settle_tombstone_switch_records at the import's end, against the same
  // landings; on a target that held identity rows already, or where a node
  // was written twice, that pass decides every tombstone, as at an opening.
  // An import that brings no tombstones (`tombstones_come` false: its file
  // says it holds none) gathers no landings; should one come all the same,
  // that pass decides it too.
  void begin_raw_import(std::size_t settle_held_bytes = SETTLE_HELD_BYTES, bool tombstones_come = true);
  void end_raw_import(bool commit);
  // While a raw import is open: whether every node of the import is written
  // (one more would refuse the file), so that the tombstones written from
  // now on are decided as they go in.
  void set_raw_import_nodes_complete(bool complete);
  struct DanglingEdges {
    std::int64_t count = 0;
    // (edge id, the id of a node it names that is not stored), in the order
    // the edges were written; at most the number asked for.
    std::vector<std::pair<std::string, std::string>> examples;
  };
  DanglingEdges raw_import_dangling_edges(std::size_t most_examples);
  // The nodes written that the store held a tombstone for before the raw
  // import began (it forgot them: the tombstones the import itself writes
  // do not count), in id order; at most the number of examples asked for.
  struct ForgottenNodes {
    std::int64_t count = 0;
    std::vector<std::string> examples;
  };
  ForgottenNodes raw_import_forgotten_nodes(std::size_t most_examples);
  // While a raw import is open: the most bytes the import may add to the
  // store file and its log once it commits (store_bytes_written: the pages
  // it adds, and those and the free pages it reuses in the log). The raw
  // writes check it as they go, after about every megabyte they write and
  // at the end of each call, and throw StoreSizeLimitPassed once it would
  // take more (a call in a
  // transaction of its own, such as restore_tombstones, rolls back what it
  // wrote; the raw bulk writes leave theirs in the open transaction, for the
  // caller to roll back). None: no bound. Set again as an import reads
  // more; cleared when it ends.
  void set_raw_import_size_limit(std::optional<std::uint64_t> most_bytes);
  // The bytes the store file held when the open raw import began.
  std::uint64_t raw_import_bytes_before();
  // What the store holds, read on the open raw import: its nodes, edges and
  // tombstones.
  struct HeldRecords {
    std::int64_t nodes = 0;
    std::int64_t edges = 0;
    std::int64_t tombstones = 0;
    bool operator==(const HeldRecords&) const = default;
  };
  HeldRecords raw_import_held_records();
  // Deletes every node and edge of the store, with the switch identities of
  // its nodes, on the open raw import (its metadata and tombstones stay), so
  // that the import's records take their place as it commits, or none of
  // this happens as it rolls back.
  void raw_import_take_back_records();
  // The id of the node row that a record with the id `id` is written to,
  // when that row was written from a record whose id is text; nothing when
  // there is none. A record with the number 5 as its id goes to the row of
  // "5", but is not "5": for the text "5" this tells whether a node "5" is
  // stored, for the number 5 whether writing it would replace one.
  std::optional<std::string> raw_import_text_node_at(const base::Json& id);
  // A write group: one transaction that the record writes join, each in a
  // savepoint of its own, so a single writer making many small writes (a
  // switch from another memory system) pays one commit per group rather than
  // one per write. `commit_write_group` commits what the group holds and
  // opens the next transaction; `end_write_group` commits (or rolls back) and
  // closes the group. Should SQLite roll the group back by itself (a full
  // disk, an I/O error), every write fails until the group is committed or
  // ended, and those throw: the group's writes since its last commit are lost.
  // The store's last_modified is stamped once per group commit.
  void begin_write_group();
  void commit_write_group();
  void end_write_group(bool commit);
  bool write_group_open() const noexcept { return _write_group_open; }
  bool clear_all() override;

  // ---- tombstones ---------------------------------------------------------------------------
  std::int64_t record_tombstones(const std::vector<TombstoneEntry>& entries) override;
  std::int64_t restore_tombstones(const std::vector<TombstoneEntry>& entries,
                                  const std::optional<std::string>& coverage_start) override;
  std::int64_t drop_tombstones(const std::vector<std::string>& node_ids) override;
  std::vector<base::Json> load_tombstones() override;
  std::vector<std::string> load_tombstone_switch_records() override;
  std::optional<std::string> tombstone_coverage_start() override;
  // The tombstone and the deletion in one transaction: both or neither.
  ForgetOutcome forget_node(const TombstoneEntry& tombstone,
                            std::source_location caller = std::source_location::current()) override;
  // The ids of the nodes the store holds that have a tombstone too, in id
  // order: forgets cut short between the two (an encrypted store commits
  // an archived node's tombstone before the deletion).
  std::vector<std::string> tombstoned_node_ids();
  // Every tombstone's switch record identities decided by this version's
  // rule (settle_tombstone_identities, switch_lines.hpp), weighed against the
  // landings of the memories the store keeps, and rewritten in this
  // version's forms: the identities an earlier version kept on the tombstone
  // row (TOMBSTONE_SWITCH_RECORDS_COLUMN) moved into rows, a record forgotten
  // whole kept once as its source (its first row rewritten, its others
  // dropped), an identity kept in part once. What it holds stays within
  // about `most_held_bytes`: a tombstone whose rows would take more is
  // decided in parts (its records shared out among them), and the landings
  // kept are looked up in a private scratch database when there are too many
  // to hold. On the open raw import (its bound counts what this writes) or
  // else in one transaction of its own. A row that does not open under the
  // store's key is left as it is.
  struct SettledTombstones {
    std::int64_t tombstones = 0;  // whose identities changed
    std::int64_t rewritten = 0;   // rows given a new value, or made from the tombstone row's list
    std::int64_t dropped = 0;     // rows removed
  };
  SettledTombstones settle_tombstone_switch_records(std::size_t most_held_bytes = SETTLE_HELD_BYTES);
  // Whether the store's tombstones are known to be settled so: the store
  // holds SWITCH_TOMBSTONES_SETTLED_META_KEY.
  bool tombstone_switch_records_settled();

  // ---- switch record identities ---------------------------------------------------------------
  bool keeps_switch_identities() const override { return true; }
  // One transaction; sealed in an encrypted store (a plain backend on a store
  // marked encrypted refuses with PermanentPersistError).
  void add_switch_identities(const std::string& node_id, const std::vector<std::string>& identities) override;
  // While a raw import is open: identity rows for the node, on its
  // transaction and held to its size limit as the raw bulk writes are
  // (StoreSizeLimitPassed). For identities that come apart from their
  // record's line; the caller writes each once.
  void add_raw_import_switch_identities(const std::string& node_id, const std::vector<std::string>& identities);
  // A row that does not open is left out, with one warning per call.
  std::unordered_map<std::string, std::vector<std::string>> load_switch_identities(
      const std::vector<std::string>& node_ids) override;

  // ---- space --------------------------------------------------------------------------------
  // Full VACUUM, then a truncating checkpoint that waits only briefly for
  // readers; false (logged) when the VACUUM fails, and false while another
  // connection still reads an older snapshot: the truncation is then left
  // pending (one warning) and retried in the background until it is done,
  // so deleted content leaves the file and its log soon after the last
  // reader goes. close() tries a pending truncation once more, briefly; one
  // still pending then is owed as a failed rebuild is (below), so the next
  // start or reclaim makes it.
  // The rebuilt copy is made in a file in the store's folder, never in
  // memory nor in the system's temporary folder, and the work runs on the
  // store's reclaim thread while the caller waits (_on_reclaim_thread).
  bool vacuum() override;
  // vacuum(), telling what it did: true in both when vacuum() answers true.
  // Each file (the store; an encrypted store's cold sidecar too) is rebuilt,
  // then its log folded in and cut to nothing. A rebuild that fails, or that
  // is not tried because its folder lacks the room (about twice the file's
  // size: what a failed rebuild wrote to the log would take the room the
  // fold needs), is said at WARNING, naming the folder, and is owed: the store
  // keeps that in its metadata (REBUILD_OWED_META_KEY) from before the
  // rebuild begins until one succeeds, so a kill during it does not lose it.
  // The log is folded in all the same, which with the store's secure delete
  // takes deleted content out of the file and its log (`cleared`) and gives
  // back the room the attempt took.
  virtual VacuumOutcome vacuum_files();
  // For writes that a vacuum_files() follows (a forget and its reclaim):
  // from leave_log_to_reclaim() on, commits leave the write-ahead log to
  // that reclaim, whose rebuild rewrites every page and whose fold copies
  // the log into the file once, instead of a commit's automatic checkpoint
  // copying the same pages in before it. end_log_left_to_reclaim() turns the
  // automatic checkpoint back on and copies in what the log still holds (all
  // of it when no reclaim came or its fold did not finish), as a commit's
  // checkpoint would have. Neither raises; a store that does not take it
  // checkpoints as before.
  void leave_log_to_reclaim() noexcept;
  void end_log_left_to_reclaim() noexcept;
  // The files whose rebuild is owed, as (metadata key, since when).
  std::vector<std::pair<std::string, std::string>> owed_rebuilds();
  // Marks the rebuild of the store's files owed, for deletions made outside
  // a reclaim (the next vacuum_files, or finish_owed_rebuild, does it).
  virtual void owe_rebuild();
  // An owed rebuild is done on the reclaim thread, in the background (the
  // call returns at once); nothing when none is owed. A close drops it when
  // it has not begun: it stays owed.
  void finish_owed_rebuild_in_background();
  // "PRAGMA wal_checkpoint(TRUNCATE)" under the connection lock; a success
  // ends a pending truncation.
  void checkpoint_truncate() override;
  // A truncation left by vacuum() is still to be done.
  virtual bool reclaim_pending() const;
  ReclaimResult incremental_reclaim(std::int64_t max_pages = DEFAULT_RECLAIM_PAGES_PER_TICK,
                                    std::int64_t min_freelist_pages = DEFAULT_RECLAIM_MIN_FREELIST_PAGES);

  // ---- boot reads -----------------------------------------------------------------------------
  std::vector<base::Json> load_node_stubs() override;
  Cursor<base::Json> iter_node_stubs(std::int64_t batch_size = DEFAULT_BATCH_SIZE) override;
  // Index fields harvested from each record; the content column completes a
  // record stored without its content, so every readable node yields its
  // content fingerprint.
  Cursor<IndexFieldRow> iter_node_index_fields(std::int64_t batch_size = DEFAULT_BATCH_SIZE) override;
  bool offers_find_supersession_predecessors() const override { return true; }
  std::vector<std::string> find_supersession_predecessors(const std::string& node_id) override;
  Cursor<EmbeddingPair> load_node_embeddings() override;

  // ---- counters, staging, raw statements ----------------------------------------------------------
  std::int64_t batch_update_counters(const std::vector<core::CounterUpdate>& updates) override;
  // One transaction; a record kept in clear gets the value in its JSON. Under
  // the incident write lock nothing is written (every id left out); a plain
  // backend on a store marked encrypted refuses with PermanentPersistError.
  std::vector<std::string> update_accessibility_bulk(const std::vector<AccessibilityUpdate>& updates) override;
  bool staging_enqueue(const std::string& task_id, std::int64_t priority,
                       std::int64_t insertion_order, const std::string& task_json,
                       const std::string& created_at) override;
  std::vector<StagingTask> staging_drain(std::int64_t max_items = 10) override;
  std::int64_t staging_count() override;
  std::int64_t staging_clear() override;
  // One statement with bound parameters under the lock; every result row. It
  // neither begins nor commits (a change outside a transaction commits itself).
  std::vector<sqlite::Row> execute_raw(std::string_view sql,
                                       const std::vector<sqlite::Value>& params = {});

  // ---- hooks and internals (derived backends, tools and tests) ---------------------------------
  // The scoped write transaction: holds _db_lock, begins "BEGIN IMMEDIATE"
  // (or a savepoint inside an open transaction), runs body(connection),
  // commits on a normal end and rolls back on an error, which then propagates.
  template <typename F>
  decltype(auto) _transaction(F&& body) {
    return _scoped_transaction("BEGIN IMMEDIATE", std::forward<F>(body));
  }
  // A write whose body ends in its one statement: inside an open write group
  // it runs straight in the group's transaction (SQLite undoes a failed
  // statement by itself, so a savepoint would add nothing but its journal);
  // anywhere else it is a `_transaction`.
  template <typename F>
  decltype(auto) _statement_write(F&& body) {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Connection& c = conn();
    if (_write_group_open && _savepoint_depth == 0 && c.in_transaction()) return body(c);
    return _transaction(std::forward<F>(body));
  }
  // The same scope with another BEGIN ("BEGIN" for a deferred transaction
  // that takes SQLite's write lock only at its first write).
  template <typename F>
  decltype(auto) _scoped_transaction(const char* begin_sql, F&& body) {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Connection& c = conn();
    const TxnToken token = _txn_begin(c, begin_sql);
    using R = decltype(body(c));
    if constexpr (std::is_void_v<R>) {
      try {
        body(c);
      } catch (...) {
        _txn_rollback(c, token);
        throw;
      }
      _txn_finish(c, token);
    } else {
      R result = [&]() -> R {
        try {
          return body(c);
        } catch (...) {
          _txn_rollback(c, token);
          throw;
        }
      }();
      _txn_finish(c, token);
      return result;
    }
  }
  // Writes "last_modified" = now (ISO-8601 UTC) on the open transaction.
  void _update_last_modified(sqlite::Connection& c);
  // Commits a write group's transaction, stamping last_modified first when
  // its writes left that to the commit.
  void _commit_group(sqlite::Connection& c);
  // The connection, for callers holding _db_lock. Throws when closed.
  sqlite::Connection& conn();

  virtual bool _detect_encrypted_marker();
  void _guard_plaintext_record_write(std::string_view kind) const;
  virtual bool _is_new_database();
  virtual void _connect();
  virtual bool _schema_is_complete();
  virtual void _init_schema();
  std::unordered_set<std::string> _get_existing_columns(std::string_view table);
  virtual void _migrate_schema();
  void _ensure_tombstones(sqlite::Connection& c,
                          const std::optional<std::string>& coverage_start = std::string());
  bool _tombstones_table_exists();
  // Removes the node's edges and its row on the open transaction; whether a
  // row held the id.
  bool _delete_node_rows(sqlite::Connection& c, const std::string& node_id);
  // Takes back the tombstone of a forget whose deletion failed: its row
  // only, in a transaction of its own; a failure is logged. False when the
  // tombstone stays.
  bool _take_back_tombstone(const std::string& node_id) noexcept;
  // Stores the tombstones of `entries` whose ids have none yet, and the
  // identities each of those carries, on the open transaction; how many
  // tombstones it stored.
  std::int64_t _insert_tombstones(sqlite::Connection& c, std::span<const TombstoneEntry> entries);
  // Makes the identities table (and its index) when the store has none.
  void _ensure_switch_identities(sqlite::Connection& c);
  // Adds identity rows for the node on the open transaction.
  void _insert_switch_identities(sqlite::Connection& c, const std::string& node_id,
                                 std::span<const std::string> identities);
  // The form of the store's identity table (read once per raw import).
  SwitchIdentityForm _identity_form(sqlite::Connection& c);
  // The node's identity rows made `identities`, on the open transaction.
  void _replace_switch_identities(sqlite::Connection& c, const std::string& node_id,
                                  const std::vector<std::string>& identities);
  // The last step of every opening: a store that does not hold the mark
  // SWITCH_TOMBSTONES_SETTLED_META_KEY has its tombstones settled
  // (settle_tombstone_switch_records) and the mark set, in one transaction.
  // Not on a store marked encrypted that this backend holds no key for. A
  // failure is logged and leaves the store as it was, to be settled at its
  // next opening; meanwhile its tombstones are read as their writer read them.
  void _settle_tombstone_switch_records_at_open();
  // The rule's pass on the open transaction.
  SettledTombstones _settle_tombstones(sqlite::Connection& c, std::size_t most_held_bytes);
  // The open raw import's tombstones decided as they go in: the landings of
  // the nodes it writes, and the tombstones it left undecided.
  struct ImportSettling;
  struct ImportSettlingEnd {
    void operator()(ImportSettling* settling) const noexcept;
  };
  void _import_settling_begin(sqlite::Connection& c, std::size_t settle_held_bytes, bool tombstones_come);
  // A node record the import writes (its own line and its identities).
  void _import_settling_node(const base::Json& record);
  // Identities the import writes for `node_id` apart from its record's line.
  void _import_settling_identities(sqlite::Connection& c, const std::string& node_id,
                                   const std::vector<std::string>& identities);
  // What a tombstone the import writes (its row just inserted, `rowid`)
  // keeps of `identities`, decided now; none when it is left to the end.
  std::optional<std::vector<std::string>> _import_settled(sqlite::Connection& c, std::int64_t rowid,
                                                          const std::vector<std::string>& identities);

  // The cipher that seals stored embeddings and switch identities; none for
  // this class.
  virtual RecordCipher* _embedding_enc() { return nullptr; }
  std::optional<Bytes> _pack_embedding(const std::optional<std::vector<float>>& embedding,
                                       std::string_view node_id = {});
  std::optional<std::vector<float>> _unpack_embedding(std::span<const std::uint8_t> blob,
                                                      std::string_view node_id = {});
  static base::Json& _strip_embedding(base::Json& data);
  static base::Json& _strip_content(base::Json& data);
  NodePtr _reattach_embedding(NodePtr node, std::span<const std::uint8_t> blob);
  static int _has_any_spec(const core::MemoryNode& node);
  NodeRowValues _node_column_values(const core::MemoryNode& node, std::string data_json);
  virtual NodeRowValues _node_row(const core::MemoryNode& node);
  // The row every node write binds: _node_row, after refusing (ValueError) a
  // node whose content is still its in-memory sealing placeholder.
  NodeRowValues _writable_node_row(const core::MemoryNode& node);
  // content: the content column (null keeps what the record holds).
  NodePtr _node_from_row(std::string_view data_json, std::span<const std::uint8_t> embedding_blob,
                         const std::optional<std::string_view>& content);
  virtual EdgeRowValues _edge_row(const core::MemoryEdge& edge);
  std::pair<std::int64_t, IdSet> _insert_node_rows(sqlite::Connection& cursor,
                                                   const std::vector<NodePtr>& nodes);
  std::pair<std::int64_t, std::vector<EdgeFailure>> _insert_edge_rows(
      sqlite::Connection& cursor, const std::vector<EdgePtr>& edges);
  NodeRowValues _raw_node_columns(const base::Json& record, std::string data_json);
  // A raw import wrote about `bytes` more: the store's size is looked at
  // once about a megabyte has gone in since the last look (`now`: at once).
  void _raw_import_wrote(sqlite::Connection& c, std::uint64_t bytes, bool now = false);
  // The node's identity rows on the open transaction, the store's size
  // looked at between pieces of about a megabyte during a raw import.
  void _insert_identities_bounded(sqlite::Connection& c, const std::string& node_id,
                                  const std::vector<std::string>& identities);

 protected:
  // Opening steps 7-9: _connect, _init_schema, the encrypted marker. A derived
  // backend that adds steps overrides this and calls it first.
  virtual void _open();
  // Runs `step` of the opening, one that may begin a one-time pass
  // (one_time_pass.hpp). Once a pass it began has ended, whether it succeeded
  // or failed, the room the store's log took is given back
  // (_cut_log_at_open) before the opening goes on; its errors, and the
  // OpeningStopped of a pass that a stop came before, reach the caller.
  void _opening_step(const std::function<void()>& step);
  // Folds the store's write-ahead log into the file and cuts it to nothing,
  // when it holds anything, waiting only briefly for another connection
  // that reads the store: while one does, the truncation is retried in the
  // background until the last reader is done (said once). A failure is
  // logged; nothing is raised.
  void _cut_log_at_open();
  // Refuses raw (unsealed) record writes on a store marked encrypted; reads
  // the marker afresh and fails closed.
  virtual void _guard_raw_record_write(std::string_view kind);

  std::string _path;
  double _timeout = 30.0;
  bool _check_same_thread = false;
  std::int64_t _mmap_size = 0;
  std::unique_ptr<sqlite::Connection> _conn;
  std::optional<StoreTime> _created_at;
  std::vector<std::pair<std::string, std::string>> _schema_metadata;
  std::vector<std::string> _schema_metadata_dropped;
  std::atomic<bool> _incident_write_locked{false};
  mutable InstrumentedRLock _db_lock;
  bool _refuse_plaintext_records = false;
  bool _raw_import_open = false;
  // The open raw import's bound (set_raw_import_size_limit), what it wrote
  // since the last look at the store's size, and the store as it began: its
  // pages, its free pages, their size and its last tombstone row.
  std::optional<std::uint64_t> _raw_import_most_bytes;
  std::uint64_t _raw_import_unchecked = 0;
  std::int64_t _raw_import_pages_before = 0;
  std::int64_t _raw_import_free_before = 0;
  std::int64_t _raw_import_page_size = 0;
  std::int64_t _raw_import_tombstones_before = 0;
  // The form of the identity table while a raw import holds the store's
  // write lock (nothing else can change it then); none: not read yet.
  std::optional<SwitchIdentityForm> _raw_import_identity_form;
  std::unique_ptr<ImportSettling, ImportSettlingEnd> _import_settling;
  bool _write_group_open = false;
  bool _group_last_modified_due = false;  // a group's writes stamp last_modified once, at its commit
  // The truncation vacuum() could not finish, retried in the background.
  std::unique_ptr<PendingReclaim> _reclaim;
  // Where the store's reclaims run.
  std::unique_ptr<ReclaimThread> _reclaim_thread;
  // The owed marks a reclaim wrote for the folds it left to a retry, by key,
  // with the time they hold: each stays while its fold is left, and goes once
  // it is done (_clear_fold_marks). Under the connection lock.
  std::map<std::string, std::string, std::less<>> _fold_marks;

  // Runs `job`, a reclaim of the store's files, on the reclaim thread and
  // hands back its result. On the calling thread instead when the connection
  // serves its opening thread only, or when the caller holds the connection
  // lock (the reclaim would wait for it while the caller waits for the
  // reclaim).
  bool _on_reclaim_thread(const std::function<bool()>& job);
  // vacuum_files()'s work on the calling thread: the store, and `sidecar`
  // when it is given.
  VacuumOutcome _reclaim_files(ColdTier* sidecar);
  // Writes the owed marks of `keys` that the store does not hold yet: a
  // rebuild is owed (a mark that said a reader held the log no longer does).
  void _mark_owed(const std::vector<std::string_view>& keys);
  // A file whose log is still to be folded in as the store closes.
  struct ReclaimLeftAtClose {
    std::string_view owed_key;  // its owed mark
    std::string path;
    bool held_by_reader = false;  // another connection held the log (not a failed try)
  };
  // For close(), under the connection lock, before the store's connection
  // closes: the other files whose log is still to be folded in once they are
  // closed; none here.
  virtual std::vector<ReclaimLeftAtClose> _reclaims_left_at_close();
  // Whether the fold of the file whose owed mark is `owed_key` is still left
  // to a retry (the store's own here; an encrypted store's sidecar too).
  virtual bool _fold_left_to_retry(std::string_view owed_key) const;
  // Takes away the marks of _fold_marks whose fold is done: every one not
  // left to a retry, and `done` (a fold just done whose retry has not ended
  // yet). Under the connection lock, outside a transaction; a failure is
  // logged at debug level and leaves the mark (the store-health report then
  // tells from the files that the log was folded in).
  void _clear_fold_marks(std::string_view done = {});

 private:
  friend class BulkWriteSession;
  friend class BulkLoadWindow;

  struct TxnToken {
    bool began = false;      // this scope issued BEGIN IMMEDIATE
    std::int64_t savepoint = 0;  // otherwise the depth of its savepoint
  };
  TxnToken _txn_begin(sqlite::Connection& c, const char* begin_sql);
  // A raw bulk write: straight into an open raw import, else in `_transaction`.
  template <typename F>
  std::int64_t _raw_write(F&& body);
  void _txn_finish(sqlite::Connection& c, const TxnToken& token);
  void _txn_rollback(sqlite::Connection& c, const TxnToken& token);
  // Ends the open transaction of a raw import or a write group: commits
  // (throwing when SQLite has already rolled it back) or rolls back.
  static void _end_open_transaction(sqlite::Connection& c, bool commit);

  // The store's VACUUM (its copy made in a file in the store's folder).
  void _rebuild_store(sqlite::Connection& c);
  // The store's truncating checkpoint: true once done; false while a reader
  // holds it up (left pending, said once). Errors propagate.
  bool _fold_store_log(sqlite::Connection& c);
  // The background try of a pending truncation (never waits for the lock).
  bool _retry_pending_reclaim();
  // At close: a pending truncation is tried once more; what is left of it,
  // and of _reclaims_left_at_close(), is owed as a failed rebuild is, and
  // logged.
  void _finish_pending_reclaim();

  void set_last_unsaved_node_ids(IdSet ids);
  void set_last_unsaved_edge_ids(IdSet ids);
  void rebuild_edge_indexes(const std::vector<std::string>& names) noexcept;
  bool is_memory() const noexcept { return _path == ":memory:"; }

  std::thread::id _opener_thread;
  std::int64_t _savepoint_depth = 0;  // guarded by _db_lock
  mutable std::mutex unsaved_mu_;
  std::shared_ptr<const IdSet> _last_unsaved_node_ids;
  std::shared_ptr<const IdSet> _last_unsaved_edge_ids;
};

}  // namespace orvel::storage
