#pragma once
// The consolidation agent keeps the memory graph free of near-duplicates and
// firms up memories as they are confirmed. Its hourly cycle merges pairs of
// active nodes whose embeddings are nearly equal, in place (the longer node
// survives with the pair's best metadata and the other's connections; the
// other is superseded and stays HISTORICAL), links similar memories created
// apart by SUPPORTS edges, promotes corroborated assumptions to facts and
// records groups of similar confident memories as pattern nodes. A new node
// is merged at once when it nearly repeats an active one (flash merge), and
// the continuous memory optimizer ("cmo") runs small incremental merge ticks
// between cycles.
//
// Threads. Merges come from the agent's own thread (cycle), the bus's
// workers (flash merges) and the optimizer's thread (ticks). One merge mutex
// serialises them; the checks and writes of one merge run under one hold of
// the graph's lock, and every check is made again there, so no node takes
// part in two merges. Counters are atomic. Embedding work runs outside the
// graph's lock on copies of the nodes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/cognitive.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/core/shared_slot.hpp"
#include "orvel/core/workspace.hpp"
#include "orvel/agents/agents.hpp"
#include "orvel/agents/attention_allocator.hpp"

namespace orvel::core {
class MemoryGraph;
class MemoryNode;
class PolicyRegistry;
}  // namespace orvel::core
namespace orvel::embeddings {
class EmbeddingService;
}

