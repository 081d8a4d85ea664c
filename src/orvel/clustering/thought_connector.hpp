#pragma once
// Thought connectors propose typed, weighted edges between one memory node and
// other nodes, and build them without storing them: the memory graph's
// connect_node / add_and_connect_node drive a connector through connect() and
// add the edges it returns.
//
// Two connectors: EmbeddingBasedConnector (embedding similarity through an
// embedding service) and RuleBasedConnector (overlap of entities, domains and
// content words). create_thought_connector picks one.
//
// Threads: connectors keep no state between calls and take no lock; the
// caller provides the exclusion the nodes need (the graph's connect
// operations run them under the graph's lock, after embed_copy has computed a
// missing vector on a copy outside it; the node takes it under the lock and
// only then is it filed for searching).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/edge.hpp"

namespace orvel::core {
class MemoryNode;
}
namespace orvel::embeddings {
class EmbeddingService;
}

namespace orvel::clustering {

using ConnectorNodePtr = std::shared_ptr<core::MemoryNode>;
using ConnectorEdgePtr = std::shared_ptr<core::MemoryEdge>;

// One proposed connection. Plain: nothing validates it. The target node is
// shared with the caller's candidate list, neither copied nor changed.
struct ConnectionCandidate {
  ConnectorNodePtr target_node;
  double similarity = 0.0;
  core::RelationshipType relationship_type = core::RelationshipType::SEMANTIC;
  std::string reasoning;
  std::vector<std::string> shared_entities{};
  std::vector<std::string> shared_domains{};
};

// Construction values of a ConnectionContext; absent ones take their defaults.
struct ConnectionContextFields {
  double similar_to_threshold = 0.7;       // 0..1
  double semantic_threshold = 0.5;         // 0..1
  double minimum_threshold = 0.3;          // 0..1
  std::int64_t max_connections = 5;        // 1..50
  std::int64_t max_candidates_to_consider = 20;  // 1..100
  double initial_weight_multiplier = 1.0;  // 0.1..2.0
  double strengthen_amount = 0.1;          // 0.01..0.5
  std::vector<std::string> exclude_node_ids{};
  bool only_active_nodes = true;
  bool require_embeddings = false;
  std::optional<std::string> session_id{};
  std::optional<base::Timestamp> timestamp{};  // now when absent
};

// The settings of one connection run, validated when built.
struct ConnectionContext {
  double similar_to_threshold;
  double semantic_threshold;
  double minimum_threshold;
  std::int64_t max_connections;
  std::int64_t max_candidates_to_consider;
  double initial_weight_multiplier;
  double strengthen_amount;  // carried for callers
  std::vector<std::string> exclude_node_ids;
  bool only_active_nodes;
  bool require_embeddings;
  std::optional<std::string> session_id;  // carried for callers
  base::Timestamp timestamp;              // carried for callers

  // Every bound is inclusive; a value outside its bounds (or NaN) throws
  // base::ValueError naming each such field.
  explicit ConnectionContext(ConnectionContextFields fields = {},
                             const base::Clock& clock = base::system_clock());
};

// The outcome of one connection run.
struct ConnectionResult {
  std::string source_node_id;
  std::int64_t candidates_found = 0;       // all that find_connections returned
  std::int64_t edges_created = 0;
  std::int64_t edges_strengthened = 0;     // connect leaves it 0
  std::int64_t edges_already_existed = 0;
  std::vector<std::string> created_edge_ids{};
  std::vector<std::string> strengthened_edge_ids{};
  // Per considered candidate: {"target_id", "similarity", "status":
  // "already_exists"} or {"target_id", "similarity", "relationship_type",
  // "edge_id", "status": "created"}.
  std::vector<base::Json> candidate_details;
  std::string reasoning{};
  double processing_time_ms = 0.0;

  explicit ConnectionResult(std::string source_node_id);
  ConnectionResult(const ConnectionResult&);
  ConnectionResult(ConnectionResult&&) noexcept;
  ConnectionResult& operator=(const ConnectionResult&);
  ConnectionResult& operator=(ConnectionResult&&) noexcept;
  ~ConnectionResult();
};

// A text embedding provider as connectors see one (declared for hosts; no
// connector calls it).
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual std::size_t dimension() = 0;
  virtual std::vector<float> embed(std::string_view text) = 0;
};

