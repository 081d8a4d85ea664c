// ClusterDetector: boundaries between clusters, the cluster hierarchy and the
// per-cluster statistics (edge count, coherence, depth).
#include <algorithm>
#include <unordered_map>

#include "orvel/clustering/cluster_detector.hpp"
#include "orvel/clustering/cluster_detector_internal.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"

namespace orvel::clustering {

namespace {

// The distinct ids of a cluster's child list (node ids and child cluster
// ids), in list order.
std::vector<std::string> member_set(const core::Cluster& cluster) {
  // The returned strings are copies, so a caller may append to the cluster's child list while
  // walking the result. The views in seen point into child_ids itself and last only for this call.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(cluster.child_ids.size());
  for (const std::string& id : cluster.child_ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// Turns a computed number into a level only when it lies in 0 to 4. The detector's max_level is
// stored without validation, so a cap above 4 can let 5 through to here, which throws ValueError
// instead of casting to a value outside the enumeration.
core::ClusterLevel checked_level(std::int64_t value) {
  if (value < 0 || value > 4) throw base::ValueError(std::to_string(value) + " is not a valid ClusterLevel");
  return static_cast<core::ClusterLevel>(value);
}

// Requires the id to be present: a missing one throws KeyError rather than handing back a null
// pointer. The reference points into the map, so use it before the map changes.
const core::ClusterPtr& cluster_named(const base::OrderedMap<std::string, core::ClusterPtr>& clusters,
                                      const std::string& id) {
  const core::ClusterPtr* c = clusters.find(id);
  if (c == nullptr) throw base::KeyError(id);
  return *c;
}

}  // namespace

// Works from node_to_cluster_ and each cluster's node_count, so both must be filled in before this
// step. Crossing edges are first collected per cluster pair, then each pair becomes one boundary.
void ClusterDetector::_create_boundaries() {
  RunScope scope(*this);
  // Crossing edges per cluster pair, pairs in order of first appearance.
  base::OrderedMap<BoundaryKey, std::vector<std::pair<std::string, std::string>>, BoundaryKeyHash>
      cluster_pairs;
  for (const auto& edge : graph_.all_edges()) {
    const std::string* a = node_to_cluster_.find(edge->source_node);
    const std::string* b = node_to_cluster_.find(edge->target_node);
    // Edges with an unassigned end, or with both ends in one cluster, cross nothing and are
    // skipped.
    if (a == nullptr || b == nullptr || a->empty() || b->empty() || *a == *b) continue;
    // Ordering the two ids makes edges in either direction land on the same pair: an edge from "b"
    // to "a" and one from "a" to "b" both count under ("a", "b").
    const BoundaryKey key = *a < *b ? BoundaryKey(*a, *b) : BoundaryKey(*b, *a);
    cluster_pairs[key].emplace_back(edge->source_node, edge->target_node);
  }

  const double base = config_.permeability_base;
  cluster_pairs.for_each([&](const BoundaryKey& key, const std::vector<std::pair<std::string, std::string>>& crossings) {
    std::vector<std::string> gateway_nodes;
    std::unordered_set<std::string_view> seen;
    for (const auto& [source, target] : crossings) {
      if (seen.insert(source).second) gateway_nodes.push_back(source);
      if (seen.insert(target).second) gateway_nodes.push_back(target);
    }
    const std::int64_t n_a = cluster_named(clusters_, key.first)->node_count;
    const std::int64_t n_b = cluster_named(clusters_, key.second)->node_count;
    const std::int64_t total_possible = n_a * n_b;
    const auto actual_crossings = static_cast<std::int64_t>(crossings.size());

    // Permeability rises from the base by twice the share of possible node pairs that are linked,
    // capped at 1. With 4 and 5 nodes, 3 crossings and base 0.5, density is 3/20 = 0.15 and
    // permeability 0.8.
    double permeability = base;
    if (total_possible > 0) {
      const double density = static_cast<double>(actual_crossings) / static_cast<double>(total_possible);
      permeability = std::min(1.0, base + density * 2);
    }
    const double max_internal_a = static_cast<double>(n_a) * (static_cast<double>(n_a) - 1) / 2;
    const double max_internal_b = static_cast<double>(n_b) * (static_cast<double>(n_b) - 1) / 2;
    // Affinity compares the crossings with the most edges the larger cluster could hold inside.
    // For 4 and 5 nodes the limits are 6 and 10, so 3 crossings give 0.3. The floor of 1.0
    // prevents division by zero when both clusters have one node.
    const double max_internal = std::max({max_internal_a, max_internal_b, 1.0});
    const double affinity = std::min(1.0, static_cast<double>(actual_crossings) / max_internal);

    auto boundary = std::make_shared<core::ClusterBoundary>(key.first, key.second, std::move(gateway_nodes),
                                                            actual_crossings, permeability, affinity);
    // The key is read before the pointer is moved into the map. An existing boundary for the same
    // pair is replaced.
    BoundaryKey stored_key = boundary->get_boundary_key();
    boundaries_.insert_or_assign(stored_key, std::move(boundary));
  });
}

// Visits clusters from smallest to largest and gives each one without a parent the biggest cluster
// that holds at least 70% of its members. Child ids added on the way count as members for the
// clusters visited later.
void ClusterDetector::_detect_hierarchy() {
  RunScope scope(*this);
  std::vector<core::ClusterPtr> by_size = clusters();
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const auto& a, const auto& b) { return a->node_count < b->node_count; });
  const std::size_t count = by_size.size();

