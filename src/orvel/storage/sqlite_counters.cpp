// SQLiteBackend: access counters, accessibility writes, the staging queue
// and raw statements.
#include <algorithm>
#include <exception>
#include <string>

#include "orvel/base/json.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

const base::Logger& sqlite_counters_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

}  // namespace

std::int64_t SQLiteBackend::batch_update_counters(const std::vector<core::CounterUpdate>& updates) {
  if (updates.empty()) return 0;
  // A deferred transaction of its own, or a savepoint inside one that is
  // already open: the flush never commits work it did not begin.
  return _scoped_transaction("BEGIN", [&](sqlite::Connection& c) {
    std::int64_t changed = 0;
    sqlite::Statement st = c.prepare(
        "UPDATE nodes SET access_count = ?, last_accessed = ?, data = json_set(data, "
        "'$.temporal.access_count', ?, '$.temporal.last_accessed', ?) WHERE id = ?");
    for (const auto& u : updates) {
      st.bind_int(1, u.access_count);
      st.bind_text(2, u.last_accessed, true);
      st.bind_int(3, u.access_count);
      st.bind_text(4, u.last_accessed, true);
      st.bind_text(5, u.node_id, true);
      changed += st.run();
    }
    return changed;
  });
}

std::vector<std::string> SQLiteBackend::update_accessibility_bulk(const std::vector<AccessibilityUpdate>& updates) {
  if (updates.empty() || _incident_write_locked.load()) return {};
  _guard_plaintext_record_write("node");
  return _transaction([&](sqlite::Connection& c) {
    std::vector<std::string> written;
    // The column and the record's field together, the field as the record
    // writer itself writes a float. A record that is not a JSON object stays
    // untouched (no row changes): it is left to a whole-record save.
    sqlite::Statement st = c.prepare(
        "UPDATE nodes SET accessibility = ?, data = json_set(data, '$.accessibility', json(?)) "
        "WHERE id = ? AND (CASE WHEN json_valid(data) THEN json_type(data) END) = 'object'");
    std::string value;
    for (const auto& u : updates) {
      value.clear();
      base::write_json_float(value, u.accessibility);
      st.bind_double(1, u.accessibility);
      st.bind_text(2, value, true);
      st.bind_text(3, u.node_id, true);
      if (st.run() > 0) written.push_back(u.node_id);
    }
    if (!written.empty()) _update_last_modified(c);  // in a write group: stamped at its commit
    return written;
  });
}

bool SQLiteBackend::staging_enqueue(const std::string& task_id, std::int64_t priority,
                                    std::int64_t insertion_order, const std::string& task_json,
                                    const std::string& created_at) {
  try {
    _scoped_transaction("BEGIN", [&](sqlite::Connection& c) {
      c.execute(
          "INSERT OR REPLACE INTO staging_queue (id, priority, insertion_order, task_json, "
          "created_at) VALUES (?, ?, ?, ?, ?)",
          {task_id, priority, insertion_order, task_json, created_at});
    });
    return true;
  } catch (const sqlite::SqliteError& e) {
    sqlite_counters_logger()->warn("staging_enqueue failed for {}: {}", base::short_id(task_id), e.what());
    return false;
  }
}

std::vector<StagingTask> SQLiteBackend::staging_drain(std::int64_t max_items) {
  // The write lock is taken before the read, so the items returned are
  // exactly the items deleted, in this process or any other.
  return _transaction([&](sqlite::Connection& c) {
    std::vector<StagingTask> tasks;
    {
      sqlite::Statement st = c.prepare(
          "SELECT id, priority, insertion_order, task_json FROM staging_queue ORDER BY priority "
          "ASC, insertion_order ASC LIMIT ?");
      st.bind_int(1, max_items);
      while (st.step())
        tasks.push_back(StagingTask{std::string(st.column_text(0)), st.column_int(1),
                                    st.column_int(2), std::string(st.column_text(3))});
    }
    // The delete goes in pieces below SQLite's limit on bound parameters.
    const std::size_t piece =
        std::min<std::size_t>(ID_CHUNK_SIZE, static_cast<std::size_t>(std::max(1, c.variable_limit())));
    for (std::size_t start = 0; start < tasks.size(); start += piece) {
      const std::size_t end = std::min(tasks.size(), start + piece);
      std::string sql = "DELETE FROM staging_queue WHERE id IN (";
      for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
      sql += ")";
      sqlite::Statement del = c.prepare_once(sql);
      for (std::size_t i = start; i < end; ++i)
        del.bind_text(static_cast<int>(i - start) + 1, tasks[i].task_id, true);
      del.run();
    }
    return tasks;
  });
}

std::int64_t SQLiteBackend::staging_count() {
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare("SELECT COUNT(*) FROM staging_queue");
  return st.step() ? st.column_int(0) : 0;
}

std::int64_t SQLiteBackend::staging_clear() {
  return _scoped_transaction("BEGIN", [&](sqlite::Connection& c) {
    std::int64_t count = 0;
    {
      sqlite::Statement st = c.prepare("SELECT COUNT(*) FROM staging_queue");
      if (st.step()) count = st.column_int(0);
    }
    if (count > 0) c.exec("DELETE FROM staging_queue");
    return count;
  });
}

std::vector<sqlite::Row> SQLiteBackend::execute_raw(std::string_view sql,
                                                    const std::vector<sqlite::Value>& params) {
  std::vector<sqlite::Row> rows;
  std::lock_guard<InstrumentedRLock> hold(_db_lock);
  sqlite::Statement st = conn().prepare_once(sql);
  st.bind_all(params);
  while (st.step()) rows.push_back(st.row());
  return rows;
}

}  // namespace orvel::storage
