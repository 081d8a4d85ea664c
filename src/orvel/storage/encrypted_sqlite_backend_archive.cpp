// EncryptedSQLiteBackend: archiving node payloads to the cold sidecar, reading
// through archive pointers, node deletes and vacuum of both files.
#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "orvel/storage/encrypted_sqlite_backend_internal.hpp"

namespace orvel::storage {

using encrypted_detail::logger;

namespace {

std::atomic<std::int64_t>& cold_delete_counter() {
  static std::atomic<std::int64_t> seen{0};
  return seen;
}

}  // namespace

std::int64_t cold_delete_seen() { return cold_delete_counter().load(); }

ColdTier& EncryptedSQLiteBackend::cold() {
  std::lock_guard<std::mutex> hold(_cold_mu);
  if (!_cold) {
    _cold = std::make_unique<ColdTier>(_cold_path);
    // A fold the retry has done takes its mark away, unless the store's
    // connection is busy (a close waits for the retry with it held): the
    // mark then goes at the close or the next reclaim.
    _cold->set_on_retried_fold([this] {
      std::unique_lock<InstrumentedRLock> hold(_db_lock, std::try_to_lock);
      if (hold.owns_lock()) _clear_fold_marks(COLD_REBUILD_OWED_META_KEY);
    });
  }
  return *_cold;
}

std::string EncryptedSQLiteBackend::_resolve_node_data(const std::string& node_id, const std::string& raw) {
  if (!is_cold_sentinel(raw)) return raw;
  const std::string named = sentinel_node_id(raw);
  if (named != node_id)
    throw ColdPayloadMissing("archive pointer mismatch: row " + node_id + " points at " + named);
  return cold().get(node_id);
}

void EncryptedSQLiteBackend::_resolve_node_rows(std::vector<SealedRow>& rows) {
  for (auto& [id, data] : rows) {
    if (is_cold_sentinel(data)) data = _resolve_node_data(id, data);
  }
}

namespace {

// The data column of one node row, or nothing when there is no row.
std::optional<std::string> node_data(SQLiteBackend& backend, InstrumentedRLock& lock, const std::string& node_id) {
  std::lock_guard<InstrumentedRLock> hold(lock);
  auto row = backend.conn().query_one("SELECT data FROM nodes WHERE id = ?", {node_id});
  if (!row) return std::nullopt;
  const auto* text = std::get_if<std::string>(&(*row)[0]);
  return text ? *text : std::string();
}

}  // namespace

std::int64_t EncryptedSQLiteBackend::archive_node(const std::string& node_id) {
  const std::optional<std::string> data = node_data(*this, _db_lock, node_id);
  if (!data || is_cold_sentinel(*data)) return 0;
  ColdTier& tier = cold();
  const std::int64_t size = tier.put(node_id, *data);
  if (tier.get(node_id) != *data) {
    tier.drop(node_id);
    throw ColdPayloadMissing("sidecar did not return what it was given for " + node_id + "; hot row left untouched");
  }
  {
    // Only over the value read: a save that landed meanwhile keeps its data
    // (the sidecar copy then goes with the node's delete).
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    if (conn().execute("UPDATE nodes SET data = ? WHERE id = ? AND data = ?",
                       {make_cold_sentinel(node_id), node_id, *data}) == 0)
      return 0;
    conn().commit();
  }
  return size;
}

std::int64_t EncryptedSQLiteBackend::restore_node(const std::string& node_id) {
  const std::optional<std::string> data = node_data(*this, _db_lock, node_id);
  if (!data || !is_cold_sentinel(*data)) return 0;
  ColdTier& tier = cold();
  const std::string payload = tier.get(node_id);
  std::int64_t changed = 0;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    changed = conn().execute("UPDATE nodes SET data = ? WHERE id = ? AND data = ?", {payload, node_id, *data});
    conn().commit();
  }
  if (changed == 0) return 0;  // saved again meanwhile: the new data stands
  tier.drop(node_id);
  return static_cast<std::int64_t>(payload.size());
}

bool EncryptedSQLiteBackend::is_archived(const std::string& node_id) {
  const std::optional<std::string> data = node_data(*this, _db_lock, node_id);
  return data && is_cold_sentinel(*data);
}

