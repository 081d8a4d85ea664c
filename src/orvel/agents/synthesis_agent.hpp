#pragma once
// The synthesis agent: the background agent that asks the host's language
// model whether two related memories together support a new insight. Every
// cycle (3600 s by default) it picks pairs of confident, accessible, embedded
// memories joined by a semantic or supports edge, offers them to the model one
// by one (directly, or as batch requests collected by a later cycle), and
// stores an accepted insight as a semantic assumption node joined to both
// sources by causal edges and derived from them. A low-confidence insight is
// first offered to the host's review queue; a refused pair rests for 24 hours.
// A conversational memory added to the graph starts an extra pass, at most one
// every 5 seconds.
//
// No language model is built in: without a host's provider no cycle runs.
//
// Threads. Cycles run on the agent's own thread, and passes started by the
// conversation trigger on the bus worker that delivers the node-created event;
// both open the base's single-flight cycle, so at most one runs at a time.
// Node fields are read under the graph's lock and copied out; no model call,
// embedding or event emission runs under it. Counters are atomic; the pair
// memory has a mutex of its own, so save_state, restore_state and the
// statistics may be called from any thread. Batch callbacks may run on any
// thread of the host's provider: they only put the ticket on the result
// queue, which they hold by shared_ptr.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/cognitive.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/workspace.hpp"
#include "orvel/agents/agents.hpp"
#include "orvel/agents/attention_allocator.hpp"
#include "orvel/llm/rate_limiter.hpp"

namespace orvel::core {
class MemoryGraph;
class MemoryNode;
}  // namespace orvel::core
namespace orvel::embeddings {
class EmbeddingService;
}  // namespace orvel::embeddings
namespace orvel::llm {
class LLMProvider;
class BatchTicket;
}  // namespace orvel::llm

namespace orvel::agents {

// ---------------------------------------------------------------------------
// Settings

inline constexpr double DEFAULT_SYNTHESIS_INTERVAL = 3600.0;  // seconds
inline constexpr double DEFAULT_MIN_SOURCE_CONFIDENCE = 0.7;
inline constexpr double DEFAULT_MIN_SOURCE_ACCESSIBILITY = 0.3;
inline constexpr std::int64_t DEFAULT_SAMPLE_SIZE = 50;
inline constexpr std::int64_t DEFAULT_MAX_SYNTHESES_PER_CYCLE = 5;
inline constexpr double DEFAULT_SYNTHESIS_CONFIDENCE = 0.6;
inline constexpr double DEFAULT_NOVELTY_THRESHOLD = 0.85;
inline constexpr double DEFAULT_MIN_LLM_CONFIDENCE = 0.4;
inline constexpr double DEFAULT_REVIEW_CONFIDENCE_THRESHOLD = 0.75;
// The similarity band of candidate pairs, on the (cosine + 1) / 2 scale, inclusive.
inline constexpr double CANDIDATE_MIN_SIMILARITY = 0.35;
inline constexpr double CANDIDATE_MAX_SIMILARITY = 0.85;
inline constexpr std::int64_t REJECTED_PAIR_COOLDOWN_HOURS = 24;
// The total understanding that counts as a full volume of 1.0.
inline constexpr double MAX_EXPECTED_UNDERSTANDING = 10.0;
// Least time between two passes of the conversation trigger.
inline constexpr double MIN_EVENT_TRIGGER_INTERVAL = 5.0;  // seconds

// The system prompt of every synthesis request (4351 characters).
extern const std::string_view SYNTHESIS_SYSTEM_PROMPT;
// What batch requests append to it, after two line feeds.
inline constexpr std::string_view BATCH_JSON_ONLY_INSTRUCTION =
    "IMPORTANT: Respond with valid JSON only. No markdown, no explanation.";

// ---------------------------------------------------------------------------
// The host's review queue

// A low-confidence synthesis handed to the host for review.
struct WorkProduct {
  std::string id;  // a fresh UUID
  std::string producer_agent;
  std::string artifact_type;
  base::Json artifact_data = base::Json::object();
  std::string task_description;
  double confidence = 0.0;
  std::string review_required_reason;
  std::string target_delivery;
};

class ReviewQueue {
 public:
  virtual ~ReviewQueue() = default;
  // True when the queue took the product (nothing is stored now); false when
  // it did not (the synthesis is then stored directly).
  virtual bool submit(const WorkProduct& product) = 0;
};

// ---------------------------------------------------------------------------
// The agent

struct SynthesisAgentOptions {
  std::shared_ptr<llm::LLMProvider> llm_provider{};
  double interval = DEFAULT_SYNTHESIS_INTERVAL;
  double min_source_confidence = DEFAULT_MIN_SOURCE_CONFIDENCE;
  double min_source_accessibility = DEFAULT_MIN_SOURCE_ACCESSIBILITY;
  std::int64_t sample_size = DEFAULT_SAMPLE_SIZE;
  std::int64_t max_syntheses_per_cycle = DEFAULT_MAX_SYNTHESES_PER_CYCLE;
  // The confidence taken when a reply gives none.
  double synthesis_confidence = DEFAULT_SYNTHESIS_CONFIDENCE;
  double novelty_threshold = DEFAULT_NOVELTY_THRESHOLD;
  double min_llm_confidence = DEFAULT_MIN_LLM_CONFIDENCE;
  // Replaces the agent's own limits (10 calls and 20000 tokens a minute,
  // 200000 tokens and a cost of 1.0 an hour) as a whole.
  std::optional<llm::RateLimitConfig> rate_limit_config{};
  bool enable_synthesis = true;
  bool allow_speculation_sources = false;
  std::shared_ptr<AttentionAllocator> attention_allocator{};
  std::shared_ptr<ReviewQueue> review_queue{};
  double review_confidence_threshold = DEFAULT_REVIEW_CONFIDENCE_THRESHOLD;
  std::optional<std::string> model_hint{};
  bool enable_batch_synthesis = false;
  // Embeds new insights and finds existing knowledge close to them; none: no
  // novelty check, and insights are stored without an embedding.
  std::shared_ptr<embeddings::EmbeddingService> embedding_service{};
  AgentOptions agent{};  // the base's options; its interval is replaced by `interval`
};

// A source memory's fields, copied out under the graph's lock.
struct SynthesisSource {
  std::string id;
  std::string content;
  double confidence = 0.0;
  double accessibility = 0.0;
  core::SourceType source = core::SourceType::USER_DIRECT;
  std::vector<std::string> domains{};
  std::optional<std::vector<float>> embedding{};
};
using SourcePair = std::pair<SynthesisSource, SynthesisSource>;
// The two ids in ascending order.
using PairKey = std::pair<std::string, std::string>;
PairKey pair_key(const std::string& a, const std::string& b);

class SynthesisAgent : public AttentionAwareMixin, public core::WorkspaceAwareMixin, public CognitiveAgent {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;

