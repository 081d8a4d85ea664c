// MemoryGraph: demand paging of stub nodes from storage.
#include <string>
#include <unordered_set>
#include <vector>

#include "orvel/base/text.hpp"
#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

void apply_stub_authority(const MemoryNode& stub, MemoryNode& full_node) {
  if (full_node.state != stub.state) full_node.state = stub.state;
  if (full_node.superseded_by != stub.superseded_by) full_node.superseded_by = stub.superseded_by;
  if (full_node.supersedes != stub.supersedes) full_node.supersedes = stub.supersedes;
  if (full_node.epistemic.classification != stub.epistemic.classification)
    full_node.epistemic.classification = stub.epistemic.classification;
}

namespace graph_detail {

// A stub that was written in memory (its id pending persistence) carries
// changes the stored record lacks: every value a stub holds wins, not only
// the four authority fields, so paging it in loses nothing.
void apply_stub_overlay(const MemoryNode& stub, MemoryNode& full) {
  apply_stub_authority(stub, full);
  full.memory_kind = stub.memory_kind;
  full.accessibility = stub.accessibility;
  full.decay_resistance = stub.decay_resistance;
  full.cluster_id = stub.cluster_id;
  full.is_gateway = stub.is_gateway;
  full.significant = stub.significant;
  full.sensitivity = stub.sensitivity;
  full.salience.score = stub.salience.score;
  full.temporal.access_count = stub.temporal.access_count;
  full.temporal.last_accessed = stub.temporal.last_accessed;
  full.temporal.consolidated_at = stub.temporal.consolidated_at;
}

}  // namespace graph_detail

namespace {

// Accesses counted on the stub and not yet flushed belong to the node.
void carry_access_counts(const MemoryNode& stub, MemoryNode& full) {
  if (stub.temporal.access_count > full.temporal.access_count)
    full.temporal.access_count = stub.temporal.access_count;
  if (stub.temporal.last_accessed > full.temporal.last_accessed)
    full.temporal.last_accessed = stub.temporal.last_accessed;
  if (stub.accessibility > full.accessibility) full.accessibility = stub.accessibility;
}

}  // namespace

// Installs a paged-in record over the stub in `s`, with the stub's values
// carried onto it first: all of them for a stub written in memory (it stays
// dirty), the authority fields otherwise; unflushed accesses either way.
void MemoryGraph::install_full_node(std::uint32_t s, const NodePtr& full_node) {
  Impl& g = *impl_;
  const std::string_view id = g.slots[s].id();
  const NodePtr stub = stored(s);
  const bool keep_dirty = delta(DeltaSet::dirty_nodes).contains(id);
  if (keep_dirty)
    apply_stub_overlay(*stub, *full_node);
  else
    apply_stub_authority(*stub, *full_node);
  if (g.dirty_access_counters.contains(id)) carry_access_counts(*stub, *full_node);
  unfile_node(s, Unfile::full, nullptr);
  store_node(s, full_node);
  file_node(s, *full_node);
  record_snapshots(s, *full_node);
  full_node->_materialized = true;
  // Held in full now: a pending change is saved as the whole record.
  g.slots[s].set(kAccessibilityOnly, false);
  if (!g.slots[s].has(kMaterializedId)) {
    g.slots[s].set(kMaterializedId, true);
    ++g.materialized;
  }
  if (!keep_dirty) delta(DeltaSet::dirty_nodes).erase(id);
  _hot_cache->put(full_node);
}

// Loads one stub's full record and installs it; the stub itself when storage
// has none. Storage errors reach the caller before anything changed.
MemoryGraph::NodePtr MemoryGraph::page_in_one(std::uint32_t s) {
  const std::string id(impl_->slots[s].id());
  NodePtr full = _storage_backend->load_node(id);
  if (!full) return read_out(s);
  if (full->id != id) {
    graph_logger()->debug("page-in of {} returned a record for {}; left a stub",
                          base::short_id(id), base::short_id(full->id));
    return read_out(s);
  }
  install_full_node(s, full);
  return read_out(s);
}

void MemoryGraph::drop_purged_stubs() {
  if (!_storage_backend) return;
  const std::vector<std::string> purged = _storage_backend->take_purged_node_ids();
  for (const std::string& id : purged) {
    const std::uint32_t s = node_slot(id);
    if (s == kNone || impl_->slots[s].has(kMaterializedId) || !is_stub(*stored(s))) continue;
    // The store is asked once more, so a record written again under the id
    // since keeps its stub.
    bool stored_now = true;
    try {
      stored_now = _storage_backend->node_exists(id);
    } catch (const std::exception& e) {
      graph_logger()->warn("stub {} kept: could not check whether its deleted record is gone: {}",
                           base::short_id(id), e.what());
      continue;
    }
    if (stored_now) continue;
    // The store deleted the record and every edge touching it already: the
    // removal leaves nothing to delete.
    std::vector<std::string> edge_ids;
    for (std::uint32_t es : impl_->slots[s].edges) edge_ids.emplace_back(impl_->eslots[es].id());
    remove_node_locked(s, nullptr);
    delta(DeltaSet::deleted_nodes).erase(id);
    for (const std::string& eid : edge_ids) delta(DeltaSet::deleted_edges).erase(eid);
    graph_logger()->info("dropped stub {}: its record was deleted as damaged when it was read",
                         base::short_id(id));
  }
}

