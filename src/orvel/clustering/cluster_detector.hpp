#pragma once
// ClusterDetector: groups the memory graph's nodes into clusters. A run
// (detect) finds communities in the graph's undirected id graph, keeps those
// large enough, turns each into a named Cluster with a level, a centroid and
// domain tags, marks gateway nodes, builds the boundaries between clusters,
// nests overlapping clusters, measures each cluster and writes clusters, node
// assignments and boundaries into the graph. A detector a host keeps can
// place new nodes into its clusters (incremental_update) and suggests merges
// and splits.
//
// The graph's clustering operation is MemoryGraph::auto_cluster<ClusterDetector,
// ClusterDetectorConfig>, which builds a detector for each call.
//
// Concurrency: detect, incremental_update and the steps of a run hold the
// graph's lock while they work; the graph and the detector share the cluster
// and boundary records after a run, so their fields are read under it too. A
// detector itself is used from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/clustering/graph_algorithms.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/core/cluster.hpp"

namespace orvel::clustering {

enum class DetectionAlgorithm : std::uint8_t { LOUVAIN, LABEL_PROPAGATION, GREEDY_MODULARITY };

// "louvain", "label_propagation", "greedy_modularity" (a value outside the
// enumeration runs, and reads, as Louvain).
std::string_view detection_algorithm_value(DetectionAlgorithm algorithm);

// The detector's settings, stored as given (nothing is validated).
struct ClusterDetectorConfig {
  DetectionAlgorithm algorithm = DetectionAlgorithm::LOUVAIN;
  std::int64_t min_nodes_for_detection = 5;  // smallest node count that is clustered
  std::int64_t min_cluster_size = 2;         // smallest community that becomes a cluster
  double resolution = 1.0;                   // Louvain's modularity resolution
  std::int64_t gateway_threshold = 2;        // outside neighbours that make a gateway
  double permeability_base = 0.5;
  bool enable_hierarchy = true;
  std::int64_t max_level = 4;
};

// The two cluster ids of a boundary, ascending.
using BoundaryKey = std::pair<std::string, std::string>;
struct BoundaryKeyHash {
  std::size_t operator()(const BoundaryKey& key) const noexcept;
};

struct MergeSuggestion {
  std::string cluster_a_id;
  std::string cluster_b_id;
  double affinity_score = 0.0;
};

struct SplitSuggestion {
  std::string cluster_id;
  double coherence_score = 0.0;
};

class ClusterDetector {
 public:
  // Terms the key-term extraction never counts (89 words).
  static const std::unordered_set<std::string_view>& stop_words();

  // Binds the detector to `graph` (referred to, not owned) with a copy of
  // `config` (defaults when null); `algorithms` defaults to the process's
  // igraph facility. Touches neither the graph nor the facility.
  explicit ClusterDetector(core::MemoryGraph& graph, const ClusterDetectorConfig* config = nullptr,
                           std::shared_ptr<GraphAlgorithms> algorithms = nullptr);
  virtual ~ClusterDetector() = default;
  ClusterDetector(const ClusterDetector&) = delete;
  ClusterDetector& operator=(const ClusterDetector&) = delete;

  core::MemoryGraph& graph() const { return graph_; }
  // Read afresh at each use: a change takes effect at the next run.
  ClusterDetectorConfig& config() { return config_; }
  const ClusterDetectorConfig& config() const { return config_; }

  // New lists of the detector's own records, in insertion order.
  std::vector<core::ClusterPtr> clusters() const;
  std::vector<core::ClusterBoundaryPtr> boundaries() const;
  const base::OrderedMap<std::string, std::string>& node_to_cluster() const { return node_to_cluster_; }

  // The detection run: the number of clusters held afterwards, or 0 when the
  // graph has fewer than min_nodes_for_detection nodes (nothing cleared) or
  // no community is large enough (nothing written to the graph).
  std::size_t detect(bool clear_existing = true);
  // Places new nodes into the cluster most of their neighbours belong to
  // (first counted wins a tie); returns the ids placed. Without clusters it
  // runs detect() and returns every clustered node id.
  std::vector<std::string> incremental_update(const std::vector<std::string>& new_node_ids);
  // Boundaries with affinity above 0.7, highest first.
  std::vector<MergeSuggestion> suggest_merge() const;
  // Clusters of at least 10 nodes with coherence below 0.3, lowest first.
  std::vector<SplitSuggestion> suggest_split() const;
  // Look-ups in the detector's own maps; null when absent.
  core::ClusterPtr get_cluster_for_node(const std::string& node_id) const;
  core::ClusterBoundaryPtr get_boundary(const std::string& cluster_a_id,
                                        const std::string& cluster_b_id) const;
  // "ClusterDetector(clusters=<n>, boundaries=<m>, algorithm=louvain)"
  std::string to_string() const;

  // ---- the steps of a run (a run calls them in order on one copy of the id
  // graph; called alone, each takes its own copy) ------------------------------
  void _clear();
  std::vector<Community> _detect_communities();
  std::vector<Community> _detect_louvain();
  std::vector<Community> _detect_label_propagation();
  std::vector<Community> _detect_greedy_modularity();
  std::vector<Community> _detect_connected_components();

  core::ClusterPtr _create_cluster_from_community(const Community& community, std::size_t index);
  std::string _generate_cluster_name(const Community& community, std::size_t index);
  // Term -> occurrences, in order of first occurrence.
  base::OrderedMap<std::string, std::int64_t> _extract_key_terms(const Community& community);
  // Distinct domains, most frequent first (ties in order of first count).
  std::vector<std::string> _extract_domain_tags(const Community& community);
  std::optional<std::string> _find_centroid(const Community& community);
  void _identify_gateways();

  void _create_boundaries();
  void _detect_hierarchy();
  void _calculate_statistics();
  // Height of the tree of child clusters below the cluster; a cluster met
  // again on its own path counts 0.
  std::int64_t _calculate_depth(const std::string& cluster_id,
                                std::unordered_set<std::string> visited = {}) const;

  void _apply_to_graph();

 protected:
  // "cluster_" and 8 random hexadecimal digits; drawn again by the caller
  // while the detector or the graph holds the id.
  virtual std::string draw_cluster_id();

 private:
  class RunScope;
  // The run's id graph (valid inside a RunScope).
  const IdGraph& run_graph() const { return *run_graph_; }
  std::vector<Community> run_community_algorithm(
      const std::function<std::vector<Community>(const IdGraph&)>& algorithm, std::string_view name);
  std::string new_cluster_id();

  core::MemoryGraph& graph_;
  ClusterDetectorConfig config_;
  std::shared_ptr<GraphAlgorithms> algorithms_;
  base::OrderedMap<std::string, core::ClusterPtr> clusters_;
  base::OrderedMap<BoundaryKey, core::ClusterBoundaryPtr, BoundaryKeyHash> boundaries_;
  base::OrderedMap<std::string, std::string> node_to_cluster_;
  std::optional<IdGraph> run_graph_;
};

}  // namespace orvel::clustering