namespace orvel::agents {

// ---------------------------------------------------------------------------
// Settings

inline constexpr double DEFAULT_MIN_ACCESSIBILITY = 0.1;
inline constexpr double FLASH_MERGE_THRESHOLD = 0.9;
inline constexpr int FLASH_MAX_MERGES = 2;
inline constexpr int FLASH_MAX_CANDIDATES = 50;
inline constexpr std::size_t EMBED_EVIDENCE_CHARS = 1000;
inline constexpr std::int64_t NODE_SIZE_ALARM_BYTES = 1000000;
inline constexpr double DEEP_MERGE_THRESHOLD = 0.87;
inline constexpr int DEEP_MAX_MERGES = 50;
inline constexpr int DEEP_MIN_NODE_AGE_HOURS = 1;
inline constexpr int DEEP_MAX_ACCESS_COUNT = 50;
inline constexpr int DEEP_AGE_REQUIREMENT_HOURS = 24;
inline constexpr std::size_t DEEP_MAX_CANDIDATES = 5000;
inline constexpr std::size_t ANN_MIN_CANDIDATES_FOR_USE = 500;
inline constexpr int ANN_TOP_K_PER_CANDIDATE = 8;
inline constexpr double CMO_MERGE_THRESHOLD = DEEP_MERGE_THRESHOLD;
inline constexpr int CMO_MAX_MERGES_PER_TICK = 20;
inline constexpr std::size_t CMO_MAX_DIRTY_PER_TICK = 200;
inline constexpr int CMO_TOP_K = 8;
inline constexpr std::string_view CMO_TRACKER_NAME = "cmo";

inline constexpr double REDUNDANCY_SIMILARITY_THRESHOLD = 0.85;
inline constexpr std::size_t MAX_DIVERSITY_SAMPLE_SIZE = 50;
inline constexpr int SKIP_HEARTBEAT_INTERVAL_SECONDS = 3600;

// ---------------------------------------------------------------------------
// RAM circuit breaker and the optimizer switch

inline constexpr int RAM_CIRCUIT_BREAKER_MB = 8000;
inline constexpr double RAM_GROWTH_TRIP_FACTOR = 3.0;
inline constexpr int MERGE_MIN_AVAILABLE_ABS_MB = 512;
inline constexpr double MERGE_MIN_AVAILABLE_FRAC = 0.05;
inline constexpr std::string_view RAM_BREAKER_SOURCE_SYSTEM = "system";
inline constexpr std::string_view RAM_BREAKER_SOURCE_RSS = "process_rss";
inline constexpr std::string_view RAM_BREAKER_SOURCE_UNMEASURED = "unmeasured";
inline constexpr std::int64_t RAM_BREAKER_UNMEASURED_RELOG_EVERY = 100;
inline constexpr std::string_view CMO_ENV_FLAG = "ORVEL_CMO_ENABLED";

// Where the breaker's readings come from: this process's resident size and
// the system's (available, total) memory, in MB; nothing when unreadable.
struct MemoryReadings {
  std::function<std::optional<double>()> process_rss_mb;
  std::function<std::optional<std::pair<double, double>>()> system_memory_mb;
};
// Installs other readings (tests); empty functions restore the platform's.
// Returns the readings in force before.
MemoryReadings set_memory_readings(MemoryReadings readings);

// The breaker's process-wide state (a copy).
struct RamBreakerState {
  std::optional<double> rss_baseline_mb;
  std::optional<std::string> last_source;
  std::int64_t unmeasured_cycles = 0;
  bool alive_logged = false;
  bool rss_fallback_logged = false;
};
RamBreakerState ram_breaker_state();
// Puts the state back to its start (tests).
void reset_ram_breaker_state();

std::optional<double> get_process_rss_mb();
std::optional<std::pair<double, double>> get_system_memory_mb();
// max(512, total * 0.05)
double min_available_mb(double total_mb);
// True when memory is short and the caller should skip its work now.
bool ram_breaker_trips(std::string_view label);

// Whether ORVEL_CMO_ENABLED, trimmed and lower-cased, is 1, true, yes or on.
// With `env` given only that mapping is read.
bool cmo_enabled_from_env(const std::map<std::string, std::optional<std::string>, std::less<>>* env = nullptr);

// ---------------------------------------------------------------------------
// Modes and the merge invariants

enum class ConsolidationMode : std::uint8_t { STANDARD, FLASH, DEEP };
// "standard", "flash", "deep"
std::string_view to_string(ConsolidationMode mode);

// merge_product_not_inherited, merge_largest_product_bytes,
// merge_stored_bytes_added, in this order.
const std::vector<core::Invariant>& merge_invariants();

// ---------------------------------------------------------------------------
// The agent

struct ConsolidationOptions {
  double interval = 3600.0;
  double merge_threshold = 0.92;
  int max_merges_per_cycle = 50;
  int promotion_access_threshold = 10;
  double promotion_confidence_threshold = 0.85;
  double min_accessibility = DEFAULT_MIN_ACCESSIBILITY;
  bool enable_merge = true;
  bool enable_promotion = true;
  bool enable_corroboration = true;
  // Orders the merge scan's, corroboration's and promotion's candidates by the
  // current attention focus; none: their order stays.
  std::shared_ptr<AttentionAllocator> attention_allocator{};
  std::shared_ptr<embeddings::EmbeddingService> embedding_service{};
  // Used when it holds at least one policy; otherwise the agent keeps an
  // empty registry of its own.
  std::shared_ptr<core::PolicyRegistry> spec_policies{};
  // Seed of the diversity sample's random source.
  std::uint64_t random_seed = std::random_device{}();
  // Further options of the agent base (its interval is the one above).
  AgentOptions agent{};
};

// What one optimizer tick did; see run_cmo_increment.
struct CmoTickStats {
  std::int64_t dirty = 0;
  std::int64_t candidates = 0;
  std::int64_t merges = 0;
  std::int64_t skipped_overflow = 0;
  bool ram_skipped = false;
  std::string reason;
  // {"dirty", "candidates", "merges", "skipped_overflow", "ram_skipped", "reason"}
  base::Json to_dict() const;
};

// A host may attach a workspace manager (set_workspace_manager); candidates
// then go by workspace activation first and attention focus second.
class ConsolidationAgent : public AttentionAwareMixin, public core::WorkspaceAwareMixin, public CognitiveAgent {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;
  using ScoredNode = std::pair<NodePtr, double>;
  using IdSet = std::unordered_set<std::string>;

  static constexpr std::string_view AGENT_NAME = "consolidation";
  // The survivor fields an in-place merge never writes.
  static constexpr std::string_view IN_PLACE_EXCLUDED_FIELDS[] = {
      "id", "content", "content_embedding", "state", "provenance", "supersedes", "superseded_by"};

  static constexpr double PROMOTION_SCORE_THRESHOLD = 0.6;
  static constexpr int PROMOTION_CORROBORATION_ACCESS_MIN = 5;
  static constexpr int MAX_PROMOTIONS_PER_CYCLE = 50;
  static constexpr double CORROBORATION_SIMILARITY_FLOOR = 0.85;
  static constexpr double CORROBORATION_MIN_AGE_SEPARATION_S = 3600.0;
  static constexpr int MAX_CORROBORATION_PER_CYCLE = 30;
  static constexpr std::size_t CORROBORATION_MAX_CANDIDATES = 800;
  static constexpr std::size_t PATTERN_CLUSTER_MIN_FREQUENCY = 3;
  static constexpr double PATTERN_CLUSTER_MIN_CONFIDENCE = 0.9;
  static constexpr double PATTERN_CLUSTER_SIMILARITY = 0.9;
  static constexpr int PATTERN_CLUSTER_MAX_PER_SESSION = 5;

