// SQLiteBackend: bulk row insertion with unsavable-row reporting, the bulk
// write session, the bulk-load window and bulk edge deletion.
#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/platform/console.hpp"
#include "orvel/platform/signals.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::storage {

namespace {

// Writes nodes and edges in batches, where one bad record costs only itself as long as SQLite
// keeps the transaction open. Rows are first built from the objects, then upserted through one
// prepared statement, and failures are collected for the caller at both stages. The single-call
// saves and the write session share these insert helpers and differ in who owns the transaction: a
// save opens one per call, a session one around the caller's whole body. If the transaction fails,
// every id given to it counts as unsaved. The bulk-load window drops the edge indexes and
// recreates them when it ends.
const base::Logger& sqlite_bulk_logger() {
  static const base::Logger& l = base::get_logger("orvel.storage.sqlite_backend");
  return l;
}

// Used when a whole batch is refused or rolled back. Null pointers are skipped, while stubs are
// included.
IdSet ids_of(const std::vector<NodePtr>& nodes) {
  IdSet out;
  for (const auto& n : nodes)
    if (n) out.insert(n->id);
  return out;
}

IdSet ids_of(const std::vector<EdgePtr>& edges) {
  IdSet out;
  for (const auto& e : edges)
    if (e) out.insert(e->id);
  return out;
}

// Runs one prepared upsert over rows built beforehand. A failing row is
// handed to `failed` and skipped, the others stay in the open transaction;
// SQLite may end the whole transaction on some failures, and then the rows
// already written are gone and the batch must fail as a whole.
template <typename Item, typename Row, typename OnFail>
std::int64_t run_upserts(sqlite::Connection& cursor, std::string_view sql,
                         std::vector<std::pair<Item, Row>>& pending, OnFail failed) {
  if (pending.empty()) return 0;
  std::int64_t saved = 0;
  sqlite::Statement st = cursor.prepare(sql);
  for (auto& [item, row] : pending) {
    try {
      st.bind_all(row, true);
      st.run();
      // Counted only after the statement has run, so a row that fails to bind or to write is never
      // part of the total.
      ++saved;
    } catch (const std::exception& e) {
      if (!cursor.in_transaction()) throw;
      failed(item, e);
    }
  }
  return saved;
}

}  // namespace

// ---------------------------------------------------------------------------
// Row insertion

std::pair<std::int64_t, IdSet> SQLiteBackend::_insert_node_rows(sqlite::Connection& cursor,
                                                                const std::vector<NodePtr>& nodes) {
  // Rows are built before the first write, so a node that can't be turned into a row never reaches
  // SQLite. Both kinds of failure end up in this set. For 5 materialized nodes with distinct ids,
  // one failing to build and one failing to write, the result is 3 saved and 2 unsaved ids.
  IdSet unsaved;
  // Holds plain pointers, which stay valid because the caller's vector keeps the nodes alive for
  // the duration of the call.
  std::vector<std::pair<const core::MemoryNode*, NodeRowValues>> pending;
  pending.reserve(nodes.size());
  for (const auto& node : nodes) {
    // A skipped stub counts neither as saved nor as unsaved, so the two results can add up to less
    // than the input size.
    if (!node || !node->_materialized) continue;  // stubs need no write
    try {
      pending.emplace_back(node.get(), _writable_node_row(*node));
    } catch (const std::exception& e) {
      unsaved.insert(node->id);
      sqlite_bulk_logger()->warn("[i-0096] skipping unsavable node {}: {}: {}", base::short_id(node->id),
                     sqlite::error_type_name(e), e.what());
    }
  }
  const std::int64_t saved =
      run_upserts(cursor, _NODE_UPSERT_SQL, pending,
                  [&](const core::MemoryNode* node, const std::exception& e) {
                    unsaved.insert(node->id);
                    sqlite_bulk_logger()->warn("[i-0096] skipping unsavable node {}: {}: {}",
                                   base::short_id(node->id), sqlite::error_type_name(e), e.what());
                  });
  return {saved, std::move(unsaved)};
}

