// The bulk-load window: while it is open the store works without its edge
// indexes and extension formation of new nodes waits for the window's end,
// where it runs once for all of them.
#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/server/engine.hpp"
#include "orvel/server/engine_internal.hpp"
#include "orvel/storage/sqlite_backend.hpp"

namespace orvel::server {

// Locks: "begin" and "status" never take the engine lock, so neither waits
// for a verb in progress. `_bulk_mu` is the window's lock: "begin" holds it
// from its look at the closed mark until the window is stored (two "begin"
// requests never both open one), and "end" and close() each hold it while
// they take the window out and leave it, never across a formation, which a
// close does not wait for. So a close() that comes while a window is being
// opened leaves it before the store closes, and a closed store keeps its
// edge indexes. `_bulk_state_mu` guards the open window and the pending
// list, and is held only briefly. Order: the engine lock, then `_bulk_mu`,
// then `_bulk_state_mu`.
Json OrvelEngine::bulk_load(const std::string& state_in) {
  // Opened first: the start this verb may trigger and every host call in it
  // are covered (a close() from there returns at once and is finished as
  // the verb returns, with its locks let go).
  const detail::VerbScope verb(*this);
  if (auto bad = detail::invalid_text({{"state", state_in}})) return *bad;
  // Only an empty state means "status"; blanks trim to an unknown state.
  std::string state = state_in.empty() ? std::string("status") : base::py_lower(base::py_strip(state_in));
  Json out = Json::object();
  if (state == "begin") {
    // The window is the store's: the engine opens it first.
    if (auto failed = _ensure_answer()) return *failed;
    std::lock_guard transition(_bulk_mu);
    // A closed engine opens nothing of its store again.
    if (_is_closed()) return _backend_error(EngineClosed());
    {
      std::lock_guard held(_bulk_state_mu);
      if (_bulk_cm) {
        out["bulk_load"] = "open";
        out["changed"] = false;
        out["note"] = "a window was already open";
        return out;
      }
    }
    // A store that cannot open the window (or offers none) raises to the
    // caller of an engine that is not closed; the window stays closed.
    auto sqlite = std::dynamic_pointer_cast<storage::SQLiteBackend>(_storage);
    if (!sqlite) throw base::Error("the storage backend offers no bulk-load window");
    auto window = std::make_unique<storage::BulkLoadWindow>(sqlite->bulk_load());
    {
      std::lock_guard held(_bulk_state_mu);
      _bulk_cm = std::move(window);
    }
    out["bulk_load"] = "open";
    out["changed"] = true;
    return out;
  }
  if (state == "end") {
    // A close() from the extension's hooks (or the provider they call) is
    // finished once the lock is let go; meanwhile no formed edge is written.
    std::unique_lock held(_lock);
    bool open = false;
    {
      std::lock_guard state_held(_bulk_state_mu);
      open = _bulk_cm != nullptr;
    }
    if (!open) {
      out["bulk_load"] = "closed";
      out["changed"] = false;
      out["note"] = "no window was open";
      return out;
    }
    std::optional<Json> formation;
    std::optional<std::string> formation_error;
    try {
      formation = _form_deferred();
    } catch (...) {
      detail::warn_current("orvel bulk_load end: deferred formation failed; this window's nodes remain edgeless");
      formation_error = detail::current_failure_text();
    }
    // A close() that came meanwhile has left the window already.
    leave_bulk_window();
    held.unlock();
    out["bulk_load"] = "closed";
    out["changed"] = true;
    if (formation) out["formation"] = *formation;
    if (formation_error) out["formation_error"] = *formation_error;
    return out;
  }
  if (state == "status") {
    std::lock_guard held(_bulk_state_mu);
    out["bulk_load"] = _bulk_cm ? "open" : "closed";
    out["changed"] = false;
    if (_bulk_cm && !_bulk_pending_form.empty())
      out["pending_formation"] = static_cast<std::int64_t>(_bulk_pending_form.size());
    return out;
  }
  out["error"] = "unknown bulk_load state " + base::py_repr(state_in) + "; expected begin, end or status";
  out["error_type"] = "backend_error";
  return out;
}

bool OrvelEngine::defer_formation(const std::string& node_id) {
  std::lock_guard held(_bulk_state_mu);
  if (!_bulk_cm) return false;
  _bulk_pending_form.push_back(node_id);
  return true;
}

std::optional<Json> OrvelEngine::_form_deferred() {
  std::vector<std::string> taken;
  {
    std::lock_guard held(_bulk_state_mu);
    taken.swap(_bulk_pending_form);
  }
  if (taken.empty() || !_extension) return std::nullopt;

  std::vector<NodePtr> nodes;
  for (const auto& id : taken)
    if (auto node = _graph->get_node(id)) nodes.push_back(std::move(node));
  const std::size_t missing = taken.size() - nodes.size();
  if (missing > 0)
    detail::log()->warn("orvel bulk_load end: {} of {} deferred node(s) no longer resolve and will stay edgeless",
                        missing, taken.size());

  const auto started = std::chrono::steady_clock::now();
  std::vector<EdgePtr> created;
  std::vector<std::string> evicted;
  if (_extension->has_on_ingest_batch()) {
    auto formed = _extension->on_ingest_batch(*_graph, nodes);
    detail::warn_null_edges("orvel bulk_load end", "on_ingest_batch", detail::drop_null_edges(formed.created));
    created = std::move(formed.created);
    evicted = std::move(formed.evicted_edge_ids);
  } else {
    detail::log()->warn(
        "orvel bulk_load end: extension has no on_ingest_batch; forming per node against predecessors only");
    std::size_t null_edges = 0;
    for (const auto& node : nodes) {
      try {
        auto formed = _extension->on_ingest(*_graph, node);
        null_edges += detail::drop_null_edges(formed.created);
        created.insert(created.end(), formed.created.begin(), formed.created.end());
        evicted.insert(evicted.end(), formed.evicted_edge_ids.begin(), formed.evicted_edge_ids.end());
      } catch (...) {
        detail::warn_current(fmt::format("orvel bulk_load end: formation failed for {}", node->id));
      }
    }
    detail::warn_null_edges("orvel bulk_load end", "on_ingest", null_edges);
  }

  auto sqlite = std::dynamic_pointer_cast<storage::SQLiteBackend>(_storage);
  storage::IdSet refused;
  if (!created.empty()) {
    std::sort(created.begin(), created.end(), [](const EdgePtr& a, const EdgePtr& b) { return a->id < b->id; });
    std::vector<EdgePtr> copies;
    {
      auto graph_held = _graph->lock();
      for (const auto& e : created) copies.push_back(std::make_shared<core::MemoryEdge>(*e));
    }
    if (!sqlite) throw base::Error("the storage backend offers no bulk write session");
    _refuse_once_closed();
    auto session = sqlite->bulk_write_session(
        [&](const std::shared_ptr<storage::BulkWriteSession>& s) { s->write_edges(copies); });
    refused = session->unsaved_edge_ids;
    if (!refused.empty())
      detail::log()->warn("orvel bulk_load end: {} of {} formed edge(s) were refused by the store and did NOT land",
                          refused.size(), created.size());
  }
  bool evictions_flushed = false;
  if (!evicted.empty()) {
    try {
      _refuse_once_closed();
      if (sqlite) {
        sqlite->delete_edges_bulk(evicted);
      } else {
        for (const auto& id : evicted) _storage->delete_edge(id);
      }
      evictions_flushed = true;
    } catch (...) {
      detail::warn_current("orvel bulk_load end: edge eviction write-through failed");
    }
  }
  for (const auto& e : created) {
    if (refused.count(e->id)) continue;
    _graph->delta_erase(core::DeltaSet::added_edges, e->id);
    _graph->delta_erase(core::DeltaSet::dirty_edges, e->id);
    _graph->delta_erase(core::DeltaSet::blob_changed_edges, e->id);
  }
  if (evictions_flushed)
    for (const auto& id : evicted) _graph->delta_erase(core::DeltaSet::deleted_edges, id);

  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Json summary = Json::object();
  summary["pending_nodes"] = static_cast<std::int64_t>(taken.size());
  summary["formed_nodes"] = static_cast<std::int64_t>(nodes.size());
  summary["edges_created"] = static_cast<std::int64_t>(created.size());
  summary["edges_evicted"] = static_cast<std::int64_t>(evicted.size());
  summary["edges_refused"] = static_cast<std::int64_t>(refused.size());
  summary["wall_s"] = base::py_round(wall, 3);
  return summary;
}

}  // namespace orvel::server
