#pragma once
// The decay agent: the background agent "decay" that makes the graph forget
// gradually. Each cycle applies the nodes' expiration policies (mark decayed,
// or remove), lowers every edge's weight at the edge's own adaptive rate
// (scaled by the homeostasis engine's corrections when one is attached),
// lowers every node's accessibility at a per-node rate (host policy,
// streaming rate, speculation drift, accelerated states, gateways and decay
// resistance) and, unless switched off, every cluster's accessibility, with
// dormancy below a threshold. An invariant contract checks that the share of
// accessibility lost in a cycle stays under a ceiling derived from the
// settings, and that no cycle destroys a node.
//
// Threads. The cycle runs on the agent's thread. Each walk copies its list
// (node ids, edge and cluster records) under the graph's lock and handles the
// items in blocks of 500, holding the graph's lock for one block at a time:
// each item is looked up again there and the object the graph holds at that
// moment is the one read and written, so a write made since the snapshot is
// never undone. Host policies and the domain registry are called there too.
// Node decay writes only accessibility, in place, on the node as held (a
// stub is never paged in for it) and the graph announces no per-node update.
// Hard deletes run after the expiration scan, outside the graph's lock,
// through the host's eraser when one is set. The homeostasis engine, the
// domain registry, the eraser and the settings are replaced whole and may be
// swapped from any thread; the counters are atomic, so get_decay_stats reads
// from any thread (a cycle in progress may show some counters reset and
// others still counting).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "orvel/base/json.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/shared_slot.hpp"
#include "orvel/agents/agents.hpp"
#include "orvel/agents/temporal_homeostasis.hpp"

namespace orvel::core {
class Cluster;
class MemoryGraph;
class PolicyRegistry;
}  // namespace orvel::core