std::pair<std::int64_t, std::vector<EdgeFailure>> SQLiteBackend::_insert_edge_rows(
    sqlite::Connection& cursor, const std::vector<EdgePtr>& edges) {
  // Works like the node version but keeps the edge together with its cause, which
  // log_unsavable_edges later groups by. Null edges are dropped before this point, so entries
  // always hold a real edge.
  std::vector<EdgeFailure> failures;
  std::vector<std::pair<EdgePtr, EdgeRowValues>> pending;
  pending.reserve(edges.size());
  for (const auto& edge : edges) {
    if (!edge) continue;
    try {
      pending.emplace_back(edge, _edge_row(*edge));
    } catch (const std::exception& e) {
      failures.emplace_back(edge, sqlite::cause_text(e));
    }
  }
  const std::int64_t saved = run_upserts(cursor, _EDGE_UPSERT_SQL, pending,
                                         [&](const EdgePtr& edge, const std::exception& e) {
                                           failures.emplace_back(edge, sqlite::cause_text(e));
                                         });
  return {saved, std::move(failures)};
}

// ---------------------------------------------------------------------------
// Bulk saves

std::int64_t SQLiteBackend::save_nodes_bulk(const std::vector<NodePtr>& nodes) {
  // Clears the ids left by the previous call first, so that even an empty batch doesn't leave old
  // ones standing.
  set_last_unsaved_node_ids({});
  if (nodes.empty()) return 0;
  // While writes are locked nothing is attempted, and the whole batch is reported as unsaved. The
  // return value of 0 alone can't tell this from an empty batch; the recorded ids can.
  if (_incident_write_locked.load()) {
    set_last_unsaved_node_ids(ids_of(nodes));
    return 0;
  }
  // Stands outside the try block, so an exception from it reaches the caller instead of turning
  // into a return of 0.
  _guard_plaintext_record_write("node");
  std::int64_t saved = 0;
  IdSet unsaved;
  try {
    _transaction([&](sqlite::Connection& c) {
      auto result = _insert_node_rows(c, nodes);
      saved = result.first;
      unsaved = std::move(result.second);
      // Part of the same transaction, so the modification mark and the rows are committed or
      // rolled back together. It runs even if no row could be saved.
      _update_last_modified(c);
    });
  } catch (const std::exception& e) {
    // Replaces any partial result: after a rollback the rows that had been written are gone too,
    // so all ids must count as unsaved.
    set_last_unsaved_node_ids(ids_of(nodes));
    sqlite_bulk_logger()->error(
        "[i-0096] bulk node save transaction failed, {} node(s) rolled back and RETAINED dirty: "
        "{}: {}",
        saved, sqlite::error_type_name(e), e.what());
    return 0;
  }
  // Taken before the set is moved away on the next line.
  const std::size_t n_unsaved = unsaved.size();
  set_last_unsaved_node_ids(std::move(unsaved));
  if (n_unsaved > 0)
    sqlite_bulk_logger()->warn(
        "[i-0096] bulk node save: {}/{} node(s) unsavable, RETAINED dirty for the next flush "
        "(S1482)",
        n_unsaved, nodes.size());
  return saved;
}

// Follows the same steps as save_nodes_bulk, but reports failures grouped by cause.
std::int64_t SQLiteBackend::save_edges_bulk(const std::vector<EdgePtr>& edges) {
  set_last_unsaved_edge_ids({});
  if (edges.empty()) return 0;
  if (_incident_write_locked.load()) {
    set_last_unsaved_edge_ids(ids_of(edges));
    return 0;
  }
  _guard_plaintext_record_write("edge");
  std::int64_t saved = 0;
  std::vector<EdgeFailure> failures;
  try {
    _transaction([&](sqlite::Connection& c) {
      auto result = _insert_edge_rows(c, edges);
      saved = result.first;
      failures = std::move(result.second);
      _update_last_modified(c);
    });
  } catch (const std::exception& e) {
    set_last_unsaved_edge_ids(ids_of(edges));
    sqlite_bulk_logger()->error("[i-0096] bulk edge save transaction failed, {} edge(s) rolled back: {}: {}",
                    saved, sqlite::error_type_name(e), e.what());
    return 0;
  }
  if (!failures.empty()) {
    IdSet unsaved;
    // The set merges repeated ids, so it can be smaller than the failure list when one edge was
    // passed twice.
    for (const auto& [edge, cause] : failures) unsaved.insert(edge->id);
    set_last_unsaved_edge_ids(std::move(unsaved));
    log_unsavable_edges(failures, static_cast<std::int64_t>(edges.size()), "bulk edge save");
  }
  return saved;
}

