// EncryptedSQLiteBackend: deleting rows proven corrupt, loudly, and the
// process-wide purge counters.
#include <exception>
#include <mutex>
#include <string>

#include "orvel/storage/encrypted_sqlite_backend_internal.hpp"

namespace orvel::storage {

using encrypted_detail::logger;

namespace {

// The counters of the current counting period, shared by every backend.
struct PurgeCounters {
  // Guards stats. It is held only to copy or change the numbers, never while logging.
  std::mutex mu;
  PurgeStats stats;
};

PurgeCounters& purge_counters() {
  // A function-local static is built on first use, and the language makes that initialization
  // thread-safe.
  static PurgeCounters counters;
  return counters;
}

std::string shown_id(const std::string& id) { return id.empty() ? "(empty-id)" : id; }

}  // namespace

PurgeStats purge_stats() {
  PurgeCounters& c = purge_counters();
  std::lock_guard<std::mutex> hold(c.mu);
  // The copy is made before the lock is released. It covers the time since _log_purge_summary last
  // reset the counters.
  return c.stats;
}

// The deletes commit first, then the id is listed and the counters go up, so a failed transaction
// leaves no trace in either. Standard exceptions are logged and not passed on.
void EncryptedSQLiteBackend::_purge_corrupt_node(const std::string& node_id, const std::source_location& caller) {
  try {
    // Edges and node together: when either delete fails (the delete guard
    // refuses archived rows) nothing is deleted.
    const std::int64_t edge_count = _transaction([&](sqlite::Connection& c) {
      const std::int64_t edges =
          c.execute("DELETE FROM edges WHERE source_node = ? OR target_node = ?", {node_id, node_id});
      c.execute("DELETE FROM nodes WHERE id = ?", {node_id});
      return edges;
    });
    {
      std::lock_guard<std::mutex> hold(_purged_mu);
      _purged_node_ids.push_back(node_id);
    }
    std::int64_t nodes_now = 0;
    {
      PurgeCounters& c = purge_counters();
      std::lock_guard<std::mutex> hold(c.mu);
      // Taking the new value under the lock gives each purge its own number, so the notice at
      // PURGE_LOUD_LIMIT + 1 appears once between resets.
      nodes_now = ++c.stats.nodes;
      c.stats.edges += edge_count;
    }
    if (nodes_now <= PURGE_LOUD_LIMIT) {
      logger()->warn(
          "[AUTO-CLEANUP] DELETED node {} and {} edge(s) as corrupt, called from {}. This is irreversible and was "
          "decided without asking; if the node was not actually corrupt, the caller named here is the defect.",
          shown_id(node_id), edge_count, _purge_caller(caller));
    } else if (nodes_now == PURGE_LOUD_LIMIT + 1) {
      logger()->warn(
          "[AUTO-CLEANUP] more than {} nodes purged in this process; further deletions are counted in the summary "
          "rather than named individually. A run that reaches this line is deleting beliefs in bulk and deserves "
          "investigating.",
          PURGE_LOUD_LIMIT);
    }
  } catch (const std::exception& e) {
    // An exception from the logger must not escape the handler either.
    try {
      logger()->error("[AUTO-CLEANUP] Failed to purge corrupt node {}: {}", node_id, e.what());
    } catch (...) {
    }
  }
}

// The swap empties the list in the same locked step that hands it over, so an id is delivered once
// and none added meanwhile is lost.
std::vector<std::string> EncryptedSQLiteBackend::take_purged_node_ids() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> hold(_purged_mu);
  out.swap(_purged_node_ids);
  return out;
}

void EncryptedSQLiteBackend::_purge_corrupt_edge(const std::string& edge_id) {
  try {
    _transaction([&](sqlite::Connection& c) { c.execute("DELETE FROM edges WHERE id = ?", {edge_id}); });
    {
      PurgeCounters& c = purge_counters();
      std::lock_guard<std::mutex> hold(c.mu);
      ++c.stats.edges;
    }
    logger()->debug("[AUTO-CLEANUP] Deleted corrupt edge {}", shown_id(edge_id));
  } catch (const std::exception& e) {
    try {
      logger()->error("[AUTO-CLEANUP] Failed to purge corrupt edge {}: {}", edge_id, e.what());
    } catch (...) {
    }
  }
}

// Copy and reset share one lock, so a purge on another thread falls into this summary or the next,
// not both.
void EncryptedSQLiteBackend::_log_purge_summary(bool force) {
  PurgeStats stats;
  {
    PurgeCounters& c = purge_counters();
    std::lock_guard<std::mutex> hold(c.mu);
    stats = c.stats;
    c.stats = PurgeStats{};
  }
  if (stats.nodes == 0 && stats.edges == 0) return;
  // Without force, 9 nodes log at debug and 10 at info. Edges do not raise the level.
  const auto level = (stats.nodes >= 10 || force) ? spdlog::level::info : spdlog::level::debug;
  logger()->log(level, "[AUTO-CLEANUP] Purged {} corrupt nodes and {} orphaned edges", stats.nodes, stats.edges);
}

}  // namespace orvel::storage
