#pragma once
// The abstraction agent: the background agent that generalises memories. Every
// cycle (7200 s by default) runs up to three phases in order:
//   1. groups of similar active memories are offered to the host's language
//      model, and an accepted general statement becomes an assumption node
//      derived from its instances;
//   2. pairs of structurally alike nodes from different domains become
//      correlation nodes joined to both by similar-to edges;
//   3. the cycle's correlations are put to the model along several reasoning
//      paths, and an outcome enough paths agree on becomes a speculative
//      hypothesis node.
// It only adds derived nodes and edges; it never changes or retires a memory.
// No language model is built in: without a host's provider phases 1 and 3
// do nothing.
//
// Threads. Cycles run on the agent's own thread, one at a time. Node fields
// are read only under the graph's lock: ids, contents, domains and vectors are
// copied out, similarities computed outside it, and every derived node is
// added together with its derivation or edges in one hold of the lock. The
// counters are atomic, so get_abstraction_stats may be called from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/core/cognitive.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/agents/agents.hpp"
#include "orvel/agents/attention_allocator.hpp"
#include "orvel/llm/rate_limiter.hpp"

namespace orvel::core {
class MemoryGraph;
class MemoryNode;
}  // namespace orvel::core
namespace orvel::embeddings {
class EmbeddingProvider;
}  // namespace orvel::embeddings
namespace orvel::llm {
class LLMProvider;
}  // namespace orvel::llm

namespace orvel::agents {

inline constexpr double DEFAULT_ABSTRACTION_INTERVAL = 7200.0;  // seconds
// The sampling temperatures of the reasoning paths, in path order.
inline constexpr std::array<double, 5> REASONING_PATH_TEMPERATURES = {0.3, 0.5, 0.7, 0.9, 1.1};
// Most two-hop patterns a structural signature keeps, and most neighbours scanned.
inline constexpr std::size_t MAX_CHAIN_PATTERNS = 20;
inline constexpr std::size_t MAX_PATTERN_NEIGHBOURS = 10;

// ---------------------------------------------------------------------------
// Records

enum class AbstractionType { BEHAVIORAL, FACTUAL, TEMPORAL, RELATIONAL, CAUSAL };
// "behavioral", "factual", "temporal", "relational", "causal".
std::string_view abstraction_type_text(AbstractionType type);
// The member with exactly that text; base::ValueError for any other text.
AbstractionType abstraction_type_from_text(std::string_view text);
// A type compares equal to its text (AbstractionType::CAUSAL == "causal").
inline bool operator==(AbstractionType type, std::string_view text) { return abstraction_type_text(type) == text; }

// The agent's settings. An empty record is valid; validated() checks the
// bounds (inclusive) and throws base::ValueError naming the first bad field.
struct AbstractionConfig {
  // Rule of three: minimum instances before abstraction.
  std::int64_t min_instances_for_pattern = 3;  // >= 2
  // Lowest seed-to-node similarity (on the 0..1 scale) at which a node joins a group.
  double instance_similarity_threshold = 0.7;  // 0..1
  // Proposals below this confidence (the top quartile) are rejected.
  double pattern_confidence_threshold = 0.75;  // 0..1
  // Most abstract nodes per cycle: every abstraction costs a model call.
  std::int64_t max_abstractions_per_cycle = 3;  // >= 1
  // A group holds at most min_instances_for_pattern x this (whole part).
  double volume_target_multiplier = 1.5;  // >= 1.0
  // Lowest structural similarity of a cross-domain correlation.
  double structural_similarity_threshold = 0.7;  // 0..1
  // Most correlation nodes per cycle.
  std::int64_t max_correlations_per_cycle = 5;  // >= 1
  // Minimum edges to compute a meaningful structural signature.
  std::int64_t min_edges_for_signature = 2;  // >= 1
  // Reasoning paths per hypothesis (at most five temperatures exist).
  std::int64_t num_reasoning_paths = 5;  // >= 3
  // Supermajority: share of paths in the dominant outcome group.
  double min_interference_ratio = 0.6;  // 0..1
  // Lowest overall confidence of an accepted hypothesis.
  double min_hypothesis_confidence = 0.5;  // 0..1
  // Lowest outcome similarity at which two paths predict the same outcome.
  double outcome_clustering_threshold = 0.8;  // 0..1
  // Hypotheses are expensive (N model calls each).
  std::int64_t max_hypotheses_per_cycle = 2;  // >= 1
  bool enable_phase1 = true;  // same-domain abstraction
  bool enable_phase2 = true;  // cross-domain correlation
  bool enable_phase3 = true;  // hypothesis generation
  // Nodes less accessible than this (dormant) are no candidates.
  double min_accessibility = 0.1;  // 0..1
  // Most candidate nodes considered per phase.
  std::int64_t sample_size = 100;  // >= 10