bool EncryptedSQLiteBackend::delete_node(const std::string& node_id, std::source_location caller) {
  // 1. Archived deletes are announced, at most PURGE_LOUD_LIMIT per process.
  std::atomic<std::int64_t>& seen = cold_delete_counter();
  if (seen.load() < PURGE_LOUD_LIMIT && is_archived(node_id)) {
    const std::int64_t n = seen.fetch_add(1) + 1;
    if (n <= PURGE_LOUD_LIMIT)
      logger()->warn(
          "[HNA-1] deleting ARCHIVED node {}, called from {}. The hot stub and the sidecar payload both go. This is "
          "irreversible without a backup.",
          node_id, _purge_caller(caller));
  }
  // 2. The sidecar copy first: a forget never leaves a readable copy behind.
  // A failed drop raises: answering false would read as "no such node".
  try {
    cold().drop(node_id);
  } catch (const std::exception& e) {
    logger()->error(
        "[HNA-1] could not drop the cold payload for {}; NOT deleting the hot row, because reporting a forget that "
        "left a readable copy behind is worse than reporting a failure: {}",
        node_id, sqlite::cause_text(e));
    throw;
  }
  // 3-5. The base delete under a permit that is revoked whatever happens.
  struct Revoke {
    EncryptedSQLiteBackend& self;
    const std::string& id;
    ~Revoke() {
      try {
        std::lock_guard<InstrumentedRLock> hold(self._db_lock);
        revoke_delete_permit(self.conn(), id);
      } catch (const std::exception& e) {
        logger()->error("[HNA-1] could not revoke the delete permit of {}: {}", id, sqlite::cause_text(e));
      }
    }
  };
  Revoke revoke{*this, node_id};
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    permit_delete(conn(), node_id);
  }
  return SQLiteBackend::delete_node(node_id, caller);
}

namespace {

// The sidecar of `backend` when it exists, as an object or a file.
ColdTier* existing_sidecar(EncryptedSQLiteBackend& backend, std::mutex& mu, const std::unique_ptr<ColdTier>& made) {
  {
    std::lock_guard<std::mutex> hold(mu);
    if (made) return made.get();
  }
  std::error_code ec;
  return std::filesystem::exists(backend.cold_path(), ec) ? &backend.cold() : nullptr;
}

}  // namespace

ForgetOutcome EncryptedSQLiteBackend::forget_node(const TombstoneEntry& tombstone, std::source_location caller) {
  if (!is_archived(tombstone.node_id)) {
    // A copy a restore left in the sidecar goes first: the row holds the
    // node, so a kill after the drop loses nothing of it.
    if (ColdTier* sidecar = existing_sidecar(*this, _cold_mu, _cold)) {
      try {
        sidecar->drop(tombstone.node_id);
      } catch (const std::exception& e) {
        logger()->error("[HNA-1] could not drop the cold payload for {}; NOT forgetting it: {}", tombstone.node_id,
                        sqlite::cause_text(e));
        throw;
      }
    }
    // Archived since (the check above holds no lock): by the archived path.
    std::optional<ForgetOutcome> done = _transaction([&](sqlite::Connection& c) -> std::optional<ForgetOutcome> {
      if (delete_guard_applies(c, tombstone.node_id)) return std::nullopt;
      return SQLiteBackend::forget_node(tombstone, caller);
    });
    if (done) return *done;
  }
  const bool stored = record_tombstones({tombstone}) > 0;
  try {
    return {delete_node(tombstone.node_id, caller), true};
  } catch (const std::exception& failure) {
    // A tombstone that was in before this call stays as well.
    if (!stored || !_take_back_tombstone(tombstone.node_id)) throw ForgetCutShort(failure.what());
    throw;
  } catch (...) {
    if (stored) _take_back_tombstone(tombstone.node_id);
    throw;
  }
}

VacuumOutcome EncryptedSQLiteBackend::vacuum_files() {
  // Both files are reclaimed on the store's reclaim thread.
  VacuumOutcome out;
  _on_reclaim_thread([&] {
    ColdTier* sidecar = existing_sidecar(*this, _cold_mu, _cold);
    // A sidecar that cannot be opened is raised, not reported as not reclaimed.
    if (sidecar) sidecar->open();
    out = _reclaim_files(sidecar);
    return true;
  });
  return out;
}

void EncryptedSQLiteBackend::owe_rebuild() {
  if (existing_sidecar(*this, _cold_mu, _cold))
    _mark_owed({REBUILD_OWED_META_KEY, COLD_REBUILD_OWED_META_KEY});
  else
    _mark_owed({REBUILD_OWED_META_KEY});
}

std::vector<SQLiteBackend::ReclaimLeftAtClose> EncryptedSQLiteBackend::_reclaims_left_at_close() {
  std::lock_guard<std::mutex> hold(_cold_mu);
  if (!_cold || !_cold->reclaim_pending()) return {};
  _cold->close();
  if (!_cold->reclaim_pending()) return {};
  return {{COLD_REBUILD_OWED_META_KEY, _cold->path(), _cold->reclaim_held_by_reader()}};
}

bool EncryptedSQLiteBackend::_fold_left_to_retry(std::string_view owed_key) const {
  if (owed_key != COLD_REBUILD_OWED_META_KEY) return SQLiteBackend::_fold_left_to_retry(owed_key);
  std::lock_guard<std::mutex> hold(_cold_mu);
  return _cold && _cold->reclaim_pending();
}

bool EncryptedSQLiteBackend::reclaim_pending() const {
  if (SQLiteBackend::reclaim_pending()) return true;
  std::lock_guard<std::mutex> hold(_cold_mu);
  return _cold && _cold->reclaim_pending();
}

}  // namespace orvel::storage
