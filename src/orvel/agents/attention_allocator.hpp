#pragma once
// The attention allocator: the background agent that decides which knowledge
// domains the system attends to. Each cycle merges four domain signals (the
// domains of the active nodes in the graph's hot cache, of the recent events,
// of goal events and of affect-weighted events) into at most a few weighted
// focus domains, an urgency level and the active nodes of those domains;
// publishes that snapshot and its changes as events; and wakes and re-paces
// the agents a host registered with it. AttentionAwareMixin lets other agents
// order and filter their work by the current focus.
//
// Threads and locks. Cycles run on the allocator's own thread; event intake on
// the bus's workers; registration on host threads; the queries on any thread.
// Three leaf locks guard the snapshot pointer, the agent registry and the
// recent-event buffer; a fourth, equally small one the counters. None is held
// while the graph is read, an agent is called or an event is published, and
// none is held together with another.
//
// Ownership. Registered agents are held weakly (an agent may hold the
// allocator through the mixin); an agent that is gone counts as absent.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/base/json.hpp"
#include "orvel/base/ordered_map.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/agents/agents.hpp"
#include "orvel/events/types.hpp"
#include "orvel/sensorial/constants.hpp"

namespace orvel::core {
class MemoryGraph;
class MemoryNode;
}  // namespace orvel::core

namespace orvel::agents {

// ---------------------------------------------------------------------------
// Module constants

inline constexpr double DEFAULT_ATTENTION_INTERVAL = 120.0;  // seconds
inline constexpr int DEFAULT_MAX_FOCUS_DOMAINS = 3;
inline constexpr double DEFAULT_WORKING_MEMORY_WEIGHT = 0.43;
inline constexpr double DEFAULT_RECENT_EVENTS_WEIGHT = 0.255;
inline constexpr double DEFAULT_ACTIVE_GOALS_WEIGHT = 0.17;
inline constexpr double DEFAULT_AFFECT_WEIGHT = 0.145;
inline constexpr double DEFAULT_URGENCY_AFFECT_THRESHOLD = 0.7;
inline constexpr double DEFAULT_CAUTION_DAMPING_FACTOR = 0.5;
inline constexpr double DEFAULT_CONTEXT_WINDOW_SECONDS = 300.0;
inline constexpr double DEFAULT_DAMPING_FACTOR = 0.3;
inline constexpr double DEFAULT_ATTENTION_BIAS = 0.7;
inline constexpr double DEFAULT_MIN_INTERVAL_MULTIPLIER = 0.25;
inline constexpr double DEFAULT_MAX_INTERVAL_MULTIPLIER = 4.0;
inline constexpr double DEFAULT_FOCUS_STRENGTH_THRESHOLD = 0.15;
inline constexpr double MIN_DOMAIN_RELEVANCE_FOR_WAKE = 0.3;
inline constexpr std::int64_t MAX_FOCUS_NODES_BEFORE_ALARM = 10000;
inline constexpr double ATTENTION_CYCLE_LOG_THRESHOLD_MS = 250.0;
// How many received events the allocator keeps for its signals.
inline constexpr std::size_t ATTENTION_RECENT_EVENT_LIMIT = 500;
using sensorial::ATTENTION_SENSORIAL_DOMAIN_BOOST;

// ---------------------------------------------------------------------------
// Records

enum class AttentionUrgency { AMBIENT, INTERESTED, FOCUSED, URGENT };

// "ambient", "interested", "focused", "urgent".
std::string_view attention_urgency_text(AttentionUrgency urgency);
// The level of that text; base::ValueError for any other text.
AttentionUrgency attention_urgency_from_text(std::string_view text);
// A level compares equal to its text (AttentionUrgency::URGENT == "urgent").
inline bool operator==(AttentionUrgency urgency, std::string_view text) {
  return attention_urgency_text(urgency) == text;
}
// Rank of the level: ambient 0 ... urgent 3.
int attention_urgency_ordinal(AttentionUrgency urgency);

// The settings as given; AttentionConfig checks and normalises them.
struct AttentionSettings {
  int max_focus_domains = DEFAULT_MAX_FOCUS_DOMAINS;                      // 1 to 7
  double working_memory_weight = DEFAULT_WORKING_MEMORY_WEIGHT;          // 0 to 1
  double recent_events_weight = DEFAULT_RECENT_EVENTS_WEIGHT;            // 0 to 1
  double active_goals_weight = DEFAULT_ACTIVE_GOALS_WEIGHT;              // 0 to 1
  double affect_weight = DEFAULT_AFFECT_WEIGHT;                          // 0 to 0.3
  double urgency_affect_threshold = DEFAULT_URGENCY_AFFECT_THRESHOLD;    // 0.3 to 1
  double caution_damping_factor = DEFAULT_CAUTION_DAMPING_FACTOR;        // 0 to 1
  double context_window_seconds = DEFAULT_CONTEXT_WINDOW_SECONDS;        // at least 30
  double damping_factor = DEFAULT_DAMPING_FACTOR;                        // 0 to 1
  double attention_bias = DEFAULT_ATTENTION_BIAS;                        // 0 to 1, for hosts
  double min_interval_multiplier = DEFAULT_MIN_INTERVAL_MULTIPLIER;      // 0.1 to 1
  double max_interval_multiplier = DEFAULT_MAX_INTERVAL_MULTIPLIER;      // 1 to 10
  double focus_strength_threshold = DEFAULT_FOCUS_STRENGTH_THRESHOLD;    // 0 to 1
};

// The allocator's settings. Construction checks every bound (inclusive; NaN
// and infinities refused) and throws base::ValueError naming the field; then,
// when the four signal weights do not sum to 1 within 0.001, divides each by
// their sum, or refuses a sum below 0.5 or above 1.5 with "Signal weights sum
// to ...". Later assignments are not checked again.
class AttentionConfig : public AttentionSettings {
 public:
  AttentionConfig() : AttentionConfig(AttentionSettings{}) {}
  explicit AttentionConfig(AttentionSettings settings);
};

// One focused domain. Throws base::ValueError for a weight outside 0..1.
struct DomainFocus {
  DomainFocus(std::string domain, double weight, std::string source = "combined");

