/*
 * Makes memories harder to reach with each cycle and retires those whose expiry has passed.
 * process() runs expirations, edges, nodes and, when enabled, clusters, in that order. The passes
 * take a snapshot and walk it in blocks, holding the graph's lock per block so that other threads
 * get in between, and they look up the current record before changing it. Counters zeroed at the
 * start of a cycle and two accessibility sums carry the results to the closing event and to the
 * contract that checks how much was forgotten or destroyed.
 */
#include "orvel/agents/decay_agent.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/base/time.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/erasure_result.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/invariants.hpp"
#include "orvel/core/node_enums.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/core/spec_policy.hpp"

namespace orvel::agents {

namespace {

// The logger is looked up at the first call and the reference kept; a function-local static is
// initialised once even when threads race for it.
const base::Logger& decay_agent_logger() {
  static const base::Logger& l = base::get_logger("orvel.events.decay_agent");
  return l;
}

// Items handled per graph-lock hold; the stop request is tested between blocks.
constexpr std::size_t kDecayStride = 500;
// Rate of an edge without its own, and the smallest medium gain honoured.
constexpr double kDecayFallbackRate = 0.01;
// Bounds of an edge's rate after the multiplier: 0.1 times 10 would be 1.0 and wipe the edge out
// in one cycle, so it is cut to 0.5.
constexpr double kEffectiveRateMin = 0.001;
constexpr double kEffectiveRateMax = 0.5;
// The edge pass divides by 1 - rate; at or below this value it skips the division.
constexpr double kDecayDenominatorGuard = 1e-09;
// A streaming rate of 0.5 is neutral: 1.0 doubles the node's rate and 0.25 halves it.
constexpr double kStreamingRateDivisor = 0.5;
// Archived clusters fade at twice the rate of the others.
constexpr double kArchivedClusterFactor = 2.0;

// "now" read once for a whole pass.
class DecayPassClock final : public base::Clock {
 public:
  // Reads the time here and repeats it from now(), so all nodes of a pass are judged against the
  // same instant however long the walk takes.
  explicit DecayPassClock(const base::Clock& source) : now_(source.now()), source_(source) {}
  base::Timestamp now() const override { return now_; }
  double monotonic() const override { return source_.monotonic(); }