namespace orvel::agents {

// Node states whose nodes decay at the accelerated rate.
inline constexpr std::array<core::NodeState, 3> ACCELERATED_DECAY_STATES = {
    core::NodeState::RETRACTED, core::NodeState::HISTORICAL, core::NodeState::DECAYED};
constexpr bool is_accelerated_decay_state(core::NodeState state) {
  for (core::NodeState s : ACCELERATED_DECAY_STATES)
    if (s == state) return true;
  return false;
}

inline constexpr double DEFAULT_CLUSTER_DECAY_RATE = 0.003;
inline constexpr double DEFAULT_CLUSTER_DORMANT_THRESHOLD = 0.1;
inline constexpr double DEFAULT_HIERARCHICAL_DECAY_FACTOR = 1.5;
// Floor of a cluster's accessibility under decay.
inline constexpr double MIN_CLUSTER_ACCESSIBILITY = 1e-09;
// Clamp of the homeostasis multiplier of edge decay.
inline constexpr double MSTH_EDGE_GAIN_MIN = 0.5;
inline constexpr double MSTH_EDGE_GAIN_MAX = 2.0;
// Cap of the homeostasis factor that speeds up the decay of speculations.
inline constexpr double MSTH_SPECULATION_DECAY_MAX = 3.0;
// Clamp of the density-drift part of the edge multiplier, and the drift
// (absolute, strictly greater) beyond which it applies.
inline constexpr double MSTH_DENSITY_EDGE_GAIN_MIN = 0.7;
inline constexpr double MSTH_DENSITY_EDGE_GAIN_MAX = 1.5;
inline constexpr double MSTH_DENSITY_DRIFT_THRESHOLD = 0.1;
// Largest multiplier a node's streaming decay rate (at most 1.0) gives; a
// factor of the rate ceiling.
inline constexpr double MAX_STREAMING_MULTIPLIER = 2.0;

// The agent's settings, stored as given (nothing is validated).
struct DecaySettings {
  double edge_decay_rate = 0.01;  // reported only: edges decay at their own rate
  double node_decay_rate = 0.005;
  double accelerated_factor = 5.0;
  double min_weight = core::MIN_WEIGHT_THRESHOLD;
  double min_accessibility = core::MIN_ACCESSIBILITY_THRESHOLD;
  double emit_threshold = 0.1;  // bucket width of the per-item decay events
  bool enable_gateway_resistance = true;
  double gateway_decay_resistance = 3.0;
  double cluster_decay_rate = DEFAULT_CLUSTER_DECAY_RATE;
  double cluster_dormant_threshold = DEFAULT_CLUSTER_DORMANT_THRESHOLD;
  bool enable_hierarchical_decay = true;
  double hierarchical_decay_factor = DEFAULT_HIERARCHICAL_DECAY_FACTOR;
  bool enable_cluster_decay = true;
};

// The per-cycle counters, in the order a cycle resets them.
enum class DecayCounter : std::uint8_t {
  edges_decayed,
  nodes_decayed,
  edges_at_floor,
  nodes_at_floor,
  nodes_expired,
  nodes_hard_deleted,
  gateways_protected,
  nodes_with_spec_policy_decay,
  nodes_with_streaming_decay,
  clusters_decayed,
  clusters_became_dormant,
  clusters_reactivated,
  clusters_at_floor,
  clusters_with_hierarchical_decay,
  edges_adapted,
  edges_with_msth_gain,
  nodes_with_msth_speculation_decay,
};
inline constexpr std::size_t DECAY_COUNTER_COUNT = 17;

// The agent's two invariants, in order: accessibility_fraction_lost (bound:
// the rate ceiling node_decay_rate x 2.0 x 3.0 x max(1.0, accelerated_factor),
// reducer "last") and nodes_destroyed (bound 0, reducer "sum").
std::pair<core::Invariant, core::Invariant> _decay_invariants(double node_decay_rate,
                                                              double accelerated_factor);

// Erases one node the way the host's own forget does (vectors, indexes,
// store, tombstone, notices); true when the node was erased, false when the
// erasure refused it (a node kept as evidence): the agent then leaves that
// node alone until the eraser is replaced. A failure is thrown, and the node
// is tried again in the next pass.
using NodeEraser = std::function<bool(const std::string& node_id)>;
// Gives back the store space of a pass's erasures at once, for an eraser
// that does not reclaim per node (the engine's forget with reclaim off, then
// its reclaim_space): called once after a pass that erased a node.
using SpaceReclaimer = std::function<void()>;

class DecayAgent : public CognitiveAgent {
 public:
  // The graph must outlive the agent. `spec_policies` becomes the agent's
  // registry only when it holds at least one policy; otherwise the agent
  // keeps an empty registry of its own. The interval and the other base
  // options come in `options` (60 s by default). The clock of `options`
  // also gives the agent's "now" (expiry tests, rate adaptation).
  DecayAgent(core::MemoryGraph& graph, std::shared_ptr<events::EventBus> bus, DecaySettings settings = {},
             std::shared_ptr<DomainRegistry> domain_registry = nullptr,
             std::shared_ptr<core::PolicyRegistry> spec_policies = nullptr, AgentOptions options = {});
  ~DecayAgent() override;

  core::MemoryGraph& graph() const { return graph_; }
  // A copy of the settings; a replacement takes effect from the next pass.
  // The rate ceiling stays as the constructor computed it.
  DecaySettings settings() const { return *settings_.load(); }
  void set_settings(const DecaySettings& settings);

  // Attach, replace or (with null) detach; from any thread.
  void set_domain_registry(std::shared_ptr<DomainRegistry> registry);
  std::shared_ptr<DomainRegistry> domain_registry() const { return domain_registry_.load(); }
  void set_msth_engine(std::shared_ptr<HomeostasisCorrectionSource> engine);
  std::shared_ptr<HomeostasisCorrectionSource> msth_engine() const { return msth_engine_.load(); }
  const std::shared_ptr<core::PolicyRegistry>& spec_policies() const { return spec_policies_; }
  // The erasure a hard-expired node goes through; a host that embeds the
  // engine points it at the engine's forget (without its per-node reclaim)
  // and `reclaim` at the engine's reclaim_space. Without an eraser (or with
  // an empty one) the node is erased from the graph alone. Both are called
  // on the agent's thread without the graph's lock held. From any thread;
  // the ids an earlier eraser refused are tried again with the new one.
  void set_eraser(NodeEraser eraser, SpaceReclaimer reclaim = nullptr);
  core::InvariantContract& contract() { return *contract_; }