  std::string domain;
  double weight;
  std::string source;
};

// The attention snapshot of one cycle.
struct AttentionContext {
  std::vector<DomainFocus> focus_domains{};
  AttentionUrgency urgency = AttentionUrgency::AMBIENT;
  std::unordered_set<std::string> focus_node_ids{};
  base::Timestamp computed_at = base::system_clock().now();
  std::int64_t working_memory_node_count = 0;
  std::int64_t recent_event_count = 0;
  std::int64_t active_goal_count = 0;
  std::int64_t affect_event_count = 0;

  // The weight of the first focus entry named exactly `domain`, else 0.0.
  double get_domain_weight(std::string_view domain) const;
  // Urgency above ambient and at least one focus domain.
  bool is_focused() const;
  bool is_domain_in_focus(std::string_view domain) const;
  std::optional<std::string> get_top_domain() const;
  // {"focus_domains": [{"domain", "weight", "source"}...], "urgency",
  //  "focus_node_count", "computed_at" (ISO), the four counts}
  base::Json to_event_data() const;
};

// What a host declares about an agent it registers. Throws base::ValueError
// for a base interval below 1.0 or a relevance outside 0..1.
struct AgentAttentionProfile {
  AgentAttentionProfile(std::string agent_name, double base_interval, double domain_relevance = 0.5,
                        bool interval_modulatable = true, bool content_filterable = false);

  std::string agent_name;
  double base_interval;  // seconds
  double domain_relevance;
  bool interval_modulatable;
  bool content_filterable;
};

// The allocator's counters; a plain record.
struct AttentionAllocatorStats {
  std::int64_t cycles_processed = 0;
  std::int64_t focus_shifts = 0;
  std::int64_t urgency_changes = 0;
  std::int64_t agents_modulated = 0;
  std::int64_t agents_woken = 0;
  std::int64_t total_domain_scores_computed = 0;
  std::int64_t event_wake_ups = 0;
  std::int64_t cognitive_events_created = 0;
  std::vector<std::string> current_focus_domains{};
  std::string current_urgency = "ambient";

