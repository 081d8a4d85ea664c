#pragma once
// The records of one recall (ActivatedNode, RetrievalResult) and the
// contracts of the collaborators the retriever works with: the memory graph,
// the embedding service, and the optional arms and host hooks (lexical arm,
// hub tracker, homeostasis engine, adaptive policy, consensus structure).
//
// Every contract is an abstract class; a collaborator that is not attached is
// a null pointer and the retriever falls back as documented with each one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Result rows and trace entries are JSON values held in the record.
#include <nlohmann/json.hpp>

namespace orvel::core {
class MemoryNode;
class MemoryEdge;
class Cluster;
class ClusterBoundary;
class MemoryGraph;
class ProjectionLayer;
}  // namespace orvel::core

namespace orvel::retrieval {

using Json = nlohmann::ordered_json;
using NodePtr = std::shared_ptr<core::MemoryNode>;
using EdgePtr = std::shared_ptr<core::MemoryEdge>;
using ClusterPtr = std::shared_ptr<core::Cluster>;
using BoundaryPtr = std::shared_ptr<core::ClusterBoundary>;
using NodeIdSet = std::unordered_set<std::string>;
// (node, normalised similarity (cosine + 1) / 2)
using ScoredNode = std::pair<NodePtr, double>;
using ScoredList = std::vector<ScoredNode>;

// ---------------------------------------------------------------------------
// Records

// One node's activation during a recall. Holds the node by shared pointer, so
// a node released or forgotten mid-recall stays valid for the recall.
struct ActivatedNode {
  NodePtr node;
  double activation = 0.0;
  bool is_seed = false;
  int hops_from_seed = 0;
  std::vector<std::string> activation_sources;
  bool rescued = false;

  // The same record with another activation.
  ActivatedNode with_activation(double a) const {
    ActivatedNode out = *this;
    out.activation = a;
    return out;
  }
};

// The outcome of one recall. Caches hold it as shared_ptr<const RetrievalResult>.
struct RetrievalResult {
  std::string query;
  bool query_embedding_generated = true;
  std::vector<Json> nodes;  // result rows (string-keyed maps)
  std::int64_t total_activated = 0;
  std::int64_t seeds_found = 0;
  std::int64_t iterations_run = 0;
  double processing_time_ms = 0.0;
  std::int64_t edges_strengthened = 0;
  std::vector<std::string> clusters_activated;
  std::int64_t cross_cluster_spreads = 0;
  bool consensus_enabled = false;
  std::int64_t consensus_lookups = 0;
  std::int64_t hub_dampening_applied = 0;
  bool domain_scoped_seeds = false;
  bool coverage_harvest_applied = false;
  std::int64_t coverage_only_added = 0;
  bool lexical_channel_applied = false;
  std::int64_t lexical_only_added = 0;
  std::int64_t rescued_count = 0;
  std::optional<Json> adaptive_params;
  std::vector<Json> activation_trace;

  // Every field in declaration order; adaptive_params null when absent.
  Json to_dict() const;
  // Validates every given field's type; throws base::ValueError naming every
  // bad field. Keys that are not fields are ignored; "query" is required.
  static RetrievalResult from_dict(const Json& data);
};

using ResultPtr = std::shared_ptr<const RetrievalResult>;

// ---------------------------------------------------------------------------
// Collaborator contracts

// What a recall needs of the memory graph. The adapter over core::MemoryGraph
// is make_graph_protocol(); tests use fakes.
class MemoryGraphProtocol {
 public:
  virtual ~MemoryGraphProtocol() = default;

