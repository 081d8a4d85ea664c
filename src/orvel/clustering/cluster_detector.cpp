// ClusterDetector: settings, state, community detection, the detection run,
// the write into the graph, incremental placement, suggestions and look-ups.
#include "orvel/clustering/cluster_detector.hpp"

#include <algorithm>
#include <exception>
#include <functional>

#include "orvel/clustering/cluster_detector_internal.hpp"
#include "orvel/base/digest.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/graph.hpp"

namespace orvel::clustering {

// The logger is looked up on the first call and the reference is reused afterwards.
const base::Logger& cluster_detector_logger() {
  static const base::Logger& log = base::get_logger("orvel.agents.cluster_detector");
  return log;
}

std::string_view detection_algorithm_value(DetectionAlgorithm algorithm) {
  switch (algorithm) {
    case DetectionAlgorithm::LABEL_PROPAGATION: return "label_propagation";
    case DetectionAlgorithm::GREEDY_MODULARITY: return "greedy_modularity";
    case DetectionAlgorithm::LOUVAIN: break;
  }
  // LOUVAIN leaves the switch to reach this line, and so would a value outside the enum.
  // _detect_communities falls back the same way, so the name matches the algorithm that is chosen.
  return "louvain";
}

// The hash depends on the order of the pair, so both ids must be sorted before a key is built, as
// get_boundary does.
std::size_t BoundaryKeyHash::operator()(const BoundaryKey& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.first);
  const std::size_t b = std::hash<std::string>{}(key.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// Both pointers may be null: a null config gives default settings and null algorithms give the
// default set. The config is copied, so later changes to the caller's object have no effect here.
ClusterDetector::ClusterDetector(core::MemoryGraph& graph, const ClusterDetectorConfig* config,
                                 std::shared_ptr<GraphAlgorithms> algorithms)
    : graph_(graph),
      config_(config ? *config : ClusterDetectorConfig{}),
      algorithms_(algorithms ? std::move(algorithms) : default_graph_algorithms()) {}

// The vector is a snapshot of the map, but its pointers lead to the same records the detector
// uses, so changes made through them show up here.
std::vector<core::ClusterPtr> ClusterDetector::clusters() const {
  std::vector<core::ClusterPtr> out;
  out.reserve(clusters_.size());
  clusters_.for_each([&](const std::string&, const core::ClusterPtr& c) { out.push_back(c); });
  return out;
}

std::vector<core::ClusterBoundaryPtr> ClusterDetector::boundaries() const {
  std::vector<core::ClusterBoundaryPtr> out;
  out.reserve(boundaries_.size());
  boundaries_.for_each([&](const BoundaryKey&, const core::ClusterBoundaryPtr& b) { out.push_back(b); });
  return out;
}

// The three maps refer to each other by cluster id, so they are emptied together. Clusters already
// written to the graph stay there.
void ClusterDetector::_clear() {
  clusters_.clear();
  boundaries_.clear();
  node_to_cluster_.clear();
}

// ---------------------------------------------------------------------------
// Community detection

std::vector<Community> ClusterDetector::run_community_algorithm(
    const std::function<std::vector<Community>(const IdGraph&)>& algorithm, std::string_view name) {
  // The scope is opened before run_graph() is read, as in the other methods that use that graph.
  RunScope scope(*this);
  if (run_graph().node_count() == 0) return {};
  try {
    return algorithm(run_graph());
  } catch (const std::exception& e) {
    cluster_detector_logger()->debug("{} communities failed, using connected components: {}", name,
                                     e.what());
  }
  // Reached only after a failure. This call sits outside the try block, so an exception from the
  // fallback goes to the caller.
  return _detect_connected_components();
}

std::vector<Community> ClusterDetector::_detect_communities() {
  switch (config_.algorithm) {
    case DetectionAlgorithm::LABEL_PROPAGATION: return _detect_label_propagation();
    case DetectionAlgorithm::GREEDY_MODULARITY: return _detect_greedy_modularity();
    case DetectionAlgorithm::LOUVAIN: break;
  }
  return _detect_louvain();
}

std::vector<Community> ClusterDetector::_detect_louvain() {
  const double resolution = config_.resolution;
  // The lambda captures locals by reference, which holds because run_community_algorithm calls it
  // before returning and doesn't keep it.
  return run_community_algorithm(
      [&](const IdGraph& g) { return algorithms_->louvain_communities(g, resolution, 42); }, "Louvain");
}

std::vector<Community> ClusterDetector::_detect_label_propagation() {
  return run_community_algorithm(
      [&](const IdGraph& g) { return algorithms_->label_propagation_communities(g); },
      "Label propagation");
}

std::vector<Community> ClusterDetector::_detect_greedy_modularity() {
  return run_community_algorithm(
      [&](const IdGraph& g) { return algorithms_->greedy_modularity_communities(g); },
      "Greedy modularity");
}

std::vector<Community> ClusterDetector::_detect_connected_components() {
  RunScope scope(*this);
  if (run_graph().node_count() == 0) return {};
  return algorithms_->connected_components(run_graph());
}

// ---------------------------------------------------------------------------
// Ids

std::string ClusterDetector::draw_cluster_id() {
  // The first 8 hexadecimal digits of a version 4 UUID (before its first dash).
  return "cluster_" + base::uuid4().substr(0, 8);
}

// Checks only ids that are already registered. Two clusters of one run stay distinct because
// detect() inserts each into clusters_ before it creates the next.
std::string ClusterDetector::new_cluster_id() {
  // 32 random bits can repeat: an id the detector or the graph already holds
  // would make the write replace that cluster, so draw again.
  std::string id = draw_cluster_id();
  while (clusters_.contains(id) || graph_.has_cluster(id)) id = draw_cluster_id();
  return id;
}

// ---------------------------------------------------------------------------
// The run

std::size_t ClusterDetector::detect(bool clear_existing) {
  // Held until return so that detection and the final write see the same graph. _apply_to_graph
  // locks again inside this, so the lock must allow nesting on one thread.
  core::MemoryGraph::Lock held = graph_.lock();
  // This exit comes before the clearing, so a graph that is too small leaves the earlier clusters
  // in place. If no community is large enough further down, the result is also 0, but by then
  // clear_existing has emptied the detector.
  if (static_cast<std::int64_t>(graph_.node_count()) < config_.min_nodes_for_detection) return 0;
  if (clear_existing) _clear();
  RunScope scope(*this);

  std::vector<Community> kept;
  for (Community& community : _detect_communities())
    if (static_cast<std::int64_t>(community.size()) >= config_.min_cluster_size)
      kept.push_back(std::move(community));
  // Indexes run over kept communities only: sizes 6, 1 and 4 with a minimum of 3 give indexes 0
  // and 1 for the 6 and the 4.
  if (kept.empty()) return 0;

  for (std::size_t index = 0; index < kept.size(); ++index) {
    core::ClusterPtr cluster = _create_cluster_from_community(kept[index], index);
    // The id is copied out first because the next line moves the pointer away, and the member loop
    // still needs it.
    const std::string id = cluster->id;
    clusters_.insert_or_assign(id, std::move(cluster));
    // A node that already had an entry from an earlier run now points to its new cluster.
    for (const std::string& node_id : kept[index]) node_to_cluster_.insert_or_assign(node_id, id);
  }
  // Starts only after the loop has registered every kept cluster, since gateways depend on the
  // clusters of neighbours. The write to the graph comes last so that it stores the records as the
  // steps before it left them.
  _identify_gateways();
  _create_boundaries();
  if (config_.enable_hierarchy) _detect_hierarchy();
  _calculate_statistics();
  _apply_to_graph();
  // Counts the whole map, so with clear_existing false the clusters from earlier runs are
  // included.
  return clusters_.size();
}

// Clusters go first, so that node entries and boundaries name ids the graph has already been
// given. The update branch serves clusters kept from an earlier run, because a fresh id is drawn
// to be unknown to the graph.
void ClusterDetector::_apply_to_graph() {
  core::MemoryGraph::Lock held = graph_.lock();
  clusters_.for_each([&](const std::string& id, const core::ClusterPtr& cluster) {
    if (graph_.has_cluster(id))
      graph_.update_cluster(cluster);
    else
      graph_.add_cluster(cluster);
  });
  // A node that has left the graph gets no entry there.
  node_to_cluster_.for_each([&](const std::string& node_id, const std::string& cluster_id) {
    graph_.set_node_cluster(node_id, cluster_id);
  });
  // A boundary the graph already holds keeps the graph's record.
  boundaries_.for_each([&](const BoundaryKey& key, const core::ClusterBoundaryPtr& boundary) {
    if (!graph_.get_cluster_boundary(key.first, key.second)) graph_.add_cluster_boundary(boundary);
  });
}

// ---------------------------------------------------------------------------
// Incremental placement

std::vector<std::string> ClusterDetector::incremental_update(const std::vector<std::string>& new_node_ids) {
  core::MemoryGraph::Lock held = graph_.lock();
  std::vector<std::string> assigned;
  if (clusters_.empty()) {
    // With nothing to attach to, a full run replaces placement. The result then lists all placed
    // nodes, not just the requested ones, and is empty if the run found no clusters.
    detect(true);
    return node_to_cluster_.keys();
  }
  for (const std::string& node_id : new_node_ids) {
    if (!graph_.has_node(node_id)) continue;
    // Each neighbour is a vote for its cluster: neighbours in A, A and B give A 2 and B 1, so the
    // node joins A. A node with no clustered neighbour is left unplaced.
    Counts neighbor_clusters;
    for (const std::string& neighbor : graph_.graph_neighbors(node_id)) {
      const std::string* cid = node_to_cluster_.find(neighbor);
      if (cid && !cid->empty()) ++neighbor_clusters[*cid];
    }
    const std::optional<std::string> best = top_counted(neighbor_clusters);
    if (!best) continue;
    const core::ClusterPtr* record = clusters_.find(*best);
    // An entry can name a cluster that clusters_ doesn't hold; the node is then skipped before
    // anything is changed.
    if (record == nullptr) continue;
    const core::ClusterPtr cluster = *record;

    // Stored at once so that later nodes in the same call can see it, which makes input order
    // matter. If X's only neighbour is Y, and Y touches a cluster, the order Y, X places both,
    // while X, Y leaves X out.
    node_to_cluster_.insert_or_assign(node_id, *best);
    cluster->add_child(node_id);
    cluster->node_count += 1;
    const bool in_graph = graph_.set_node_cluster(node_id, *best) != nullptr;
    assigned.push_back(node_id);

    // Other clusters reached, each once however many neighbours lie in it.
    const auto cross_cluster_count = static_cast<std::int64_t>(neighbor_clusters.size()) - 1;
    if (cross_cluster_count >= config_.gateway_threshold) {
      if (in_graph) graph_.mark_node_gateway(node_id);
      cluster->add_gateway(node_id);
    }
  }
  return assigned;
}

// ---------------------------------------------------------------------------
// Suggestions and look-ups

std::vector<MergeSuggestion> ClusterDetector::suggest_merge() const {
  // Only reads stored scores and merges nothing. The limit is strict, so an affinity of exactly
  // 0.7 is left out. The strongest pairs come first, and equal scores keep the order of the
  // boundary map.
  core::MemoryGraph::Lock held = graph_.lock();
  std::vector<MergeSuggestion> out;
  boundaries_.for_each([&](const BoundaryKey&, const core::ClusterBoundaryPtr& b) {
    if (b->affinity_score > 0.7) out.push_back({b->cluster_a_id, b->cluster_b_id, b->affinity_score});
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.affinity_score > b.affinity_score; });
  return out;
}

std::vector<SplitSuggestion> ClusterDetector::suggest_split() const {
  core::MemoryGraph::Lock held = graph_.lock();
  std::vector<SplitSuggestion> out;
  clusters_.for_each([&](const std::string&, const core::ClusterPtr& c) {
    // Both conditions must hold: a cluster of 9 is never suggested however loose it is, and a
    // coherence of exactly 0.3 doesn't qualify. The least coherent come first.
    if (c->node_count >= 10 && c->coherence_score < 0.3) out.push_back({c->id, c->coherence_score});
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.coherence_score < b.coherence_score; });
  return out;
}

// Returns null when the node has no entry, when its entry is empty, or when the cluster it names
// isn't in clusters_.
core::ClusterPtr ClusterDetector::get_cluster_for_node(const std::string& node_id) const {
  const std::string* cid = node_to_cluster_.find(node_id);
  if (cid == nullptr || cid->empty()) return nullptr;
  const core::ClusterPtr* c = clusters_.find(*cid);
  return c ? *c : nullptr;
}

core::ClusterBoundaryPtr ClusterDetector::get_boundary(const std::string& cluster_a_id,
                                                       const std::string& cluster_b_id) const {
  // Puts the smaller id first, so asking for (b, a) or (a, b) finds the same boundary. Code that
  // stores boundaries must use the same order or this look-up misses them.
  const BoundaryKey key = cluster_a_id <= cluster_b_id ? BoundaryKey(cluster_a_id, cluster_b_id)
                                                        : BoundaryKey(cluster_b_id, cluster_a_id);
  const core::ClusterBoundaryPtr* b = boundaries_.find(key);
  return b ? *b : nullptr;
}

// Gives, for example, "ClusterDetector(clusters=3, boundaries=2, algorithm=louvain)". The
// algorithm shown is the configured one, even if a run fell back to connected components.
std::string ClusterDetector::to_string() const {
  return "ClusterDetector(clusters=" + std::to_string(clusters_.size()) +
         ", boundaries=" + std::to_string(boundaries_.size()) +
         ", algorithm=" + std::string(detection_algorithm_value(config_.algorithm)) + ")";
}

}  // namespace orvel::clustering