  AttentionAllocatorStats copy() const { return *this; }
};

// The allocator's invariants: the size of the focus node set.
const std::vector<core::Invariant>& focus_invariants();

// ---------------------------------------------------------------------------
// Host collaborators

// The host's affective state.
class AffectiveStateManager {
 public:
  virtual ~AffectiveStateManager() = default;
  // The current value of each dimension the host measures ("curiosity",
  // "engagement", "urgency", "caution", ...); a dimension left out is not
  // offered.
  virtual std::map<std::string, double> get_affect_vector() = 0;
  virtual double get_dimension(const std::string& name) = 0;
};

// What the allocator reads of the memory graph.
class AttentionGraphView {
 public:
  // One node of the hot cache, copied out.
  struct CachedNode {
    bool active = false;
    std::vector<std::string> domains;
  };

  virtual ~AttentionGraphView() = default;
  // The full nodes the hot cache holds, least recently used first; none when
  // the graph keeps no cache. Counts no hit and moves no entry.
  virtual std::optional<std::vector<CachedNode>> hot_cache_nodes() const = 0;
  // Ids of the active nodes the graph indexes under any of `domains`.
  virtual std::unordered_set<std::string> active_node_ids_in_domains(
      const std::unordered_set<std::string>& domains) const = 0;
};

// The view of a MemoryGraph: node fields copied under the graph's lock.
std::shared_ptr<AttentionGraphView> memory_graph_attention_view(std::shared_ptr<core::MemoryGraph> graph);

// ---------------------------------------------------------------------------
// The allocator

// A domain tally: domain -> count or weight; absent reads as 0.
using DomainTally = std::map<std::string, double>;

class AttentionAllocator : public CognitiveAgent {
 public:
  // Made with make_agent<AttentionAllocator>(...). The name is always
  // "attention_allocator"; `interval` replaces options.interval. Throws
  // base::ValueError for a null graph or bus.
  AttentionAllocator(std::shared_ptr<const AttentionGraphView> graph, std::shared_ptr<events::EventBus> bus,
                     std::optional<AttentionConfig> config = std::nullopt,
                     double interval = DEFAULT_ATTENTION_INTERVAL,
                     std::shared_ptr<AffectiveStateManager> affective_state_manager = nullptr,
                     AgentOptions options = {});
  AttentionAllocator(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                     std::optional<AttentionConfig> config = std::nullopt,
                     double interval = DEFAULT_ATTENTION_INTERVAL,
                     std::shared_ptr<AffectiveStateManager> affective_state_manager = nullptr,
                     AgentOptions options = {});

  static constexpr std::string_view AGENT_NAME = "attention_allocator";

  // Subscribes the event intake, once per allocator however often it starts.
  void setup() override;
  // One attention cycle.
  void process() override;

  // ---- registry (any thread) -------------------------------------------------
  // Files the agent under the profile's agent_name, replacing an earlier one.
  void register_agent(const std::shared_ptr<CognitiveAgent>& agent, const AgentAttentionProfile& profile);
  // Forgets the name and gives the agent its base interval back.
  void unregister_agent(const std::string& agent_name);

  // ---- queries (any thread) --------------------------------------------------
  // A deep copy of the current snapshot.
  AttentionContext get_context() const;
  // The current snapshot itself, shared and never changed.
  virtual std::shared_ptr<const AttentionContext> context_snapshot() const;
  double get_domain_weight(std::string_view domain) const;
  // True when unfocused, else when one of the node's domains is in focus. The
  // node's fields are read first: call with the graph lock held, or on a node
  // no other thread changes.
  bool is_in_focus(const core::MemoryNode& node) const;
  AttentionAllocatorStats get_attention_stats() const;

  const AttentionConfig& config() const { return config_; }

 protected:
  void _on_event(const events::Event& event);

