// EncryptedSQLiteBackend: sealed edge saves and edge reads.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/json.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/storage/boot_profile.hpp"
#include "orvel/storage/encrypted_sqlite_backend_internal.hpp"
#include "orvel/storage/encryption.hpp"

namespace orvel::storage {

using encrypted_detail::logger;
using encrypted_detail::ms_between;
using encrypted_detail::SteadyClock;

namespace {

// What opening one edge row gave.
struct OpenedEdge {
  EdgePtr edge;
  OpenFailure failure = OpenFailure::none;
  std::exception_ptr error;  // the row did not open
  std::string unreadable;    // it opened but did not parse or rebuild
  double json_ms = 0.0;
  double from_dict_ms = 0.0;
};

std::string edge_data_column(const sqlite::Statement& st, int i) {
  return st.column_type(i) == 3 /* SQLITE_TEXT */ ? std::string(st.column_text(i)) : std::string();
}

// Opens, parses and rebuilds `rows` on the decryption pool; each plaintext is
// wiped once parsed, on the thread that opened it.
std::vector<OpenedEdge> open_edge_rows(const StorageEncryptionManager& enc, const base::Clock& clock,
                                       const std::vector<SealedRow>& rows) {
  std::vector<OpenedEdge> out(rows.size());
  _run_decrypt_chunks(rows.size(), _decrypt_worker_count(), _DECRYPT_PARALLEL_THRESHOLD,
                      [&](std::size_t begin, std::size_t end) {
                        for (std::size_t i = begin; i < end; ++i) {
                          const auto& [id, data] = rows[i];
                          OpenedEdge& result = out[i];
                          std::optional<SecureContent> plain;
                          try {
                            plain.emplace(enc.decrypt_record(data, "edges", id));
                          } catch (const StorageEncryptionError& e) {
                            result.error = std::current_exception();
                            result.failure = open_failure_kind(e);
                            continue;
                          }
                          try {
                            const auto t0 = SteadyClock::now();
                            base::Json record = base::loads(plain->view_str());
                            plain->wipe();
                            const auto t1 = SteadyClock::now();
                            result.edge = core::MemoryEdge::from_dict(record, clock);
                            result.json_ms = ms_between(t0, t1);
                            result.from_dict_ms = ms_between(t1, SteadyClock::now());
                          } catch (const std::exception& e) {
                            result.edge = nullptr;
                            result.unreadable = sqlite::cause_text(e);
                          }
                        }
                      });
  return out;
}

}  // namespace

bool EncryptedSQLiteBackend::save_edge(const EdgePtr& edge) {
  if (_incident_write_locked.load()) return false;
  if (!edge) return false;
  try {
    _transaction([&](sqlite::Connection& c) {
      const EdgeRowValues row = _edge_row(*edge);
      sqlite::Statement st = c.prepare(_EDGE_UPSERT_SQL);
      st.bind_all(row, true);
      st.run();
      _update_last_modified(c);
    });
    return true;
  } catch (const std::exception& e) {
    logger()->debug("Encrypted edge save failed: {}", sqlite::cause_text(e));
    return false;
  }
}

EdgePtr EncryptedSQLiteBackend::load_edge(const std::string& edge_id) {
  std::optional<SealedRow> row;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT id, data FROM edges WHERE id = ?");
    st.bind_text(1, edge_id);
    if (st.step()) row = SealedRow(std::string(st.column_text(0)), edge_data_column(st, 1));
  }
  if (!row) return nullptr;
  std::optional<SecureContent> plain;
  try {
    plain.emplace(_enc->decrypt_record(row->second, "edges", row->first));
  } catch (const StorageEncryptionError& e) {
    ReadGuard guard(*this, ReadGuard::Kind::edge);
    guard.failed(row->first, row->second, open_failure_kind(e), std::current_exception());
    guard.settle(std::source_location::current());
    return nullptr;
  }
  note_key_opened();
  base::Json record = base::loads(plain->view_str());
  plain->wipe();
  return core::MemoryEdge::from_dict(record, clock());
}

std::vector<EdgePtr> EncryptedSQLiteBackend::read_edge_rows(std::vector<SealedRow> rows,
                                                            const std::source_location& caller) {
  std::vector<OpenedEdge> opened = open_edge_rows(*_enc, clock(), rows);
  ReadGuard guard(*this, ReadGuard::Kind::edge);
  std::vector<EdgePtr> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    OpenedEdge& result = opened[i];
    if (result.error) {
      guard.failed(rows[i].first, rows[i].second, result.failure, result.error);
      continue;
    }
    guard.opened();
    if (!result.edge) {
      logger()->warn("Skipping unreadable edge {}: {}", rows[i].first, result.unreadable);
      continue;
    }
    out.push_back(std::move(result.edge));
  }
  guard.settle(caller);
  return out;
}

std::vector<EdgePtr> EncryptedSQLiteBackend::load_edges_for_node(const std::string& node_id) {
  std::vector<SealedRow> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    sqlite::Statement st = conn().prepare("SELECT id, data FROM edges WHERE source_node = ? OR target_node = ?");
    st.bind_text(1, node_id);
    st.bind_text(2, node_id);
    while (st.step()) rows.emplace_back(std::string(st.column_text(0)), edge_data_column(st, 1));
  }
  return read_edge_rows(std::move(rows), std::source_location::current());
}

std::vector<EdgePtr> EncryptedSQLiteBackend::load_all_edges() {
  const auto started = SteadyClock::now();
  boot_profile::_PhaseBuckets m;
  ReadGuard guard(*this, ReadGuard::Kind::edge);
  std::vector<EdgePtr> out;
  std::string cursor;
  while (true) {
    std::vector<SealedRow> rows;
    const auto t_sql = SteadyClock::now();
    {
      std::lock_guard<InstrumentedRLock> hold(_db_lock);
      sqlite::Statement st = conn().prepare("SELECT id, data FROM edges WHERE id > ? ORDER BY id LIMIT ?");
      st.bind_text(1, cursor, true);
      st.bind_int(2, _EDGE_LOAD_CHUNK);
      while (st.step()) rows.emplace_back(std::string(st.column_text(0)), edge_data_column(st, 1));
    }
    const auto t_dec = SteadyClock::now();
    m.sql_ms += ms_between(t_sql, t_dec);
    if (rows.empty()) break;
    cursor = rows.back().first;
    m.rows += static_cast<std::int64_t>(rows.size());
    std::vector<OpenedEdge> opened = open_edge_rows(*_enc, clock(), rows);
    m.decrypt_ms += ms_between(t_dec, SteadyClock::now());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      OpenedEdge& result = opened[i];
      if (result.error) {
        guard.failed(rows[i].first, rows[i].second, result.failure, result.error);
        continue;
      }
      guard.opened();
      if (!result.edge) {
        logger()->warn("Skipping unreadable edge {}: {}", rows[i].first, result.unreadable);
        continue;
      }
      m.json_ms += result.json_ms;
      m.from_dict_ms += result.from_dict_ms;
      out.push_back(std::move(result.edge));
    }
  }
  // Purges only after the last page, so they never move the page cursor.
  m.purged = guard.settle(std::source_location::current());
  m.total_ms = ms_between(started, SteadyClock::now());
  boot_profile::record("load_all_edges", m);
  _log_purge_summary(true);
  return out;
}

}  // namespace orvel::storage