  // Which clusters hold each member id (each cluster once per id), kept up to
  // date as child ids are appended; overlaps are counted through it instead of
  // intersecting every pair of member sets.
  std::unordered_map<std::string, std::vector<std::size_t>> holders;
  for (std::size_t pos = 0; pos < count; ++pos)
    for (const std::string& id : member_set(*by_size[pos])) holders[id].push_back(pos);

  std::vector<std::size_t> overlap(count, 0);
  for (std::size_t small_pos = 0; small_pos < count; ++small_pos) {
    const core::ClusterPtr& small = by_size[small_pos];
    // A parent set earlier is kept, so calling this step again does not move a nested cluster.
    if (small->parent_cluster_id && !small->parent_cluster_id->empty()) continue;
    const std::vector<std::string> small_members = member_set(*small);
    std::vector<std::size_t> touched;
    for (const std::string& id : small_members) {
      auto it = holders.find(id);
      if (it == holders.end()) continue;
      for (std::size_t pos : it->second)
        if (overlap[pos]++ == 0) touched.push_back(pos);
    }
    // Measured against the smaller cluster's distinct members: 5 members need 3.5, so at least 4
    // must be shared.
    const double needed = 0.7 * static_cast<double>(small_members.size());

    // Largest first (among equal sizes the later one first): the first
    // accepted candidate becomes the parent.
    std::optional<std::size_t> parent;
    for (std::size_t i = count; i-- > 0;) {
      const core::ClusterPtr& large = by_size[i];
      // A parent must be strictly larger, so two clusters of equal size stay side by side even
      // when their members are identical.
      if (large->id == small->id || large->node_count <= small->node_count) continue;
      if (static_cast<double>(overlap[i]) >= needed) {
        parent = i;
        break;
      }
    }
    // The counters are shared by all rounds, so those raised here go back to zero before the next
    // cluster. Resetting just the touched ones avoids clearing the whole array each time.
    for (std::size_t pos : touched) overlap[pos] = 0;
    if (!parent) continue;

    const core::ClusterPtr& large = by_size[*parent];
    small->parent_cluster_id = large->id;
    if (std::find(large->child_ids.begin(), large->child_ids.end(), small->id) == large->child_ids.end()) {
      large->add_child(small->id);
      std::vector<std::size_t>& of_child = holders[small->id];
      // Listing the parent once per id keeps overlap a count of distinct shared members.
      if (std::find(of_child.begin(), of_child.end(), *parent) == of_child.end()) of_child.push_back(*parent);
    }
    // Lifts the parent above its child, up to max_level: two clusters at level 1 leave the parent
    // at 2. A parent already higher keeps its level.
    if (small->level >= large->level) {
      const std::int64_t raised = std::min<std::int64_t>(config_.max_level, static_cast<std::int64_t>(small->level) + 1);
      large->level = checked_level(raised);
    }
  }
}

void ClusterDetector::_calculate_statistics() {
  RunScope scope(*this);
  const IdGraph& g = run_graph();
  clusters_.for_each([&](const std::string& id, const core::ClusterPtr& cluster) {
    const std::vector<std::string> members = member_set(*cluster);
    // A single member has no possible pair, so max_edges would be 0 and the division below
    // undefined.
    if (members.size() < 2) {
      cluster->coherence_score = 1.0;
      cluster->edge_count = 0;
      return;
    }
    const auto n = static_cast<std::int64_t>(members.size());
    const std::int64_t max_edges = n * (n - 1) / 2;
    // Ids that are not graph nodes, such as child cluster ids, drop out here. The result is also
    // sorted, which induced_edge_count needs for its binary search.
    const std::vector<std::uint32_t> vertices = g.vertices_of(members);
    const auto actual_edges = static_cast<std::int64_t>(algorithms_->induced_edge_count(g, vertices));
    cluster->edge_count = actual_edges;
    // Four members with 3 edges among them score 3/6 = 0.5. The cap matters because self-loops are
    // counted too and can push the ratio past 1.
    cluster->coherence_score =
        std::min(1.0, static_cast<double>(actual_edges) / static_cast<double>(max_edges));
    cluster->depth = _calculate_depth(id);
  });
}

// The visited set is passed by value, so it holds just the path from the starting cluster. Cycles
// end there, while a child reached through two parents is measured in full under both.
std::int64_t ClusterDetector::_calculate_depth(const std::string& cluster_id,
                                               std::unordered_set<std::string> visited) const {
  if (visited.contains(cluster_id)) return 0;
  visited.insert(cluster_id);
  const core::ClusterPtr* cluster = clusters_.find(cluster_id);
  if (cluster == nullptr) return 0;
  // Starting at -1 tells "no child clusters" apart from "children of depth 0". A leaf gives 0, its
  // parent 1, and a chain of three clusters gives 2 at the top.
  std::int64_t deepest = -1;
  for (const std::string& child : (*cluster)->child_ids)
    if (clusters_.contains(child)) deepest = std::max(deepest, _calculate_depth(child, visited));
  return deepest < 0 ? 0 : 1 + deepest;
}

}  // namespace orvel::clustering