MemoryGraph::NodePtr MemoryGraph::_ensure_materialized(const std::string& node_id) {
  Lock held = lock();
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return nullptr;
  NodeSlot& slot = impl_->slots[s];
  if (slot.has(kMaterializedId)) return read_out(s);
  const NodePtr& node = stored(s);
  if (!is_stub(*node)) {
    slot.set(kMaterializedId, true);
    ++impl_->materialized;
    return read_out(s);
  }
  if (!_storage_backend) return read_out(s);
  NodePtr paged = page_in_one(s);
  drop_purged_stubs();
  return node_slot(node_id) == kNone ? nullptr : paged;
}

std::int64_t MemoryGraph::batch_materialize_slots(const std::vector<std::uint32_t>& to_load) {
  Impl& g = *impl_;
  if (to_load.empty() || !_storage_backend) return 0;
  std::vector<std::string> ids;
  ids.reserve(to_load.size());
  std::unordered_set<std::string> asked;
  for (std::uint32_t s : to_load) {
    ids.emplace_back(g.slots[s].id());
    asked.insert(ids.back());
  }
  NodeBatch loaded = _storage_backend->load_nodes_batch(ids);
  std::int64_t count = 0;
  for (auto& [id, full] : loaded) {
    // Only what was asked for, and only under the record's own id: a store
    // that answers with other ids cannot overwrite unrelated nodes.
    if (!full || !asked.count(id) || full->id != id) {
      graph_logger()->debug("batch page-in: ignored an entry for {} that was not asked for",
                            base::short_id(id));
      continue;
    }
    const std::uint32_t s = node_slot(id);
    if (s == kNone || g.slots[s].has(kMaterializedId) || !is_stub(*stored(s))) continue;
    install_full_node(s, full);
    ++count;
  }
  return count;
}

std::int64_t MemoryGraph::_batch_materialize(const std::vector<std::string>& node_ids) {
  Lock held = lock();
  if (node_ids.empty() || !_storage_backend) return 0;
  std::vector<std::uint32_t> to_load;
  std::unordered_set<std::uint32_t> seen;
  for (const auto& id : node_ids) {
    const std::uint32_t s = node_slot(id);
    if (s == kNone || impl_->slots[s].has(kMaterializedId) || !is_stub(*stored(s))) continue;
    if (seen.insert(s).second) to_load.push_back(s);
  }
  if (to_load.empty()) return 0;
  const std::int64_t count = batch_materialize_slots(to_load);
  drop_purged_stubs();
  return count;
}

MemoryGraph::NodePtr MemoryGraph::_ensure_materialized_with_prefetch(const std::string& node_id) {
  Lock held = lock();
  Impl& g = *impl_;
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return nullptr;
  if (g.slots[s].has(kMaterializedId)) return read_out(s);
  if (!is_stub(*stored(s))) {
    g.slots[s].set(kMaterializedId, true);
    ++g.materialized;
    return read_out(s);
  }
  if (!_storage_backend) return read_out(s);
  std::vector<std::uint32_t> batch{s};
  for (const AdjEntry& a : g.slots[s].adj) {
    if (batch.size() > _PREFETCH_MAX_NEIGHBORS) break;
    if (a.nbr == kNone || a.nbr == s) continue;
    const NodeSlot& n = g.slots[a.nbr];
    if (n.has(kMaterializedId) || !n.node || !is_stub(*n.node)) continue;
    batch.push_back(a.nbr);
  }
  batch_materialize_slots(batch);
  drop_purged_stubs();
  const std::uint32_t now = node_slot(node_id);
  return now == kNone ? nullptr : read_out(now);
}

void MemoryGraph::_install_stub(const std::string& node_id, const NodePtr& stub) {
  if (!stub) return;
  Lock held = lock();
  Impl& g = *impl_;
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) return;
  unfile_node(s, Unfile::full, nullptr);
  store_node(s, stub);
  file_node(s, *stub);
  record_snapshots(s, *stub);
  g.slots[s].set(kAccessibilityOnly, false);
  if (g.slots[s].has(kMaterializedId)) {
    g.slots[s].set(kMaterializedId, false);
    --g.materialized;
  }
}

// A node about to be rewritten in full: a stub is paged in first so that its
// stored record is never replaced by placeholder content. The stub itself
// when storage cannot supply the record.
MemoryGraph::NodePtr MemoryGraph::materialize_for_write(std::uint32_t s) {
  const NodePtr& node = stored(s);
  if (!is_stub(*node) || !_storage_backend) return read_out(s);
  return page_in_one(s);
}

}  // namespace orvel::core