  // base::ValueError for a null graph or bus. Starts nothing and calls
  // neither the graph nor the provider.
  SynthesisAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                 SynthesisAgentOptions options = {});

  // ---- saved state -------------------------------------------------------------
  // The base's record and "synthesis_pairs": {"synthesized": [[a, b], ...],
  // "rejected": [[a, b, ISO time], ...]}.
  base::Json save_state() const override;
  // Adds the saved pairs to those held; rejections 24 hours old or older are
  // dropped. Elements of the wrong shape are skipped; a "synthesis_pairs"
  // that is no object, or a "synthesized" / "rejected" that is no array,
  // throws base::TypeError after the base's counters were restored.
  void restore_state(const base::Json& state) override;

  // Subscribes the conversation trigger to NODE_CREATED (once).
  void setup() override;
  // The conversation trigger: looks the new node up by "node_id" and runs a
  // pass when it is conversational and the last pass is 5 s old; nothing
  // while the agent is paused or its thread is not running. Never throws.
  void _on_conversation_node_created(const events::Event& event);

  // ---- the cycle ---------------------------------------------------------------
  void process() override;
  bool _can_batch() const;
  void _attempt_synthesis_batched(const SynthesisSource& node_a, const SynthesisSource& node_b);
  void _collect_batch_results();

  // ---- candidates ----------------------------------------------------------------
  // Active, retrievable, embedded, confident and accessible enough, not
  // pending (nor speculation unless allowed), readable, not sealed and not
  // "critical"; most relevant to the attention focus first (scan order when
  // unfocused). Sets nodes_scanned and attention_focused_count.
  std::vector<SynthesisSource> _get_eligible_nodes();
  std::vector<SourcePair> _get_candidate_pairs();
  double _compose_candidate_assessment(const SynthesisSource& node_a, const SynthesisSource& node_b);
  double _get_edge_strength(const std::string& node_a_id, const std::string& node_b_id);

  // ---- the model -------------------------------------------------------------------
  bool _is_llm_available();
  static std::string _create_synthesis_prompt(const SynthesisSource& node_a, const SynthesisSource& node_b);
  NodePtr _attempt_synthesis(const SynthesisSource& node_a, const SynthesisSource& node_b);
  // The reply gate. base::TypeError for a reply that is no object or holds a
  // value of the wrong kind, base::ValueError for an unreadable confidence.
  NodePtr _process_llm_response(const SynthesisSource& node_a, const SynthesisSource& node_b,
                                const base::Json& data);

  // ---- novelty and creation ----------------------------------------------------------
  bool _is_duplicate(const std::string& content, const std::vector<std::string>& exclude_ids);
  std::optional<std::vector<float>> _get_embedding(const std::string& content);
  static double _calculate_similarity(const std::vector<float>& embedding_a, const std::vector<float>& embedding_b);
  // The new node; null when the review queue took the synthesis, or when the
  // graph refused the node as repeating existing knowledge (the pair is then
  // rejected) or a write failed (the node is removed again and the error
  // passed on).
  NodePtr _create_synthesized_node(const std::string& content, const std::vector<SynthesisSource>& source_nodes,
                                   double confidence, const std::string& reasoning,
                                   const std::string& synthesis_type);
  bool _submit_for_review(const std::string& content, const std::vector<SynthesisSource>& source_nodes,
                          double confidence, const std::string& reasoning, const std::string& synthesis_type);
  void _reject_synthesis(const SynthesisSource& node_a, const SynthesisSource& node_b, const std::string& reason);

