/*
 * Decides which domains deserve attention right now and shares that decision with other agents.
 * Each cycle of the allocator turns hot-cache nodes, recent events, goal events and affect
 * readings into per-domain tallies, merges them into one score per domain, and keeps the strongest
 * as the focus. The focus gives an urgency level and a set of node ids, is damped against the
 * previous result and is then published as an immutable snapshot. Only after publishing does the
 * cycle emit events, wake agents and change their intervals. Separate mutexes guard events,
 * registered agents, snapshot and statistics, while the mixin reads the snapshot to rank or filter
 * nodes.
 */
#include "orvel/agents/attention_allocator.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "orvel/base/errors.hpp"
#include "orvel/base/format.hpp"
#include "orvel/base/log.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"

namespace orvel::agents {

namespace {

// A function-local static is built on first use, so the logger does not depend on the order in
// which globals of different translation units are initialised.
const base::Logger& attention_allocator_logger() {
  static const base::Logger& l = base::get_logger("orvel.events.attention_allocator");
  return l;
}

// The kinds the allocator listens to, in subscription order.
constexpr events::EventType kAttentionIntakeKinds[] = {
    events::EventType::NODE_CREATED,
    events::EventType::NODE_UPDATED,
    events::EventType::CONVERSATION_MESSAGE,
    events::EventType::CONVERSATION_TURN_COMPLETE,
    events::EventType::GOAL_CREATED,
    events::EventType::GOAL_ACCEPTED,
    events::EventType::SENSORIAL_DELTA_SIGNIFICANT,
    events::EventType::SENSORIAL_CROSS_MODAL_CONFLICT,
    events::EventType::SENSORIAL_TEMPORAL_PATTERN,
};

// These kinds get the larger boost in _compute_recent_event_domains, and there only for the
// "domain" entry, not for the "domains" list.
bool is_sensorial_boost_kind(events::EventType type) {
  return type == events::EventType::SENSORIAL_DELTA_SIGNIFICANT || type == events::EventType::SENSORIAL_CROSS_MODAL_CONFLICT ||
         type == events::EventType::SENSORIAL_TEMPORAL_PATTERN;
}

// The affect dimension an event of this kind stirs; none for other kinds.
const char* affect_dimension_of(events::EventType type) {
  // Keep this switch in step with kAttentionIntakeKinds: a kind subscribed there without a case
  // here still counts in the recent-event tally but adds nothing to the affect signal. The
  // returned text is also the key looked up in the affect vector, so it must match a dimension
  // name exactly.
  switch (type) {
    case events::EventType::NODE_CREATED:
    case events::EventType::NODE_UPDATED:
    case events::EventType::SENSORIAL_TEMPORAL_PATTERN:
      return "curiosity";
    case events::EventType::CONVERSATION_MESSAGE:
    case events::EventType::CONVERSATION_TURN_COMPLETE:
      return "engagement";
    case events::EventType::GOAL_CREATED:
    case events::EventType::GOAL_ACCEPTED:
    case events::EventType::SENSORIAL_DELTA_SIGNIFICANT:
      return "urgency";
    case events::EventType::SENSORIAL_CROSS_MODAL_CONFLICT:
      return "caution";
    default:
      return nullptr;
  }
}

// Raises by one step at most, with URGENT as the ceiling. The caller compares input and result to
// learn whether anything changed.
AttentionUrgency escalated(AttentionUrgency urgency) {
  switch (urgency) {
    case AttentionUrgency::AMBIENT:
      return AttentionUrgency::INTERESTED;
    case AttentionUrgency::INTERESTED:
      return AttentionUrgency::FOCUSED;
    case AttentionUrgency::FOCUSED:
    case AttentionUrgency::URGENT:
      return AttentionUrgency::URGENT;
  }
  // Reached only by a value outside the four enumerators, which is passed back unchanged.
  return urgency;
}

// The texts of a JSON value that should be a list of domains: a text gives
// itself; in a list, the non-empty texts; anything else nothing.
void append_domain_texts(const base::Json& value, bool text_counts, std::vector<std::string>& out) {
  if (value.is_string()) {
    // With text_counts false a bare text yields nothing, which is how "domains" and "tags" are
    // held to being real lists.
    if (text_counts && !value.get_ref<const std::string&>().empty()) out.push_back(value.get<std::string>());
    return;
  }
  if (!value.is_array()) return;
  // Repeated texts are kept, so a list such as ["a", "a"] later adds two to the tally of "a".
  // Entries of other types are skipped without rejecting the rest of the list.
  for (const base::Json& entry : value) {
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) out.push_back(entry.get<std::string>());
  }
}

// Entries of an event's data under `key` (or nothing when absent).
const base::Json* data_entry(const events::Event& event, const char* key) {
  // The result points into the event's own data, so it must not outlive the event. An entry that
  // is present but JSON null gives a non-null pointer, so callers still have to check the type.
  const base::Json& data = event.data();
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// "domain" read as a list (a text counts as a list of itself).
std::vector<std::string> event_domain_list(const events::Event& event) {
  std::vector<std::string> out;
  if (const base::Json* v = data_entry(event, "domain")) append_domain_texts(*v, true, out);
  return out;
}

// "domains", only when it is a list.
std::vector<std::string> event_domains_list(const events::Event& event) {
  std::vector<std::string> out;
  if (const base::Json* v = data_entry(event, "domains")) append_domain_texts(*v, false, out);
  return out;
}

// An empty tally sums to 0.0, which _merge_domain_signals has to replace before dividing.
double tally_sum(const DomainTally& tally) {
  double total = 0.0;
  for (const auto& [domain, value] : tally) total += value;
  return total;
}

// Runs before each range check because NaN compares false with both bounds and would otherwise
// pass as being in range.
void require_finite(const char* field, double value) {
  if (!std::isfinite(value)) throw base::ValueError(fmt::format("{}: must be a finite number", field));
}

// Both ends are inclusive, so a weight of exactly 0.0 or 1.0 is accepted.
void require_between(const char* field, double value, double low, double high) {
  require_finite(field, value);
  if (value < low || value > high) {
    throw base::ValueError(fmt::format("{}: must be between {} and {}, got {}", field, base::float_repr(low),
                                       base::float_repr(high), base::float_repr(value)));
  }
}

void require_at_least(const char* field, double value, double low) {
  require_finite(field, value);
  if (value < low) {
    throw base::ValueError(fmt::format("{}: must be at least {}, got {}", field, base::float_repr(low),
                                       base::float_repr(value)));
  }
}

// Domain sizes sorted by count, largest first; equal counts keep name order.
std::vector<std::pair<std::string, std::int64_t>> sizes_by_count(
    std::vector<std::pair<std::string, std::int64_t>> sizes) {
  // The name order for ties comes from the input: _identify_focus_nodes gathers sizes from a
  // sorted list of names, and the stable sort preserves that. The vector is taken by value, so the
  // member it is copied from keeps its order.
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sizes;
}

std::string join_sizes(const std::vector<std::pair<std::string, std::int64_t>>& sizes, const char* pair_sep,
                       const char* sep) {
  std::string out;
  for (const auto& [domain, count] : sizes) {
    // After the first pair the text holds at least a count, so testing for empty output is enough
    // to place separators between pairs and not in front.
    if (!out.empty()) out += sep;
    out += domain;
    out += pair_sep;
    out += std::to_string(count);
  }
  return out;
}

// Weights and order are dropped on purpose of comparison: two contexts with the same domains at
// different weights give equal sets.
std::unordered_set<std::string> focus_names(const AttentionContext& context) {
  std::unordered_set<std::string> names;
  for (const DomainFocus& f : context.focus_domains) names.insert(f.domain);
  return names;
}

// Adapts a live memory graph to the narrow view the allocator needs. It shares ownership of the
// graph, so the graph stays alive as long as the view does.
class MemoryGraphAttentionView final : public AttentionGraphView {
 public:
  explicit MemoryGraphAttentionView(std::shared_ptr<core::MemoryGraph> graph) : graph_(std::move(graph)) {
    if (!graph_) throw base::ValueError("graph must not be null");
  }

  std::optional<std::vector<CachedNode>> hot_cache_nodes() const override {
    // Held for the whole walk, because the cache list and the state and context of its nodes
    // belong to the graph and could change under the loop. The result can then be read without the
    // lock.
    const core::MemoryGraph::Lock held = graph_->lock();
    std::vector<CachedNode> out;
    for (const auto& node : graph_->hot_cache().nodes()) {
      // Null slots are skipped, but a node that is present must have a context, since that is
      // dereferenced unchecked. This view never returns an empty optional; a cache without nodes
      // gives an empty vector.
      if (!node) continue;
      out.push_back(CachedNode{node->state == core::NodeState::ACTIVE, node->context->domain});
    }
    return out;
  }

  std::unordered_set<std::string> active_node_ids_in_domains(
      const std::unordered_set<std::string>& domains) const override {
    return graph_->get_active_node_ids_in_domains(domains);
  }

 private:
  const std::shared_ptr<core::MemoryGraph> graph_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Records

std::string_view attention_urgency_text(AttentionUrgency urgency) {
  // These spellings go into events, statistics and wake reasons, and attention_urgency_from_text
  // parses by comparing with them, so changing one changes both directions.
  switch (urgency) {
    case AttentionUrgency::AMBIENT:
      return "ambient";
    case AttentionUrgency::INTERESTED:
      return "interested";
    case AttentionUrgency::FOCUSED:
      return "focused";
    case AttentionUrgency::URGENT:
      return "urgent";
  }
  return "<invalid AttentionUrgency>";
}

AttentionUrgency attention_urgency_from_text(std::string_view text) {
  // Matches by exact, case-sensitive comparison with attention_urgency_text, so "Urgent" is
  // rejected. A new enumerator has to be added to this list before its text can be parsed.
  for (AttentionUrgency u : {AttentionUrgency::AMBIENT, AttentionUrgency::INTERESTED, AttentionUrgency::FOCUSED,
                             AttentionUrgency::URGENT}) {
    if (attention_urgency_text(u) == text) return u;
  }
  throw base::ValueError(fmt::format("{} is not a valid AttentionUrgency", base::py_repr(text)));
}

// _wake_relevant_agents uses the number to tell a rise from a fall, so the enumerators must stay
// declared from the calmest to the most pressing.
int attention_urgency_ordinal(AttentionUrgency urgency) { return static_cast<int>(urgency); }

// Validates a copy of plain settings, so an AttentionConfig that exists has passed these checks.
// The interval multipliers are bounded so that 1.0 lies between them, which means an agent's base
// interval itself is within the range that _modulate_agents clamps to.
AttentionConfig::AttentionConfig(AttentionSettings settings) : AttentionSettings(settings) {
  if (max_focus_domains < 1 || max_focus_domains > 7) {
    throw base::ValueError(fmt::format("max_focus_domains: must be between 1 and 7, got {}", max_focus_domains));
  }
  require_between("working_memory_weight", working_memory_weight, 0.0, 1.0);
  require_between("recent_events_weight", recent_events_weight, 0.0, 1.0);
  require_between("active_goals_weight", active_goals_weight, 0.0, 1.0);
  require_between("affect_weight", affect_weight, 0.0, 0.3);
  require_between("urgency_affect_threshold", urgency_affect_threshold, 0.3, 1.0);
  require_between("caution_damping_factor", caution_damping_factor, 0.0, 1.0);
  require_at_least("context_window_seconds", context_window_seconds, 30.0);
  require_between("damping_factor", damping_factor, 0.0, 1.0);
  require_between("attention_bias", attention_bias, 0.0, 1.0);
  require_between("min_interval_multiplier", min_interval_multiplier, 0.1, 1.0);
  require_between("max_interval_multiplier", max_interval_multiplier, 1.0, 10.0);
  require_between("focus_strength_threshold", focus_strength_threshold, 0.0, 1.0);

  // The four signal weights sum to one.
  const double total = ((working_memory_weight + recent_events_weight) + active_goals_weight) + affect_weight;
  // A sum this close to one is accepted as it stands, so rounding in the given weights does not
  // cause them to be rewritten.
  if (std::abs(total - 1.0) < 0.001) return;
  // A moderate miss is rescaled and a large one is refused. Weights of 0.4, 0.4, 0.3 and 0.1 sum
  // to 1.2 and become about 0.333, 0.333, 0.25 and 0.083, while four weights of 0.1 sum to 0.4 and
  // throw.
  if (total < 0.5 || total > 1.5) {
    throw base::ValueError(fmt::format(
        "Signal weights sum to {:.3f}, expected ~1.0. WM={}, Events={}, Goals={}, Affect={}", total,
        base::float_repr(working_memory_weight), base::float_repr(recent_events_weight),
        base::float_repr(active_goals_weight), base::float_repr(affect_weight)));
  }
  working_memory_weight /= total;
  recent_events_weight /= total;
  active_goals_weight /= total;
  affect_weight /= total;
}

// The weight is checked at construction only. Code that assigns to the weight afterwards, as
// _apply_damping does, has to keep it within 0 to 1 itself.
DomainFocus::DomainFocus(std::string domain_, double weight_, std::string source_)
    : domain(std::move(domain_)), weight(weight_), source(std::move(source_)) {
  require_between("weight", weight, 0.0, 1.0);
}

// An absent domain and a focused domain of weight zero both give 0.0. Use is_domain_in_focus where
// that difference matters.
double AttentionContext::get_domain_weight(std::string_view domain) const {
  for (const DomainFocus& f : focus_domains) {
    if (f.domain == domain) return f.weight;
  }
  return 0.0;
}

// Both conditions are needed. Four equal domains weigh 0.25 each and leave the urgency ambient
// although domains exist, and affect can raise the urgency of a cycle that has no domains at all.
// Neither case counts as focused.
bool AttentionContext::is_focused() const {
  return urgency != AttentionUrgency::AMBIENT && !focus_domains.empty();
}

bool AttentionContext::is_domain_in_focus(std::string_view domain) const {
  return std::any_of(focus_domains.begin(), focus_domains.end(),
                     [&](const DomainFocus& f) { return f.domain == domain; });
}

std::optional<std::string> AttentionContext::get_top_domain() const {
  if (focus_domains.empty()) return std::nullopt;
  return focus_domains.front().domain;
}

base::Json AttentionContext::to_event_data() const {
  base::Json domains = base::Json::array();
  for (const DomainFocus& f : focus_domains) {
    domains.push_back(base::Json{{"domain", f.domain}, {"weight", f.weight}, {"source", f.source}});
  }
  base::Json data = base::Json::object();
  data["focus_domains"] = std::move(domains);
  data["urgency"] = std::string(attention_urgency_text(urgency));
  // Only the number of focus nodes is sent. A subscriber that needs the ids has to take them from
  // the context snapshot.
  data["focus_node_count"] = focus_node_ids.size();
  data["computed_at"] = base::format_iso(computed_at);
  data["working_memory_node_count"] = working_memory_node_count;
  data["recent_event_count"] = recent_event_count;
  data["active_goal_count"] = active_goal_count;
  data["affect_event_count"] = affect_event_count;
  return data;
}

AgentAttentionProfile::AgentAttentionProfile(std::string agent_name_, double base_interval_,
                                             double domain_relevance_, bool interval_modulatable_,
                                             bool content_filterable_)
    : agent_name(std::move(agent_name_)),
      base_interval(base_interval_),
      domain_relevance(domain_relevance_),
      interval_modulatable(interval_modulatable_),
      content_filterable(content_filterable_) {
  // The lower bound keeps the interval positive, so the wake floor and the re-paced interval
  // derived from it in the allocator are positive too.
  require_at_least("base_interval", base_interval, 1.0);
  require_between("domain_relevance", domain_relevance, 0.0, 1.0);
}

// The name "focus_set_size" is what ties this bound to the observe and observe_unknown calls in
// _identify_focus_nodes, so it must be spelled the same in all of them. The list is built once and
// shared.
const std::vector<core::Invariant>& focus_invariants() {
  static const std::vector<core::Invariant> invariants = {core::Invariant(
      "focus_set_size", static_cast<double>(MAX_FOCUS_NODES_BEFORE_ALARM),
      "node ids in this cycle's focus set. NOT `len(focus_domains)`, which is capped at 3 by construction and "
      "reads exactly the same whether the one focused domain resolved to 40 nodes or to 120,000 -- the "
      "count-shaped metric here is incapable of seeing the harm.",
      "attention allocator test: a focus domain resolving to 12,000 active nodes makes the cycle's check report "
      "focus_set_size above its bound, which a focus set that no longer discriminates would do.",
      "S1486 completed the domain index, which until then knew only materialised nodes; that removed an "
      "accidental ceiling on the focus set that this path relied on, so the focus set no longer discriminates.",
      "max")};
  return invariants;
}

std::shared_ptr<AttentionGraphView> memory_graph_attention_view(std::shared_ptr<core::MemoryGraph> graph) {
  return std::make_shared<MemoryGraphAttentionView>(std::move(graph));
}

// ---------------------------------------------------------------------------
// Construction, intake and registry

AttentionAllocator::AttentionAllocator(std::shared_ptr<const AttentionGraphView> graph,
                                       std::shared_ptr<events::EventBus> bus, std::optional<AttentionConfig> config,
                                       double interval,
                                       std::shared_ptr<AffectiveStateManager> affective_state_manager,
                                       AgentOptions options)
    : CognitiveAgent(std::string(AGENT_NAME), std::move(bus), with_interval(std::move(options), interval)),
      graph_(std::move(graph)),
      config_(config ? std::move(*config) : AttentionConfig()),
      affective_state_manager_(std::move(affective_state_manager)),
      contract_("attention", focus_invariants(), attention_allocator_logger()) {
  // A null graph is refused here, so the signal and focus steps can use the view without testing
  // it.
  if (!graph_) throw base::ValueError("Agent attention_allocator: graph must not be null");
  // An empty ambient context is in place before any cycle runs. It keeps context_ non-null, so
  // readers can dereference the snapshot at once and the first cycle has a previous context to
  // compare with.
  auto initial = std::make_shared<AttentionContext>();
  initial->computed_at = clock().now();
  context_ = std::move(initial);
}

// Wraps the graph in a view and delegates. A null graph throws while the view is being built,
// before the main constructor runs.
AttentionAllocator::AttentionAllocator(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                                       std::optional<AttentionConfig> config, double interval,
                                       std::shared_ptr<AffectiveStateManager> affective_state_manager,
                                       AgentOptions options)
    : AttentionAllocator(std::shared_ptr<const AttentionGraphView>(memory_graph_attention_view(std::move(graph))),
                         std::move(bus), std::move(config), interval, std::move(affective_state_manager),
                         std::move(options)) {}

void AttentionAllocator::setup() {
  // setup runs at every start; a second set of subscriptions would count each
  // event twice and wake the loop twice.
  if (subscribed_.load(std::memory_order_acquire)) return;
  for (events::EventType kind : kAttentionIntakeKinds) {
    // The handler captures this, so no event may be delivered to it after the allocator is
    // destroyed.
    subscribe(kind, [this](const events::Event& event) { _on_event(event); });
  }
  subscribed_.store(true, std::memory_order_release);
}

// Runs when the bus delivers an event and does no more than store it; the next cycle does the
// analysis. Once the limit is passed the oldest events are dropped, so a busy period can push out
// events that are still inside the time window.
void AttentionAllocator::_on_event(const events::Event& event) {
  std::lock_guard lk(events_mu_);
  recent_events_.push_back(event);
  while (recent_events_.size() > ATTENTION_RECENT_EVENT_LIMIT) recent_events_.pop_front();
}

std::vector<events::Event> AttentionAllocator::recent_events() const {
  std::lock_guard lk(events_mu_);
  return {recent_events_.begin(), recent_events_.end()};
}

// Files the agent under the profile's agent_name, not under a name read from the agent.
// Registering the same name again replaces both entries. The agent is held weakly, so registration
// does not keep it alive and later steps must lock the pointer before use.
void AttentionAllocator::register_agent(const std::shared_ptr<CognitiveAgent>& agent,
                                        const AgentAttentionProfile& profile) {
  {
    std::lock_guard lk(agents_mu_);
    agent_profiles_.insert_or_assign(profile.agent_name, profile);
    managed_agents_.insert_or_assign(profile.agent_name, agent);
  }
  attention_allocator_logger()->info("Registered agent '{}' for attention (relevance={}, modulatable={})",
                                     profile.agent_name, base::float_repr(profile.domain_relevance),
                                     profile.interval_modulatable ? "True" : "False");
}

// Removes the profile, the agent and its wake time under one lock, so _modulate_agents sees the
// registration either whole or gone. An unknown name is harmless, and an agent that has already
// been destroyed is removed without a log line.
void AttentionAllocator::unregister_agent(const std::string& agent_name) {
  bool restored = false;
  {
    std::lock_guard lk(agents_mu_);
    const std::optional<AgentAttentionProfile> profile = agent_profiles_.pop(agent_name);
    const std::optional<std::weak_ptr<CognitiveAgent>> agent = managed_agents_.pop(agent_name);
    last_wake_monotonic_.erase(agent_name);
    if (profile && agent) {
      if (const std::shared_ptr<CognitiveAgent> live = agent->lock()) {
        // Must happen while agents_mu_ is held. _modulate_agents checks the registration and sets
        // its interval under the same lock, so it cannot overwrite the base interval given back
        // here.
        live->set_interval(profile->base_interval);  // an atomic store: calls nothing of the agent
        restored = true;
      }
    }
  }
  if (restored) attention_allocator_logger()->info("Unregistered agent '{}', restored interval", agent_name);
}

// Hands out the shared pointer under the lock and nothing more. The context behind it is not
// changed after publishing, so a reader can hold on to it across cycles and still see one
// consistent result.
std::shared_ptr<const AttentionContext> AttentionAllocator::context_snapshot() const {
  std::lock_guard lk(context_mu_);
  return context_;
}

std::shared_ptr<const AttentionContext> AttentionAllocator::_publish(std::shared_ptr<const AttentionContext> context) {
  // Besides being the return value, this reference keeps the old context alive through the swap,
  // so it is not destroyed while context_mu_ is held.
  std::shared_ptr<const AttentionContext> previous = context_;  // only the cycle's thread replaces it
  {
    std::lock_guard lk(context_mu_);
    context_ = std::move(context);
  }
  return previous;
}

// Copies the whole context, including the set of focus node ids, which can be large. Callers that
// only read are cheaper with context_snapshot.
AttentionContext AttentionAllocator::get_context() const { return *context_snapshot(); }

double AttentionAllocator::get_domain_weight(std::string_view domain) const {
  return context_snapshot()->get_domain_weight(domain);
}

bool AttentionAllocator::is_in_focus(const core::MemoryNode& node) const {
  const std::vector<std::string> domains = node.context->domain;
  const std::shared_ptr<const AttentionContext> context = context_snapshot();
  // Without a focus every node counts as in focus, so callers do not starve in quiet periods. With
  // a focus the test goes by domain alone and does not look at focus_node_ids.
  if (!context->is_focused()) return true;
  return std::any_of(domains.begin(), domains.end(),
                     [&](const std::string& d) { return context->is_domain_in_focus(d); });
}

template <typename F>
void AttentionAllocator::update_stats(F&& change) {
  // The callable runs with stats_mu_ held, so it should only change the counters and must not call
  // update_stats or get_attention_stats again.
  std::lock_guard lk(stats_mu_);
  change(attention_stats_);
}

AttentionAllocatorStats AttentionAllocator::get_attention_stats() const {
  std::lock_guard lk(stats_mu_);
  return attention_stats_.copy();
}

// ---------------------------------------------------------------------------
// The cycle

void AttentionAllocator::process() {
  const double start = clock().monotonic();
  // Opens the contract's cycle before _identify_focus_nodes reports the focus set size;
  // contract_.check near the end then judges what this cycle reported.
  contract_.begin_cycle();

  const DomainTally wm_domains = _compute_working_memory_domains();
  const DomainTally event_domains = _compute_recent_event_domains();
  const DomainTally goal_domains = _compute_active_goal_domains();
  const DomainTally affect_domains = _compute_affect_domain_signal();
  const DomainTally combined = _merge_domain_signals(wm_domains, event_domains, goal_domains, affect_domains);

  std::vector<DomainFocus> focus_domains = _select_focus_domains(combined);
  AttentionUrgency urgency = _compute_urgency(focus_domains);
  // Urgency comes from the fresh weights, plus the affect step, and is not worked out again after
  // damping. A change in the signals therefore shows in the urgency at once, even while the
  // weights are still moving gradually.
  urgency = _apply_affect_urgency_escalation(urgency);
  std::unordered_set<std::string> focus_node_ids = _identify_focus_nodes(focus_domains);
  // Read now because the set is moved into the new context a few statements later.
  const std::size_t raw_focus_size = focus_node_ids.size();

  auto built = std::make_shared<AttentionContext>();
  built->focus_domains = std::move(focus_domains);
  built->urgency = urgency;
  built->focus_node_ids = std::move(focus_node_ids);
  built->computed_at = clock().now();
  // Counts domain mentions, not distinct nodes: one active node with two domains adds 2. This
  // tally and the goal tally grow in steps of 1.0, so the cast loses nothing, whereas the event
  // and affect tallies are weighted and are rounded instead.
  built->working_memory_node_count = static_cast<std::int64_t>(tally_sum(wm_domains));
  built->recent_event_count = base::py_round_int(tally_sum(event_domains));
  built->active_goal_count = static_cast<std::int64_t>(tally_sum(goal_domains));
  built->affect_event_count = base::py_round_int(tally_sum(affect_domains));

  // Damping has to come before publishing, because it reads context_ as the previous cycle's
  // result. After _publish that member already holds the new one.
  const std::shared_ptr<const AttentionContext> new_context = _apply_damping(std::move(built));
  const std::shared_ptr<const AttentionContext> old_context = _publish(new_context);

  // These three steps run after the new context is visible, so a subscriber or a woken agent that
  // asks for the snapshot gets this cycle's result or a later one. They compare the two contexts
  // passed in and do not read context_ again.
  _emit_attention_events(*old_context, *new_context);
  _wake_relevant_agents(*old_context, *new_context);
  _modulate_agents(*new_context);

  update_stats([&](AttentionAllocatorStats& s) {
    s.cycles_processed += 1;
    s.current_focus_domains.clear();
    for (const DomainFocus& f : new_context->focus_domains) s.current_focus_domains.push_back(f.domain);
    s.current_urgency = std::string(attention_urgency_text(new_context->urgency));
  });

  const std::vector<std::pair<std::string, std::int64_t>> sorted_sizes = sizes_by_count(focus_domain_sizes_);
  std::string context_text = std::to_string(new_context->focus_domains.size()) + " focus domain(s), urgency " +
                             std::string(attention_urgency_text(new_context->urgency));
  if (!sorted_sizes.empty()) context_text += "; by domain: " + join_sizes(sorted_sizes, "=", ", ");
  // Comes last among the working steps, after publishing, waking and re-pacing, so the outcome of
  // the check does not hold back this cycle's context.
  contract_.check(context_text);

  const double duration_ms = (clock().monotonic() - start) * 1000.0;
  // Only cycles at or above the threshold are logged. The duration covers everything from the
  // first signal to the contract check.
  if (duration_ms >= ATTENTION_CYCLE_LOG_THRESHOLD_MS) {
    const std::string domains = sorted_sizes.empty() ? std::string("none") : join_sizes(sorted_sizes, ":", ",");
    attention_allocator_logger()->info(base::pct("[ATTENTION] cycle %.0fms focus_set raw=%d domains=%s",
                                                 base::py_round(duration_ms, 0), raw_focus_size, domains));
  }
}

// ---------------------------------------------------------------------------
// Signals

DomainTally AttentionAllocator::_compute_working_memory_domains() const {
  DomainTally tally;
  try {
    // An empty optional means the view has no cache to report, and a thrown exception is logged
    // and absorbed. Either way the cycle goes on with the other signals. If the failure comes
    // midway, whatever was tallied so far is kept.
    const std::optional<std::vector<AttentionGraphView::CachedNode>> nodes = graph_->hot_cache_nodes();
    if (!nodes) return tally;
    for (const AttentionGraphView::CachedNode& node : *nodes) {
      if (!node.active) continue;
      for (const std::string& domain : node.domains) {
        if (!domain.empty()) tally[domain] += 1.0;
      }
    }
  } catch (const std::exception& e) {
    attention_allocator_logger()->debug("Working memory domain extraction failed: {}", e.what());
  }
  return tally;
}

// Returns copies, so callers can read the events without holding events_mu_ against incoming
// deliveries. An event exactly at the cutoff is included.
std::vector<events::Event> AttentionAllocator::events_in_window() const {
  const base::Timestamp now = clock().now();
  const double window_us = config_.context_window_seconds * 1e6;
  // A window reaching before the earliest representable time takes everything.
  const double cutoff_us = static_cast<double>(now.us) - window_us;
  // The bound sits just inside the range of a 64-bit integer, so llround is not given a value it
  // cannot represent. In that case the cutoff is a dummy and the flag lets every event through.
  const bool everything = cutoff_us <= -9.0e18;
  const base::Timestamp cutoff(everything ? 0 : static_cast<std::int64_t>(std::llround(cutoff_us)));
  std::vector<events::Event> out;
  std::lock_guard lk(events_mu_);
  for (const events::Event& event : recent_events_) {
    if (everything || event.timestamp() >= cutoff) out.push_back(event);
  }
  return out;
}

DomainTally AttentionAllocator::_compute_recent_event_domains() const {
  DomainTally tally;
  for (const events::Event& event : events_in_window()) {
    // The two entries are counted separately. A sensorial event with domain "a" and domains ["a",
    // "b"] gives "a" the boost plus 1.0 and "b" 1.0; for other kinds "a" gets 2.0.
    const double boost = is_sensorial_boost_kind(event.type()) ? ATTENTION_SENSORIAL_DOMAIN_BOOST : 1.0;
    for (const std::string& domain : event_domain_list(event)) tally[domain] += boost;
    for (const std::string& domain : event_domains_list(event)) tally[domain] += 1.0;
  }
  return tally;
}

DomainTally AttentionAllocator::_compute_active_goal_domains() const {
  DomainTally tally;
  // The queue is read in place here and not through a copy, so the lock has to stay held for the
  // whole loop.
  std::lock_guard lk(events_mu_);
  for (const events::Event& event : recent_events_) {
    if (event.type() != events::EventType::GOAL_CREATED && event.type() != events::EventType::GOAL_ACCEPTED) continue;
    if (const base::Json* domain = data_entry(event, "domain");
        domain && domain->is_string() && !domain->get_ref<const std::string&>().empty()) {
      tally[domain->get<std::string>()] += 1.0;
    }
    if (const base::Json* tags = data_entry(event, "tags"); tags && tags->is_array()) {
      std::vector<std::string> texts;
      append_domain_texts(*tags, false, texts);
      for (const std::string& tag : texts) tally[tag] += 1.0;
    }
  }
  return tally;
}

// Each event in the window adds the current reading of its kind's dimension to each of its
// domains. With curiosity at 0.5, two NODE_CREATED events in "a" give "a" 1.0 before caution is
// applied. Without a manager, or when the vector cannot be read, the tally stays empty and the
// affect signal contributes nothing.
DomainTally AttentionAllocator::_compute_affect_domain_signal() const {
  DomainTally tally;
  if (!affective_state_manager_) return tally;
  std::map<std::string, double> vector;
  try {
    vector = affective_state_manager_->get_affect_vector();
  } catch (const std::exception& e) {
    attention_allocator_logger()->debug("Affect vector unavailable, affect left out: {}", e.what());
    return tally;
  }
  for (const events::Event& event : events_in_window()) {
    const char* dimension = affect_dimension_of(event.type());
    if (!dimension) continue;
    const auto it = vector.find(dimension);
    if (it == vector.end()) continue;
    const double value = it->second;
    std::vector<std::string> domains = event_domain_list(event);
    for (std::string& d : event_domains_list(event)) domains.push_back(std::move(d));
    for (const std::string& domain : domains) tally[domain] += value;
  }
  if (!tally.empty()) {
    const auto caution = vector.find("caution");
    // Thrown outside the try above, so a vector without this dimension ends the calculation with
    // an error, unlike a failed read, which is absorbed. It is checked only when some domain was
    // tallied.
    if (caution == vector.end()) throw base::KeyError("affect vector has no 'caution' dimension");
    const double damping = 1.0 - caution->second * config_.caution_damping_factor;
    for (auto& [domain, value] : tally) value *= damping;
  }
  return tally;
}

DomainTally AttentionAllocator::_merge_domain_signals(const DomainTally& wm_domains,
                                                      const DomainTally& event_domains,
                                                      const DomainTally& goal_domains,
                                                      const DomainTally& affect_domains) {
  // Seeds each domain named by any signal with zero, so the scoring loop can run over one complete
  // set and a domain missing from a signal simply gets 0.0 from it.
  DomainTally combined;
  for (const DomainTally* tally : {&wm_domains, &event_domains, &goal_domains, &affect_domains}) {
    for (const auto& [domain, value] : *tally) combined.emplace(domain, 0.0);
  }
  if (combined.empty()) return combined;

  const auto total_of = [](const DomainTally& tally) {
    const double total = tally_sum(tally);
    // An empty signal would divide zero by zero. Using 1.0 makes its share 0.0 for each domain.
    return total == 0.0 ? 1.0 : total;
  };
  const auto value_of = [](const DomainTally& tally, const std::string& domain) {
    const auto it = tally.find(domain);
    return it == tally.end() ? 0.0 : it->second;
  };
  const double wm_total = total_of(wm_domains);
  const double events_total = total_of(event_domains);
  const double goals_total = total_of(goal_domains);
  const double affect_total = total_of(affect_domains);
  // Each tally is turned into shares before weighting, so a signal with many items does not drown
  // one with few. A tally of "a" 3 and "b" 1 under a weight of 0.4 gives 0.3 and 0.1. An empty
  // signal's weight is not handed to the others, so scores then add up to less than one.
  for (auto& [domain, score] : combined) {
    const double wm = value_of(wm_domains, domain) / wm_total * config_.working_memory_weight;
    const double ev = value_of(event_domains, domain) / events_total * config_.recent_events_weight;
    const double goal = value_of(goal_domains, domain) / goals_total * config_.active_goals_weight;
    const double affect = value_of(affect_domains, domain) / affect_total * config_.affect_weight;
    score = ((wm + ev) + goal) + affect;
  }
  const auto scored = static_cast<std::int64_t>(combined.size());
  update_stats([&](AttentionAllocatorStats& s) { s.total_domain_scores_computed += scored; });
  return combined;
}

// ---------------------------------------------------------------------------
// Selection, urgency, focus nodes, damping

std::vector<DomainFocus> AttentionAllocator::_select_focus_domains(const DomainTally& combined) const {
  std::vector<std::pair<std::string, double>> kept;
  for (const auto& [domain, score] : combined) {
    // The threshold applies to the merged score, before the kept scores are rescaled, so a domain
    // can miss it however few rivals it has.
    if (score >= config_.focus_strength_threshold) kept.emplace_back(domain, score);
  }
  if (kept.empty()) return {};
  // The stable sort leaves equal scores in the order of the tally, and sorting before the cut
  // ensures that the weakest domains are the ones dropped.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (kept.size() > static_cast<std::size_t>(config_.max_focus_domains)) {
    kept.resize(static_cast<std::size_t>(config_.max_focus_domains));
  }
  double total = 0.0;
  for (const auto& [domain, score] : kept) total += score;
  // Possible when the threshold is 0.0 and the kept scores are all zero. Returning no focus avoids
  // the division below.
  if (total <= 0.0) return {};
  std::vector<DomainFocus> focus;
  focus.reserve(kept.size());
  // Weights are shares among the kept domains only: scores 0.3 and 0.1 become 0.75 and 0.25, and a
  // single kept domain gets 1.0. The cap at 1.0 stops a rounding error from tripping the range
  // check in DomainFocus.
  for (auto& [domain, score] : kept) focus.emplace_back(std::move(domain), std::min(1.0, score / total), "combined");
  return focus;
}

// Measures how concentrated the focus is, not how strong the raw scores were. One kept domain
// weighs 1.0 and is urgent, two equal ones weigh 0.5 and are focused, three weigh about 0.33 and
// are interested, and four weigh 0.25 and stay ambient.
AttentionUrgency AttentionAllocator::_compute_urgency(const std::vector<DomainFocus>& focus_domains) {
  if (focus_domains.empty()) return AttentionUrgency::AMBIENT;
  double strongest = focus_domains.front().weight;
  for (const DomainFocus& f : focus_domains) strongest = std::max(strongest, f.weight);
  if (strongest >= 0.75) return AttentionUrgency::URGENT;
  if (strongest >= 0.5) return AttentionUrgency::FOCUSED;
  if (strongest >= 0.3) return AttentionUrgency::INTERESTED;
  return AttentionUrgency::AMBIENT;
}

AttentionUrgency AttentionAllocator::_apply_affect_urgency_escalation(AttentionUrgency urgency) {
  if (!affective_state_manager_) return urgency;
  double reading = 0.0;
  try {
    reading = affective_state_manager_->get_dimension("urgency");
  } catch (const std::exception& e) {
    attention_allocator_logger()->debug("Affect urgency unavailable, urgency left as is: {}", e.what());
    // A failed reading changes nothing, so the urgency derived from the domains still stands.
    return urgency;
  }
  if (reading < config_.urgency_affect_threshold) return urgency;
  const AttentionUrgency raised = escalated(urgency);
  // The override event is emitted only for a real change, so an urgency that is already URGENT
  // sends none. As urgency is worked out afresh each cycle, the event repeats in each cycle in
  // which the reading stays at or above the threshold.
  if (raised != urgency) {
    base::Json data = base::Json::object();
    data["old_urgency"] = std::string(attention_urgency_text(urgency));
    data["new_urgency"] = std::string(attention_urgency_text(raised));
    data["affect_urgency_level"] = base::py_round(reading, 3);
    data["threshold"] = config_.urgency_affect_threshold;
    emit(events::create_event(events::EventType::AFFECT_URGENCY_OVERRIDE, std::move(data), name(), std::nullopt, clock()));
  }
  return raised;
}

std::unordered_set<std::string> AttentionAllocator::_identify_focus_nodes(
    const std::vector<DomainFocus>& focus_domains) {
  // process reads these sizes later for the check text and the slow-cycle log, so they are cleared
  // first; otherwise an unfocused cycle would report the domains of an earlier one.
  focus_domain_sizes_.clear();
  if (focus_domains.empty()) {
    // Reported as unknown and not as zero, because no selection took place and zero would look
    // like a measurement.
    contract_.observe_unknown("focus_set_size", "unfocused cycle: no focus domains, no selection performed");
    return {};
  }
  std::vector<std::string> names;
  for (const DomainFocus& f : focus_domains) names.push_back(f.domain);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::unordered_set<std::string> ids;
  try {
    std::vector<std::pair<std::string, std::int64_t>> sizes;
    for (const std::string& domain : names) {
      // Domains are queried one at a time to get a size for each. A node in two domains counts in
      // both sizes but once in the union: sizes 40 and 30 with 10 shared nodes give 60 ids.
      std::unordered_set<std::string> found = graph_->active_node_ids_in_domains({domain});
      sizes.emplace_back(domain, static_cast<std::int64_t>(found.size()));
      if (ids.empty()) {
        ids = std::move(found);
      } else {
        ids.merge(found);
      }
    }
    // Stored only once all domains have been resolved, so the member does not hold a partial list.
    focus_domain_sizes_ = std::move(sizes);
  } catch (const std::exception& e) {
    const std::string type = base::error_type_name(e);
    attention_allocator_logger()->warn(
        base::pct("[ATTENTION] focus node identification FAILED (%s: %s) -- the focus set is empty for this "
                  "cycle, which is indistinguishable from 'no node matched' to every consumer. This is a fault, "
                  "not a quiet graph.",
                  type, e.what()));
    // A failure throws away ids already gathered from earlier domains and reports the size as
    // unknown, so the contract is not shown a false zero. The focus domains and urgency of the
    // cycle remain in use.
    contract_.observe_unknown("focus_set_size",
                              "identification FAILED (" + type + "): the selection size is unmeasured, not zero");
    focus_domain_sizes_.clear();
    return {};
  }
  contract_.observe("focus_set_size", static_cast<double>(ids.size()));
  return ids;
}

// Blends each fresh weight with the weight the domain had before, then rescales to shares. With a
// factor of 0.3, a fresh 0.6 and an old 0.4 give 0.7 * 0.6 + 0.3 * 0.4 = 0.54. Domains that left
// the focus are not brought back, and urgency and node ids stay as computed this cycle.
std::shared_ptr<const AttentionContext> AttentionAllocator::_apply_damping(
    std::shared_ptr<const AttentionContext> new_context) const {
  const double d = config_.damping_factor;
  const AttentionContext& previous = *context_;  // only this thread replaces it
  // With no earlier focus there is nothing to blend with, so the first focus after a quiet period
  // takes effect at full weight.
  if (d <= 0.0 || previous.focus_domains.empty()) return new_context;

  std::unordered_map<std::string, double> old_weights;
  for (const DomainFocus& f : previous.focus_domains) old_weights.emplace(f.domain, f.weight);

  // Works on a copy, as the context passed in is const and may be shared.
  auto damped = std::make_shared<AttentionContext>(*new_context);
  double total = 0.0;
  for (DomainFocus& f : damped->focus_domains) {
    const auto it = old_weights.find(f.domain);
    const double old = it == old_weights.end() ? 0.0 : it->second;
    f.weight = (1.0 - d) * f.weight + d * old;
    total += f.weight;
  }
  // Happens when the factor is 1.0 and no domain carries over, since each weight is then zero.
  // Dividing by 1.0 keeps them at zero where 0/0 would give NaN.
  if (total == 0.0) total = 1.0;
  for (DomainFocus& f : damped->focus_domains) f.weight = std::min(1.0, f.weight / total);
  return damped;
}

// ---------------------------------------------------------------------------
// Events, waking, re-pacing

void AttentionAllocator::_emit_attention_events(const AttentionContext& old_context,
                                                const AttentionContext& new_context) {
  // Sent every cycle, even when nothing changed, while the urgency event further down is sent only
  // on a difference.
  emit(events::create_event(events::EventType::ATTENTION_FOCUS_UPDATED, new_context.to_event_data(), name(), std::nullopt, clock()));
  if (new_context.urgency != old_context.urgency) {
    update_stats([](AttentionAllocatorStats& s) { s.urgency_changes += 1; });
    base::Json names = base::Json::array();
    for (const DomainFocus& f : new_context.focus_domains) names.push_back(f.domain);
    base::Json data = base::Json::object();
    data["old_urgency"] = std::string(attention_urgency_text(old_context.urgency));
    data["new_urgency"] = std::string(attention_urgency_text(new_context.urgency));
    data["focus_domains"] = std::move(names);
    emit(events::create_event(events::EventType::ATTENTION_URGENCY_CHANGED, std::move(data), name(), std::nullopt, clock()));
  }
  // Compares names as sets, so a new order or new weights of the same domains do not count as a
  // shift.
  if (focus_names(old_context) != focus_names(new_context)) {
    update_stats([](AttentionAllocatorStats& s) { s.focus_shifts += 1; });
  }
}

// Wakes agents early for one of two reasons: urgency rose, or a domain entered the focus that was
// not there before. A fall in urgency or a domain leaving wakes nobody.
void AttentionAllocator::_wake_relevant_agents(const AttentionContext& old_context,
                                               const AttentionContext& new_context) {
  AgentMap agents;
  ProfileMap profiles;
  {
    // Works on copies so that agents_mu_ is free while wake is called. Otherwise an agent that
    // reacted by registering or unregistering could block on the lock.
    std::lock_guard lk(agents_mu_);
    if (managed_agents_.empty()) return;
    agents = managed_agents_;
    profiles = agent_profiles_;
  }
  const bool risen =
      attention_urgency_ordinal(new_context.urgency) > attention_urgency_ordinal(old_context.urgency);
  const std::unordered_set<std::string> old_names = focus_names(old_context);
  std::vector<std::string> new_domains;
  for (const DomainFocus& f : new_context.focus_domains) {
    if (!old_names.contains(f.domain)) new_domains.push_back(f.domain);
  }
  // Sorted so that the reason text does not depend on the order of the focus.
  std::sort(new_domains.begin(), new_domains.end());
  new_domains.erase(std::unique(new_domains.begin(), new_domains.end()), new_domains.end());
  if (!risen && new_domains.empty()) return;

  std::vector<std::string> woken;
  std::string reason;
  const double now = clock().monotonic();
  for (const auto& [agent_name, weak] : agents) {
    const AgentAttentionProfile* profile = profiles.find(agent_name);
    if (!profile) continue;
    // The local shared pointer keeps the agent alive until its turn in the loop is over, even if
    // its owner lets go meanwhile.
    const std::shared_ptr<CognitiveAgent> agent = weak.lock();
    if (!agent) continue;  // gone: counts as absent
    // The least time between two wakes of the same agent. A base interval of 60 with a multiplier
    // of 0.5 means that a second wake within 30 seconds is skipped, even for a rise in urgency. An
    // agent with no recorded wake passes.
    const double floor = profile->base_interval * config_.min_interval_multiplier;
    {
      std::lock_guard lk(agents_mu_);
      const auto it = last_wake_monotonic_.find(agent_name);
      if (it != last_wake_monotonic_.end() && now - it->second < floor) continue;
    }
    // A rise in urgency wakes agents whatever their relevance; the relevance minimum applies only
    // when new domains are the sole cause. Both inputs are the same for the whole loop, so the
    // reason logged at the end fits every woken agent.
    if (risen) {
      reason = "urgency:" + std::string(attention_urgency_text(old_context.urgency)) + "->" +
               std::string(attention_urgency_text(new_context.urgency));
    } else {
      if (profile->domain_relevance < MIN_DOMAIN_RELEVANCE_FOR_WAKE) continue;
      reason = "new_domains:";
      for (std::size_t i = 0; i < new_domains.size(); ++i) reason += (i ? "," : "") + new_domains[i];
    }
    agent->wake();
    {
      std::lock_guard lk(agents_mu_);
      last_wake_monotonic_[agent_name] = now;
    }
    woken.push_back(agent_name);
  }
  if (woken.empty()) return;
  update_stats([&](AttentionAllocatorStats& s) { s.agents_woken += static_cast<std::int64_t>(woken.size()); });
  std::sort(woken.begin(), woken.end());
  std::string names;
  for (const std::string& n : woken) names += (names.empty() ? "" : ", ") + n;
  attention_allocator_logger()->debug("Sentinel wake: {} ({})", names, reason);
}

// Gives the factor by which an agent's interval is divided, pivoting at relevance 0.5, where it is
// 1.0. For URGENT, relevance 1.0 gives 4.0, 0.75 gives 2.5, 0.25 gives 0.625 and 0.0 gives 0.25.
// Relevant agents thus speed up while irrelevant ones slow down, and both branches meet without a
// jump.
double AttentionAllocator::_urgency_to_multiplier(AttentionUrgency urgency, double relevance) {
  double m = 1.0;
  switch (urgency) {
    case AttentionUrgency::AMBIENT:
      m = 1.0;
      break;
    case AttentionUrgency::INTERESTED:
      m = 1.5;
      break;
    case AttentionUrgency::FOCUSED:
      m = 2.0;
      break;
    case AttentionUrgency::URGENT:
      m = 4.0;
      break;
  }
  if (m == 1.0) return 1.0;
  if (relevance >= 0.5) return 1.0 + ((relevance - 0.5) * 2.0) * (m - 1.0);
  return 1.0 / m + (relevance * 2.0) * (1.0 - 1.0 / m);
}

void AttentionAllocator::_modulate_agents(const AttentionContext& context) {
  // Losing the focus puts agents back on their base interval at once, with no gradual return.
  if (!context.is_focused()) {
    _restore_all_intervals();
    return;
  }
  AgentMap agents;
  ProfileMap profiles;
  {
    std::lock_guard lk(agents_mu_);
    agents = managed_agents_;
    profiles = agent_profiles_;
  }
  for (const auto& [agent_name, profile] : profiles) {
    if (!profile.interval_modulatable) continue;
    const std::weak_ptr<CognitiveAgent>* weak = agents.find(agent_name);
    const std::shared_ptr<CognitiveAgent> agent = weak ? weak->lock() : nullptr;
    if (!agent) continue;
    const double relevance = profile.domain_relevance;
    const double factor = _urgency_to_multiplier(context.urgency, relevance);
    // Computed from the base interval, not the current one, so repeated cycles do not compound. At
    // URGENT with relevance 0.75, a base of 60 gives 60 / 2.5 = 24, which a minimum multiplier of
    // 0.5 then lifts to 30.
    double new_interval = profile.base_interval / factor;
    new_interval = std::max(profile.base_interval * config_.min_interval_multiplier,
                            std::min(profile.base_interval * config_.max_interval_multiplier, new_interval));
    double old_interval = 0.0;
    {
      // Set only while the agent is still filed under the name: an agent
      // unregistered since the copy keeps the base interval it was given back.
      // Both calls are atomic accesses that call nothing of the agent.
      std::lock_guard lk(agents_mu_);
      const std::weak_ptr<CognitiveAgent>* current = managed_agents_.find(agent_name);
      if (!current || current->lock() != agent) continue;
      old_interval = agent->interval();
      agent->set_interval(new_interval);
    }
    // The interval has already been set at this point; the half-second margin only decides whether
    // the change is counted and announced. The event is emitted after the lock is released, so its
    // subscribers may call back into the registry.
    if (std::abs(old_interval - new_interval) > 0.5) {
      update_stats([](AttentionAllocatorStats& s) { s.agents_modulated += 1; });
      base::Json data = base::Json::object();
      data["agent_name"] = agent_name;
      data["old_interval"] = base::py_round(old_interval, 1);
      data["new_interval"] = base::py_round(new_interval, 1);
      data["relevance"] = relevance;
      data["urgency"] = std::string(attention_urgency_text(context.urgency));
      emit(events::create_event(events::EventType::ATTENTION_AGENT_MODULATED, std::move(data), name(), std::nullopt, clock()));
    }
  }
}

// Leaves agents whose profile forbids modulation alone, just as _modulate_agents does, so an
// interval they set for themselves survives.
void AttentionAllocator::_restore_all_intervals() {
  std::lock_guard lk(agents_mu_);
  for (const auto& [agent_name, profile] : agent_profiles_) {
    if (!profile.interval_modulatable) continue;
    const std::weak_ptr<CognitiveAgent>* weak = managed_agents_.find(agent_name);
    if (!weak) continue;
    // An atomic store: calls nothing of the agent under the lock.
    if (const std::shared_ptr<CognitiveAgent> agent = weak->lock()) agent->set_interval(profile.base_interval);
  }
}

// ---------------------------------------------------------------------------
// The mixin

std::shared_ptr<const AttentionContext> AttentionAwareMixin::_get_attention_context() const {
  // A null result means no attention information, which the relevance, sorting and filtering
  // methods all treat like an unfocused context.
  if (!_attention_allocator) return nullptr;
  try {
    return _attention_allocator->context_snapshot();
  } catch (const std::exception& e) {
    attention_allocator_logger()->debug("Attention context unavailable, every node equally relevant: {}",
                                        e.what());
    return nullptr;
  }
}

double AttentionAwareMixin::_attention_relevance(const core::MemoryNode& node) const {
  // The shared pointer must stay in scope during the call, because the overload receives a bare
  // pointer into the snapshot.
  const std::shared_ptr<const AttentionContext> context = _get_attention_context();
  return _attention_relevance(node, context.get());
}

// Returns 1.0 when there is no focus, so every node ranks equally. Otherwise the best weight among
// the node's domains counts, not their sum, and a node with no focused domain and no place in the
// focus set gets 0.0.
double AttentionAwareMixin::_attention_relevance(const core::MemoryNode& node, const AttentionContext* context) {
  if (!context || !context->is_focused()) return 1.0;
  double max_weight = 0.0;
  for (const std::string& domain : node.context->domain) {
    max_weight = std::max(max_weight, context->get_domain_weight(domain));
  }
  // Membership in the focus set lifts a node to at least 0.8. An active node whose best domain
  // weighs 0.4 scores 0.8, while a node of the same domain that is not in the set stays at 0.4. A
  // weight already above 0.8 is kept.
  if (max_weight < 0.8 && context->focus_node_ids.contains(node.id)) max_weight = 0.8;
  return max_weight;
}

AttentionAwareMixin::NodeList AttentionAwareMixin::_prioritize_by_attention(NodeList nodes,
                                                                            std::optional<double> /*bias*/) const {
  // One snapshot serves the whole list, so all nodes are scored against the same cycle even if a
  // new context is published meanwhile.
  const std::shared_ptr<const AttentionContext> context = _get_attention_context();
  if (!context || !context->is_focused()) return nodes;
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(nodes.size());
  // Scores are computed once per node and sorted together with the index, so the comparison does
  // not repeat the domain lookups. List entries must not be null, as each is dereferenced.
  for (std::size_t i = 0; i < nodes.size(); ++i) order.emplace_back(_attention_relevance(*nodes[i], context.get()), i);
  // Stable, so nodes of equal relevance keep the order the caller gave them.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  NodeList sorted;
  sorted.reserve(nodes.size());
  for (const auto& [relevance, index] : order) sorted.push_back(nodes[index]);
  return sorted;
}

AttentionAwareMixin::NodeList AttentionAwareMixin::_filter_by_attention(NodeList nodes, double min_weight) const {
  const std::shared_ptr<const AttentionContext> context = _get_attention_context();
  // Without a focus nothing is dropped. A minimum of zero or less also returns the list as it is,
  // since no relevance is below zero.
  if (!context || !context->is_focused() || min_weight <= 0.0) return nodes;
  NodeList kept;
  for (const auto& node : nodes) {
    // The minimum is inclusive and the order of the kept nodes is unchanged. Because of the 0.8
    // floor, any minimum up to 0.8 lets every member of the focus set through, while the result
    // can be empty if no node qualifies.
    if (_attention_relevance(*node, context.get()) >= min_weight) kept.push_back(node);
  }
  return kept;
}

}  // namespace orvel::agents