  // Throws base::ValueError for a null graph or bus.
  ConsolidationAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                     ConsolidationOptions options = {});
  ~ConsolidationAgent() override;

  // ---- the agent's work --------------------------------------------------------
  void process() override;
  // Subscribes the flash handler on the bus for NODE_CREATED (once).
  void setup() override;

  void configure_mode(ConsolidationMode mode);
  ConsolidationMode mode() const { return mode_.load(); }
  double active_merge_threshold() const { return active_merge_threshold_.load(); }
  int active_max_merges() const { return active_max_merges_.load(); }

  // The merge contract's readings of the current cycle.
  std::int64_t merge_stored_bytes_added() const;
  std::int64_t merge_largest_product_bytes() const;
  std::int64_t merge_product_not_inherited() const;
  core::InvariantContract& contract() { return contract_; }

  // ---- candidates, immunity, structural pass -----------------------------------
  // "knowledge_package", "speculation", "session_checkpoint", or nothing.
  static std::optional<std::string> _consolidation_immune_reason(const core::MemoryNode& node);
  std::vector<NodePtr> _get_merge_candidates();
  void _update_structural_weights();

  // ---- pair scan ---------------------------------------------------------------------
  void _merge_similar_nodes();
  // Triples by descending similarity, or nothing when the index path does
  // not apply.
  struct CandidatePair {
    NodePtr node_a;
    NodePtr node_b;
    double similarity = 0.0;
  };
  std::optional<std::vector<CandidatePair>> _try_ann_pair_collection(const std::vector<NodePtr>& candidates,
                                                                     double threshold);
  double _calculate_similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const;

  // ---- evidence guards -----------------------------------------------------------------
  void _note_prefix_only_evidence(const core::MemoryNode& node_a, const core::MemoryNode& node_b);
  static bool _embedding_evidence_is_corrupt(const core::MemoryNode& node_a, const core::MemoryNode& node_b);

  // ---- merge execution -------------------------------------------------------------------
  // Merges the pair in place; the survivor, or null when refused or failed.
  // The nodes are the graph's own objects.
  NodePtr _perform_merge(const NodePtr& node_a, const NodePtr& node_b, double similarity);

  // ---- flash merge -------------------------------------------------------------------------
  void _on_node_created_flash(const events::Event& event);
  // (live node, similarity), best first.
  std::vector<ScoredNode> _get_flash_candidates(const NodePtr& new_node);

  // ---- optimizer tick and re-embedding --------------------------------------------------
  // One tick over the ids the change tracker reports as changed. `stop` is
  // the stop request to obey (the agent's own when null).
  CmoTickStats run_cmo_increment(const base::Flag* stop = nullptr);
  bool _is_cmo_mergeable(const core::MemoryNode& node) const;
  ScoredNode _find_cmo_partner(const NodePtr& anchor, const IdSet& merged_ids);
  // Recomputes the node's embedding on a copy and writes it back; the old
  // vector stays when the service declines or fails.
  void _reembed_node(const NodePtr& node);
  std::size_t _reembed_batch(const std::vector<NodePtr>& nodes);