  // ---- learning gate, statistics --------------------------------------------------------
  static std::string _sanitize_for_logging(const SynthesisSource& node);
  bool _should_continue_synthesizing();
  void record_synthesis_progress(bool synthesis_created, double confidence, double novelty_score,
                                 std::optional<std::string> context = std::nullopt, double cost_usd = 0.0);
  static double _compute_understanding_from_synthesis(bool synthesis_created, double confidence,
                                                      double novelty_score);
  double _compute_synthesis_volume() const;
  base::Json get_learning_status() const;
  void reset_learning_session();
  base::Json get_synthesis_stats() const;
  // "SynthesisAgent(running=True, llm=yes, max_syntheses=5)"
  std::string str() const override;

  // ---- fields ----------------------------------------------------------------------------
  const std::shared_ptr<core::MemoryGraph>& graph() const { return graph_; }
  llm::RateLimiter& rate_limiter() { return *rate_limiter_; }
  core::LearningRateMonitor& learning_monitor() { return learning_monitor_; }
  const core::VolumeTarget& synthesis_target() const { return synthesis_target_; }
  const SynthesisAgentOptions& settings() const { return settings_; }

  // Per-cycle counters (reset at the start of every cycle).
  std::int64_t nodes_scanned() const { return nodes_scanned_.load(); }
  std::int64_t pairs_considered() const { return pairs_considered_.load(); }
  std::int64_t syntheses_created() const { return syntheses_created_.load(); }
  std::int64_t syntheses_rejected() const { return syntheses_rejected_.load(); }
  std::int64_t llm_calls_made() const { return llm_calls_made_.load(); }
  std::int64_t llm_calls_skipped() const { return llm_calls_skipped_.load(); }
  std::int64_t attention_focused_count() const { return attention_focused_count_.load(); }
  bool last_failure_is_llm_error() const { return last_failure_is_llm_error_.load(); }

  // The pair memory (copies).
  std::set<PairKey> synthesized_pairs() const;
  std::vector<std::pair<PairKey, base::ZonedTimestamp>> rejected_pairs() const;
  std::size_t pending_syntheses() const;
  std::optional<base::Timestamp> last_conversation_synthesis_time() const;

  // The scan inputs of the current cycle (set by the cycle's change-tracker step).
  std::optional<core::NodeIdSet> _cycle_dirty_ids{};
  bool _cycle_is_incremental = false;

 private:
  // Finished tickets handed back by the host's provider, taken by the next cycle.
  class ResultQueue {
   public:
    void put(std::string custom_id, std::shared_ptr<llm::BatchTicket> ticket);
    std::optional<std::pair<std::string, std::shared_ptr<llm::BatchTicket>>> take();
    bool empty() const;

   private:
    mutable std::mutex mu_;
    std::deque<std::pair<std::string, std::shared_ptr<llm::BatchTicket>>> entries_;
  };

  void drain_change_tracker();
  // _reject_synthesis; a reason written by the model is kept out of the
  // info-level log line (its length and fingerprint stand there instead).
  void reject_pair(const SynthesisSource& node_a, const SynthesisSource& node_b, const std::string& reason,
                   bool reason_from_model);
  // True when the pair is still cooling down; removes an expired entry.
  bool cooling_down(const PairKey& key);
  void emit_cycle_events();

  const std::shared_ptr<core::MemoryGraph> graph_;
  const SynthesisAgentOptions settings_;
  const std::unique_ptr<llm::RateLimiter> rate_limiter_;
  core::LearningRateMonitor learning_monitor_;
  const core::VolumeTarget synthesis_target_;
  const bool allow_dark_spot_override_ = true;

  std::atomic<std::int64_t> nodes_scanned_{0}, pairs_considered_{0}, syntheses_created_{0}, syntheses_rejected_{0},
      llm_calls_made_{0}, llm_calls_skipped_{0}, attention_focused_count_{0};
  std::atomic<bool> last_failure_is_llm_error_{false};

  mutable std::mutex pairs_mu_;  // the pair memory
  std::set<PairKey> synthesized_pairs_;
  struct PairKeyHash {
    std::size_t operator()(const PairKey& key) const noexcept;
  };
  base::OrderedMap<PairKey, base::ZonedTimestamp, PairKeyHash> rejected_pairs_;

  // Within cycles only (single-flight).
  std::map<std::string, SourcePair> pending_syntheses_;
  const std::shared_ptr<ResultQueue> batch_result_queue_ = std::make_shared<ResultQueue>();

  mutable std::mutex trigger_mu_;  // the trigger's time test and stamp, the subscription
  std::optional<base::Timestamp> last_conversation_synthesis_time_;
  events::HandlerPtr trigger_handler_;
};

}  // namespace orvel::agents