  static AbstractionConfig validated(AbstractionConfig config);
};

// Lifetime counters; a copy of the agent's (get_abstraction_stats).
struct AbstractionStats {
  std::int64_t cycles_completed = 0;
  std::int64_t clusters_found = 0;
  std::int64_t abstractions_created = 0;
  std::int64_t abstractions_rejected = 0;
  std::int64_t instances_generalised = 0;
  std::int64_t signatures_computed = 0;
  std::int64_t correlations_found = 0;
  std::int64_t hypothesis_triggers_found = 0;
  std::int64_t reasoning_paths_spawned = 0;
  std::int64_t hypotheses_created = 0;
  std::int64_t hypotheses_rejected = 0;
  std::int64_t llm_calls_made = 0;
  std::int64_t llm_calls_skipped = 0;
  std::int64_t budget_gated_cycles = 0;

  friend bool operator==(const AbstractionStats&, const AbstractionStats&) = default;
};

// A group of mutually similar candidates: the seed first, then the members.
struct PatternCluster {
  std::vector<std::string> node_ids;
  double avg_similarity = 0.0;  // mean seed-to-member similarity of the kept members
  std::optional<std::string> domain{};  // a domain every member with domains shares
};

// The model's proposal for one group.
struct AbstractionCandidate {
  std::vector<std::string> instance_node_ids;
  AbstractionType abstraction_type = AbstractionType::FACTUAL;
  std::string proposed_content;
  double confidence = 0.0;
  std::string reasoning;
};

// The edge-structure fingerprint of one node.
struct StructuralSignature {
  std::string node_id;
  std::map<std::string, std::int64_t> edge_type_counts{};  // by relationship-type text
  std::int64_t total_edges = 0;
  double local_density = 0.0;  // capped at 1.0
  std::vector<std::string> chain_patterns{};  // "causal->supports", first met first, at most 20
  std::vector<std::string> domains{};
};

// Two structurally alike nodes of different domains.
struct CrossDomainMatch {
  std::string node_a_id;
  std::string node_b_id;
  std::string domain_a;
  std::string domain_b;
  double structural_similarity = 0.0;
  std::vector<std::string> shared_patterns{};
};

// One reasoning path of a hypothesis.
struct ReasoningPath {
  std::int64_t path_index = 0;
  double temperature = 0.0;
  std::string outcome;
  double confidence = 0.0;
  std::string reasoning;
  std::optional<std::vector<float>> outcome_embedding{};
};

// How far the paths of one hypothesis agree (all zero / empty for no paths).
struct PathInterferenceResult {
  std::string predicted_outcome;
  double overall_confidence = 0.0;
  double interference_ratio = 0.0;
  std::int64_t constructive_paths = 0;
  std::int64_t destructive_paths = 0;
  std::int64_t dominant_cluster_size = 0;
  std::int64_t total_paths = 0;
};

// An accepted hypothesis before its node is made.
struct HypothesisCandidate {
  std::vector<std::string> source_node_ids;
  std::string correlation_description;
  PathInterferenceResult interference_result;
  std::string domain_a;
  std::string domain_b;
};

// What a host's hypothesis emitter is given.
struct HypothesisPayload {
  std::string content;
  std::optional<std::vector<float>> content_embedding;
  std::string prediction;
  std::string rationale;
  double confidence = 0.0;
  std::vector<std::string> source_node_ids;
  std::string domain_a;
  std::string domain_b;
};

// ---------------------------------------------------------------------------
// Prompts and the invariant

extern const std::string_view ABSTRACTION_SYSTEM_PROMPT;  // 938 characters
extern const std::string_view HYPOTHESIS_SYSTEM_PROMPT;   // 791 characters
// One invariant, "machine_generated_instances_abstracted" (bound 0, sum).
const std::vector<core::Invariant>& abstraction_invariants();

// ---------------------------------------------------------------------------
// The agent

// Builds the node of an accepted hypothesis; null drops it.
using HypothesisEmitter = std::function<std::shared_ptr<core::MemoryNode>(const HypothesisPayload&)>;
// False withholds the language-model phases for one cycle.
using BudgetGate = std::function<bool()>;

struct AbstractionAgentOptions {
  std::shared_ptr<llm::LLMProvider> llm_provider{};
  std::optional<AbstractionConfig> config{};  // the defaults when absent; used unchanged
  // Replaces the agent's own limits (10 calls and 20000 tokens a minute,
  // 200000 tokens and a cost of 1.0 an hour) as a whole.
  std::optional<llm::RateLimitConfig> rate_limit_config{};
  double interval = DEFAULT_ABSTRACTION_INTERVAL;
  std::shared_ptr<AttentionAllocator> attention_allocator{};
  HypothesisEmitter hypothesis_emitter{};
  BudgetGate budget_gate{};
  // Embeds the texts of the nodes and paths the agent makes; none: no embeddings.
  std::shared_ptr<embeddings::EmbeddingProvider> embedding_provider{};
  AgentOptions agent{};  // the base's options; its interval is replaced by `interval`
};

// A candidate node's fields, copied out under the graph's lock.
struct AbstractionNodeView {
  std::shared_ptr<core::MemoryNode> node;
  std::string id;
  std::optional<std::vector<float>> embedding;
  std::vector<std::string> domains;
};

class AbstractionAgent : public AttentionAwareMixin, public CognitiveAgent {
 public:
  // base::ValueError for a null graph or bus, or a setting out of its bounds
  // (AbstractionConfig::validated). Starts nothing and calls
  // neither the graph nor the provider.
  AbstractionAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                   AbstractionAgentOptions options = {});

