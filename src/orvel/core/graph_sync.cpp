// MemoryGraph: catching up with nodes, edges and deletions that other
// processes wrote to the same store.
#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

// Stays none until a gated pass of sync_external_writes completes. Passes run with cheap_gate off
// never set or change it.
std::optional<std::int64_t> MemoryGraph::sync_disk_count() const {
  Lock held = lock();
  return _sync_disk_count;
}

// Pulls nodes that the store lists as recent and this graph lacks, then optionally their edges,
// and returns the number of nodes added. Candidates shrink step by step: not held, not deleted
// here, not tombstoned, loadable. A store failure before the add loop returns 0 with nothing
// added.
std::int64_t MemoryGraph::sync_external_writes(SyncWritesOptions options) {
  Lock held = lock();
  if (!_storage_backend) return 0;
  std::shared_ptr<GraphStore> store = _storage_backend;

  // The cheap gate: an unchanged node count means nothing to do. The count is
  // recorded only once a pass succeeded, so a failed pass is tried again.
  std::optional<std::int64_t> disk_count;
  if (options.cheap_gate) {
    try {
      disk_count = store->count_nodes();
    } catch (const std::exception& e) {
      graph_logger()->debug("sync_external_writes: count_nodes failed, gate skipped: {}", e.what());
    }
    // Both counts must be known, so the first pass always goes on to read ids. With 500 recorded,
    // a count of 500 returns here, while 503 continues.
    if (disk_count && _sync_disk_count && *disk_count == *_sync_disk_count) return 0;
  }
  // Stores the count taken before the ids were read, not a fresh one. A node written by another
  // process during the pass is therefore not hidden behind a newer count, and the next gate sees
  // the difference.
  auto record_count = [&] {
    if (disk_count) _sync_disk_count = disk_count;
  };

  std::vector<std::string> recent;
  try {
    recent = store->get_recent_node_ids(options.recent_window);
  } catch (const std::exception& e) {
    graph_logger()->debug("sync_external_writes: get_recent_node_ids failed: {}", e.what());
    return 0;
  }
  std::vector<std::string> missing;
  // Serves twice: first it removes duplicates from the recent ids, then, once tombstoned ids are
  // erased from it, it is the list of ids still allowed in. Both the filter on missing and the
  // check on loaded nodes depend on that second use.
  std::unordered_set<std::string> asked;
  for (auto& id : recent) {
    if (id.empty() || node_slot(id) != kNone) continue;
    // A node this process removed and has not yet deleted from storage must
    // not come back.
    if (delta(DeltaSet::deleted_nodes).contains(id)) continue;
    if (asked.insert(id).second) missing.push_back(id);
  }
  // Finding nothing to add is a completed pass, so the count is recorded and the next gate can
  // return early.
  if (missing.empty()) {
    record_count();
    return 0;
  }
  // Forgotten nodes stay forgotten, whatever a store still holds.
  try {
    for (const auto& t : store->load_tombstones()) {
      if (!t.is_object()) continue;
      auto it = t.find("id");
      if (it != t.end() && it->is_string()) asked.erase(it->get<std::string>());
    }
  } catch (const std::exception& e) {
    graph_logger()->warn("sync_external_writes: load_tombstones failed; nothing added: {}",
                            e.what());
    return 0;
  }
  // Applies the tombstones to the ordered list. If a, b and c were missing and b has a tombstone,
  // asked holds a and c, and missing becomes a, c in the same order.
  std::erase_if(missing, [&](const std::string& id) { return !asked.count(id); });
  if (missing.empty()) {
    record_count();
    return 0;
  }

  NodeBatch loaded;
  try {
    loaded = store->load_nodes_batch(missing);
  } catch (const std::exception& e) {
    graph_logger()->warn("sync_external_writes: load_nodes_batch failed: {}", e.what());
    return 0;
  }
  std::vector<std::string> added;
  for (auto& [id, node] : loaded) {
    // The batch is checked again before it touches the graph: a backend may return a null node, an
    // id nobody asked for, or a node whose own id differs from the key it came under.
    if (!node || node_slot(id) != kNone || !asked.count(id) || node->id != id) continue;
    try {
      // Caught-up nodes keep the provenance their writer gave them.
      if (add_node_locked(node, /*skip_dedup=*/true, /*emit_created=*/true,
                          /*stamp_client_project=*/false))
        added.push_back(id);
    } catch (const base::ValueError& e) {
      graph_logger()->debug("sync_external_writes: {} already present: {}", base::short_id(id),
                            e.what());
    } catch (const std::exception& e) {
      graph_logger()->warn("sync_external_writes: add_node failed for {}: {}", base::short_id(id),
                           e.what());
    }
  }
  if (!added.empty())
    graph_logger()->info(
        "[eco-sync] materialized {} external write(s) into warm graph (window={}, warm now={})",
        added.size(), options.recent_window, impl_->live_nodes);
  // Edges are healed only after all the nodes are in, so that an edge between two newly added
  // nodes finds both ends. The call takes the lock again while it is held here, so the lock has to
  // be re-entrant. A failure costs the edges, not the added nodes.
  if (options.heal_edges && !added.empty()) {
    try {
      sync_external_edges(added);
    } catch (const std::exception& e) {
      graph_logger()->debug("sync_external_writes: edge heal failed: {}", e.what());
    }
  }
  record_count();
  return static_cast<std::int64_t>(added.size());
}