  // The cycle's steps, in their order.
  DomainTally _compute_working_memory_domains() const;
  DomainTally _compute_recent_event_domains() const;
  DomainTally _compute_active_goal_domains() const;
  DomainTally _compute_affect_domain_signal() const;
  DomainTally _merge_domain_signals(const DomainTally& wm_domains, const DomainTally& event_domains,
                                    const DomainTally& goal_domains, const DomainTally& affect_domains);
  std::vector<DomainFocus> _select_focus_domains(const DomainTally& combined) const;
  static AttentionUrgency _compute_urgency(const std::vector<DomainFocus>& focus_domains);
  AttentionUrgency _apply_affect_urgency_escalation(AttentionUrgency urgency);
  std::unordered_set<std::string> _identify_focus_nodes(const std::vector<DomainFocus>& focus_domains);
  std::shared_ptr<const AttentionContext> _apply_damping(std::shared_ptr<const AttentionContext> new_context) const;
  // Makes `context` the current snapshot; returns the one it replaces.
  std::shared_ptr<const AttentionContext> _publish(std::shared_ptr<const AttentionContext> context);
  void _emit_attention_events(const AttentionContext& old_context, const AttentionContext& new_context);
  void _wake_relevant_agents(const AttentionContext& old_context, const AttentionContext& new_context);
  void _modulate_agents(const AttentionContext& context);
  static double _urgency_to_multiplier(AttentionUrgency urgency, double relevance);
  void _restore_all_intervals();

  // The buffered events (a copy), oldest first.
  std::vector<events::Event> recent_events() const;
  // This cycle's focus node count per domain, ascending by name.
  const std::vector<std::pair<std::string, std::int64_t>>& focus_domain_sizes() const {
    return focus_domain_sizes_;
  }
  core::InvariantContract& contract() { return contract_; }

 private:
  using AgentMap = base::OrderedMap<std::string, std::weak_ptr<CognitiveAgent>>;
  using ProfileMap = base::OrderedMap<std::string, AgentAttentionProfile>;

  std::vector<events::Event> events_in_window() const;
  template <typename F>
  void update_stats(F&& change);

  const std::shared_ptr<const AttentionGraphView> graph_;
  const AttentionConfig config_;
  const std::shared_ptr<AffectiveStateManager> affective_state_manager_;

  mutable std::mutex context_mu_;
  std::shared_ptr<const AttentionContext> context_;  // replaced only on the allocator's thread

  mutable std::mutex agents_mu_;
  ProfileMap agent_profiles_;
  AgentMap managed_agents_;
  std::unordered_map<std::string, double> last_wake_monotonic_;

  std::vector<std::pair<std::string, std::int64_t>> focus_domain_sizes_;  // the cycle's thread

  mutable std::mutex events_mu_;
  std::deque<events::Event> recent_events_;

  mutable std::mutex stats_mu_;
  AttentionAllocatorStats attention_stats_;

  core::InvariantContract contract_;
  std::atomic<bool> subscribed_{false};
};

// ---------------------------------------------------------------------------
// The mixin

// Lets an agent weigh nodes by the allocator's current focus. Without an
// allocator, with one that cannot deliver its snapshot, or while it is not
// focused, every node is equally relevant (1.0) and ordering and filtering
// hand their input back. Node fields are read: call with the graph lock held,
// or on nodes no other thread changes.
class AttentionAwareMixin {
 public:
  using NodeList = std::vector<std::shared_ptr<core::MemoryNode>>;

  // Set by an agent that takes part in attention.
  std::shared_ptr<AttentionAllocator> _attention_allocator{};

 protected:
  ~AttentionAwareMixin() = default;

  // The allocator's current snapshot; null without an allocator or when it fails.
  std::shared_ptr<const AttentionContext> _get_attention_context() const;
  // Against the current snapshot.
  double _attention_relevance(const core::MemoryNode& node) const;
  // Against `context`; null counts as no context (1.0).
  static double _attention_relevance(const core::MemoryNode& node, const AttentionContext* context);
  // Most relevant first (stable); the input itself when unfocused. `bias` has no effect.
  NodeList _prioritize_by_attention(NodeList nodes, std::optional<double> bias = std::nullopt) const;
  // The nodes whose relevance reaches `min_weight`, in input order; the input
  // itself when unfocused or when `min_weight` is 0 or less.
  NodeList _filter_by_attention(NodeList nodes, double min_weight = 0.0) const;
};

}  // namespace orvel::agents