  void process() override;

  AbstractionStats get_abstraction_stats() const;
  const AbstractionConfig& config() const { return config_; }
  llm::RateLimiter& rate_limiter() { return *rate_limiter_; }
  core::LearningRateMonitor& learning_monitor() { return learning_monitor_; }
  const core::VolumeTarget& abstraction_target() const { return abstraction_target_; }
  core::InvariantContract& contract() { return *contract_; }
  std::shared_ptr<embeddings::EmbeddingProvider> embedding_provider() const;
  void set_embedding_provider(std::shared_ptr<embeddings::EmbeddingProvider> provider);

  // ---- per-cycle state (the agent's thread; read between cycles) --------------
  std::int64_t attention_focused_count() const { return _attention_focused_count; }
  const std::vector<CrossDomainMatch>& cycle_correlations() const { return _cycle_correlations; }

  // ---- cycle steps --------------------------------------------------------------
  bool _budget_permits_llm();
  std::int64_t _run_phase1_abstraction();
  std::vector<PatternCluster> _find_similar_clusters();
  // Active, embedded, accessible enough, not inferred by the system, readable,
  // not sealed and not "critical"; in the graph's order, at most sample_size.
  std::vector<AbstractionNodeView> _get_abstraction_candidates();
  static double _node_similarity(const AbstractionNodeView& a, const AbstractionNodeView& b);
  std::optional<std::string> _get_shared_domain(const std::vector<std::string>& node_ids);
  std::optional<AbstractionCandidate> _propose_abstraction(const PatternCluster& cluster);
  std::shared_ptr<core::MemoryNode> _create_abstract_node(const AbstractionCandidate& candidate);
  void _count_machine_generated_instances(const std::vector<std::string>& instance_ids);

