// SQLiteBackend: forget tombstones and their coverage start.
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

std::int64_t insert_tombstones(sqlite::Connection& c, const std::vector<TombstoneEntry>& entries) {
  std::int64_t written = 0;
  sqlite::Statement st =
      c.prepare("INSERT OR IGNORE INTO tombstones (node_id, forgotten_at) VALUES (?, ?)");
  for (const auto& entry : entries) {
    st.bind_text(1, entry.node_id, true);
    st.bind_text(2, entry.forgotten_at, true);
    written += st.run();
  }
  return written;
}

}  // namespace

bool SQLiteBackend::_tombstones_table_exists() {
  return conn()
      .query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'")
      .has_value();
}

std::int64_t SQLiteBackend::record_tombstones(const std::vector<TombstoneEntry>& entries) {
  if (entries.empty()) return 0;
  return _transaction([&](sqlite::Connection& c) {
    _ensure_tombstones(c);
    const std::int64_t written = insert_tombstones(c, entries);
    _update_last_modified(c);
    return written;
  });
}

std::int64_t SQLiteBackend::restore_tombstones(const std::vector<TombstoneEntry>& entries,
                                               const std::optional<std::string>& coverage_start) {
  return _transaction([&](sqlite::Connection& c) {
    _ensure_tombstones(c, std::nullopt);
    if (!coverage_start)
      c.execute("DELETE FROM metadata WHERE key = ?", {std::string(_TOMBSTONE_COVERAGE_KEY)});
    else
      c.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                {std::string(_TOMBSTONE_COVERAGE_KEY), *coverage_start});
    const std::int64_t written = insert_tombstones(c, entries);
    _update_last_modified(c);
    return written;
  });
}

std::int64_t SQLiteBackend::drop_tombstones(const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return 0;
  return _transaction([&](sqlite::Connection& c) -> std::int64_t {
    if (!_tombstones_table_exists()) return 0;
    std::int64_t dropped = 0;
    sqlite::Statement st = c.prepare("DELETE FROM tombstones WHERE node_id = ?");
    for (const auto& id : node_ids) {
      st.bind_text(1, id, true);
      dropped += st.run();
    }
    _update_last_modified(c);
    return dropped;
  });
}

std::vector<base::Json> SQLiteBackend::load_tombstones() {
  std::vector<base::Json> out;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  if (!_tombstones_table_exists()) return out;
  sqlite::Statement st =
      conn().prepare("SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id");
  while (st.step()) {
    base::Json record = base::Json::object();
    record["id"] = std::string(st.column_text(0));
    record["forgotten_at"] = std::string(st.column_text(1));
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<std::string> SQLiteBackend::tombstone_coverage_start() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  auto row = conn().query_one("SELECT value FROM metadata WHERE key = ?",
                              {std::string(_TOMBSTONE_COVERAGE_KEY)});
  if (!row) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&(*row)[0])) return *s;
  return std::nullopt;
}

}  // namespace orvel::storage