// Keeps the log short when many edges fail alike: a few examples per cause, a count of the rest,
// then one summary line. Failures with causes A, B, A give the summary "2x A; 1x B".
void log_unsavable_edges(const std::vector<EdgeFailure>& failures, std::int64_t attempted,
                         std::string_view label) {
  // Causes in the order first seen, each with its edges in failure order.
  std::vector<std::pair<std::string, std::vector<const core::MemoryEdge*>>> by_cause;
  for (const auto& [edge, cause] : failures) {
    // A linear search is enough to keep first-seen order, and it compares the full cause text, so
    // messages that differ in any detail form separate groups.
    auto it = std::find_if(by_cause.begin(), by_cause.end(),
                           [&](const auto& entry) { return entry.first == cause; });
    if (it == by_cause.end()) {
      by_cause.emplace_back(cause, std::vector<const core::MemoryEdge*>{});
      it = std::prev(by_cause.end());
    }
    it->second.push_back(edge.get());
  }
  std::string summary;
  for (const auto& [cause, edges] : by_cause) {
    const std::size_t shown = std::min(edges.size(), _UNSAVABLE_EXAMPLES_PER_CAUSE);
    for (std::size_t i = 0; i < shown; ++i) {
      const core::MemoryEdge* e = edges[i];
      sqlite_bulk_logger()->warn("[i-0096] skipping unsavable edge {} ({} -> {}): {}",
                     e ? base::short_id(e->id) : std::string_view("?"),
                     e ? base::short_id(e->source_node) : std::string_view("?"),
                     e ? base::short_id(e->target_node) : std::string_view("?"), cause);
    }
    if (edges.size() > _UNSAVABLE_EXAMPLES_PER_CAUSE)
      sqlite_bulk_logger()->warn("[i-0096] ... and {} further edge(s) with the same cause: {}",
                     edges.size() - _UNSAVABLE_EXAMPLES_PER_CAUSE, cause);
    if (!summary.empty()) summary += "; ";
    summary += std::to_string(edges.size()) + "x " + cause;
  }
  sqlite_bulk_logger()->warn(
      "[i-0096] {}: {}/{} edge(s) unsavable, retained dirty for the next flush (by cause: {})",
      label, failures.size(), attempted, summary);
}

// ---------------------------------------------------------------------------
// Bulk write session

BulkWriteSession::BulkWriteSession(SQLiteBackend& backend) : _backend(&backend) {}

// Ids are noted before anything is written, because _rollback needs every id ever passed in,
// including those whose insert throws.
void BulkWriteSession::write_nodes(const std::vector<NodePtr>& nodes) {
  for (const auto& n : nodes)
    if (n) _all_node_ids.insert(n->id);
  // There is no cursor when writes are locked or the transaction has ended. The ids are then
  // recorded as unsaved and no error is raised.
  if (_cursor == nullptr) {
    for (const auto& n : nodes)
      if (n) unsaved_node_ids.insert(n->id);
    return;
  }
  // An exception from here passes through the caller's body to bulk_write_session, which rolls
  // back. Failures of single rows don't throw; they are added to the session's running totals.
  auto [saved, unsaved] = _backend->_insert_node_rows(*_cursor, nodes);
  saved_nodes += saved;
  unsaved_node_ids.insert(unsaved.begin(), unsaved.end());
}

// Mirrors write_nodes and also keeps each failure with its cause in edge_failures.
void BulkWriteSession::write_edges(const std::vector<EdgePtr>& edges) {
  for (const auto& e : edges)
    if (e) _all_edge_ids.insert(e->id);
  if (_cursor == nullptr) {
    for (const auto& e : edges)
      if (e) unsaved_edge_ids.insert(e->id);
    return;
  }
  auto [saved, failures] = _backend->_insert_edge_rows(*_cursor, edges);
  saved_edges += saved;
  for (auto& failure : failures) {
    unsaved_edge_ids.insert(failure.first->id);
    edge_failures.push_back(std::move(failure));
  }
}