  std::int64_t _run_phase2_correlation();
  StructuralSignature _compute_structural_signature(const std::string& node_id);
  static bool _are_different_domains(const StructuralSignature& a, const StructuralSignature& b);
  static double _structural_similarity(const StructuralSignature& a, const StructuralSignature& b);
  static double _edge_type_cosine(const std::map<std::string, std::int64_t>& a,
                                  const std::map<std::string, std::int64_t>& b);
  static double _jaccard_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);
  static std::vector<std::string> _find_shared_patterns(const StructuralSignature& a, const StructuralSignature& b);
  std::shared_ptr<core::MemoryNode> _create_correlation_node(const CrossDomainMatch& match);

  std::int64_t _run_phase3_hypothesis();
  std::vector<CrossDomainMatch> _find_hypothesis_triggers() const;
  std::vector<ReasoningPath> _spawn_reasoning_paths(const CrossDomainMatch& trigger);
  PathInterferenceResult _evaluate_interference(const std::vector<ReasoningPath>& paths) const;
  std::shared_ptr<core::MemoryNode> _create_hypothesis_node(const HypothesisCandidate& candidate);

  bool _should_continue_abstracting();
  double _compute_abstraction_volume();
  void _record_learning_progress(bool created, double confidence = 0.0);
  std::optional<std::vector<float>> _get_embedding(const std::string& content);

 private:
  struct Counters {
    std::atomic<std::int64_t> cycles_completed{0}, clusters_found{0}, abstractions_created{0},
        abstractions_rejected{0}, instances_generalised{0}, signatures_computed{0}, correlations_found{0},
        hypothesis_triggers_found{0}, reasoning_paths_spawned{0}, hypotheses_created{0}, hypotheses_rejected{0},
        llm_calls_made{0}, llm_calls_skipped{0}, budget_gated_cycles{0};
  };

  // Reorders views by attention (under the graph's lock, as the relevance reads domains).
  std::vector<AbstractionNodeView> order_by_attention(std::vector<AbstractionNodeView> views);
  // Adds `node` and, in the same hold of the graph's lock, its derivation
  // (abstract nodes) or its edges; removes it again when a write fails.
  // Null when the graph refused it or a write failed (logged as `what`).
  bool store_derived(const std::shared_ptr<core::MemoryNode>& node, const std::function<void()>& link,
                     const std::vector<std::string>& required_ids, bool any_required, const char* what);

  const std::shared_ptr<core::MemoryGraph> graph_;
  const std::shared_ptr<llm::LLMProvider> llm_provider_;
  const HypothesisEmitter hypothesis_emitter_;
  const BudgetGate budget_gate_;
  const AbstractionConfig config_;
  Counters stats_;
  std::unique_ptr<llm::RateLimiter> rate_limiter_;
  core::LearningRateMonitor learning_monitor_;
  core::VolumeTarget abstraction_target_;
  bool _allow_dark_spot_override = true;
  std::int64_t _attention_focused_count = 0;
  std::map<std::string, StructuralSignature> _signature_cache;
  std::vector<CrossDomainMatch> _cycle_correlations;
  std::unique_ptr<core::InvariantContract> contract_;
  mutable std::mutex embedding_mu_;
  std::shared_ptr<embeddings::EmbeddingProvider> embedding_provider_;
};

}  // namespace orvel::agents