  // ---- deep candidates, pair validation, survivor ----------------------------------------
  std::vector<NodePtr> _get_deep_candidates();
  bool _validate_deep_merge_pair(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const;
  // (survivor, absorbed): the longer content survives, node_a on a tie.
  static std::pair<NodePtr, NodePtr> _pick_survivor(const NodePtr& node_a, const NodePtr& node_b);

  // ---- absorption and edge transfer ---------------------------------------------------------
  NodePtr _create_merged_node(const NodePtr& node_a, const NodePtr& node_b);
  bool _absorb_in_place(const core::MemoryNode& merged_form, const NodePtr& survivor, const core::MemoryNode& absorbed);
  std::int64_t _transfer_edges_in_place(const NodePtr& absorbed, const NodePtr& survivor);

  // ---- corroboration, promotion, pattern nodes ----------------------------------------------
  // Joins similar candidates created at least an hour apart by SUPPORTS edges.
  void _detect_corroboration();
  void _promote_validated_assumptions();
  bool _should_promote(const core::MemoryNode& node) const;
  void _promote_node(const NodePtr& node);
  std::int64_t _count_supporting_edges(const core::MemoryNode& node) const;
  double _compose_promotion_assessment(const core::MemoryNode& node) const;
  // Whether a stub could pass _should_promote once paged in, judged from what
  // the graph holds of it: its creation time and access count and its
  // SUPPORTS edges. Its confidence, verification and contradictions live only
  // in its record, so they are taken at their most favourable.
  bool _stub_may_promote(const core::MemoryNode& stub) const;
  void _pattern_cluster_extraction();
  // The members in group order, the anchor first.
  void _create_pattern_cluster(const std::vector<NodePtr>& source_nodes);
  const IdSet& pattern_clustered_ids() const { return pattern_clustered_ids_; }

  // ---- learning gate and progress --------------------------------------------------------------
  bool _should_continue_consolidating();
  void _emit_skip_heartbeat();
  void record_consolidation_progress(std::string_view operation_type, bool success,
                                     const base::Json& details = base::Json::object());
  static double _compute_understanding_from_consolidation(std::string_view operation_type, bool success,
                                                          const base::Json& details);
  // 1 - redundant / pairs over a random sample of at most 50 embedded active
  // nodes; nothing below two such nodes.
  std::optional<double> _compute_diversity_ratio();
  double _compute_consolidation_volume();
  // {"learning_rate", "should_terminate", "reason", "total_steps",
  //  "recent_efficiency", "earlier_efficiency", "total_understanding",
  //  "current_volume", "volume_target", "dark_spot_override"}
  base::Json get_learning_status();
  void reset_learning_session();
  // The 13 entries of the agent's statistics (see the source).
  base::Json get_consolidation_stats();
  // "ConsolidationAgent(running=True, merge_threshold=0.92, max_merges=50)"
  std::string str() const;
  std::optional<base::Timestamp> last_skip_heartbeat() const { return last_skip_heartbeat_; }

  // ---- fields ---------------------------------------------------------------------------------
  const std::shared_ptr<core::MemoryGraph>& graph() const { return graph_; }
  const std::shared_ptr<embeddings::EmbeddingService>& embedding_service() const { return embedding_service_; }
  const std::shared_ptr<core::PolicyRegistry>& spec_policies() const { return spec_policies_; }
  double merge_threshold() const { return merge_threshold_; }
  int max_merges_per_cycle() const { return max_merges_per_cycle_; }
  int promotion_access_threshold() const { return promotion_access_threshold_; }
  double promotion_confidence_threshold() const { return promotion_confidence_threshold_; }
  double min_accessibility() const { return min_accessibility_; }
  bool enable_merge() const { return enable_merge_; }
  bool enable_promotion() const { return enable_promotion_; }
  bool enable_corroboration() const { return enable_corroboration_; }
  core::LearningRateMonitor& learning_monitor() { return learning_monitor_; }
  const core::VolumeTarget& consolidation_target() const { return consolidation_target_; }
  bool allow_dark_spot_override() const { return allow_dark_spot_override_; }
  bool cycle_is_incremental() const { return cycle_is_incremental_; }
  const std::optional<IdSet>& cycle_dirty_ids() const { return cycle_dirty_ids_; }
  // Survivors of deep merges awaiting re-embedding (the cycle's thread only).
  const std::vector<NodePtr>& deep_gamma_nodes() const { return deep_gamma_nodes_; }

  // Per-cycle counters (reset at the start of every cycle that runs).
  std::atomic<std::int64_t> _nodes_scanned{0};
  std::atomic<std::int64_t> _pairs_compared{0};
  std::atomic<std::int64_t> _nodes_merged{0};
  std::atomic<std::int64_t> _merges_skipped_oversize{0};
  std::atomic<std::int64_t> _merges_into_oversize_survivor{0};
  std::atomic<std::int64_t> _nodes_promoted{0};
  std::atomic<std::int64_t> _edges_transferred{0};
  std::atomic<std::int64_t> _corroboration_edges_emitted{0};
  std::atomic<std::int64_t> _attention_focused_count{0};
  std::atomic<std::int64_t> _pattern_clusters_extracted{0};
  std::atomic<std::int64_t> _edges_structural_updated{0};
  // Lifetime counters.
  std::atomic<std::int64_t> _merges_on_prefix_evidence{0};
  std::atomic<std::int64_t> _merges_refused_illegal_supersession{0};
  std::atomic<std::int64_t> _merges_refused_corrupt_embedding{0};
  std::atomic<std::int64_t> _pattern_clusters_this_session{0};

 protected:
  // Called before each graph write of a merge (absorption, each edge
  // written, the retirement); a subclass may throw to stand for a failed
  // write.
  virtual void before_merge_write() {}

 private:
  // The nodes by attention relevance, then (deciding) by workspace activation,
  // both stable; unchanged without a focus or a workspace view.
  std::vector<NodePtr> prioritize(std::vector<NodePtr> nodes) const;
  // How many of the nodes the current attention focus finds relevant (all of
  // them while unfocused); 0 without an attention allocator.
  std::int64_t attention_focused(const std::vector<NodePtr>& nodes) const;
  // Matrix walk of the pair scan.
  void matrix_walk(const std::vector<NodePtr>& candidates, double threshold, int max_merges, bool is_deep,
                   IdSet& merged_ids, int& merges_done);
  // Takes a pair: merges it and consumes both ids.
  void take_pair(const NodePtr& node_a, const NodePtr& node_b, double similarity, bool is_deep, IdSet& merged_ids,
                 int& merges_done);
  // find_similar over every embedded node of the graph, on copies; the hits
  // mapped back to the graph's own nodes (a hit that left the graph is
  // dropped).
  std::vector<ScoredNode> similar_live_nodes(const NodePtr& query, int top_k);
  // The live object the graph holds under the id; null when it holds none.
  NodePtr live_node(const std::string& node_id) const;
  // Puts the vector of `embedded` (a copy embedded outside the lock) onto the
  // object the graph holds now under its id and stores that; nothing when the
  // node changed meanwhile, and the service's row for the id is then put back
  // (restore_matrix_row). `row_before` is the service's row for the id before
  // the copy was embedded. Call under the graph's lock. True when stored.
  bool store_fresh_vector(core::MemoryNode& embedded, const std::optional<std::vector<float>>& row_before);
  // The service's row for the id after a refused write-back: the vector of
  // `held` (the node the graph holds now); for a stub, which carries no
  // vector of its own, `row_before`; no row when nothing is held, when it has
  // no vector, or when it is critical or kept sealed. Call under the graph's
  // lock.
  void restore_matrix_row(const std::string& node_id, const core::MemoryNode* held,
                          const std::optional<std::vector<float>>& row_before);
  void drain_cycle_tracker();

  const std::shared_ptr<core::MemoryGraph> graph_;
  const std::shared_ptr<embeddings::EmbeddingService> embedding_service_;
  std::shared_ptr<core::PolicyRegistry> spec_policies_;
  const double merge_threshold_;
  const int max_merges_per_cycle_;
  const int promotion_access_threshold_;
  const double promotion_confidence_threshold_;
  const double min_accessibility_;
  const bool enable_merge_;
  const bool enable_promotion_;
  const bool enable_corroboration_;

  core::LearningRateMonitor learning_monitor_;  // holds its own lock
  core::VolumeTarget consolidation_target_;
  const bool allow_dark_spot_override_ = true;
  std::optional<base::Timestamp> last_skip_heartbeat_;  // the cycle's thread only
  std::mutex random_mu_;
  std::mt19937_64 random_;  // the diversity sample's source, under random_mu_

  std::atomic<ConsolidationMode> mode_{ConsolidationMode::STANDARD};
  std::atomic<double> active_merge_threshold_;
  std::atomic<int> active_max_merges_;

  // The cycle's thread only.
  std::vector<NodePtr> deep_gamma_nodes_;
  std::optional<IdSet> cycle_dirty_ids_;
  bool cycle_is_incremental_ = false;
  IdSet pattern_clustered_ids_;

  core::InvariantContract contract_;  // holds its own lock
  std::mutex merge_mu_;               // one merge at a time; taken before the graph's lock

  std::mutex flash_mu_;
  events::HandlerPtr flash_handler_;
};

// ---------------------------------------------------------------------------
// The continuous memory optimizer

// The agent "cmo": every `interval` seconds (180 by default) it runs the
// consolidation agent's incremental merge tick, handing it the host's
// RPC-activity flag and its own stop request.
class ContinuousMemoryOptimizer : public CognitiveAgent {
 public:
  static constexpr double DEFAULT_INTERVAL = 180.0;

  // `options.interval` is replaced by `interval`. Throws base::ValueError for
  // a null agent or bus.
  ContinuousMemoryOptimizer(std::shared_ptr<ConsolidationAgent> consolidation_agent, std::shared_ptr<events::EventBus> bus,
                            double interval = DEFAULT_INTERVAL, AgentOptions options = {});

  void process() override;
  // The latest tick's statistics (a copy); an empty map before the first.
  base::Json get_cmo_stats() const;
  // "ContinuousMemoryOptimizer(running=True, interval=180.0s)"
  std::string str() const;

  const std::shared_ptr<ConsolidationAgent>& consolidation_agent() const { return consolidation_; }

 private:
  const std::shared_ptr<ConsolidationAgent> consolidation_;
  core::SharedSlot<const base::Json> last_stats_;
};

}  // namespace orvel::agents
