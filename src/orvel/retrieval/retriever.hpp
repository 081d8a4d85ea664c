#pragma once
// GossipRetriever: turns a query text and the memory graph into a ranked
// list of activated memory nodes. A recall classifies the query's causal
// direction, consults the optional result caches, finds seeds by embedding
// similarity (with a strong-cue rescue of weakly accessible nodes), spreads
// activation over the typed weighted edges in rounds, harvests and ranks,
// optionally fuses with the global similarity and BM25 lists, writes its side
// effects back to the graph and returns a RetrievalResult.
//
// Threads: a recall runs on its caller's thread. The retriever's shared state
// (the learning monitor, the attached collaborators) is locked; node, edge
// and cluster fields are read under the graph's lock, embedding searches run
// outside it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/base/ordered_map.hpp"
#include "orvel/core/cognitive.hpp"
#include "orvel/retrieval/recall_records.hpp"
#include "orvel/retrieval/retrieval_context.hpp"

namespace orvel::core {
class MemoryGraph;
}

namespace orvel::retrieval {

class RetrievalCache;
class SpreadKernel;

using ActivationMap = base::OrderedMap<std::string, ActivatedNode>;
// (source node id, contribution)
using Contributions = std::vector<std::pair<std::string, double>>;
using ClusterCache = std::unordered_map<std::string, std::optional<std::string>>;

struct SpreadResult {
  ActivationMap activation_map;
  std::int64_t iterations = 0;
  std::vector<Json> trace;
  std::int64_t cross_cluster_spreads = 0;
  std::int64_t consensus_lookups = 0;
};

struct FusionResult {
  std::vector<ActivatedNode> nodes;
  std::int64_t coverage_only = 0;
  std::int64_t lexical_only = 0;
};

class GossipRetriever {
 public:
  explicit GossipRetriever(std::shared_ptr<EmbeddingServiceProtocol> embedding_service,
                           std::shared_ptr<AdaptivePolicyProtocol> adaptive_policy = nullptr);
  ~GossipRetriever();
  GossipRetriever(const GossipRetriever&) = delete;
  GossipRetriever& operator=(const GossipRetriever&) = delete;

  // ---- attachment (each replaces what was there; null detaches) ----------
  void set_hubness_tracker(std::shared_ptr<HubTrackerProtocol> tracker);
  void set_retrieval_cache(std::shared_ptr<RetrievalCache> cache);
  void set_spread_kernel(std::shared_ptr<const SpreadKernel> kernel);
  void set_msth_engine(std::shared_ptr<HomeostasisProtocol> engine);
  // The lexical (BM25) arm of coverage recalls; without one attached the
  // process-wide arm serves.
  void set_lexical_arm(std::shared_ptr<LexicalArmProtocol> arm);
  // The fallback consensus structure of recalls handed none.
  void set_consensus_dag(ConsensusPtr dag);

  // ---- recall ---------------------------------------------------------------
  // The recall from a text query. Never modifies `context`.
  ResultPtr retrieve(const std::string& query, MemoryGraphProtocol& graph, const RetrievalContext* context = nullptr,
                     ConsensusPtr consensus_dag = nullptr);
  ResultPtr retrieve(const std::string& query, core::MemoryGraph& graph, const RetrievalContext* context = nullptr,
                     ConsensusPtr consensus_dag = nullptr);
  // The recall of what is related to one node (left out of its own result).
  ResultPtr retrieve_from_node(const std::string& node_id, MemoryGraphProtocol& graph,
                               const RetrievalContext* context = nullptr, ConsensusPtr consensus_dag = nullptr);
  ResultPtr retrieve_from_node(const std::string& node_id, core::MemoryGraph& graph,
                               const RetrievalContext* context = nullptr, ConsensusPtr consensus_dag = nullptr);

  // ---- learning control --------------------------------------------------------
  // {"rate", "should_terminate", "reason", "total_steps", "recent_efficiency",
  //  "earlier_efficiency", "total_understanding", "total_effort"}
  Json get_learning_status() const;
  void reset_learning_session();