// Walks outward from the given ids level by level, adding stored edges the graph lacks, and
// returns how many were added. Without expand_via, next stays empty and only the given ids are
// visited.
std::int64_t MemoryGraph::sync_external_edges(const std::vector<std::string>& node_ids,
                                              std::optional<RelationshipType> expand_via,
                                              std::int64_t max_nodes) {
  Lock held = lock();
  if (!_storage_backend) return 0;
  std::shared_ptr<GraphStore> store = _storage_backend;
  std::int64_t added = 0;
  std::unordered_set<std::string> seen;
  std::vector<std::string> frontier;
  {
    std::unordered_set<std::string> uniq;
    for (const auto& id : node_ids)
      if (!id.empty() && uniq.insert(id).second) frontier.push_back(id);
  }
  // The limit is tested between levels, not per node, so a level is always finished. With
  // max_nodes 100, 99 seen and 50 in the frontier, the walk ends with 149 seen.
  while (!frontier.empty() && static_cast<std::int64_t>(seen.size()) < max_nodes) {
    // The whole level is marked before its edges load, so links between nodes of the same level do
    // not queue them again.
    for (const auto& id : frontier) seen.insert(id);
    std::vector<std::string> next;
    std::unordered_set<std::string> next_set;
    for (const auto& id : frontier) {
      std::vector<EdgePtr> edges;
      try {
        edges = store->load_edges_for_node(id);
      } catch (const std::exception& e) {
        graph_logger()->debug("sync_external_edges: load_edges_for_node failed for {}: {}",
                              base::short_id(id), e.what());
        continue;
      }
      for (const auto& edge : edges) {
        if (!edge) continue;
        // Expansion runs against the edge direction, from target to source. It comes before the
        // check for held edges because an edge already in the graph can still lead to nodes whose
        // edges are missing.
        if (expand_via && edge->target_node == id && edge->relationship.type == *expand_via &&
            !seen.count(edge->source_node) && next_set.insert(edge->source_node).second)
          next.push_back(edge->source_node);
        if (edge_slot(edge->id) != kNone) continue;
        // An edge removed here and not yet deleted from storage stays removed.
        if (delta(DeltaSet::deleted_edges).contains(edge->id)) continue;
        // An edge refused with a value or key error is skipped and the walk continues. Other
        // exceptions leave the function, keeping the edges added so far.
        try {
          add_edge_locked(edge, /*emit_created=*/false);
          ++added;
        } catch (const base::ValueError& e) {
          graph_logger()->debug("sync_external_edges: skipped edge {} ({} -> {}): {}",
                                base::short_id(edge->id), base::short_id(edge->source_node),
                                base::short_id(edge->target_node), e.what());
        } catch (const base::KeyError& e) {
          graph_logger()->debug("sync_external_edges: skipped edge {} ({} -> {}): {}",
                                base::short_id(edge->id), base::short_id(edge->source_node),
                                base::short_id(edge->target_node), e.what());
        }
      }
    }
    std::erase_if(next, [&](const std::string& x) { return seen.count(x) > 0; });
    frontier = std::move(next);
  }
  if (added > 0)
    graph_logger()->info(
        "[eco-sync] materialized {} external edge(s) into graph (seed nodes={}, edges now={})",
        added, seen.size(), impl_->live_edges);
  return added;
}

