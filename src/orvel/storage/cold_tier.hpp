#pragma once
// The cold tier: payloads of archived nodes kept out of the store, in a
// sidecar SQLite file beside it, and the store-side safety nets for them.
//
// Archive pointer. An archived node's row keeps its id and clear columns; its
// `data` column holds "OCOLDv1:" followed by the node id, and the payload that
// stood there lives in the sidecar's table `cold_nodes` (id TEXT PRIMARY KEY,
// data TEXT NOT NULL, bytes INTEGER NOT NULL, archived_at TEXT NOT NULL). The
// tier stores payloads unchanged: it neither seals nor opens them.
//
// Safety nets on the store's `nodes` table, installed by hosts and tools:
//   delete guard  trigger trg_cold_delete_permit refuses to delete a row
//                 whose data begins with the pointer prefix (SQL LIKE, so
//                 ASCII case is ignored) unless cold_delete_permit holds its id;
//   delete audit  trigger trg_cold_delete_audit records (id, UTC second) of
//                 every deleted archived row in cold_delete_audit.
//
// Threads. One connection per tier, opened on first use and shared by every
// thread under the tier's own re-entrant lock, which is always taken
// innermost (the tier calls nothing but SQLite and the logger while holding
// it). Nothing makes a change to the store and the sidecar atomic. A
// truncation that vacuum() left pending is retried on the tier's own thread
// "orvel-coldrecl", which only ever tries the lock; close() ends it.
//
// Logger: orvel.storage.cold_tier; warnings carry "[cold-tier]".
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/storage/pending_reclaim.hpp"
#include "orvel/storage/sqlite_db.hpp"

namespace orvel::storage {

inline constexpr std::string_view COLD_SENTINEL_PREFIX = "OCOLDv1:";
inline constexpr std::string_view COLD_DELETE_PERMIT_TABLE = "cold_delete_permit";
inline constexpr std::string_view COLD_DELETE_AUDIT_TABLE = "cold_delete_audit";

// An archived payload that cannot be had: no row in the sidecar, a pointer
// naming another node, or a sidecar that did not give back what it was given.
// Not a StorageEncryptionError: nothing that handles records that do not open
// ever purges on it.
class ColdPayloadMissing : public base::Error {
 public:
  using base::Error::Error;
};

// The prefix followed by the node id.
std::string make_cold_sentinel(std::string_view node_id);
// Text that begins with the prefix (exact case).
bool is_cold_sentinel(std::string_view value) noexcept;
inline bool is_cold_sentinel(const std::string& value) noexcept { return is_cold_sentinel(std::string_view(value)); }
inline bool is_cold_sentinel(const char* value) noexcept { return value && is_cold_sentinel(std::string_view(value)); }
// A stored value that is text and begins with the prefix; false for blobs,
// numbers and NULL.
bool is_cold_sentinel(const sqlite::Value& value) noexcept;
// The value without its first eight characters (no check that it is a pointer).
std::string sentinel_node_id(std::string_view value);

// The sidecar at `path` and its -wal and -shm (beside the file the path's
// links lead to), where they exist and others may use them, narrowed to
// owner-only: it holds archived memories, as private as the store's own
// files, and an older version made it open to others. Opens nothing, so a
// connection that has the sidecar open keeps its locks. Throws
// platform::FileError when the path's links go round.
void narrow_cold_sidecar(const std::string& path);

struct ColdTierStats {
  std::int64_t nodes = 0;
  std::int64_t bytes = 0;
  std::string path;

  // {"nodes", "bytes", "path"}
  base::Json to_dict() const;
};

class ColdTier {
 public:
  // Keeps the path; opens and touches nothing.
  explicit ColdTier(std::string path);
  ~ColdTier();
  ColdTier(const ColdTier&) = delete;
  ColdTier& operator=(const ColdTier&) = delete;

  const std::string& path() const noexcept { return _path; }

