/*
 * Builds the inputs a decay test hands to the agent and records what the agent asked of them. The
 * corrections, registry and policy fakes answer from fixed values and note their calls, so a test
 * can check both the result and whether a source was consulted. The fixture's make() passes its
 * own graph, bus and clock to the agent, and the add_ helpers fill that same graph. The clock goes
 * in as a raw pointer, so an agent must not outlive the fixture that made it.
 */
#pragma once
// Shared pieces of the decay agent tests: hand-set corrections, domain
// registry and spec policies, an agent whose stop request a test can raise,
// and a fixture with a fake clock, a graph and a bus that keeps its history.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/graph_test_support.hpp"
#include "agents/agent_test_util.hpp"
#include "orvel/core/cluster.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/spec_policy.hpp"
#include "orvel/agents/decay_agent.hpp"
#include "support/fake_clock.hpp"

namespace orvel::agents::decay_test {

// Corrections set by hand; every read fails while `fail` is set.
class FakeCorrections : public HomeostasisCorrectionSource {
 public:
  // Starts with an empty map, which stands for an engine that has no corrections to offer.
  FakeCorrections() = default;
  explicit FakeCorrections(HomeostasisCorrections c) : corrections_(std::move(c)) {}

  // The read is counted before the failure check, so a read that throws still shows up in `reads`.
  // The map is copied out under the lock, so a later set() cannot change what the caller holds.
  HomeostasisCorrections get_corrections() const override {
    reads.fetch_add(1);
    if (fail) throw std::runtime_error("engine unreadable");
    std::lock_guard lk(mu_);
    return corrections_;
  }
  void set(HomeostasisCorrections c) {
    std::lock_guard lk(mu_);
    corrections_ = std::move(c);
  }

  // Atomic, so a test may flip it while an agent on another thread is reading.
  std::atomic<bool> fail{false};
  mutable std::atomic<int> reads{0};

 private:
  mutable std::mutex mu_;
  HomeostasisCorrections corrections_;
};

inline base::Json medium_correction(double magnitude) {
  return base::Json{{"type", "decay_gain"}, {"magnitude", magnitude}, {"details", base::Json::object()}};
}

// The magnitude is fixed at zero, so whatever a slow entry has to say must be in `details`.
inline base::Json slow_correction(base::Json details) {
  return base::Json{{"type", "drift"}, {"magnitude", 0.0}, {"details", std::move(details)}};
}

// Corrections with an optional medium and an optional slow entry.
inline std::shared_ptr<FakeCorrections> corrections(std::optional<base::Json> medium,
                                                    std::optional<base::Json> slow) {
  HomeostasisCorrections c;
  // An absent entry leaves its scale out of the map altogether instead of storing a null under it.
  if (medium) c.insert_or_assign(HomeostasisScale::MEDIUM, *medium);
  if (slow) c.insert_or_assign(HomeostasisScale::SLOW, *slow);
  return std::make_shared<FakeCorrections>(std::move(c));
}

class FakeDomainRegistry : public DomainRegistry {
 public:
  explicit FakeDomainRegistry(std::vector<KnowledgeDomain> domains = {}) : domains_(std::move(domains)) {}
  std::vector<KnowledgeDomain> list_domains() const override {
    lists.fetch_add(1);
    return domains_;
  }
  // Asking whether the registry is empty does not raise `lists`, so that counter stands for full
  // listings alone.
  bool empty() const override { return domains_.empty(); }

  mutable std::atomic<int> lists{0};

 private:
  std::vector<KnowledgeDomain> domains_;
};

// Returns a fixed rate (or none) for every node it is asked about.
class FixedRatePolicy : public core::SpecPolicy {
 public:
  explicit FixedRatePolicy(std::optional<double> rate) : rate_(rate) {}
  std::optional<double> decay_rate(const core::MemoryNode&, double base_rate) override {
    last_base_rate = base_rate;
    return rate_;
  }
  // Stays at -1.0 until the policy is first asked, which tells "never consulted" apart from a real
  // base rate. It is a plain double, so read it only when no agent thread is running.
  double last_base_rate = -1.0;

 private:
  std::optional<double> rate_;
};

// A decay agent whose stop request a test can raise without a thread.
class StoppableDecayAgent : public DecayAgent {
 public:
  using DecayAgent::DecayAgent;
  // Sets the agent's own stop event and returns at once. The event stays set until clear_stop(),
  // so clear it before expecting the same agent to work again.
  void request_stop() { stop_event().set(); }
  void clear_stop() { stop_event().clear(); }
};

class DecayFixture : public ::testing::Test {
 protected:
  using NodePtr = core::MemoryGraph::NodePtr;
  using EdgePtr = core::MemoryGraph::EdgePtr;
  using ClusterPtr = core::MemoryGraph::ClusterPtr;

  std::shared_ptr<StoppableDecayAgent> make(DecaySettings settings = {},
                                            std::shared_ptr<DomainRegistry> registry = nullptr,
                                            std::shared_ptr<core::PolicyRegistry> policies = nullptr) {
    AgentOptions options;
    options.clock = &clock;
    return make_agent<StoppableDecayAgent>(graph, bus, settings, std::move(registry), std::move(policies),
                                           options);
  }

  // Deduplication is skipped because the generated contents differ in nothing but the id, and
  // near-equal texts must still become separate nodes.
  NodePtr add_node(const std::string& id, double accessibility = 1.0,
                   core::NodeState state = core::NodeState::ACTIVE) {
    auto node = orvel::testing::make_node(id, "a memory called " + id, state);
    node->accessibility = accessibility;
    graph.add_node(node, /*skip_dedup=*/true);
    return node;
  }

  EdgePtr add_edge(const std::string& id, const std::string& a, const std::string& b, double weight,
                   double rate = 0.01) {
    auto edge = orvel::testing::make_edge(id, a, b, core::RelationshipType::SEMANTIC, weight);
    edge->dynamics.adaptive_decay_rate = rate;
    graph.add_edge(edge, false);
    return edge;
  }

  // The parent and child ids are written as given. The helper creates none of those clusters, so a
  // test that needs both ends must add each one with matching ids.
  ClusterPtr add_cluster(const std::string& id, double accessibility = 1.0,
                         core::ClusterState state = core::ClusterState::ACTIVE,
                         std::optional<std::string> parent = std::nullopt, std::vector<std::string> children = {}) {
    core::ClusterFields f;
    f.id = id;
    f.name = "cluster " + id;
    f.accessibility = accessibility;
    f.state = state;
    f.parent_cluster_id = std::move(parent);
    f.child_ids = std::move(children);
    auto cluster = std::make_shared<core::Cluster>(std::move(f), clock);
    graph.add_cluster(cluster);
    return cluster;
  }

  std::vector<events::EventPtr> events(events::EventType type) const { return bus->get_history(type, 1'000'000); }

  // Must stay declared before `graph`, whose initializer takes it: members are built in
  // declaration order and destroyed in reverse.
  orvel::testing::FakeClock clock;
  std::shared_ptr<events::EventBus> bus = orvel::testing::history_bus();
  core::MemoryGraph graph{nullptr, nullptr, nullptr, clock};
};

}  // namespace orvel::agents::decay_test