// Checks just the given ids against the store and evicts those whose record is gone. Unlike
// reconcile_external_deletes, it sets no ceiling on how many may go.
std::int64_t MemoryGraph::sync_external_deletes(const std::vector<std::string>& node_ids) {
  Lock held = lock();
  if (!_storage_backend) return 0;
  std::shared_ptr<GraphStore> store = _storage_backend;
  std::int64_t evicted = 0;
  for (const auto& id : node_ids) {
    if (id.empty()) continue;
    const std::uint32_t s = node_slot(id);
    // A dirty node has changes not yet written, so its absence from the store does not prove that
    // another process deleted it.
    if (s == kNone || delta(DeltaSet::dirty_nodes).contains(id)) continue;
    bool exists = true;
    try {
      exists = store->node_exists(id);
    } catch (const std::exception& e) {
      graph_logger()->debug("sync_external_deletes: node_exists failed for {}: {}",
                            base::short_id(id), e.what());
      // A failed lookup is no evidence of deletion, so the node is kept.
      continue;
    }
    if (exists) continue;
    remove_node_locked(s, nullptr);
    ++evicted;
  }
  if (evicted > 0)
    graph_logger()->info(
        "[eco-sync] evicted {} externally-deleted ghost(s) from warm graph (targeted, warm now={})",
        evicted, impl_->live_nodes);
  return evicted;
}

std::int64_t MemoryGraph::reconcile_external_deletes(double max_evict_fraction,
                                                     std::int64_t min_abort_floor) {
  Lock held = lock();
  if (!_storage_backend) return 0;
  std::shared_ptr<GraphStore> store = _storage_backend;
  std::vector<std::string> stored_ids;
  try {
    // The huge limit asks for the complete id list. A shortened list would make stored nodes look
    // deleted.
    stored_ids = store->get_recent_node_ids(std::int64_t{1} << 62);
  } catch (const std::exception& e) {
    graph_logger()->warn(
        "reconcile_external_deletes: get_recent_node_ids failed; skipping (no eviction): {}",
        e.what());
    return 0;
  }
  const std::size_t warm = impl_->live_nodes;
  // Tested before the empty-storage check, so an empty graph over an empty store returns without a
  // warning.
  if (warm == 0) return 0;
  if (stored_ids.empty()) {
    graph_logger()->warn(
        "reconcile_external_deletes: storage returned 0 ids while warm graph holds {} -- treating "
        "as a storage read anomaly, NOT reconciling (would mass-evict live state)",
        warm);
    return 0;
  }
  const std::unordered_set<std::string> stored_set(stored_ids.begin(), stored_ids.end());
  std::vector<std::uint32_t> ghosts;
  for (std::uint32_t s : impl_->order) {
    if (s == kNone) continue;
    const std::string_view id = slot_id(s);
    if (stored_set.count(std::string(id)) || delta(DeltaSet::dirty_nodes).contains(id)) continue;
    ghosts.push_back(s);
  }
  if (ghosts.empty()) return 0;
  // The larger of the floor and the fraction, rounded down, wins. With a floor of 50 and a
  // fraction of 0.1, 200 warm nodes give 50 and 1000 give 100. A ghost set equal to the ceiling is
  // evicted; one more aborts the whole run with nothing removed.
  const auto ceiling = std::max<std::int64_t>(
      min_abort_floor,
      static_cast<std::int64_t>(max_evict_fraction * static_cast<double>(warm)));
  if (static_cast<std::int64_t>(ghosts.size()) > ceiling) {
    graph_logger()->warn(
        "reconcile_external_deletes: ghost set {} exceeds ceiling {} (warm={}, storage={}) -- "
        "anomalous, ABORTING reconcile to avoid mass eviction; investigate storage read integrity",
        ghosts.size(), ceiling, warm, stored_set.size());
    return 0;
  }
  std::vector<std::string> ghost_ids;
  ghost_ids.reserve(ghosts.size());
  // Ids are copied out before the first removal and looked up again one by one, so the loop does
  // not rely on slot numbers or id views staying valid while nodes are being removed.
  for (std::uint32_t s : ghosts) ghost_ids.emplace_back(slot_id(s));
  std::int64_t evicted = 0;
  for (const auto& id : ghost_ids) {
    const std::uint32_t s = node_slot(id);
    if (s == kNone) continue;
    remove_node_locked(s, nullptr);
    ++evicted;
  }
  if (evicted > 0)
    graph_logger()->info(
        "[eco-sync] full reconcile evicted {} externally-deleted ghost(s) from warm graph (warm "
        "now={})",
        evicted, impl_->live_nodes);
  return evicted;
}

}  // namespace orvel::core