  // Stores or replaces the payload of `node_id`; returns its length in
  // characters. base::ValueError "cold tier requires a node id" or
  // "refusing to archive a null payload" before anything is opened.
  std::int64_t put(std::string_view node_id, const std::optional<std::string>& payload);
  // True when a row was deleted.
  bool drop(std::string_view node_id);
  // The payload, or ColdPayloadMissing naming the id and the sidecar.
  std::string get(std::string_view node_id);
  bool has(std::string_view node_id);
  // VACUUM and a truncating WAL checkpoint that waits only briefly for
  // readers; false (logged) when the VACUUM fails, and false while another
  // connection still reads an older snapshot: the truncation is then left
  // pending (one warning) and retried in the background until it is done.
  // A sidecar that cannot be opened is an error, not false.
  bool vacuum();
  // vacuum()'s two steps, for a reclaim that rebuilds the store and the
  // sidecar before it folds their logs. rebuild: the VACUUM; its errors
  // propagate. fold: the truncating checkpoint, true once the log is folded
  // in and cut to nothing (with secure delete, dropped payloads have then
  // left the sidecar and its log, rebuilt or not); false while a reader
  // holds it up, left pending as vacuum() leaves it; an error propagates,
  // the truncation left pending all the same.
  void rebuild();
  bool fold();
  // Opens the connection now, if it is not open; a sidecar that cannot be
  // opened raises.
  void open();
  // The size its rebuild makes of the sidecar (its pages in use).
  std::int64_t rebuilt_bytes();
  // A truncation left by vacuum() is still to be done.
  bool reclaim_pending() const { return _reclaim.pending(); }
  // After a close() that left it pending: whether a reader held the log then.
  bool reclaim_held_by_reader() const { return _reclaim.settle_met_reader(); }
  // Called on the retry thread once it has done a pending truncation, with
  // no lock of the tier's held (the tier's owner takes away what it noted
  // as owed); it must not wait for a lock that a close may hold. Set before
  // the tier is used.
  void set_on_retried_fold(std::function<void()> done) { _on_retried_fold = std::move(done); }
  ColdTierStats stats();
  // Closes the connection if open (a pending truncation is tried once more
  // first, then logged); the next operation opens it again.
  void close();

  // The one connection, opened (with folders, file and table) on first use.
  // Callers hold _lock.
  sqlite::Connection& _connect();

 private:
  // The background try of a pending truncation (never waits for the lock).
  bool retry_pending_reclaim();

  std::string _path;
  std::recursive_mutex _lock;
  std::unique_ptr<sqlite::Connection> _conn;
  std::function<void()> _on_retried_fold;
  PendingReclaim _reclaim;
};

// ---- delete guard and audit (on an open connection to the store) ----------------------------
// Each writing operation commits the connection's open transaction at its end.
void install_delete_audit(sqlite::Connection& conn);
void install_delete_guard(sqlite::Connection& conn);
void uninstall_delete_audit(sqlite::Connection& conn);
void uninstall_delete_guard(sqlite::Connection& conn);
bool delete_audit_is_installed(sqlite::Connection& conn);
bool delete_guard_is_installed(sqlite::Connection& conn);
// Whether the guard and the audit take `node_id`'s stored row for an
// archived one (false when there is no row).
bool delete_guard_applies(sqlite::Connection& conn, std::string_view node_id);
// Permits the deletion of `node_id`'s archived row until revoked (the
// permit table is created when missing).
void permit_delete(sqlite::Connection& conn, std::string_view node_id);
void revoke_delete_permit(sqlite::Connection& conn, std::string_view node_id);
// (node id, deletion time "YYYY-MM-DD HH:MM:SS"), oldest first; empty when
// the audit table cannot be read for an operational reason (never installed,
// busy, I/O). Other errors reach the caller.
std::vector<std::pair<std::string, std::string>> read_delete_audit(sqlite::Connection& conn);

}  // namespace orvel::storage
