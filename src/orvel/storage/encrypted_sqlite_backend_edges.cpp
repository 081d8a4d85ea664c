// EncryptedSQLiteBackend: sealed edge saves and edge reads.
#include <algorithm>
#include <exception>
#include <limits>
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

// A data value of any other type, NULL included, reads as empty text, so the row stays in the page
// under its id and is not dropped here.
std::string edge_data_column(const sqlite::Statement& st, int i) {
  return st.column_type(i) == 3 /* SQLITE_TEXT */ ? std::string(st.column_text(i)) : std::string();
}

// Results line up with the rows by index, which is how take_page later pairs each record with its
// id.
std::vector<encrypted_detail::OpenedRecord<core::MemoryEdge>> open_edge_rows(const StorageEncryptionManager& enc,
                                                                            const base::Clock& clock,
                                                                            const std::vector<SealedRow>& rows) {
  return encrypted_detail::open_records<core::MemoryEdge>(
      enc, rows, "edges",
      [&](const SealedRow&, const base::Json& record) { return core::MemoryEdge::from_dict(record, clock); });
}

}  // namespace

// A locked backend, a null edge and any std::exception thrown inside the transaction all come back
// as false, so a caller cannot tell them apart; only the exception is logged, at debug level.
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

// Null means either no such id or a row that did not open and was settled without a throw. A
// record that opens but does not parse or rebuild throws from here, whereas the page readers skip
// it with a warning.
EdgePtr EncryptedSQLiteBackend::load_edge(const std::string& edge_id) {
  std::optional<SealedRow> row;
  {
    // The lock covers only the fetch. The columns are copied into strings because SQLite's text
    // pointers do not outlive the statement, and decryption then runs without holding the
    // database.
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
    // For a refusal or a key that is not the store's this throws, so the null below is reached
    // only when the row was purged or kept.
    guard.settle(std::source_location::current());
    return nullptr;
  }
  note_key_opened();
  base::Json record = base::loads(plain->view_str());
  plain->wipe();
  return core::MemoryEdge::from_dict(record, clock());
}

std::vector<EdgePtr> EncryptedSQLiteBackend::load_edges_for_node(const std::string& node_id) {
  std::vector<SealedRow> rows;
  {
    std::lock_guard<InstrumentedRLock> hold(_db_lock);
    // An edge from a node to itself matches both conditions but is still one row, so it comes back
    // once. No order is asked for.
    sqlite::Statement st = conn().prepare("SELECT id, data FROM edges WHERE source_node = ? OR target_node = ?");
    st.bind_text(1, node_id);
    st.bind_text(2, node_id);
    while (st.step()) rows.emplace_back(std::string(st.column_text(0)), edge_data_column(st, 1));
  }
  auto opened = open_edge_rows(*_enc, clock(), rows);
  ReadGuard guard(*this, ReadGuard::Kind::edge);
  // take_page needs somewhere to add its timings; these are dropped.
  boot_profile::_PhaseBuckets unrecorded;
  std::vector<EdgePtr> out;
  guard.take_page(rows, opened, unrecorded, [&](const SealedRow&, EdgePtr edge) { out.push_back(std::move(edge)); });
  guard.settle(std::source_location::current());
  return out;
}

std::vector<EdgePtr> EncryptedSQLiteBackend::load_all_edges() {
  const auto started = SteadyClock::now();
  boot_profile::_PhaseBuckets m;
  ReadGuard guard(*this, ReadGuard::Kind::edge);
  std::vector<EdgePtr> out;
  // Pages follow the table's own order (rowid), which reads the file in
  // sequence instead of seeking every row through the id index; the result
  // is put in id order at the end.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  // The next page into `rows`; false once the table is read to its end.
  auto fetch = [&](std::vector<SealedRow>& rows) {
    // Counts every row stepped over, skipped ones too, so a page made up only of skipped rows does
    // not end the read.
    std::size_t fetched = 0;
    const auto t_sql = SteadyClock::now();
    {
      std::lock_guard<InstrumentedRLock> hold(_db_lock);
      sqlite::Statement st =
          conn().prepare("SELECT rowid, id, data FROM edges WHERE rowid > ? ORDER BY rowid LIMIT ?");
      st.bind_int(1, cursor);
      st.bind_int(2, _EDGE_LOAD_CHUNK);
      while (st.step()) {
        // Moved on before the skip below; otherwise a page of skipped rows would be fetched again
        // without end.
        cursor = st.column_int(0);
        ++fetched;
        if (st.column_type(1) != 3 /* SQLITE_TEXT */ || st.column_text(1).empty()) continue;  // as the id order skips it
        rows.emplace_back(std::string(st.column_text(1)), edge_data_column(st, 2));
      }
    }
    const double sql_ms = ms_between(t_sql, SteadyClock::now());
    m.sql_ms += sql_ms;
    m.rows += static_cast<std::int64_t>(rows.size());
    // Only an empty page ends the read: with a limit of 2 and three rows, the fetches see 2, 1 and
    // 0 rows.
    return std::make_pair(fetched > 0, sql_ms);
  };
  const std::int64_t workers = _decrypt_worker_count();
  const base::Clock& clk = clock();
  auto rebuild = [&](const SealedRow&, const base::Json& record) { return core::MemoryEdge::from_dict(record, clk); };
  std::vector<SealedRow> rows;
  bool more = fetch(rows).first;
  while (more) {
    // Sized up front so that each block of workers fills its own slots and the vector never
    // reallocates under them.
    std::vector<encrypted_detail::OpenedRecord<core::MemoryEdge>> opened(rows.size());
    const auto t_dec = SteadyClock::now();
    DecryptJob job(rows.size(), workers, _DECRYPT_PARALLEL_THRESHOLD, [&](std::size_t begin, std::size_t end) {
      encrypted_detail::open_record_range<core::MemoryEdge>(*_enc, rows, "edges", rebuild, opened, begin, end);
    });
    // The next page is read while the pool opens this one.
    std::vector<SealedRow> next;
    // Goes into a separate vector because the workers are still reading `rows`.
    const auto [has_next, overlapped_ms] = fetch(next);
    // Must come before `opened` is read and before `rows` is replaced, since the job uses both by
    // reference.
    job.finish();
    // The fetch's time is already in sql_ms, so it is taken out here: a 50 ms span with a 20 ms
    // fetch adds 30 ms.
    m.decrypt_ms += ms_between(t_dec, SteadyClock::now()) - overlapped_ms;
    guard.take_page(rows, opened, m, [&](const SealedRow&, EdgePtr edge) { out.push_back(std::move(edge)); });
    rows = std::move(next);
    more = has_next;
  }
  // In id order; a row replaced while the read ran (it then moves to a new
  // rowid) is kept once, as last read.
  std::stable_sort(out.begin(), out.end(), [](const EdgePtr& a, const EdgePtr& b) { return a->id < b->id; });
  // Run from the back, unique keeps the last-read copy of each id and packs the survivors at the
  // end: a(old), a(new), b leaves a(new), b in the last two places, and the erase drops the one
  // before them.
  const auto kept =
      std::unique(out.rbegin(), out.rend(), [](const EdgePtr& a, const EdgePtr& b) { return a->id == b->id; });
  out.erase(out.begin(), kept.base());
  // Purges only after the last page, so they never move the page cursor.
  m.purged = guard.settle(std::source_location::current());
  m.total_ms = ms_between(started, SteadyClock::now());
  boot_profile::record("load_all_edges", m);
  _log_purge_summary(true);
  return out;
}

}  // namespace orvel::storage