 private:
  const base::Timestamp now_;
  // A reference, so the source clock has to outlive this object; the functions here keep it as a
  // local variable.
  const base::Clock& source_;
};

// A number under `key` of a correction's "details" map; 0.0 when absent.
double decay_correction_detail(const base::Json& correction, const char* key) {
  const base::Json& details = correction.at("details");
  // A wrong shape throws instead of counting as 0.0. Both callers catch it and fall back to the
  // neutral factor 1.0.
  if (!details.is_object()) throw base::TypeError("correction details are not a map");
  const auto it = details.find(key);
  if (it == details.end()) return 0.0;
  if (!it->is_number()) throw base::TypeError(fmt::format("correction detail \"{}\" is not a number", key));
  return it->get<double>();
}

std::string decay_failure_text(const std::exception& e) {
  return base::error_type_name(e) + ": " + e.what();
}

// The bucket of width `threshold` that `value` lies in, truncated toward zero.
std::int64_t decay_bucket(double value, double threshold) {
  // 0.57 with a threshold of 0.1 lies in bucket 5. A threshold of 0 makes the quotient infinite or
  // not a number, which the test below turns into an error instead of an undefined conversion.
  const double q = value / threshold;
  // Within [-2^63, 2^63): every truncation there fits an int64.
  if (!std::isfinite(q) || q < -9223372036854775808.0 || q >= 9223372036854775808.0)
    throw base::ValueError("cannot convert float " + base::float_repr(q) + " to integer");
  return static_cast<std::int64_t>(q);
}

// Limits events to visible steps: with a threshold of 0.1, going from 0.57 to 0.52 stays in bucket
// 5 and is silent, while 0.51 to 0.49 moves from 5 to 4 and is reported. The crossing counts, not
// the size of the step.
bool decay_bucket_changed(double old_value, double new_value, double threshold) {
  return decay_bucket(old_value, threshold) != decay_bucket(new_value, threshold);
}

// Whether the expiration pass has work for the node: its expiry instant has
// passed and applying its policy would still change something. A node in
// state decayed at the floor was expired softly before; so was a node kept
// out of recall (retracted, pending, quarantined) at the floor, whose soft
// expiry only lowers its accessibility.
bool decay_expiry_due(const core::MemoryNode& node, double min_accessibility, const base::Clock& now) {
  if (!node.has_expiration() || !node.is_expired(now)) return false;
  // Above the floor there is still something to lower, whatever the state.
  if (node.accessibility > min_accessibility) return true;
  if (node.state == core::NodeState::DECAYED) return false;
  // At the floor, a node that can still be recalled needs its state changed, and one whose policy
  // is not MARK_DECAYED still has to be removed.
  return node.is_retrievable() || node.get_expiration_policy() != core::ExpirationPolicy::MARK_DECAYED;
}

// Walks `items` in blocks of kDecayStride, handing each block to `per_block`
// while holding the graph's lock. With a stop flag, a set request found
// before a block (not the first) logs `interrupted_format` with the index
// reached and ends the walk.
template <typename Item, typename PerBlock>
void decay_walk(core::MemoryGraph& graph, const std::vector<Item>& items, const base::Flag* stop,
                const char* interrupted_format, PerBlock&& per_block) {
  // 1,200 items make three blocks: 0 to 499, 500 to 999 and 1000 to 1199.
  for (std::size_t start = 0; start < items.size(); start += kDecayStride) {
    // The first block runs even if a stop was already requested. A null flag walks to the end.
    if (start != 0 && stop != nullptr && stop->is_set()) {
      decay_agent_logger()->info(base::pct(interrupted_format, start));
      return;
    }
    const std::size_t end = std::min(items.size(), start + kDecayStride);
    // Taken anew for each block and released at the end of the iteration. What a block saw may
    // therefore have changed when the next one starts, which is why the decay passes look records
    // up by id.
    const auto held = graph.lock();
    // The span points into the caller's list, so the callback must neither change that list nor
    // keep the span.
    per_block(std::span<const Item>(items.data() + start, end - start));
  }
}

// decay_walk with `per_item` called for each item.
template <typename Item, typename PerItem>
void decay_walk_items(core::MemoryGraph& graph, const std::vector<Item>& items, const base::Flag* stop,
                      const char* interrupted_format, PerItem&& per_item) {
  decay_walk(graph, items, stop, interrupted_format, [&](std::span<const Item> block) {
    for (const Item& item : block) per_item(item);
  });
}

}  // namespace

// Counts of one block, added to the agent's counters once the block is done.
struct DecayAgent::Tally {
  // Zeroed by the empty braces; the slots follow the order of DecayCounter, which must stay within
  // DECAY_COUNTER_COUNT.
  std::array<std::int64_t, DECAY_COUNTER_COUNT> n{};
  void add(DecayCounter which) { ++n[static_cast<std::size_t>(which)]; }
};

// What the node rates of one pass read, each taken once.
struct DecayAgent::NodeRateInputs {
  // The struct is filled by position in _get_node_decay_rate and _decay_nodes, so a field added or
  // moved here has to be matched in both.
  DecaySettings s;
  std::shared_ptr<core::PolicyRegistry> policies;
  std::shared_ptr<DomainRegistry> registry;
  std::shared_ptr<HomeostasisCorrectionSource> engine;
  std::optional<double> speculation_factor;                 // read at the first speculation
  std::optional<std::vector<KnowledgeDomain>> domains;      // listed at the first gateway test
};

// ---------------------------------------------------------------------------
// Construction

std::pair<core::Invariant, core::Invariant> _decay_invariants(double node_decay_rate,
                                                              double accelerated_factor) {
  // The largest rate the settings allow a node: the base rate times the streaming, speculation and
  // acceleration limits. An acceleration factor below 1 counts as 1, because nodes that are not
  // accelerated keep the full rate. Resistance is left out, since it can only lower a rate.
  const double ceiling = node_decay_rate * MAX_STREAMING_MULTIPLIER * MSTH_SPECULATION_DECAY_MAX *
                         std::max(1.0, accelerated_factor);
  // The order matters: decay_contract unpacks the pair in it, and process() reads the first
  // invariant's bound as the ceiling on the fraction lost.
  return {
      core::Invariant(
          "accessibility_fraction_lost", ceiling,
          "the share of the graph's total accessibility removed in this one cycle. Accessibility IS how "
          "reachable a memory is, so this number is the forgetting itself -- not `nodes_decayed`, which "
          "counts the same nodes whether the rate is 0.005 or 0.9.",
          "tests/agents/decay_agent_test.cpp: DecayCycleTest.PolicyRateAboveCeilingBreachesFractionLost",
          "Past the ceiling the configuration itself declares, some multiplier escaped its cap -- most "
          "likely a host spec policy, whose returned rate the engine does not clamp.",
          "last"),
      core::Invariant(
          "nodes_destroyed", 0,
          "nodes REMOVED from the graph by an autonomous cycle. Tavo's stated law is that its own "
          "processes never destroy -- they mark HISTORICAL, RETRACTED or DECAYED so the belief keeps a "
          "history. Expiration with policy HARD_DELETE is the one autonomous path that actually "
          "deletes, and it is irreversible, so it is reported by name every time it fires.",
          "tests/agents/decay_agent_test.cpp: DecayCycleTest.HardDeleteBreachesNodesDestroyed",
          "Deletion here is a real delete, not a state change: nothing downstream can recover the node "
          "or notice it is gone.",
          "sum"),
  };
}

namespace {

std::unique_ptr<core::InvariantContract> decay_contract(const DecaySettings& s) {
  auto [fraction, destroyed] = _decay_invariants(s.node_decay_rate, s.accelerated_factor);
  return std::make_unique<core::InvariantContract>("decay", std::vector<core::Invariant>{fraction, destroyed},
                                                   decay_agent_logger());
}

// A registry that is null or still empty is replaced by a new one, so a host that wants to share
// its registry has to put a policy into it beforehand. The result is not null, which later code
// relies on.
std::shared_ptr<core::PolicyRegistry> own_policy_registry(std::shared_ptr<core::PolicyRegistry> given) {
  if (given && given->size() != 0) return given;
  return std::make_shared<core::PolicyRegistry>();
}

}  // namespace

// The settings are kept as a pointer to a constant copy, so they can be exchanged whole while
// other threads read them. The contract's ceiling is worked out from the same values.
DecayAgent::DecayAgent(core::MemoryGraph& graph, std::shared_ptr<events::EventBus> bus, DecaySettings settings,
                       std::shared_ptr<DomainRegistry> domain_registry,
                       std::shared_ptr<core::PolicyRegistry> spec_policies, AgentOptions options)
    : CognitiveAgent("decay", std::move(bus), std::move(options)),
      graph_(graph),
      settings_(std::make_shared<const DecaySettings>(settings)),
      domain_registry_(std::move(domain_registry)),
      spec_policies_(own_policy_registry(std::move(spec_policies))),
      contract_(decay_contract(settings)) {}

DecayAgent::~DecayAgent() = default;

// Replaces the whole object rather than single fields, so a reader gets either the old set or the
// new one. An edge or node pass already running keeps the copy it took at its start.
void DecayAgent::set_settings(const DecaySettings& settings) {
  settings_.store(std::make_shared<const DecaySettings>(settings));
}

// A node pass holds its own pointer to the registry, so replacing it here takes effect with the
// next pass.
void DecayAgent::set_domain_registry(std::shared_ptr<DomainRegistry> registry) {
  domain_registry_.store(std::move(registry));
}

void DecayAgent::set_msth_engine(std::shared_ptr<HomeostasisCorrectionSource> engine) {
  msth_engine_.store(std::move(engine));
}

void DecayAgent::set_eraser(NodeEraser eraser, SpaceReclaimer reclaim) {
  // An empty eraser is stored as null, which sends hard deletions through the graph's own erasure;
  // the reclaimer is dropped with it.
  auto host =
      eraser ? std::make_shared<const HostErasure>(HostErasure{std::move(eraser), std::move(reclaim)}) : nullptr;
  // Eraser, generation and refusals change under one hold, because a pass copies all three
  // together. The old refusals are cleared since they were another eraser's answers, and the
  // raised generation tells a running pass that its eraser is out of date.
  std::lock_guard held(refused_mu_);
  eraser_ = std::move(host);
  ++eraser_generation_;
  refused_ids_.clear();
}

void DecayAgent::add_counts(const Tally& tally) {
  // Zero entries skip the atomic write. Relaxed order is enough, because the counters are plain
  // sums and no other data is published through them.
  for (std::size_t i = 0; i < DECAY_COUNTER_COUNT; ++i)
    if (tally.n[i] != 0) counters_[i].fetch_add(tally.n[i], std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The cycle

void DecayAgent::process() {
  // Zeroed at the start rather than the end, so get_decay_stats can report the last cycle's counts
  // until the next one begins.
  for (auto& c : counters_) c.store(0, std::memory_order_relaxed);
  // Raised before the passes, because the edge pass hands this number to adapt_decay_rate and puts
  // it into its event.
  cycle_count_.fetch_add(1, std::memory_order_relaxed);
  // Must come before the expiration pass, which already reports destroyed nodes to the contract.
  contract_->begin_cycle();
  accessibility_before_ = 0.0;
  accessibility_after_ = 0.0;

  // Expirations run first, so a node deleted in this cycle is neither decayed nor included in the
  // accessibility sums.
  _process_expirations();
  _decay_edges();
  _decay_nodes();
  if (settings().enable_cluster_decay) _decay_clusters();

  // With no node above the floor the sum is 0 and nothing is observed, which avoids dividing by 0.
  // From 200.0 down to 199.0 the fraction lost is 0.005.
  if (accessibility_before_ > 0.0)
    contract_->observe("accessibility_fraction_lost",
                       (accessibility_before_ - accessibility_after_) / accessibility_before_);

  const std::int64_t expired = counter(DecayCounter::nodes_expired);
  const std::int64_t clusters = counter(DecayCounter::clusters_decayed);
  const std::string expiry_suffix =
      expired > 0 ? " Expired: " + std::to_string(expired) + " (deleted: " +
                        std::to_string(counter(DecayCounter::nodes_hard_deleted)) + ")."
                  : std::string();
  const std::string cluster_suffix =
      clusters > 0 ? " Clusters: " + std::to_string(clusters) + " decayed, " +
                         std::to_string(counter(DecayCounter::clusters_became_dormant)) + " dormant."
                   : std::string();

  const std::int64_t nodes_decayed = counter(DecayCounter::nodes_decayed);
  base::Json data = base::Json::object();
  data["agent_name"] = name();
  data["edges_decayed"] = counter(DecayCounter::edges_decayed);
  data["edges_adapted"] = counter(DecayCounter::edges_adapted);
  data["nodes_decayed"] = nodes_decayed;
  data["nodes_expired"] = expired;
  data["clusters_decayed"] = clusters;
  data["edges_with_msth_gain"] = counter(DecayCounter::edges_with_msth_gain);
  data["nodes_with_msth_speculation_decay"] = counter(DecayCounter::nodes_with_msth_speculation_decay);
  const base::Json gauges = contract_->gauges();
  // Merged after the counts, so a gauge that shared a key with one of them would replace it.
  for (const auto& [key, value] : gauges.items()) data[key] = value;
  emit(events::create_event(events::EventType::AGENT_CYCLE_COMPLETE, std::move(data), name(), std::nullopt, clock()));

  // Checked after the passes and after the cycle event; the text gives a breach its context.
  const std::vector<std::string> breached =
      contract_->check(std::to_string(nodes_decayed) + " nodes decayed this cycle");
  // The good news is logged when nothing was breached and at least one node decayed, so idle
  // cycles stay quiet.
  if (breached.empty() && nodes_decayed > 0) {
    const auto gauge = [&](const char* key) {
      const base::Json& v = gauges.at(key);
      // A gauge that holds no number is shown as 0 in the log line.
      return v.is_number() ? v.get<double>() : 0.0;
    };
    // The fractions are multiplied by 100 to read as percentages: 0.005 is printed as 0.5000%.
    contract_->log_holds(
        "Decay invariant holds: %d nodes, %.4f%% of accessibility removed (ceiling %.4f%%), %d nodes destroyed",
        nodes_decayed, 100.0 * gauge("accessibility_fraction_lost"),
        100.0 * contract_->invariants().front().bound(),
        static_cast<std::int64_t>(gauge("nodes_destroyed")));
  }
  decay_agent_logger()->debug(
      "Decay cycle complete: {} edges, {} nodes decayed. Floor: {} edges, {} nodes.{}{}",
      counter(DecayCounter::edges_decayed), nodes_decayed, counter(DecayCounter::edges_at_floor),
      counter(DecayCounter::nodes_at_floor), expiry_suffix, cluster_suffix);
}

// ---------------------------------------------------------------------------
// Expirations

void DecayAgent::_process_expirations() {
  // What the event needs, copied while the node still exists: it is announced after the erasure,
  // when preview, expiry and state can no longer be read.
  struct Removal {
    std::string id;
    std::string content_preview;
    std::string expires_at;
    std::string old_state;
  };
  const DecaySettings s = settings();
  const DecayPassClock now(clock());
  std::vector<Removal> removals;

  // Shared by both kinds of expiry. The word "deleted" as new state is what sets the hard_deleted
  // flag, so the caller below has to pass exactly that.
  const auto announce = [&](const std::string& id, const std::string& preview, const std::string& expires_at,
                            const char* policy, std::string_view old_state, std::string_view new_state) {
    base::Json d = base::Json::object();
    d["node_id"] = id;
    d["content_preview"] = preview;
    d["expires_at"] = expires_at;
    d["policy"] = policy;
    d["old_state"] = std::string(old_state);
    d["new_state"] = std::string(new_state);
    d["hard_deleted"] = new_state == "deleted";
    emit(events::create_event(events::EventType::NODE_EXPIRED, std::move(d), name(), std::nullopt, clock()));
  };

  // The pass works with the eraser set now. Nodes it refused before are left
  // alone; those that left the graph since are forgotten.
  std::shared_ptr<const HostErasure> host;
  std::uint64_t generation = 0;
  std::unordered_set<std::string> refused_before;
  {
    // One hold, so that eraser, generation and refusals belong together. The pass then works on
    // its copies and does not keep this mutex during the walk.
    std::lock_guard held(refused_mu_);
    host = eraser_;
    generation = eraser_generation_;
    // Drops ids whose node is gone, which keeps the set from growing without end.
    std::erase_if(refused_ids_, [&](const std::string& id) { return !graph_.has_node(id); });
    refused_before = refused_ids_;
  }

  // Ids, not node objects: each node is read as the graph holds it when its
  // block comes, so a change made since the snapshot is the one expired.
  const std::vector<std::string> ids = graph_.node_ids();
  decay_walk_items(
      graph_, ids, &stop_event(), "DecayAgent._process_expirations interrupted by shutdown (scanned %d nodes)",
      [&](const std::string& id) {
        core::MemoryGraph::NodePtr node = graph_.get_raw_node(id);
        // A first test on the stored form, so nodes that are not due are not paged in.
        if (!node || !decay_expiry_due(*node, s.min_accessibility, now)) return;
        // Soft expiry is the one case that needs the full record, because it writes the node back.
        // A node due for deletion is left as it is stored.
        if (node->get_expiration_policy() == core::ExpirationPolicy::MARK_DECAYED &&
            !core::is_own_sealed_sentinel(node->id, node->content)) {
          // The state change is written as a whole record: a stub is paged in
          // (its record may say otherwise). A sealed node is changed and
          // written in its stored form, which keeps its sealed text: it is
          // never opened for fields.
          node = graph_._ensure_materialized(id);
          // Asked again of the paged-in record, whose expiry, state or accessibility may differ
          // from the stub's.
          if (!node || !decay_expiry_due(*node, s.min_accessibility, now)) return;
        }
        // Read from the node as it is now; after the paging it may name another policy than the
        // one tested above.
        const core::ExpirationPolicy policy = node->get_expiration_policy();
        // Stands before the count and the log line, so a node whose erasure was refused is not
        // reported as expired in each cycle.
        if (policy == core::ExpirationPolicy::HARD_DELETE && refused_before.count(id)) return;
        // Counts nodes found due, including deletions that fail later. Deletions that worked have
        // their own counter, so the two can differ.
        count(DecayCounter::nodes_expired);
        const std::string short_id(base::short_id(id));
        if (policy == core::ExpirationPolicy::MARK_DECAYED) {
          // Kept before apply_expiration changes the state, since event and log name both.
          const core::NodeState old_state = node->state;
          node->apply_expiration(now);
          graph_.update_node(node, core::UpdateNodeOptions{.blob_changed = false});
          announce(id, graph_._get_content_preview(id, *node), base::format_iso(*node->temporal.expires_at),
                   "mark_decayed", core::value_text(old_state), core::value_text(node->state));
          decay_agent_logger()->debug("Node {} expired (soft): {} -> {}", short_id, core::value_text(old_state),
                                      core::value_text(node->state));
        } else {
          // Only noted here; the erasure has to wait until the walk has let go of the graph's
          // lock.
          removals.push_back(Removal{id, graph_._get_content_preview(id, *node),
                                     base::format_iso(*node->temporal.expires_at),
                                     std::string(core::value_text(node->state))});
          decay_agent_logger()->info("Node {} expired (hard delete): removing from graph", short_id);
        }
      });

  // Removals after the scan, outside the graph's lock: through the host's
  // eraser when one is set (the same erasure as the host's forget), else
  // through the graph's own erasure, which repairs supersession links to the
  // node. Either way the node leaves its cluster. Only a removal that
  // happened is counted, measured and announced. A stop request ends the
  // removals; the nodes left are found again by the next pass.
  std::size_t tried = 0;
  bool erased_any = false;
  for (const Removal& r : removals) {
    // Tested before each removal, since one erasure by the host may take long.
    if (stop_event().is_set()) {
      decay_agent_logger()->info(base::pct(
          "DecayAgent._process_expirations interrupted by shutdown (removed %d of %d expired nodes)",
          static_cast<std::int64_t>(tried), static_cast<std::int64_t>(removals.size())));
      break;
    }
    ++tried;
    const std::string short_id(base::short_id(r.id));
    try {
      // Looked up before the erasure, while the node can still lead to its cluster. Just the id is
      // kept, and the cluster is fetched again afterwards.
      const core::MemoryGraph::ClusterPtr cluster = graph_.get_cluster_for_node(r.id);
      const std::optional<std::string> cluster_id =
          cluster ? std::optional<std::string>(cluster->id) : std::nullopt;
      bool erased = false;
      // Starting values for the host's path: its eraser answers with a plain yes or no, so a no is
      // taken as a refusal.
      bool refused = true;
      std::string refusal = "the host's erasure did not erase it";
      if (host) {
        erased = host->erase(r.id);
      } else {
        const core::ErasureResult result = graph_.forget(r.id, /*cascade=*/false);
        const auto& erased_ids = result.erased_node_ids;
        // Success means that this id is among the erased ones; a call that merely returns is not
        // enough.
        erased = std::find(erased_ids.begin(), erased_ids.end(), r.id) != erased_ids.end();
        // Blocked ids mean a refusal, which is remembered. Without any, the node was simply not
        // found, and there is nothing to remember.
        refused = !result.blocked_node_ids.empty();
        refusal = refused ? "erasure blocked: the node is kept as evidence" : "node not found in the graph";
      }
      if (!erased) {
        if (refused) {
          // A refusal of an eraser replaced since the pass took it is not
          // the new eraser's: the next pass asks that one.
          std::lock_guard held(refused_mu_);
          // If the pass began at generation 4 and the host has since set another eraser, the
          // generation is 5 and the refusals were cleared. Adding the id now would hold the old
          // answer against the new eraser.
          if (eraser_generation_ == generation) {
            // From now on the scan passes over this node, until set_eraser is called or the node
            // leaves the graph.
            refused_ids_.insert(r.id);
            refusal += "; it is not tried again";
          } else {
            refusal += "; the eraser was replaced meanwhile, so it is tried again";
          }
        }
        decay_agent_logger()->error("Failed to delete expired node {}: {}", short_id, refusal);
        // The node still exists, so its cluster, the counters and the contract are left untouched.
        continue;
      }
      erased_any = true;
      if (cluster_id) {
        const auto held = graph_.lock();
        const core::MemoryGraph::ClusterPtr current = graph_.get_cluster(*cluster_id);
        // The erasure may already have taken the node out of its cluster; without this test
        // node_count would be lowered twice for one node.
        if (current && current->has_child(r.id)) {
          current->remove_child(r.id);
          // Held at 0, so a count that was already too low does not turn negative.
          current->node_count = std::max<std::int64_t>(0, current->node_count - 1);
          graph_.update_cluster(current);
        }
      }
      // The bound is 0, so one deletion is enough to make the contract report a breach for this
      // cycle.
      contract_->observe("nodes_destroyed", 1);
      count(DecayCounter::nodes_hard_deleted);
      announce(r.id, r.content_preview, r.expires_at, "hard_delete", r.old_state, "deleted");
    } catch (const std::exception& e) {
      // Costs this one node; the loop goes on. An exception is not recorded as a refusal, so the
      // next pass tries again if the node is still there.
      decay_agent_logger()->error("Failed to delete expired node {}: {}", short_id, e.what());
    }
  }
  // One reclaim of the store's space for the whole pass.
  if (erased_any && host && host->reclaim) {
    // The nodes are already gone by now, so a failed reclaim is logged and undoes nothing.
    try {
      host->reclaim();
    } catch (const std::exception& e) {
      decay_agent_logger()->error("Failed to reclaim the space of expired nodes: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Edges

double DecayAgent::_get_msth_edge_multiplier() const {
  // The local pointer keeps the engine alive during the call, even if set_msth_engine replaces it
  // meanwhile.
  const std::shared_ptr<HomeostasisCorrectionSource> engine = msth_engine();
  if (!engine) return 1.0;
  try {
    const HomeostasisCorrections corrections = engine->get_corrections();
    double multiplier = 1.0;
    if (const base::Json* medium = corrections.find(HomeostasisScale::MEDIUM)) {
      const base::Json& magnitude = medium->at("magnitude");
      if (!magnitude.is_number()) throw base::TypeError("medium correction magnitude is not a number");
      const double gain = magnitude.get<double>();
      // A gain of 0.5 doubles the edges' rate and a gain of 2 halves it. Gains of 0.01 or less are
      // ignored, which also keeps 1 / gain below 100.
      if (gain > kDecayFallbackRate) multiplier *= 1.0 / gain;
    }
    if (const base::Json* slow = corrections.find(HomeostasisScale::SLOW)) {
      const double drift = decay_correction_detail(*slow, "density_drift");
      // Small drifts in either direction are treated as noise and leave the multiplier alone.
      if (std::fabs(drift) > MSTH_DENSITY_DRIFT_THRESHOLD) {
        // A drift of 0.3 gives 1.3, so a graph growing denser loses edges faster; -0.3 gives 0.7.
        // Both hold as far as the two bounds allow.
        const double density_mult = drift > 0 ? 1.0 + std::min(drift, MSTH_DENSITY_EDGE_GAIN_MAX - 1.0)
                                              : std::max(MSTH_DENSITY_EDGE_GAIN_MIN, 1.0 + drift);
        multiplier *= density_mult;
      }
    }
    // The two corrections multiply, so a gain of 0.5 with a drift of 0.3 makes 2.6; this last
    // clamp limits the product.
    return std::max(MSTH_EDGE_GAIN_MIN, std::min(MSTH_EDGE_GAIN_MAX, multiplier));
  } catch (const std::exception& e) {
    // A failure in either part drops the whole result, including a medium gain already worked out:
    // a half-applied correction is not used.
    decay_agent_logger()->debug("MSTH edge multiplier failed (non-critical): {}", e.what());
    return 1.0;
  }
}

bool DecayAgent::_should_emit_decay_event(double old_value, double new_value) const {
  return decay_bucket_changed(old_value, new_value, settings().emit_threshold);
}

void DecayAgent::_decay_edges() {
  const DecaySettings s = settings();
  // Asked once for the whole pass, so all edges get the same correction and the engine is not
  // called while the graph's lock is held.
  const double multiplier = _get_msth_edge_multiplier();
  const std::int64_t cycle = cycle_count();
  // Turns off the event per edge; one summary event after the walk stands in for them.
  const core::UpdateEdgeOptions quiet{.blob_changed = false, .emit_events = false};
  std::int64_t dropped = 0;

  // Each block decays and stores the edges the graph holds now under the
  // snapshot's ids, so a record stored since the snapshot is the one decayed
  // and is never replaced by the one the snapshot saw; an edge removed since
  // is passed over.
  const std::vector<core::MemoryGraph::EdgeRef> edges = graph_.edge_refs();
  const base::Timestamp now = clock().now();
  std::vector<char> drops;  // per position of the block: stored with a lower weight
  decay_walk(
      graph_, edges, &stop_event(), "DecayAgent._decay_edges interrupted by shutdown (processed %d edges)",
      [&](std::span<const core::MemoryGraph::EdgeRef> block) {
        Tally tally;
        // The buffer is reused from block to block, so it is set to zero first; old flags would
        // otherwise be added again.
        drops.assign(block.size(), 0);
        // Works on one held edge and returns whether it has to be stored: false for an edge at the
        // floor or one that failed.
        const auto decay_one = [&](std::size_t at, core::MemoryEdge& edge) {
          try {
            const double old_weight = edge.weight.current;
            // Both weights have to be at the floor. An edge whose current weight is there but
            // whose structural weight is higher is still handed to apply_decay.
            if (old_weight <= s.min_weight && edge.weight.structural <= s.min_weight) {
              tally.add(DecayCounter::edges_at_floor);
              return false;
            }
            double new_weight = edge.apply_decay();
            // A weight that has already reached the floor needs no correction, and a multiplier of
            // 1 would change nothing.
            if (multiplier != 1.0 && new_weight > s.min_weight) {
              const double rate = edge.dynamics.adaptive_decay_rate;
              const double effective =
                  std::max(kEffectiveRateMin, std::min(kEffectiveRateMax, rate * multiplier));
              const double denom = 1.0 - rate;
              if (denom > kDecayDenominatorGuard) {
                // Swaps the factor 1 - rate for 1 - effective. At rate 0.1 a weight of 0.8 has
                // become 0.72; a multiplier of 2 makes the effective rate 0.2, and 0.72 * 0.8 /
                // 0.9 = 0.64, which is 0.8 * 0.8.
                new_weight = std::max(s.min_weight, new_weight * ((1.0 - effective) / denom));
                edge.weight.current = new_weight;
              }
              tally.add(DecayCounter::edges_with_msth_gain);
            }
            // Adapted after the weight is settled, so the new rate first counts in the next cycle.
            // Moved above the correction, it would make the division use a rate the weight was not
            // decayed with.
            edge.dynamics.adapt_decay_rate(cycle, now);
            tally.add(DecayCounter::edges_adapted);
            tally.add(DecayCounter::edges_decayed);
            if (new_weight <= s.min_weight) tally.add(DecayCounter::edges_at_floor);
            // Flags real drops alone: an edge can be processed and stored without its weight
            // falling.
            drops[at] = edge.weight.current < old_weight ? 1 : 0;
            return true;
          } catch (const std::exception& e) {
            // Caught inside the callback, so one bad edge does not end the block for the others.
            decay_agent_logger()->warn("Decay failed for edge {}: {}", edge.id, decay_failure_text(e));
            return false;
          }
        };
        const auto failed = graph_.update_held_edges(block, std::ref(decay_one), quiet);
        // These edges were not stored, so their flags are taken back and the event does not count
        // them.
        for (const auto& [at, error] : failed) {
          drops[at] = 0;
          try {
            // The stored exception can only be read by throwing it again.
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            decay_agent_logger()->warn("Decay failed for edge {}: {}", block[at].id_text(), decay_failure_text(e));
          }
        }
        for (const char d : drops) dropped += d;
        add_counts(tally);
      });

  // One event for the whole pass, and none if no weight fell. Its edges_decayed is the number of
  // drops, which can be lower than the counter of the same name in the cycle event.
  if (dropped > 0) {
    base::Json d = base::Json::object();
    d[std::string(events::AGGREGATE_MARKER_KEY)] = true;
    d[std::string(events::AGGREGATE_COUNT_KEY)] = dropped;
    d["edges_decayed"] = dropped;
    d["cycle"] = cycle;
    emit(events::create_event(events::EventType::EDGE_DECAYED, std::move(d), name(), std::nullopt, clock()));
  }
}

// ---------------------------------------------------------------------------
// Nodes

double DecayAgent::speculation_factor_from(const HomeostasisCorrectionSource& engine) const {
  try {
    const HomeostasisCorrections corrections = engine.get_corrections();
    const base::Json* slow = corrections.find(HomeostasisScale::SLOW);
    // Without a slow correction, or with a drift of 0 or less, speculations decay like other
    // nodes.
    if (slow == nullptr) return 1.0;
    const double drift = decay_correction_detail(*slow, "speculation_drift");
    if (drift <= 0) return 1.0;
    // Rises in a straight line from 1.0 at no drift to the maximum when the drift equals the
    // threshold, and stays there beyond it. Were the maximum 3.0, half the threshold would give
    // 2.0.
    const double factor =
        1.0 + (drift / SLOW_SPECULATION_GROWTH_THRESHOLD) * (MSTH_SPECULATION_DECAY_MAX - 1.0);
    return std::min(MSTH_SPECULATION_DECAY_MAX, factor);
  } catch (const std::exception& e) {
    decay_agent_logger()->debug("MSTH speculation factor failed (non-critical): {}", e.what());
    return 1.0;
  }
}

double DecayAgent::_get_msth_speculation_factor() const {
  const std::shared_ptr<HomeostasisCorrectionSource> engine = msth_engine();
  return engine ? speculation_factor_from(*engine) : 1.0;
}

bool DecayAgent::gateway_in(const std::string& node_id, NodeRateInputs& in) const {
  // The list is fetched at the first test and kept in the inputs, so one pass asks the registry
  // once however many nodes it tests. The registry must not be null; the callers check that.
  if (!in.domains) in.domains = in.registry->list_domains();
  for (const KnowledgeDomain& domain : *in.domains)
    if (domain.gateway_node_ids.contains(node_id)) return true;
  return false;
}

bool DecayAgent::_is_gateway_node(const std::string& node_id) const {
  // Only the registry is filled in, because gateway_in reads nothing else from the inputs.
  NodeRateInputs in;
  in.registry = domain_registry();
  if (!in.registry || in.registry->empty()) return false;
  return gateway_in(node_id, in);
}

// A rate from a spec policy comes first and replaces the steps below, apart from the node's own
// resistance. Otherwise the base rate is multiplied step by step and divided by the resistance at
// the end: 0.01 with streaming rate 1.0, speculation factor 1.5 and acceleration 2 gives 0.06, and
// a resistance of 3 makes it 0.02.
double DecayAgent::node_rate(const core::MemoryNode& node, NodeRateInputs& in, Tally& tally) const {
  if (in.policies->size() != 0) {
    if (const auto policy = in.policies->get(node.resolved_spec_kind())) {
      // A policy may decline by returning no value; the node then goes through the ordinary steps.
      if (const std::optional<double> rate = policy->decay_rate(node, in.s.node_decay_rate)) {
        tally.add(DecayCounter::nodes_with_spec_policy_decay);
        // A resistance of 4 turns 0.02 into 0.005. Values of 1 or less are ignored, so they cannot
        // speed decay up. The rate itself is not capped here, which is what the contract's ceiling
        // watches for.
        return node.decay_resistance > 1.0 ? *rate / node.decay_resistance : *rate;
      }
    }
  }
  double rate = in.s.node_decay_rate;
  if (node.temporal.streaming_decay_rate) {
    rate *= *node.temporal.streaming_decay_rate / kStreamingRateDivisor;
    tally.add(DecayCounter::nodes_with_streaming_decay);
  }
  if (node.epistemic.classification == core::EpistemicClassification::SPECULATION && in.engine) {
    // Asked for at the first speculation and then reused, so a pass without speculations does not
    // call the engine for it.
    if (!in.speculation_factor) in.speculation_factor = speculation_factor_from(*in.engine);
    if (*in.speculation_factor > 1.0) {
      rate *= *in.speculation_factor;
      tally.add(DecayCounter::nodes_with_msth_speculation_decay);
    }
  }
  if (is_accelerated_decay_state(node.state)) rate *= in.s.accelerated_factor;
  double gateway_factor = 1.0;
  // The lookup stands last because it may have to list all domains; the cheaper tests rule most of
  // that work out when the feature is off.
  if (in.s.enable_gateway_resistance && in.registry && !in.registry->empty() && gateway_in(node.id, in)) {
    gateway_factor = in.s.gateway_decay_resistance;
    tally.add(DecayCounter::gateways_protected);
  }
  // The two resistances multiply before they are compared with 1: 0.5 for the node and 4 for a
  // gateway make 2 and halve the rate. A product of 0.8 leaves it as it was.
  const double total_resistance = node.decay_resistance * gateway_factor;
  if (total_resistance > 1.0) rate /= total_resistance;
  return rate;
}

// The rate of a single node outside a pass. Inputs are gathered afresh on each call, and the
// counters rise just as they do during a pass.
double DecayAgent::_get_node_decay_rate(const core::MemoryNode& node) {
  NodeRateInputs in{settings(), spec_policies_, domain_registry(), msth_engine(), std::nullopt, std::nullopt};
  Tally tally;
  double rate = 0.0;
  {
    const auto held = graph_.lock();
    rate = node_rate(node, in, tally);
  }
  add_counts(tally);
  return rate;
}

void DecayAgent::_decay_nodes() {
  // Shared by all blocks, so the domain list and the speculation factor stay the same for the
  // whole pass even if the host changes them in between.
  NodeRateInputs in{settings(), spec_policies_, domain_registry(), msth_engine(), std::nullopt, std::nullopt};
  const DecaySettings& s = in.s;

  // Ids, not node objects: each node is decayed as the graph holds it when
  // its block comes (a stub stays a stub, a sealed node stays sealed), and
  // only its accessibility is written, so nothing a writer changed since the
  // snapshot is put back. The graph announces no per-node update: the pass is
  // announced by the cycle's own events.
  const std::vector<std::string> ids = graph_.node_ids();
  decay_walk(
      graph_, ids, &stop_event(), "DecayAgent._decay_nodes interrupted by shutdown (processed %d nodes)",
      [&](std::span<const std::string> block) {
        Tally tally;
        // Summed per block and added to the members once the block is done.
        double before = 0.0;
        double after = 0.0;
        for (const std::string& id : block) {
          const core::MemoryGraph::NodePtr node = graph_.get_raw_node(id);
          if (!node) continue;  // removed since the snapshot
          try {
            const double old_accessibility = node->accessibility;
            // Nodes at the floor have nothing left to lose and stay out of both sums, so the
            // fraction lost is measured over the nodes that were above the floor.
            if (old_accessibility <= s.min_accessibility) {
              tally.add(DecayCounter::nodes_at_floor);
              continue;
            }
            const double rate = node_rate(*node, in, tally);
            const double new_accessibility = node->decay_accessibility(rate, s.min_accessibility);
            before += old_accessibility;
            after += new_accessibility;
            tally.add(DecayCounter::nodes_decayed);
            if (new_accessibility <= s.min_accessibility) tally.add(DecayCounter::nodes_at_floor);
            // Written before the events below, so a listener that reads the node finds the new
            // value.
            graph_.write_node_accessibility(id, new_accessibility);
            // Most small steps stay within one bucket; the two events are sent when a bucket
            // border is crossed.
            if (decay_bucket_changed(old_accessibility, new_accessibility, s.emit_threshold)) {
              const bool accelerated = is_accelerated_decay_state(node->state);
              base::Json d = base::Json::object();
              d["node_id"] = node->id;
              d["old_accessibility"] = old_accessibility;
              d["new_accessibility"] = new_accessibility;
              d["state"] = std::string(core::value_text(node->state));
              d["accelerated"] = accelerated;
              emit(events::create_event(events::EventType::NODE_DECAYED, std::move(d), name(), std::nullopt, clock()));
              // The same figures go out a second time as a cognitive event aimed at the node.
              base::Json assessment = base::Json::object();
              assessment["old_accessibility"] = old_accessibility;
              assessment["new_accessibility"] = new_accessibility;
              assessment["accelerated"] = accelerated;
              create_cognitive_event(CognitiveEventType::DECAY,
                                     CognitiveEventArgs{.target_node_id = node->id, .assessment = std::move(assessment)});
            }
          } catch (const std::exception& e) {
            // One failing node is logged and the block goes on with the next.
            decay_agent_logger()->warn("Decay failed for node {}: {}", node->id, decay_failure_text(e));
          }
        }
        add_counts(tally);
        accessibility_before_ += before;
        accessibility_after_ += after;
      });
}

// ---------------------------------------------------------------------------
// Clusters

double DecayAgent::_get_cluster_decay_rate(const core::Cluster& cluster,
                                           const std::unordered_set<std::string>& dormant_parent_ids) {
  const DecaySettings s = settings();
  double rate = s.cluster_decay_rate;
  // An empty parent id counts as no parent, like a missing one.
  if (s.enable_hierarchical_decay && cluster.parent_cluster_id && !cluster.parent_cluster_id->empty() &&
      dormant_parent_ids.contains(*cluster.parent_cluster_id)) {
    // The factors stack: a rate of 0.01 with a hierarchical factor of 1.5 in an archived cluster
    // gives 0.03.
    rate *= s.hierarchical_decay_factor;
    count(DecayCounter::clusters_with_hierarchical_decay);
  }
  if (cluster.state == core::ClusterState::ARCHIVED) rate *= kArchivedClusterFactor;
  return rate;
}

void DecayAgent::_handle_cluster_dormant_transition(const std::shared_ptr<core::Cluster>& cluster,
                                                    double old_accessibility) {
  // Taken again although the cluster walk already holds it; this works because the graph's lock is
  // re-entrant.
  const auto held = graph_.lock();
  // The caller has already lowered and stored the accessibility, so cluster->accessibility is the
  // new value from here on. The second update stores the state.
  cluster->state = core::ClusterState::DORMANT;
  graph_.update_cluster(cluster);
  count(DecayCounter::clusters_became_dormant);
  base::Json d = base::Json::object();
  d["cluster_id"] = cluster->id;
  d["cluster_name"] = cluster->name;
  d["old_accessibility"] = old_accessibility;
  d["new_accessibility"] = cluster->accessibility;
  d["node_count"] = cluster->node_count;
  d["level"] = static_cast<std::int32_t>(cluster->level);
  d["child_count"] = cluster->child_ids.size();
  emit(events::create_event(events::EventType::CLUSTER_DORMANT, std::move(d), name(), std::nullopt, clock()));
  decay_agent_logger()->info("Cluster {} '{}' became dormant (accessibility: {:.3f} -> {:.3f})",
                             base::short_id(cluster->id), cluster->name, old_accessibility,
                             cluster->accessibility);
}

// Expects the graph's lock to be held, as the cluster walk does, and a cluster that the graph
// holds now.
void DecayAgent::decay_one_cluster(const std::shared_ptr<core::Cluster>& cluster, const DecaySettings& s,
                                   const std::unordered_set<std::string>& dormant_parent_ids) {
  const double old_accessibility = cluster->accessibility;
  const core::ClusterState old_state = cluster->state;
  if (old_accessibility <= MIN_CLUSTER_ACCESSIBILITY) {
    count(DecayCounter::clusters_at_floor);
    return;
  }
  const double rate = _get_cluster_decay_rate(*cluster, dormant_parent_ids);
  // Loses a share of what is left, not a fixed amount: 0.5 at a rate of 0.02 becomes 0.49. The
  // result stops at the minimum.
  const double new_accessibility = std::max(old_accessibility * (1.0 - rate), MIN_CLUSTER_ACCESSIBILITY);
  cluster->accessibility = new_accessibility;
  count(DecayCounter::clusters_decayed);
  graph_.update_cluster(cluster);
  // Only an active cluster can fall dormant, so one that already is, or is archived, is not
  // announced again in each cycle. Reaching exactly the threshold is not enough.
  if (new_accessibility < s.cluster_dormant_threshold && old_state == core::ClusterState::ACTIVE)
    _handle_cluster_dormant_transition(cluster, old_accessibility);
  // Comes after the transition, so the state in this event is already dormant when the cluster has
  // just changed.
  if (decay_bucket_changed(old_accessibility, new_accessibility, s.emit_threshold)) {
    base::Json d = base::Json::object();
    d["cluster_id"] = cluster->id;
    d["cluster_name"] = cluster->name;
    d["old_accessibility"] = old_accessibility;
    d["new_accessibility"] = new_accessibility;
    d["state"] = std::string(core::value_text(cluster->state));
    d["level"] = static_cast<std::int32_t>(cluster->level);
    d["hierarchical_decay"] =
        cluster->parent_cluster_id.has_value() && dormant_parent_ids.contains(*cluster->parent_cluster_id);
    emit(events::create_event(events::EventType::CLUSTER_DECAYED, std::move(d), name(), std::nullopt, clock()));
  }
}

void DecayAgent::_decay_clusters() {
  const DecaySettings s = settings();
  std::unordered_set<std::string> dormant_parent_ids;
  // Collected before any cluster is decayed, so a parent that falls dormant during this cycle
  // speeds up its children from the next cycle on, whatever order the clusters come in.
  if (s.enable_hierarchical_decay) {
    const std::vector<core::MemoryGraph::ClusterPtr> clusters = graph_.all_clusters();
    decay_walk_items(graph_, clusters, nullptr, "", [&](const core::MemoryGraph::ClusterPtr& c) {
      if (c->is_dormant() && !c->child_ids.empty()) dormant_parent_ids.insert(c->id);
    });
  }
  // The one place where this pass looks at the stop request: both walks get a null flag and run to
  // their end.
  if (stop_event().is_set()) {
    decay_agent_logger()->info("DecayAgent._decay_clusters skipped (shutdown in progress)");
    return;
  }
  // A second snapshot, so clusters added during the first walk are decayed too.
  const std::vector<core::MemoryGraph::ClusterPtr> clusters = graph_.all_clusters();
  decay_walk_items(graph_, clusters, nullptr, "", [&](const core::MemoryGraph::ClusterPtr& seen) {
    // The record the graph holds now: one stored since the snapshot is the
    // one decayed and written back.
    const core::MemoryGraph::ClusterPtr cluster = graph_.get_cluster(seen->id);
    // The cluster was removed since the snapshot.
    if (!cluster) return;
    try {
      decay_one_cluster(cluster, s, dormant_parent_ids);
    } catch (const std::exception& e) {
      decay_agent_logger()->warn("Decay failed for cluster {}: {}", cluster->id, decay_failure_text(e));
    }
  });
}

// Activates the cluster and returns whether it was asleep before. False means either that it does
// not exist or that it was neither dormant nor archived.
bool DecayAgent::reactivate_cluster(const std::string& cluster_id) {
  const auto held = graph_.lock();
  const core::MemoryGraph::ClusterPtr cluster = graph_.get_cluster(cluster_id);
  if (!cluster) return false;
  const core::ClusterState old_state = cluster->state;
  const double old_accessibility = cluster->accessibility;
  // Applied and stored even for a cluster that is already awake; that case is then neither counted
  // nor announced.
  cluster->activate();
  graph_.update_cluster(cluster);
  if (old_state != core::ClusterState::DORMANT && old_state != core::ClusterState::ARCHIVED) return false;
  count(DecayCounter::clusters_reactivated);
  base::Json d = base::Json::object();
  d["cluster_id"] = cluster->id;
  d["cluster_name"] = cluster->name;
  d["old_state"] = std::string(core::value_text(old_state));
  d["old_accessibility"] = old_accessibility;
  d["new_accessibility"] = cluster->accessibility;
  emit(events::create_event(events::EventType::CLUSTER_ACTIVATED, std::move(d), name(), std::nullopt, clock()));
  decay_agent_logger()->debug("Cluster {} reactivated: {} -> {}", base::short_id(cluster->id),
                              core::value_text(old_state), core::value_text(cluster->state));
  return true;
}

// ---------------------------------------------------------------------------
// Statistics and text form

base::Json DecayAgent::get_decay_stats() const {
  const DecaySettings s = settings();
  // One instant for all nodes, so the pending count does not depend on how long the walk takes.
  const DecayPassClock now(clock());
  std::int64_t with_resistance = 0;
  std::int64_t with_expiration = 0;
  std::int64_t pending_expiration = 0;
  // Fields only: the nodes as stored, none opened.
  const std::vector<core::MemoryGraph::NodePtr> nodes = graph_.all_raw_nodes();
  // The lock is released between blocks, so on a busy graph the totals may not describe a single
  // moment.
  decay_walk_items(graph_, nodes, nullptr, "", [&](const core::MemoryGraph::NodePtr& node) {
    if (node->decay_resistance > 1.0) ++with_resistance;
    if (node->has_expiration()) ++with_expiration;
    // Not yet handled: a node kept out of recall that was expired softly
    // keeps its state and is no longer pending either.
    if (node->is_expired(now) && node->state != core::NodeState::DECAYED &&
        decay_expiry_due(*node, s.min_accessibility, now))
      ++pending_expiration;
  });

  std::int64_t gateway_nodes = 0;
  const std::shared_ptr<DomainRegistry> registry = domain_registry();
  // Adds up the sizes of the domains' sets, so a node that is a gateway in two domains counts
  // twice.
  if (registry && !registry->empty())
    for (const KnowledgeDomain& domain : registry->list_domains())
      gateway_nodes += static_cast<std::int64_t>(domain.gateway_node_ids.size());

  // Counted from the index: the goal nodes themselves are not read.
  const auto goal_nodes = static_cast<std::int64_t>(graph_.ids_by_spec_kind("goal").size());
  std::int64_t total_clusters = 0;
  std::int64_t dormant_clusters = 0;
  const std::vector<core::MemoryGraph::ClusterPtr> clusters = graph_.all_clusters();
  decay_walk_items(graph_, clusters, nullptr, "", [&](const core::MemoryGraph::ClusterPtr& c) {
    ++total_clusters;
    if (c->is_dormant()) ++dormant_clusters;
  });

  base::Json kinds = base::Json::array();
  // The registry cannot be null here, because the constructor replaces a missing one.
  for (const std::string& kind : spec_policies_->kinds()) kinds.push_back(kind);  // byte order

  using C = DecayCounter;
  base::Json out = base::Json::object();
  out["edges_decayed"] = counter(C::edges_decayed);
  out["nodes_decayed"] = counter(C::nodes_decayed);
  out["edges_at_floor"] = counter(C::edges_at_floor);
  out["nodes_at_floor"] = counter(C::nodes_at_floor);
  out["edge_decay_rate"] = s.edge_decay_rate;
  out["node_decay_rate"] = s.node_decay_rate;
  out["accelerated_factor"] = s.accelerated_factor;
  out["nodes_with_resistance"] = with_resistance;
  out["nodes_expired"] = counter(C::nodes_expired);
  out["nodes_hard_deleted"] = counter(C::nodes_hard_deleted);
  out["nodes_with_expiration"] = with_expiration;
  out["nodes_pending_expiration"] = pending_expiration;
  out["gateways_protected"] = counter(C::gateways_protected);
  out["total_gateway_nodes"] = gateway_nodes;
  out["enable_gateway_resistance"] = s.enable_gateway_resistance;
  out["gateway_decay_resistance"] = s.gateway_decay_resistance;
  // Tells whether a registry is set, even one without domains; an empty registry still protects no
  // gateway.
  out["has_domain_registry"] = registry != nullptr;
  out["nodes_with_spec_policy_decay"] = counter(C::nodes_with_spec_policy_decay);
  out["registered_spec_policy_kinds"] = std::move(kinds);
  out["total_goal_nodes"] = goal_nodes;
  out["nodes_with_streaming_decay"] = counter(C::nodes_with_streaming_decay);
  out["clusters_decayed"] = counter(C::clusters_decayed);
  out["clusters_became_dormant"] = counter(C::clusters_became_dormant);
  out["clusters_reactivated"] = counter(C::clusters_reactivated);
  out["clusters_at_floor"] = counter(C::clusters_at_floor);
  out["clusters_with_hierarchical_decay"] = counter(C::clusters_with_hierarchical_decay);
  out["total_clusters"] = total_clusters;
  out["dormant_clusters"] = dormant_clusters;
  out["cluster_decay_rate"] = s.cluster_decay_rate;
  out["cluster_dormant_threshold"] = s.cluster_dormant_threshold;
  out["enable_hierarchical_decay"] = s.enable_hierarchical_decay;
  out["hierarchical_decay_factor"] = s.hierarchical_decay_factor;
  out["enable_cluster_decay"] = s.enable_cluster_decay;
  out["edges_adapted"] = counter(C::edges_adapted);
  out["cycle_count"] = cycle_count();
  out["edges_with_msth_gain"] = counter(C::edges_with_msth_gain);
  out["nodes_with_msth_speculation_decay"] = counter(C::nodes_with_msth_speculation_decay);
  out["has_msth_engine"] = msth_engine() != nullptr;
  return out;
}

std::string DecayAgent::str() const {
  const DecaySettings s = settings();
  // Spells the flags True and False, as Python would print them.
  const auto py_bool = [](bool b) { return b ? "True" : "False"; };
  return std::string("DecayAgent(running=") + py_bool(is_running()) +
         ", edge_rate=" + base::float_repr(s.edge_decay_rate) + ", node_rate=" + base::float_repr(s.node_decay_rate) +
         ", cluster_rate=" + base::float_repr(s.cluster_decay_rate) +
         ", gateway_resistance=" + py_bool(s.enable_gateway_resistance) +
         ", cluster_decay=" + py_bool(s.enable_cluster_decay) + ")";
}

}  // namespace orvel::agents
