#pragma once
// Fixtures of the attention allocator tests: a graph view the test fills, an
// affect manager, stand-in agents that count their wakes, and an allocator
// whose cycle steps the tests can call.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/agent_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/agents/attention_allocator.hpp"
#include "orvel/events/bus.hpp"
#include "support/fake_clock.hpp"

namespace orvel::testing {

// A graph view the test fills. Domain queries are recorded; a domain may be
// set to throw, and every query may move the clock forward.
class FakeAttentionGraph : public orvel::agents::AttentionGraphView {
 public:
  using CachedNode = orvel::agents::AttentionGraphView::CachedNode;

  std::optional<std::vector<CachedNode>> hot_cache_nodes() const override {
    std::lock_guard lk(mu_);
    if (hot_cache_throws) throw orvel::base::RuntimeError("hot cache unreadable");
    return cache_;
  }

  std::unordered_set<std::string> active_node_ids_in_domains(
      const std::unordered_set<std::string>& domains) const override {
    std::lock_guard lk(mu_);
    if (clock_ && advance_per_query > 0) clock_->advance(advance_per_query);
    std::unordered_set<std::string> out;
    for (const std::string& d : domains) {
      queries_.push_back(d);
      if (throwing_domain && *throwing_domain == d) throw orvel::base::KeyError("domain index broken");
      const auto it = ids_.find(d);
      if (it != ids_.end()) out.insert(it->second.begin(), it->second.end());
    }
    return out;
  }

  // Active cached nodes with these domain lists (set_cache(nullopt): no cache).
  void set_cache(std::optional<std::vector<CachedNode>> nodes) {
    std::lock_guard lk(mu_);
    cache_ = std::move(nodes);
  }
  // One active cached node per domain name, `count` times each.
  void set_focus(const std::vector<std::pair<std::string, int>>& counts) {
    std::vector<CachedNode> nodes;
    for (const auto& [domain, count] : counts) {
      for (int i = 0; i < count; ++i) nodes.push_back(CachedNode{true, {domain}});
    }
    set_cache(std::move(nodes));
  }
  void set_ids(const std::string& domain, std::unordered_set<std::string> ids) {
    std::lock_guard lk(mu_);
    ids_[domain] = std::move(ids);
  }
  std::vector<std::string> queries() const {
    std::lock_guard lk(mu_);
    return queries_;
  }
  void advance_clock_on_query(FakeClock* clock, double seconds) {
    std::lock_guard lk(mu_);
    clock_ = clock;
    advance_per_query = seconds;
  }

  std::optional<std::string> throwing_domain;
  bool hot_cache_throws = false;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<CachedNode>> cache_ = std::vector<CachedNode>{};
  std::unordered_map<std::string, std::unordered_set<std::string>> ids_;
  mutable std::vector<std::string> queries_;
  FakeClock* clock_ = nullptr;
  double advance_per_query = 0.0;
};

// The host's affect: fixed values; either call may be set to throw.
class FakeAffect : public orvel::agents::AffectiveStateManager {
 public:
  std::map<std::string, double> vector;
  double urgency = 0.0;
  bool vector_throws = false;
  bool dimension_throws = false;
  std::atomic<int> dimension_calls{0};

  std::map<std::string, double> get_affect_vector() override {
    if (vector_throws) throw orvel::base::RuntimeError("affect offline");
    return vector;
  }
  double get_dimension(const std::string& name) override {
    dimension_calls.fetch_add(1);
    if (dimension_throws) throw orvel::base::RuntimeError("affect offline");
    return name == "urgency" ? urgency : 0.0;
  }
};

// An agent that does nothing but count the wakes it is given.
class StubAgent : public orvel::agents::CognitiveAgent {
 public:
  StubAgent(std::string name, std::shared_ptr<orvel::events::EventBus> bus, double interval)
      : CognitiveAgent(std::move(name), std::move(bus), options_with(interval)) {}

  void process() override {}
  void wake() override {
    if (throw_on_wake) throw orvel::base::RuntimeError("wake refused");
    wakes.fetch_add(1);
  }

  std::atomic<int> wakes{0};
  bool throw_on_wake = false;

 private:
  static orvel::agents::AgentOptions options_with(double interval) {
    orvel::agents::AgentOptions o;
    o.interval = interval;
    return o;
  }
};

inline std::shared_ptr<StubAgent> stub_agent(const std::string& name,
                                             const std::shared_ptr<orvel::events::EventBus>& bus,
                                             double interval = 3600.0) {
  return orvel::agents::make_agent<StubAgent>(name, bus, interval);
}

// The allocator with its cycle steps in reach of the tests.
class ProbeAllocator : public orvel::agents::AttentionAllocator {
 public:
  using AttentionAllocator::AttentionAllocator;
  using AttentionAllocator::_apply_affect_urgency_escalation;
  using AttentionAllocator::_apply_damping;
  using AttentionAllocator::_compute_active_goal_domains;
  using AttentionAllocator::_compute_affect_domain_signal;
  using AttentionAllocator::_compute_recent_event_domains;
  using AttentionAllocator::_compute_urgency;
  using AttentionAllocator::_compute_working_memory_domains;
  using AttentionAllocator::_identify_focus_nodes;
  using AttentionAllocator::_merge_domain_signals;
  using AttentionAllocator::_on_event;
  using AttentionAllocator::_publish;
  using AttentionAllocator::_select_focus_domains;
  using AttentionAllocator::_urgency_to_multiplier;
  using AttentionAllocator::contract;
  using AttentionAllocator::focus_domain_sizes;
  using AttentionAllocator::recent_events;

  void setup() override {
    AttentionAllocator::setup();
    setups.fetch_add(1);
  }
  std::atomic<int> setups{0};
};

// A one-worker bus keeping its history; tests close it (waiting) before
// reading what was published.
inline std::shared_ptr<orvel::events::EventBus> capture_bus() {
  return std::make_shared<orvel::events::EventBus>(
      orvel::events::EventBusOptions{.max_workers = 1, .enable_history = true, .history_max_size = 100000});
}

// A context with these focus domains and urgency.
inline std::shared_ptr<const orvel::agents::AttentionContext> attention_context(
    const std::vector<std::pair<std::string, double>>& domains,
    orvel::agents::AttentionUrgency urgency = orvel::agents::AttentionUrgency::FOCUSED,
    std::unordered_set<std::string> focus_node_ids = {}) {
  auto context = std::make_shared<orvel::agents::AttentionContext>();
  for (const auto& [domain, weight] : domains) context->focus_domains.emplace_back(domain, weight);
  context->urgency = urgency;
  context->focus_node_ids = std::move(focus_node_ids);
  return context;
}

// An agent's side of the mixin, its operations in reach of the tests.
class AttentionUser : public orvel::agents::AttentionAwareMixin {
 public:
  using AttentionAwareMixin::_attention_relevance;
  using AttentionAwareMixin::_filter_by_attention;
  using AttentionAwareMixin::_get_attention_context;
  using AttentionAwareMixin::_prioritize_by_attention;
};

// A node with this id and these domains.
inline std::shared_ptr<orvel::core::MemoryNode> domain_node(const std::string& id,
                                                            std::vector<std::string> domains) {
  auto node = std::make_shared<orvel::core::MemoryNode>("content of " + id);
  node->id = id;
  node->context.mut().domain = std::move(domains);
  return node;
}

}  // namespace orvel::testing