// Turns the session's totals into those of a batch that never happened: nothing saved, every id
// seen unsaved. Which log line follows depends on the cause, and a stop request is tested first,
// so it wins over a cut by the writer.
void BulkWriteSession::_rollback(const std::exception& exc) {
  rolled_back = sqlite::cause_text(exc);
  saved_nodes = 0;
  saved_edges = 0;
  unsaved_node_ids = _all_node_ids;
  unsaved_edge_ids = _all_edge_ids;
  // A stop cuts a batch short on purpose: its records stay dirty for the next
  // start, and the roll-back is no failure worth an error line.
  if (dynamic_cast<const platform::Interrupted*>(&exc) != nullptr || platform::interrupt_requested()) {
    sqlite_bulk_logger()->debug(
        "[S1551] bulk write session cut short by the stop signal, {} node(s) and {} edge(s) rolled back and "
        "RETAINED dirty: {}",
        unsaved_node_ids.size(), unsaved_edge_ids.size(), *rolled_back);
    return;
  }
  // The writer ended the batch itself, so this is logged at debug level as well.
  if (dynamic_cast<const BulkWriteCutShort*>(&exc) != nullptr) {
    sqlite_bulk_logger()->debug(
        "[S1551] bulk write session cut short by its writer, {} node(s) and {} edge(s) rolled back and withdrawn: {}",
        unsaved_node_ids.size(), unsaved_edge_ids.size(), *rolled_back);
    return;
  }
  sqlite_bulk_logger()->error(
      "[S1551] bulk write session failed, {} node(s) and {} edge(s) rolled back and RETAINED "
      "dirty: {}",
      unsaved_node_ids.size(), unsaved_edge_ids.size(), *rolled_back);
}

// Runs the body inside one transaction, so all its write calls commit or roll back together. When
// the body or the commit throws, the exception is passed on and no session is returned; a caller
// who wants the totals then must keep the pointer handed to the body.
std::shared_ptr<BulkWriteSession> SQLiteBackend::bulk_write_session(
    const std::function<void(const std::shared_ptr<BulkWriteSession>&)>& body) {
  auto session = std::make_shared<BulkWriteSession>(*this);
  if (_incident_write_locked.load()) {
    // No transaction: every write call records its ids as unsaved.
    session->write_locked = true;
    body(session);
    return session;
  }
  _guard_plaintext_record_write("node");
  try {
    _transaction([&](sqlite::Connection& c) {
      // Valid only while the transaction is open, which is why every way out of this function
      // resets it.
      session->_cursor = &c;
      body(session);
      _update_last_modified(c);
    });
  } catch (const std::exception& e) {
    // Cleared before the rollback bookkeeping, so a session kept by the caller can't write through
    // the connection outside the transaction.
    session->_cursor = nullptr;
    session->_rollback(e);
    throw;
  } catch (...) {
    session->_cursor = nullptr;
    throw;
  }
  session->_cursor = nullptr;
  return session;
}

// ---------------------------------------------------------------------------
// Bulk-load window

BulkLoadWindow::BulkLoadWindow(BulkLoadWindow&& other) noexcept
    : backend_(std::move(other.backend_)), dropped_(std::move(other.dropped_)) {
  // A null backend marks a window with nothing left to restore, so the destructor of the
  // moved-from window does no work.
  other.backend_.reset();
}

BulkLoadWindow& BulkLoadWindow::operator=(BulkLoadWindow&& other) noexcept {
  if (this != &other) {
    // Restores the indexes this window is responsible for before it takes over those of the other;
    // otherwise their names would be overwritten and lost.
    leave();
    backend_ = std::move(other.backend_);
    dropped_ = std::move(other.dropped_);
    other.backend_.reset();
  }
  return *this;
}

BulkLoadWindow::~BulkLoadWindow() { leave(); }

// May be called early and again by the destructor. The pointer is emptied before the rebuild, so
// the work is done once, and the local copy keeps the backend alive until it is finished.
void BulkLoadWindow::leave() noexcept {
  if (!backend_) return;
  auto backend = std::move(backend_);
  backend_.reset();
  backend->rebuild_edge_indexes(dropped_);
}

