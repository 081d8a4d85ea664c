// MemoryGraph: clusters, cluster membership and cluster boundaries.
#include <algorithm>

#include "orvel/base/errors.hpp"
#include "orvel/core/graph_impl.hpp"

namespace orvel::core {

using namespace graph_detail;

// Keeps clusters and the boundaries between them in keyed maps, and records a node's cluster in
// two places: the node's own cluster_id and the node_to_cluster index. assign_node_to_cluster does
// the full move, which also covers child lists, optional counts and the pending-change marks.
// set_node_cluster and set_node_cluster_entry write the membership without looking the cluster up.
// Reads consult the index first and fall back to the node. Methods that touch the maps hold the
// graph lock throughout.
void MemoryGraph::add_cluster(ClusterPtr cluster) {
  if (!cluster) throw base::ValueError("add_cluster: cluster is null");
  Lock held = lock();
  Impl& g = *impl_;
  // A duplicate id is refused before anything is written, so the held cluster and the change sets
  // stay as they were.
  if (g.clusters.contains(cluster->id))
    throw base::ValueError("Cluster with ID " + cluster->id + " already exists");
  // The id is copied out first because the pointer is moved into the map on the next line and
  // cannot be read after that.
  const std::string id = cluster->id;
  g.clusters.insert_or_assign(id, std::move(cluster));
  delta(DeltaSet::dirty_clusters).insert(intern_for(DeltaSet::dirty_clusters, id));
  // Adding an id again cancels its pending deletion; otherwise the id would be marked both as
  // changed and as deleted.
  delta(DeltaSet::deleted_clusters).erase(id);
}

MemoryGraph::ClusterPtr MemoryGraph::get_cluster(const std::string& cluster_id) const {
  Lock held = lock();
  const ClusterPtr* c = impl_->clusters.find(cluster_id);
  return c ? *c : nullptr;
}

void MemoryGraph::update_cluster(ClusterPtr cluster) {
  if (!cluster) throw base::ValueError("update_cluster: cluster is null");
  Lock held = lock();
  Impl& g = *impl_;
  if (!g.clusters.contains(cluster->id)) throw base::KeyError("Cluster " + cluster->id + " not found");
  const std::string id = cluster->id;
  g.clusters.insert_or_assign(id, std::move(cluster));
  delta(DeltaSet::dirty_clusters).insert(intern_for(DeltaSet::dirty_clusters, id));
}

bool MemoryGraph::has_cluster(const std::string& cluster_id) const {
  Lock held = lock();
  return impl_->clusters.contains(cluster_id);
}

// Returns the held pointers, not copies of the clusters: a change made through one shows in the
// graph but marks nothing in dirty_clusters by itself.
std::vector<MemoryGraph::ClusterPtr> MemoryGraph::list_clusters() const {
  Lock held = lock();
  std::vector<ClusterPtr> out;
  impl_->clusters.for_each([&](const std::string&, const ClusterPtr& c) { out.push_back(c); });
  return out;
}

std::vector<MemoryGraph::ClusterPtr> MemoryGraph::all_clusters() const { return list_clusters(); }

std::size_t MemoryGraph::cluster_count() const {
  Lock held = lock();
  return impl_->clusters.size();
}

// Moves a node into a cluster. The node and the cluster are both looked up before the first write,
// so an unknown id throws with the membership unchanged.
void MemoryGraph::assign_node_to_cluster(const std::string& node_id, const std::string& cluster_id,
                                         bool update_cluster_stats) {
  Lock held = lock();
  Impl& g = *impl_;
  const std::uint32_t s = node_slot(node_id);
  if (s == kNone) throw base::KeyError("Node " + node_id + " not found");
  const ClusterPtr* target_ptr = g.clusters.find(cluster_id);
  if (target_ptr == nullptr) throw base::KeyError("Cluster " + cluster_id + " not found");
  const ClusterPtr target = *target_ptr;
  // The node's record is rewritten: a stub is paged in first.
  NodePtr node = materialize_for_write(s);
  // A former cluster that is no longer in the map is skipped. Assigning a node to the cluster it
  // is already in removes and adds it again, so a node_count of 5 goes to 4 and back to 5.
  if (node->cluster_id) {
    if (const ClusterPtr* former = g.clusters.find(*node->cluster_id)) {
      (*former)->remove_child(node_id);
      // The count has a floor of zero: a cluster whose count is already 0 stays at 0 instead of
      // going to -1.
      if (update_cluster_stats) (*former)->node_count = std::max<std::int64_t>(0, (*former)->node_count - 1);
    }
  }
  node->cluster_id = cluster_id;
  target->add_child(node_id);
  g.node_to_cluster[slot_id(s)] = cluster_id;
  if (update_cluster_stats) target->node_count += 1;
  // Under in-memory sealing the node read out is a copy: store it back.
  if (_encryption_manager) store_node(s, node);
  // Clears the accessibility-only flag. With it set, the node could still be taken for one whose
  // accessibility alone needs saving, and the new cluster_id would be missed.
  note_node_write(s);
  delta(DeltaSet::dirty_nodes).insert(slot_id(s));
  delta(DeltaSet::blob_changed_nodes).insert(slot_id(s));
  delta(DeltaSet::dirty_clusters).insert(intern_for(DeltaSet::dirty_clusters, cluster_id));
  notify_graph_write();
}

MemoryGraph::ClusterPtr MemoryGraph::get_cluster_for_node(const std::string& node_id) const {
  Lock held = lock();
  const Impl& g = *impl_;
  auto it = g.node_to_cluster.find(node_id);
  // A non-empty index entry decides the answer: if it names an unknown cluster the result is null,
  // and the node's own cluster_id is not tried. An empty entry counts as no entry.
  if (it != g.node_to_cluster.end() && !it->second.empty()) {
    const ClusterPtr* c = g.clusters.find(it->second);
    return c ? *c : nullptr;
  }
  const std::uint32_t s = node_slot(node_id);
  if (s != kNone) {
    const auto& cid = stored(s)->cluster_id;
    if (cid) {
      const ClusterPtr* c = g.clusters.find(*cid);
      return c ? *c : nullptr;
    }
  }
  return nullptr;
}

// Gives the raw index entry, so a caller can tell a missing entry (nullopt) from one holding an
// empty string.
std::optional<std::string> MemoryGraph::node_cluster_entry(const std::string& node_id) const {
  Lock held = lock();
  auto it = impl_->node_to_cluster.find(node_id);
  if (it == impl_->node_to_cluster.end()) return std::nullopt;
  return it->second;
}

// Writes the index alone. Neither id is checked against the graph, and the node's own cluster_id
// keeps its value.
void MemoryGraph::set_node_cluster_entry(const std::string& node_id, const std::string& cluster_id) {
  Lock held = lock();
  impl_->node_to_cluster[intern_node_id(node_id)] = cluster_id;
}

// Sets the membership on the node and in the index, and returns the node, or null if it is not
// found. Child lists, node_count and the pending-change sets are not touched here, unlike in
// assign_node_to_cluster.
MemoryGraph::NodePtr MemoryGraph::set_node_cluster(const std::string& node_id,
                                                   const std::string& cluster_id) {
  Lock held = lock();
  NodePtr node = get_node(node_id);
  if (!node) return nullptr;
  const std::uint32_t s = node_slot(node_id);
  node->cluster_id = cluster_id;
  // Under in-memory sealing the node handed out is a copy: store it back.
  if (_encryption_manager) store_node(s, node);
  impl_->node_to_cluster[slot_id(s)] = cluster_id;
  notify_graph_write();
  return node;
}

bool MemoryGraph::mark_node_gateway(const std::string& node_id) {
  Lock held = lock();
  NodePtr node = get_node(node_id);
  if (!node) return false;
  const std::uint32_t s = node_slot(node_id);
  node->is_gateway = true;
  if (_encryption_manager) store_node(s, node);
  NodeSlot& slot = impl_->slots[s];
  // The flag mirrors presence in the gateways set, so marking a node twice inserts it once. A slot
  // without kFiled gets is_gateway on its node but no entry in the set.
  if (slot.has(kFiled) && !slot.has(kInGateways)) {
    impl_->gateways.insert(s);
    slot.set(kInGateways, true);
  }
  notify_graph_write();
  return true;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_gateway_nodes(
    const std::optional<std::string>& cluster_id) const {
  Lock held = lock();
  const Impl& g = *impl_;
  std::vector<NodePtr> out;
  // With a cluster id the answer comes from that cluster's gateway_ids, leaving out ids that have
  // no slot; an unknown cluster gives an empty list. No id, or an empty one, lists the graph-wide
  // gateways set.
  if (cluster_id && !cluster_id->empty()) {
    const ClusterPtr* c = g.clusters.find(*cluster_id);
    if (c == nullptr) return out;
    for (const auto& id : (*c)->gateway_ids) {
      const std::uint32_t s = node_slot(id);
      if (s != kNone) out.push_back(read_out(s));
    }
    return out;
  }
  g.gateways.for_each([&](std::uint32_t s) { out.push_back(read_out(s)); });
  return out;
}

void MemoryGraph::add_cluster_boundary(BoundaryPtr boundary) {
  if (!boundary) throw base::ValueError("add_cluster_boundary: boundary is null");
  Lock held = lock();
  BoundaryKey key = boundary->get_boundary_key();
  if (impl_->boundaries.contains(key))
    throw base::ValueError("Boundary between " + key.first + " and " + key.second +
                           " already exists");
  impl_->boundaries.insert_or_assign(std::move(key), std::move(boundary));
}

MemoryGraph::BoundaryPtr MemoryGraph::get_cluster_boundary(const std::string& cluster_a,
                                                           const std::string& cluster_b) const {
  Lock held = lock();
  // The smaller id goes first, so ("b", "a") and ("a", "b") both look up ("a", "b"). This relies
  // on get_boundary_key ordering its pair the same way.
  BoundaryKey key = cluster_a <= cluster_b ? BoundaryKey(cluster_a, cluster_b)
                                           : BoundaryKey(cluster_b, cluster_a);
  const BoundaryPtr* b = impl_->boundaries.find(key);
  return b ? *b : nullptr;
}

std::vector<MemoryGraph::BoundaryPtr> MemoryGraph::list_cluster_boundaries() const {
  Lock held = lock();
  std::vector<BoundaryPtr> out;
  impl_->boundaries.for_each([&](const BoundaryKey&, const BoundaryPtr& b) { out.push_back(b); });
  return out;
}

}  // namespace orvel::core