// What the embedding-based connector needs of an embedding service.
class EmbeddingServiceProtocol {
 public:
  virtual ~EmbeddingServiceProtocol() = default;
  // Makes sure the node carries an embedding (computing it when missing or
  // forced); true when one was computed in this call.
  virtual bool embed_node(core::MemoryNode& node, bool force) = 0;
  // Gives `copy`, a private copy of a node without a vector, the vector
  // embed_node would compute for it, without filing that vector where the
  // service keeps vectors for searching: the node it came from takes it
  // under the caller's lock, unless it is gone or took another meanwhile,
  // and file_node_vector files it from there. True when the copy now
  // carries one. The default is embed_node(copy, false), which may file the
  // copy's vector as well: a service that keeps vectors apart from the nodes
  // overrides both (EmbeddingServiceAdapter does).
  virtual bool embed_copy(core::MemoryNode& copy);
  // Files the vector `node` carries where the service keeps vectors for
  // searching, when it holds none for the node yet (the node took it from
  // its copy). The default does nothing.
  virtual void file_node_vector(core::MemoryNode& node);
  // Closeness of two embedded nodes, higher is closer.
  virtual double similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) = 0;
  // (node, similarity) pairs from `candidates` at or above `threshold`,
  // without `query_node` when `exclude_self`, best first, at most top_k.
  virtual std::vector<std::pair<ConnectorNodePtr, double>> find_similar(
      const core::MemoryNode& query_node, const std::vector<ConnectorNodePtr>& candidates,
      std::int64_t top_k, double threshold, bool exclude_self) = 0;
};

// The protocol over the system's EmbeddingService (held, not owned alone).
class EmbeddingServiceAdapter final : public EmbeddingServiceProtocol {
 public:
  explicit EmbeddingServiceAdapter(std::shared_ptr<embeddings::EmbeddingService> service);
  bool embed_node(core::MemoryNode& node, bool force) override;
  // The service's embed_copy: the copy's vector goes into no matrix or index.
  bool embed_copy(core::MemoryNode& copy) override;
  // The service's embed_node, which adds the node's matrix row (and tells
  // the index) when the matrix has none, with no provider call.
  void file_node_vector(core::MemoryNode& node) override;
  double similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) override;
  std::vector<std::pair<ConnectorNodePtr, double>> find_similar(
      const core::MemoryNode& query_node, const std::vector<ConnectorNodePtr>& candidates,
      std::int64_t top_k, double threshold, bool exclude_self) override;

 private:
  std::shared_ptr<embeddings::EmbeddingService> service_;
};

// The connector contract. A null context means the default settings.
class ThoughtConnector {
 public:
  virtual ~ThoughtConnector() = default;

  // Proposals from `node` to members of `candidates`, best first, never the
  // node itself nor an excluded id, at most max_candidates_to_consider.
  virtual std::vector<ConnectionCandidate> find_connections(const ConnectorNodePtr& node,
                                                            const std::vector<ConnectorNodePtr>& candidates,
                                                            const ConnectionContext* context) = 0;
  // A new edge (fresh id) from source to target for the candidate, stored nowhere.
  virtual ConnectorEdgePtr create_edge(const core::MemoryNode& source_node,
                                       const core::MemoryNode& target_node,
                                       const ConnectionCandidate& candidate,
                                       const ConnectionContext* context) = 0;

  // Gives `copy`, a caller's private copy of a node without a vector, the
  // vector find_connections would otherwise compute on the node itself, so
  // that a caller holding a lock over the nodes can compute it before it takes
  // the lock (the graph's connect operations do). True when the copy now
  // carries one; the base computes none.
  virtual bool embed_copy(core::MemoryNode& copy);