// Reached from a destructor, so no exception may escape; failures are logged instead. All indexes
// are created in one transaction, which means a failure on one leaves none of them rebuilt.
void SQLiteBackend::rebuild_edge_indexes(const std::vector<std::string>& names) noexcept {
  if (names.empty()) return;
  try {
    _transaction([&](sqlite::Connection& c) {
      for (const auto& name : names)
        for (const auto& [index, statement] : _EDGE_INDEXES)
          if (index == name) c.exec(std::string(statement).c_str());
    });
    sqlite_bulk_logger()->info("[bulk-load] rebuilt {} edge index(es)", names.size());
  } catch (const std::exception& e) {
    sqlite_bulk_logger()->error(
        "[bulk-load] REBUILD FAILED -- the store is correct but unindexed and queries will scan. "
        "The next open repairs it via _init_schema. {}",
        sqlite::cause_text(e));
  } catch (...) {
    sqlite_bulk_logger()->error(
        "[bulk-load] REBUILD FAILED -- the store is correct but unindexed and queries will scan. "
        "The next open repairs it via _init_schema.");
  }
}

// The indexes stay away until the returned window is left or destroyed, so the caller must hold on
// to it for the length of the load.
BulkLoadWindow SQLiteBackend::bulk_load() {
  // Requires the backend to be owned by a shared_ptr. The window shares that ownership, so the
  // backend can't vanish before its indexes are back.
  auto self = std::static_pointer_cast<SQLiteBackend>(shared_from_this());
  std::vector<std::string> dropped;
  try {
    _transaction([&](sqlite::Connection& c) {
      for (const auto& [name, statement] : _EDGE_INDEXES) {
        // Index names are our own constants.
        c.exec(("DROP INDEX IF EXISTS " + std::string(name)).c_str());
        // Added even if the index didn't exist, so leaving the window also creates one that was
        // missing before.
        dropped.emplace_back(name);
      }
    });
    std::string names;
    for (const auto& n : dropped) names += (names.empty() ? "" : ", ") + n;
    sqlite_bulk_logger()->info("[bulk-load] deferred {} edge index(es): {}", dropped.size(), names);
  } catch (...) {
    // Covers a failure after the drop was committed, for example while building the log text, when
    // no window exists yet to restore the indexes.
    rebuild_edge_indexes(dropped);
    throw;
  }
  return BulkLoadWindow(std::move(self), std::move(dropped));
}

// ---------------------------------------------------------------------------
// Bulk edge deletion

std::int64_t SQLiteBackend::delete_edges_bulk(const std::vector<std::string>& edge_ids) {
  // A locked store gives 0 just as an empty list does, and unlike the saves it records no ids.
  if (edge_ids.empty() || _incident_write_locked.load()) return 0;
  std::vector<std::pair<std::string, std::string>> failures;
  std::int64_t deleted = 0;
  try {
    _transaction([&](sqlite::Connection& c) {
      sqlite::Statement st = c.prepare("DELETE FROM edges WHERE id = ?");
      for (const auto& id : edge_ids) {
        try {
          st.bind_text(1, id, true);
          // An id without a row is no failure, it just isn't counted. For the ids a, a, b with
          // only a stored, the result is 1.
          if (st.run() > 0) ++deleted;
        } catch (const std::exception& e) {
          // If SQLite has ended the transaction, the earlier deletions are gone, so the whole
          // batch must fail and return 0.
          if (!c.in_transaction()) throw;
          failures.emplace_back(id, sqlite::cause_text(e));
        }
      }
      // Deleting nothing leaves the modification mark as it was.
      if (deleted > 0) _update_last_modified(c);
    });
  } catch (const std::exception& e) {
    sqlite_bulk_logger()->error("[S1550b] bulk edge delete transaction failed, {} edge(s) rolled back: {}: {}",
                    deleted, sqlite::error_type_name(e), e.what());
    return 0;
  }
  if (!failures.empty())
    sqlite_bulk_logger()->warn("[S1550b] bulk edge delete: {} of {} id(s) failed; first: {}", failures.size(),
                   edge_ids.size(), failures.front().second);
  return deleted;
}

}  // namespace orvel::storage