  // One decay cycle: counters reset, expirations, edges, nodes, clusters,
  // the contract's reading, AGENT_CYCLE_COMPLETE, the check and the summary.
  void process() override;
  // "DecayAgent(running=False, edge_rate=0.01, node_rate=0.005,
  // cluster_rate=0.003, gateway_resistance=True, cluster_decay=True)"
  std::string str() const override;

  // ---- the steps of a cycle (a host or a test may call them alone) --------
  void _process_expirations();
  void _decay_edges();
  void _decay_nodes();
  void _decay_clusters();

  // The homeostasis multiplier of edge decay rates, in [0.5, 2.0]; 1.0
  // without an engine or when reading it fails.
  double _get_msth_edge_multiplier() const;
  // The speculation factor, in [1.0, 3.0]; 1.0 without an engine, a slow
  // correction or a positive drift, or on failure.
  double _get_msth_speculation_factor() const;
  // The node's rate this cycle; counts the tallies it decides.
  double _get_node_decay_rate(const core::MemoryNode& node);
  // Whether any domain of the registry lists the id among its gateways.
  bool _is_gateway_node(const std::string& node_id) const;
  // Whether the two values lie in different buckets of width
  // emit_threshold. base::ValueError when a quotient is not finite or not
  // within the integer range (a threshold of 0 among them).
  bool _should_emit_decay_event(double old_value, double new_value) const;
  double _get_cluster_decay_rate(const core::Cluster& cluster,
                                 const std::unordered_set<std::string>& dormant_parent_ids);
  // Marks the cluster dormant, stores it, counts and announces it.
  void _handle_cluster_dormant_transition(const std::shared_ptr<core::Cluster>& cluster,
                                          double old_accessibility);

  // Restores a cluster to accessibility 1.0 and the active state and stores
  // it; true when it was dormant or archived. False for an unknown id.
  bool reactivate_cluster(const std::string& cluster_id);

  // The 38-key record of counters, settings and figures counted now.
  base::Json get_decay_stats() const;

  std::int64_t counter(DecayCounter which) const {
    return counters_[static_cast<std::size_t>(which)].load(std::memory_order_relaxed);
  }
  std::int64_t cycle_count() const { return cycle_count_.load(std::memory_order_relaxed); }
  // The sums of accessibility before and after over the nodes decayed this
  // cycle (the agent's thread).
  double accessibility_before() const { return accessibility_before_; }
  double accessibility_after() const { return accessibility_after_; }

 private:
  struct Tally;
  struct NodeRateInputs;

  void add_counts(const Tally& tally);
  void count(DecayCounter which, std::int64_t n = 1) {
    counters_[static_cast<std::size_t>(which)].fetch_add(n, std::memory_order_relaxed);
  }
  double node_rate(const core::MemoryNode& node, NodeRateInputs& in, Tally& tally) const;
  double speculation_factor_from(const HomeostasisCorrectionSource& engine) const;
  bool gateway_in(const std::string& node_id, NodeRateInputs& in) const;
  void decay_one_cluster(const std::shared_ptr<core::Cluster>& cluster, const DecaySettings& s,
                         const std::unordered_set<std::string>& dormant_parent_ids);

  core::MemoryGraph& graph_;
  core::SharedSlot<const DecaySettings> settings_;
  core::SharedSlot<DomainRegistry> domain_registry_;
  core::SharedSlot<HomeostasisCorrectionSource> msth_engine_;
  struct HostErasure {
    NodeEraser erase;
    SpaceReclaimer reclaim;
  };
  // The eraser, the hard-expired nodes it refused (not tried again until it
  // is replaced) and its generation, which each replacement bumps so that a
  // pass records no refusal of an eraser replaced while it ran; all under
  // refused_mu_.
  std::mutex refused_mu_;
  std::shared_ptr<const HostErasure> eraser_;
  std::unordered_set<std::string> refused_ids_;
  std::uint64_t eraser_generation_ = 0;
  const std::shared_ptr<core::PolicyRegistry> spec_policies_;
  const std::unique_ptr<core::InvariantContract> contract_;
  std::array<std::atomic<std::int64_t>, DECAY_COUNTER_COUNT> counters_{};
  std::atomic<std::int64_t> cycle_count_{0};
  double accessibility_before_ = 0.0;
  double accessibility_after_ = 0.0;
};

}  // namespace orvel::agents