  // The node with that id (paged in), or null.
  virtual NodePtr get_node(const std::string& node_id) = 0;
  // The node as held, without paging or access counting, or null (the
  // similarity searches' node_lookup).
  virtual NodePtr lookup_node(const std::string& node_id) = 0;
  // Every retrievable node, in the graph's order, as the graph's shared list
  // (callers must not modify it).
  virtual std::shared_ptr<const std::vector<NodePtr>> retrievable_nodes() = 0;
  // The same list as a copy.
  std::vector<NodePtr> get_retrievable_nodes() {
    auto nodes = retrievable_nodes();
    return nodes ? *nodes : std::vector<NodePtr>{};
  }
  // Whether the id is in the graph's retrievable set.
  virtual bool is_retrievable_id(const std::string& node_id) = 0;
  virtual std::vector<EdgePtr> get_edges_for_node(const std::string& node_id) = 0;
  // Strengthens the connection of every pair (each id with every later id);
  // returns the number of pairs strengthened.
  virtual std::int64_t record_co_access(const std::vector<std::string>& node_ids, double amount = 0.05,
                                        bool create_if_missing = false) = 0;
  virtual ClusterPtr get_cluster_for_node(const std::string& node_id) = 0;
  virtual BoundaryPtr get_cluster_boundary(const std::string& cluster_a, const std::string& cluster_b) = 0;
  virtual ClusterPtr get_cluster(const std::string& cluster_id) = 0;
  // Every node, used once when a sparse spreading kernel is built, for the
  // ids only: nodes as stored will do (a sealed one need not be opened).
  virtual std::vector<NodePtr> all_nodes() = 0;
  virtual std::vector<EdgePtr> all_edges() = 0;
  // Optional members: null / false when the graph has none.
  virtual std::shared_ptr<core::ProjectionLayer> projection_layer() { return nullptr; }
  virtual bool has_record_node_access() const { return false; }
  virtual void record_node_access(const std::string& /*node_id*/) {}
  // A number that moves on every write that can change which nodes a recall
  // may return (added, removed, retracted, superseded, forgotten nodes).
  // Cached results carry it and are served only while it is unchanged.
  virtual std::uint64_t write_generation() const = 0;
  // The graph's lock (empty for a graph without one). Node, edge and cluster
  // fields are read while holding it.
  virtual std::unique_lock<std::recursive_mutex> lock() { return {}; }
  // The underlying memory graph when there is one (arms that index it).
  virtual core::MemoryGraph* memory_graph() { return nullptr; }
};

// The protocol over a memory graph (which must outlive the adapter).
std::unique_ptr<MemoryGraphProtocol> make_graph_protocol(core::MemoryGraph& graph);

// What a recall needs of the embedding service. The query is embedded once
// per recall (embed_text) and the vector reused by every search.
class EmbeddingServiceProtocol {
 public:
  virtual ~EmbeddingServiceProtocol() = default;
  virtual std::vector<float> embed_text(std::string_view text) = 0;
  // Nodes nearest to the query vector, best first, at most top_k, each score
  // (cosine + 1) / 2 and >= threshold. With candidate_ids given, exactly
  // those ids are searched (resolved through `graph->lookup_node`); without
  // them and with a graph, the graph's retrievable nodes; otherwise the
  // nodes of `candidates`. Nodes without a vector are passed over.
  virtual ScoredList search_by_vector(const std::vector<float>& query_vector, const std::vector<NodePtr>& candidates,
                                      int top_k, double threshold, const NodeIdSet* candidate_ids,
                                      MemoryGraphProtocol* graph) = 0;
};

}  // namespace orvel::retrieval
namespace orvel::embeddings {
class EmbeddingService;
}
namespace orvel::retrieval {

// The protocol over an embedding service (which must outlive the adapter).
std::shared_ptr<EmbeddingServiceProtocol> make_embedding_protocol(embeddings::EmbeddingService& service);
std::shared_ptr<EmbeddingServiceProtocol> make_embedding_protocol(
    std::shared_ptr<embeddings::EmbeddingService> service);

// The lexical (BM25) arm. Never throws: failures are logged by the arm and
// answer an empty list. A retriever without an arm attached uses the
// process-wide one.
class LexicalArmProtocol {
 public:
  virtual ~LexicalArmProtocol() = default;
  // Ids of the nodes matching the query best, best first, at most top_k.
  virtual std::vector<std::string> lexical_ids(MemoryGraphProtocol& graph, const std::string& query,
                                               std::int64_t top_k) = 0;
};

// The retrieval-frequency hub tracker. Absent: no hub dampening.
class HubTrackerProtocol {
 public:
  virtual ~HubTrackerProtocol() = default;
  virtual void record_retrieval(const std::vector<std::string>& node_ids) = 0;
  // Multiplier for activation flowing into the node; 1.0 for a non-hub.
  virtual double get_dampening_factor(const std::string& node_id) = 0;
};

// The temporal homeostasis engine's fast-scale domain correction.
class HomeostasisProtocol {
 public:
  virtual ~HomeostasisProtocol() = default;
  // The FAST correction's "magnitude" when the engine issues one, else none.
  virtual std::optional<double> fast_correction_magnitude() = 0;
  // The fast scale's latest "raw_gini", when known.
  virtual std::optional<double> fast_raw_gini() = 0;
};

// An outside consensus structure (host hook). consensus_confidence gives a
// node's confidence in [0, 1]; a throw makes the recall use the factor 1.0.
class ConsensusStructure {
 public:
  virtual ~ConsensusStructure() = default;
  virtual double consensus_confidence(const std::string& node_id) const = 0;
};
using ConsensusPtr = std::shared_ptr<const ConsensusStructure>;

// The adaptive policy's answer.
struct AdaptiveResult {
  double consensus_blend_alpha = 0.5;
  double consensus_floor = 0.3;
  Json to_dict() const;  // {"consensus_blend_alpha", "consensus_floor"} unless `details` is set
  std::optional<Json> details;
};

// A host policy choosing a recall's consensus parameters.
class AdaptivePolicyProtocol {
 public:
  virtual ~AdaptivePolicyProtocol() = default;
  virtual AdaptiveResult compute(const ConsensusStructure* consensus_dag, std::int64_t candidate_count,
                                 std::optional<double> explicit_alpha, std::optional<double> explicit_floor) = 0;
};

}  // namespace orvel::retrieval