  // ---- stages (public so that they can be exercised one by one) ---------------
  std::optional<AdaptiveResult> _resolve_adaptive_params(const RetrievalContext& ctx, const ConsensusStructure* dag,
                                                         std::int64_t candidate_count);
  RetrievalContext _apply_adaptive_params(const RetrievalContext& ctx,
                                          const std::optional<AdaptiveResult>& adaptive_result) const;
  void record_retrieval_progress(std::int64_t iteration, std::int64_t new_activations, std::int64_t total_activated,
                                 std::int64_t total_candidates);
  static double _compute_retrieval_volume(std::int64_t activated_nodes, std::int64_t total_candidates,
                                          double avg_activation);
  bool _should_continue_retrieving(double current_volume, const RetrievalContext& context);
  static double _compute_understanding_from_iteration(std::int64_t new_activations, std::int64_t remaining_candidates);
  static double _consensus_factor(const std::string& node_id, const ConsensusStructure* dag, double floor);
  static RetrievalContext _cold_start_ctx(const RetrievalContext& ctx, std::int64_t total_candidates);

  ActivationMap _find_seeds(const std::string& query, const std::vector<NodePtr>& candidates,
                            const RetrievalContext& context, const NodeIdSet* candidate_ids,
                            MemoryGraphProtocol* graph, const ScoredList* prescored,
                            const std::vector<float>* query_vector = nullptr);
  // Reads the seed nodes' domains under `graph`'s lock when one is given.
  void _apply_msth_domain_boost(ActivationMap& seeds, MemoryGraphProtocol* graph = nullptr);
  std::pair<double, std::int64_t> _supralinear_combine(const Contributions& sources, MemoryGraphProtocol& graph,
                                                       const RetrievalContext& context, ClusterCache& cluster_cache);
  SpreadResult _spread_activation(const ActivationMap& seeds, MemoryGraphProtocol& graph,
                                  const RetrievalContext& context, std::int64_t total_candidates = 0,
                                  const ConsensusStructure* consensus_dag = nullptr);
  SpreadResult _spread_activation_kernel(const ActivationMap& seeds, MemoryGraphProtocol& graph,
                                         const RetrievalContext& context, std::int64_t total_candidates = 0);
  std::vector<ActivatedNode> _harvest_results(const ActivationMap& activation_map, const ActivationMap& seeds,
                                              const RetrievalContext& context,
                                              const ConsensusStructure* consensus_dag = nullptr);
  FusionResult _coverage_union(const std::vector<ActivatedNode>& gossip_ranked, const ScoredList& coverage_scored,
                               const RetrievalContext& context, const NodeIdSet& seed_ids,
                               const ScoredList* lexical_scored = nullptr);

  std::shared_ptr<EmbeddingServiceProtocol> embedding_service;
  // Shared by every recall; bounded and locked.
  core::LearningRateMonitor learning_monitor;
  const core::VolumeTarget retrieval_target;

 private:
  struct Attached {
    std::shared_ptr<HubTrackerProtocol> hub;
    std::shared_ptr<RetrievalCache> cache;
    std::shared_ptr<const SpreadKernel> kernel;
    std::shared_ptr<HomeostasisProtocol> msth;
    std::shared_ptr<LexicalArmProtocol> lexical;
    ConsensusPtr consensus;
  };
  Attached attached() const;

  std::shared_ptr<AdaptivePolicyProtocol> _adaptive_policy;
  mutable std::mutex attach_mu_;
  Attached attached_;
  const bool _allow_dark_spot_override = true;
};

// A retriever over the embedding service; `adaptive` needs a host policy,
// which this system does not ship: it throws base::Error then.
std::shared_ptr<GossipRetriever> create_gossip_retriever(std::shared_ptr<EmbeddingServiceProtocol> embedding_service,
                                                         bool adaptive = false);

}  // namespace orvel::retrieval