  // Asks for ranked candidates, skips pairs already joined (either
  // direction) and builds an edge for each other candidate among the first
  // max_connections. Returns the result and the edges built, in order.
  std::pair<ConnectionResult, std::vector<ConnectorEdgePtr>> connect(
      const ConnectorNodePtr& node, const std::vector<ConnectorNodePtr>& candidates,
      const std::vector<ConnectorEdgePtr>& existing_edges = {}, const ConnectionContext* context = nullptr);

  // The run's summary text.
  static std::string _build_reasoning(const core::MemoryNode& node,
                                      const std::vector<ConnectionCandidate>& candidates,
                                      const std::vector<ConnectorEdgePtr>& created);
  // SIMILAR_TO at or above similar_to_threshold, SEMANTIC otherwise.
  static core::RelationshipType determine_relationship_type(double similarity,
                                                            double similar_to_threshold = 0.7,
                                                            double semantic_threshold = 0.5);
};

class EmbeddingBasedConnector : public ThoughtConnector {
 public:
  explicit EmbeddingBasedConnector(std::shared_ptr<EmbeddingServiceProtocol> embedding_service);

  const std::shared_ptr<EmbeddingServiceProtocol>& embedding_service() const { return embedding_service_; }

  std::vector<ConnectionCandidate> find_connections(const ConnectorNodePtr& node,
                                                    const std::vector<ConnectorNodePtr>& candidates,
                                                    const ConnectionContext* context) override;
  ConnectorEdgePtr create_edge(const core::MemoryNode& source_node, const core::MemoryNode& target_node,
                               const ConnectionCandidate& candidate,
                               const ConnectionContext* context) override;
  // The service's embed_copy on the copy; find_connections files the vector
  // the node took from it (file_node_vector).
  bool embed_copy(core::MemoryNode& copy) override;

  std::vector<ConnectorNodePtr> _filter_candidates(const std::vector<ConnectorNodePtr>& candidates,
                                                   const std::string& source_id,
                                                   const ConnectionContext& context) const;
  // "Similarity: 0.88. Relationship: similar_to. Shared entities: tea, garden"
  static std::string _build_candidate_reasoning(double similarity, core::RelationshipType relationship_type,
                                                const std::vector<std::string>& shared_entities,
                                                const std::vector<std::string>& shared_domains);

 private:
  std::shared_ptr<EmbeddingServiceProtocol> embedding_service_;
};

class RuleBasedConnector : public ThoughtConnector {
 public:
  // Used as given: not validated, not normalised.
  explicit RuleBasedConnector(double entity_weight = 0.4, double domain_weight = 0.3,
                              double content_weight = 0.3);

  double entity_weight() const { return entity_weight_; }
  double domain_weight() const { return domain_weight_; }
  double content_weight() const { return content_weight_; }

  std::vector<ConnectionCandidate> find_connections(const ConnectorNodePtr& node,
                                                    const std::vector<ConnectorNodePtr>& candidates,
                                                    const ConnectionContext* context) override;
  ConnectorEdgePtr create_edge(const core::MemoryNode& source_node, const core::MemoryNode& target_node,
                               const ConnectionCandidate& candidate,
                               const ConnectionContext* context) override;

  // |A ∩ B| / |A ∪ B|; 0.0 when both are empty.
  static double _jaccard_similarity(std::size_t intersection, std::size_t size_a, std::size_t size_b);
  // "Combined similarity: 0.56 (entities: 0.33, domains: 1.00, content: 0.43)
  // Shared entities: tea Shared domains: home"
  static std::string _build_candidate_reasoning(double similarity, double entity_score, double domain_score,
                                                double content_score,
                                                const std::vector<std::string>& shared_entities,
                                                const std::vector<std::string>& shared_domains);

 private:
  double entity_weight_;
  double domain_weight_;
  double content_weight_;
};

// The embedding-based connector when a service is given; else the rule-based
// one with default weights, unless `use_rules_fallback` is false: then
// base::ValueError "No embedding service provided and rule-based fallback
// disabled".
std::shared_ptr<ThoughtConnector> create_thought_connector(
    std::shared_ptr<EmbeddingServiceProtocol> embedding_service = nullptr, bool use_rules_fallback = true);

}  // namespace orvel::clustering
