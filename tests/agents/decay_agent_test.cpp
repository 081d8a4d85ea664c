// The decay agent: the cycle and its contract, edge decay with the
// homeostasis multiplier, node rates, expirations, cluster decay with
// dormancy and reactivation, and the statistics.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/decay_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using core::ClusterState;
using core::NodeState;
using decay_test::corrections;
using decay_test::DecayFixture;
using decay_test::FakeCorrections;
using decay_test::FakeDomainRegistry;
using decay_test::FixedRatePolicy;
using decay_test::medium_correction;
using decay_test::slow_correction;
using orvel::testing::LogCapture;
using orvel::testing::num_id;

std::shared_ptr<FakeDomainRegistry> gateway_registry(std::vector<std::string> ids) {
  KnowledgeDomain domain;
  domain.name = "work";
  domain.gateway_node_ids.insert(ids.begin(), ids.end());
  return std::make_shared<FakeDomainRegistry>(std::vector<KnowledgeDomain>{domain});
}

std::shared_ptr<core::PolicyRegistry> policy_registry(const std::string& kind, std::optional<double> rate) {
  auto registry = std::make_shared<core::PolicyRegistry>();
  registry->register_policy(kind, std::make_shared<FixedRatePolicy>(rate));
  return registry;
}

// ---------------------------------------------------------------------------
// The cycle and its contract

using DecayCycleTest = DecayFixture;

TEST_F(DecayCycleTest, CeilingFollowsTheConstructorSettings) {
  for (const auto& [rate, factor, ceiling] : std::vector<std::tuple<double, double, double>>{
           {0.005, 5.0, 0.15}, {0.01, 5.0, 0.3}, {0.005, 0.5, 0.03}}) {
    DecaySettings s;
    s.node_decay_rate = rate;
    s.accelerated_factor = factor;
    auto agent = make(s);
    EXPECT_NEAR(agent->contract().invariants().front().bound(), ceiling, 1e-15) << rate << " " << factor;
    EXPECT_EQ(agent->contract().invariants().back().bound(), 0.0);
    // A later change of the rates leaves the ceiling alone.
    s.node_decay_rate = 0.5;
    agent->set_settings(s);
    EXPECT_NEAR(agent->contract().invariants().front().bound(), ceiling, 1e-15);
  }
}

TEST_F(DecayCycleTest, EmptyGraphPublishesZerosAndBreachesNothing) {
  auto agent = make();
  LogCapture logs;
  agent->process();
  const auto done = events(events::EventType::AGENT_CYCLE_COMPLETE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->source(), "decay");
  EXPECT_FALSE(done[0]->correlation_id());
  EXPECT_EQ(done[0]->data().dump(),
            R"({"agent_name":"decay","edges_decayed":0,"edges_adapted":0,"nodes_decayed":0,"nodes_expired":0,)"
            R"("clusters_decayed":0,"edges_with_msth_gain":0,"nodes_with_msth_speculation_decay":0,)"
            R"("accessibility_fraction_lost":0,"nodes_destroyed":0})");
  EXPECT_EQ(agent->cycle_count(), 1);
  EXPECT_FALSE(logs.contains("INVARIANT BROKEN"));
  EXPECT_FALSE(logs.contains("Decay invariant holds"));
  EXPECT_EQ(logs.count(spdlog::level::debug,
                       "Decay cycle complete: 0 edges, 0 nodes decayed. Floor: 0 edges, 0 nodes."),
            1u);
  EXPECT_FALSE(logs.contains("Expired:"));
}

TEST_F(DecayCycleTest, UniformRateGivesThatFractionAndTheHoldsLine) {
  add_node("a", 1.0);
  add_node("b", 0.8);
  add_node("c", 0.5);
  auto agent = make();
  LogCapture logs;
  agent->process();
  const auto& data = events(events::EventType::AGENT_CYCLE_COMPLETE).at(0)->data();
  EXPECT_EQ(data["nodes_decayed"], 3);
  EXPECT_NEAR(data["accessibility_fraction_lost"].get<double>(), 0.005, 1e-15);
  EXPECT_NEAR(agent->accessibility_before(), 2.3, 1e-12);
  EXPECT_NEAR(agent->accessibility_after(), 2.3 * 0.995, 1e-12);
  EXPECT_EQ(logs.count(spdlog::level::info, "Decay invariant holds: 3 nodes, 0.5000% of accessibility removed "
                                            "(ceiling 15.0000%), 0 nodes destroyed"),
            1u)
      << logs.text();
}

TEST_F(DecayCycleTest, HardDeleteBreachesNodesDestroyed) {
  auto gone = add_node("gone");
  gone->set_expiration(clock.now(), core::ExpirationPolicy::HARD_DELETE);
  add_node("kept");
  add_cluster("k1");
  clock.advance(1.0);
  auto agent = make();
  LogCapture logs;
  agent->process();
  const auto& data = events(events::EventType::AGENT_CYCLE_COMPLETE).at(0)->data();
  EXPECT_EQ(data["nodes_destroyed"], 1);
  EXPECT_EQ(data["nodes_expired"], 1);
  EXPECT_FALSE(graph.has_node("gone"));
  EXPECT_EQ(logs.count(spdlog::level::warn, "[DECAY-INVARIANT BROKEN] nodes_destroyed = 1, bound 0"), 1u)
      << logs.text();
  EXPECT_FALSE(logs.contains("Decay invariant holds"));
  EXPECT_TRUE(logs.contains("Floor: 0 edges, 0 nodes. Expired: 1 (deleted: 1). Clusters: 1 decayed, 0 dormant."))
      << logs.text();
}

TEST_F(DecayCycleTest, MarkingExpirationsBreachNothing) {
  for (int i = 0; i < 3; ++i) add_node(num_id("x", i))->set_expiration(clock.now());
  clock.advance(1.0);
  auto agent = make();
  LogCapture logs;
  agent->process();
  EXPECT_TRUE(logs.contains("Expired: 3 (deleted: 0)."));
  EXPECT_FALSE(logs.contains("INVARIANT BROKEN")) << logs.text();
  EXPECT_EQ(events(events::EventType::AGENT_CYCLE_COMPLETE).at(0)->data()["nodes_destroyed"], 0);
}

TEST_F(DecayCycleTest, PolicyRateAboveCeilingBreachesFractionLost) {
  auto node = add_node("goal");
  node->spec = core::NodeSpec{"goal", {}};
  graph.update_node(node);
  auto agent = make({}, nullptr, policy_registry("goal", 0.9));
  LogCapture logs;
  agent->process();
  EXPECT_NEAR(events(events::EventType::AGENT_CYCLE_COMPLETE).at(0)->data()["accessibility_fraction_lost"].get<double>(),
              0.9, 1e-12);
  EXPECT_EQ(logs.count(spdlog::level::warn, "[DECAY-INVARIANT BROKEN] accessibility_fraction_lost = 0.9, bound 0.15"),
            1u)
      << logs.text();
  EXPECT_TRUE(logs.contains("(1 nodes decayed this cycle)"));
}

TEST_F(DecayCycleTest, NodesDestroyedIsReportedStuckAtTheTwentiethCycle) {
  auto agent = make();
  LogCapture logs;
  for (int i = 0; i < 19; ++i) agent->process();
  EXPECT_FALSE(logs.contains("[DECAY-INVARIANT STUCK] nodes_destroyed"));
  agent->process();
  EXPECT_EQ(logs.count("[DECAY-INVARIANT STUCK] nodes_destroyed"), 1u);
  for (int i = 0; i < 5; ++i) agent->process();
  EXPECT_EQ(logs.count("[DECAY-INVARIANT STUCK] nodes_destroyed"), 1u);
  EXPECT_EQ(agent->cycle_count(), 25);
}

TEST_F(DecayCycleTest, ClusterStepSwitchedOff) {
  add_node("a");
  add_cluster("c1", 0.5);
  DecaySettings s;
  s.enable_cluster_decay = false;
  auto agent = make(s);
  LogCapture logs;
  agent->process();
  agent->process();
  EXPECT_EQ(graph.get_cluster("c1")->accessibility, 0.5);
  EXPECT_EQ(agent->counter(DecayCounter::clusters_decayed), 0);
  for (const auto& e : events(events::EventType::AGENT_CYCLE_COMPLETE)) EXPECT_EQ(e->data()["clusters_decayed"], 0);
  EXPECT_FALSE(logs.contains("Clusters:"));
}

TEST_F(DecayCycleTest, CountersDescribeTheLastCycleOnly) {
  add_node("a")->set_expiration(clock.now());
  clock.advance(1.0);
  auto agent = make();
  agent->process();
  EXPECT_EQ(agent->counter(DecayCounter::nodes_expired), 1);
  agent->process();  // already expired softly: skipped
  EXPECT_EQ(agent->counter(DecayCounter::nodes_expired), 0);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_at_floor), 1);
  EXPECT_EQ(agent->cycle_count(), 2);
}

// ---------------------------------------------------------------------------
// Edges

class DecayEdgeTest : public DecayFixture {
 protected:
  void SetUp() override {
    add_node("a");
    add_node("b");
  }
};

TEST_F(DecayEdgeTest, EdgeDecaysAtItsOwnRateStoredWithoutEventsAndOneAggregate) {
  auto edge = add_edge("e", "a", "b", 0.5);
  graph.clear_pending_changes();
  auto agent = make();
  agent->process();
  EXPECT_DOUBLE_EQ(edge->weight.current, 0.495);
  EXPECT_TRUE(graph.delta_contains(core::DeltaSet::dirty_edges, "e"));
  EXPECT_FALSE(graph.delta_contains(core::DeltaSet::blob_changed_edges, "e"));
  const auto decayed = events(events::EventType::EDGE_DECAYED);
  ASSERT_EQ(decayed.size(), 1u);
  EXPECT_EQ(decayed[0]->data().dump(),
            R"({"aggregate":true,"aggregate_count":1,"edges_decayed":1,"cycle":1})");
  EXPECT_EQ(agent->counter(DecayCounter::edges_decayed), 1);
  EXPECT_EQ(agent->counter(DecayCounter::edges_adapted), 1);
  EXPECT_EQ(agent->counter(DecayCounter::edges_with_msth_gain), 0);
}

TEST_F(DecayEdgeTest, MultiplierAndTheEffectiveRateClamp) {
  struct Case {
    double magnitude;  // medium gain: multiplier 1 / magnitude
    double rate;
    double expected;
  };
  for (const Case& c : std::vector<Case>{{0.5, 0.01, 0.49},
                                         {2.0, 0.01, 0.4975},
                                         {0.5, 0.3, 0.25},
                                         {2.0, 0.001, 0.5 * 0.999}}) {
    auto edge = add_edge(num_id("e", static_cast<long long>(c.rate * 1e4 + c.magnitude)), "a", "b", 0.5, c.rate);
    auto agent = make();
    agent->set_msth_engine(corrections(medium_correction(c.magnitude), std::nullopt));
    agent->_decay_edges();
    EXPECT_NEAR(edge->weight.current, c.expected, 1e-15) << c.magnitude << " " << c.rate;
    EXPECT_EQ(agent->counter(DecayCounter::edges_with_msth_gain), 1);
    graph.remove_edge(edge->id);
  }
}

TEST_F(DecayEdgeTest, MultiplierTable) {
  auto agent = make();
  EXPECT_EQ(agent->_get_msth_edge_multiplier(), 1.0);  // no engine
  struct Case {
    std::optional<base::Json> medium;
    std::optional<base::Json> slow;
    double expected;
  };
  const auto drift = [](double d) { return slow_correction(base::Json{{"density_drift", d}}); };
  const std::vector<Case> cases = {
      {medium_correction(0.5), std::nullopt, 2.0},
      {medium_correction(2.0), std::nullopt, 0.5},
      {medium_correction(0.01), std::nullopt, 1.0},
      {medium_correction(0.0), std::nullopt, 1.0},
      {std::nullopt, drift(0.1), 1.0},
      {std::nullopt, drift(0.3), 1.3},
      {std::nullopt, drift(0.8), 1.5},
      {std::nullopt, drift(-0.2), 0.8},
      {std::nullopt, drift(-0.5), 0.7},
      {std::nullopt, slow_correction(base::Json::object()), 1.0},
      {medium_correction(0.5), drift(0.8), 2.0},  // 3.0 clamped
      // A medium correction without "magnitude" voids the whole multiplier.
      {base::Json{{"type", "decay_gain"}}, drift(0.3), 1.0},
      {base::Json{{"magnitude", "high"}}, std::nullopt, 1.0},
      {std::nullopt, base::Json{{"magnitude", 0.0}}, 1.0},  // no details
  };
  for (const Case& c : cases) {
    agent->set_msth_engine(corrections(c.medium, c.slow));
    EXPECT_DOUBLE_EQ(agent->_get_msth_edge_multiplier(), c.expected)
        << (c.medium ? c.medium->dump() : "-") << " " << (c.slow ? c.slow->dump() : "-");
  }
  auto failing = corrections(medium_correction(0.5), std::nullopt);
  failing->fail = true;
  agent->set_msth_engine(failing);
  LogCapture logs;
  EXPECT_EQ(agent->_get_msth_edge_multiplier(), 1.0);
  EXPECT_EQ(logs.count(spdlog::level::debug, "MSTH edge multiplier failed (non-critical): engine unreadable"), 1u);
}

TEST_F(DecayEdgeTest, FloorCases) {
  auto both = add_edge("both", "a", "b", 0.5);
  both->weight.current = 1e-9;
  both->weight.structural = 1e-9;
  auto current_only = add_edge("current", "a", "b", 0.5);
  current_only->weight.current = 1e-9;
  current_only->weight.structural = 0.5;
  graph.clear_pending_changes();
  auto agent = make();
  agent->process();
  EXPECT_FALSE(graph.delta_contains(core::DeltaSet::dirty_edges, "both"));
  EXPECT_TRUE(graph.delta_contains(core::DeltaSet::dirty_edges, "current"));
  EXPECT_EQ(current_only->weight.current, 1e-9);
  EXPECT_DOUBLE_EQ(current_only->weight.structural, 0.5 * (1 - 0.001));
  EXPECT_EQ(agent->counter(DecayCounter::edges_at_floor), 2);
  EXPECT_EQ(agent->counter(DecayCounter::edges_decayed), 1);
  EXPECT_TRUE(events(events::EventType::EDGE_DECAYED).empty());  // no weight dropped
}

TEST_F(DecayEdgeTest, StopRequestEndsTheWalkAtFiveHundred) {
  for (int i = 0; i < 1200; ++i) add_edge(num_id("e", i), "a", "b", 0.5);
  auto agent = make();
  agent->request_stop();
  LogCapture logs;
  agent->_decay_edges();
  EXPECT_EQ(agent->counter(DecayCounter::edges_decayed), 500);
  EXPECT_EQ(logs.count(spdlog::level::info, "DecayAgent._decay_edges interrupted by shutdown (processed 500 edges)"),
            1u);
  EXPECT_EQ(events(events::EventType::EDGE_DECAYED).at(0)->data()["aggregate_count"], 500);
}

TEST_F(DecayEdgeTest, ThrottleTable) {
  auto agent = make();
  for (const auto& [old_value, new_value, expected] : std::vector<std::tuple<double, double, bool>>{
           {0.95, 0.91, false}, {0.91, 0.89, true}, {0.5, 0.5, false}, {0.31, 0.3, true}, {0.3, 0.2, false}}) {
    EXPECT_EQ(agent->_should_emit_decay_event(old_value, new_value), expected) << old_value << " " << new_value;
  }
  DecaySettings s;
  s.emit_threshold = 0.0;
  agent->set_settings(s);
  EXPECT_THROW(agent->_should_emit_decay_event(0.5, 0.4), base::ValueError);
  EXPECT_THROW(agent->_should_emit_decay_event(0.0, 0.0), base::ValueError);
  s.emit_threshold = 1e-300;
  agent->set_settings(s);
  EXPECT_THROW(agent->_should_emit_decay_event(0.5, 0.4), base::ValueError);  // beyond the integer range
}

TEST_F(DecayEdgeTest, ZeroThresholdWarnsPerNodeAfterTheNodeWasDecayed) {
  DecaySettings s;
  s.emit_threshold = 0.0;
  auto agent = make(s);
  LogCapture logs;
  agent->_decay_nodes();
  EXPECT_EQ(logs.count(spdlog::level::warn, "Decay failed for node a: ValueError: cannot convert float inf to integer"),
            1u)
      << logs.text();
  EXPECT_DOUBLE_EQ(graph.get_node_thin("a")->accessibility, 0.995);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_decayed), 2);
  EXPECT_TRUE(events(events::EventType::NODE_DECAYED).empty());
}

// ---------------------------------------------------------------------------
// Node rates and the node pass

using DecayNodeTest = DecayFixture;

TEST_F(DecayNodeTest, RateTable) {
  struct Case {
    const char* label;
    NodeState state = NodeState::ACTIVE;
    double resistance = 1.0;
    std::optional<double> streaming{};
    bool speculation = false;
    std::optional<double> speculation_drift{};  // an engine reporting this drift
    bool gateway = false;
    double gateway_resistance = 3.0;
    std::optional<std::optional<double>> policy{};  // a policy for the node's kind, returning this
    double expected = 0.0;
    DecayCounter counted = DecayCounter::nodes_decayed;  // nodes_decayed: nothing to check
  };
  const std::vector<Case> cases = {
      {.label = "active", .expected = 0.005},
      {.label = "retracted", .state = NodeState::RETRACTED, .expected = 0.025},
      {.label = "historical", .state = NodeState::HISTORICAL, .expected = 0.025},
      {.label = "decayed", .state = NodeState::DECAYED, .expected = 0.025},
      {.label = "streaming", .streaming = 0.8, .expected = 0.008, .counted = DecayCounter::nodes_with_streaming_decay},
      {.label = "streaming zero", .streaming = 0.0, .expected = 0.0},
      {.label = "gateway", .gateway = true, .expected = 0.0016666666666666668,
       .counted = DecayCounter::gateways_protected},
      {.label = "gateway resistance 2", .resistance = 2.0, .gateway = true, .expected = 0.005 / 6.0},
      {.label = "weak gateway", .gateway = true, .gateway_resistance = 0.5, .expected = 0.005,
       .counted = DecayCounter::gateways_protected},
      {.label = "resistance 4", .resistance = 4.0, .expected = 0.00125},
      {.label = "policy", .state = NodeState::RETRACTED, .resistance = 4.0, .streaming = 0.8, .gateway = true,
       .policy = std::optional<double>(0.2), .expected = 0.05, .counted = DecayCounter::nodes_with_spec_policy_decay},
      {.label = "policy none", .policy = std::optional<double>(), .expected = 0.005},
      {.label = "policy 1.5", .policy = std::optional<double>(1.5), .expected = 1.5},
      {.label = "speculation 0.025", .speculation = true, .speculation_drift = 0.025, .expected = 0.01,
       .counted = DecayCounter::nodes_with_msth_speculation_decay},
      {.label = "speculation 0.1", .speculation = true, .speculation_drift = 0.1, .expected = 0.015},
      {.label = "speculation 0", .speculation = true, .speculation_drift = 0.0, .expected = 0.005},
      {.label = "speculation no engine", .speculation = true, .expected = 0.005},
      {.label = "fact under drift", .speculation_drift = 0.1, .expected = 0.005},
  };
  for (const Case& c : cases) {
    const std::string id = std::string("n-") + c.label;
    auto node = add_node(id, 1.0, c.state);
    node->decay_resistance = c.resistance;
    node->temporal.streaming_decay_rate = c.streaming;
    node->epistemic.classification =
        c.speculation ? core::EpistemicClassification::SPECULATION : core::EpistemicClassification::FACT;
    std::shared_ptr<core::PolicyRegistry> policies;
    if (c.policy) {
      node->spec = core::NodeSpec{"habit", {}};
      policies = policy_registry("habit", *c.policy);
    }
    DecaySettings s;
    s.gateway_decay_resistance = c.gateway_resistance;
    auto agent = make(s, c.gateway ? gateway_registry({id}) : gateway_registry({"someone-else"}), policies);
    if (c.speculation_drift)
      agent->set_msth_engine(corrections(std::nullopt, slow_correction(base::Json{{"speculation_drift",
                                                                                    *c.speculation_drift}})));
    EXPECT_NEAR(agent->_get_node_decay_rate(*node), c.expected, 1e-18) << c.label;
    if (c.counted != DecayCounter::nodes_decayed) {
      EXPECT_EQ(agent->counter(c.counted), 1) << c.label;
    }
    graph.remove_node(id);
  }
}

TEST_F(DecayNodeTest, PolicyGetsTheBaseRateAndUnusedRegistriesAreNotAsked) {
  auto node = add_node("n");
  node->spec = core::NodeSpec{"habit", {}};
  auto policy = std::make_shared<FixedRatePolicy>(0.1);
  auto policies = std::make_shared<core::PolicyRegistry>();
  policies->register_policy("habit", policy);
  DecaySettings s;
  s.node_decay_rate = 0.02;
  s.enable_gateway_resistance = false;
  auto registry = gateway_registry({"n"});
  auto agent = make(s, registry, policies);
  EXPECT_DOUBLE_EQ(agent->_get_node_decay_rate(*node), 0.1);
  EXPECT_EQ(policy->last_base_rate, 0.02);
  node->spec.reset();
  EXPECT_DOUBLE_EQ(agent->_get_node_decay_rate(*node), 0.02);
  EXPECT_EQ(registry->lists.load(), 0);
  agent->set_domain_registry(std::make_shared<FakeDomainRegistry>());  // empty
  s.enable_gateway_resistance = true;
  agent->set_settings(s);
  EXPECT_DOUBLE_EQ(agent->_get_node_decay_rate(*node), 0.02);
  EXPECT_FALSE(agent->_is_gateway_node("n"));
}

TEST_F(DecayNodeTest, EmptyPolicyRegistryIsNotKept) {
  auto given = std::make_shared<core::PolicyRegistry>();
  auto agent = make({}, nullptr, given);
  given->register_policy("habit", std::make_shared<FixedRatePolicy>(0.5));
  EXPECT_NE(agent->spec_policies(), given);
  EXPECT_TRUE(agent->spec_policies()->kinds().empty());
  auto held = policy_registry("goal", 0.1);
  auto agent2 = make({}, nullptr, held);
  held->register_policy("habit", std::make_shared<FixedRatePolicy>(0.5));
  EXPECT_EQ(agent2->spec_policies()->size(), 2u);
}

TEST_F(DecayNodeTest, PassDecaysStoresAndAnnouncesBucketCrossings) {
  auto fresh = add_node("fresh", 1.0);
  auto inside = add_node("inside", 0.85);
  auto retracted = add_node("retracted", 0.905, NodeState::RETRACTED);
  auto floor = add_node("floor", 1e-9);
  auto policy_node = add_node("policy", 0.5);
  policy_node->spec = core::NodeSpec{"habit", {}};
  graph.clear_pending_changes();
  auto agent = make({}, nullptr, policy_registry("habit", 1.5));
  agent->_decay_nodes();

  EXPECT_DOUBLE_EQ(fresh->accessibility, 0.995);
  EXPECT_DOUBLE_EQ(inside->accessibility, 0.85 * 0.995);
  EXPECT_DOUBLE_EQ(retracted->accessibility, 0.905 * 0.975);
  EXPECT_EQ(floor->accessibility, 1e-9);
  EXPECT_EQ(policy_node->accessibility, 1e-9);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_decayed), 4);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_at_floor), 2);  // found there, and brought there
  EXPECT_FALSE(graph.delta_contains(core::DeltaSet::dirty_nodes, "floor"));
  EXPECT_TRUE(graph.delta_contains(core::DeltaSet::dirty_nodes, "fresh"));
  EXPECT_FALSE(graph.delta_contains(core::DeltaSet::blob_changed_nodes, "fresh"));
  EXPECT_NEAR(agent->accessibility_before(), 1.0 + 0.85 + 0.905 + 0.5, 1e-12);

  const auto decayed = events(events::EventType::NODE_DECAYED);
  ASSERT_EQ(decayed.size(), 3u);  // fresh, retracted, policy; not inside
  EXPECT_EQ(decayed[0]->data().dump(),
            R"({"node_id":"fresh","old_accessibility":1.0,"new_accessibility":0.995,"state":"active","accelerated":false})");
  EXPECT_EQ(decayed[1]->data()["accelerated"], true);
  EXPECT_EQ(decayed[1]->data()["state"], "retracted");
  EXPECT_EQ(decayed[2]->data()["node_id"], "policy");
}

TEST_F(DecayNodeTest, CrossingsAddCognitiveEventsToTheHostChain) {
  struct Record : CognitiveEvent {
    std::string hash() const override { return "h"; }
  };
  struct Chain : CognitiveDAG {
    void add_event(const CognitiveEventPtr&) override { ++added; }
    int added = 0;
  };
  std::vector<CognitiveEventFields> made;
  auto previous = set_cognitive_event_factory([&](const CognitiveEventFields& f) {
    made.push_back(f);
    return std::make_shared<Record>();
  });
  auto chain = std::make_shared<Chain>();
  add_node("a", 1.0);
  add_node("b", 0.55);  // stays in its bucket
  AgentOptions options;
  options.clock = &clock;
  options.cognitive_dag = chain;
  auto agent = make_agent<DecayAgent>(graph, bus, DecaySettings{}, nullptr, nullptr, options);
  agent->_decay_nodes();
  set_cognitive_event_factory(previous);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].event_type, CognitiveEventType::DECAY);
  EXPECT_EQ(made[0].target_node_id, "a");
  EXPECT_EQ(made[0].creator_agent_id, "decay");
  EXPECT_EQ(made[0].assessment.dump(), R"({"old_accessibility":1.0,"new_accessibility":0.995,"accelerated":false})");
  EXPECT_EQ(chain->added, 1);
}

TEST_F(DecayNodeTest, SpeculationFactorReadOncePerPassAndFailuresGiveOne) {
  for (int i = 0; i < 4; ++i) {
    auto n = add_node(num_id("s", i));
    n->epistemic.classification = core::EpistemicClassification::SPECULATION;
  }
  auto agent = make();
  auto engine = corrections(std::nullopt, slow_correction(base::Json{{"speculation_drift", 0.025}}));
  agent->set_msth_engine(engine);
  agent->_decay_nodes();
  EXPECT_EQ(engine->reads.load(), 1);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_with_msth_speculation_decay), 4);
  EXPECT_DOUBLE_EQ(graph.get_node_thin("s0")->accessibility, 0.99);
  engine->fail = true;
  LogCapture logs;
  EXPECT_EQ(agent->_get_msth_speculation_factor(), 1.0);
  EXPECT_TRUE(logs.contains("MSTH speculation factor failed (non-critical): engine unreadable"));
  agent->set_msth_engine(corrections(std::nullopt, slow_correction(base::Json{{"speculation_drift", "x"}})));
  EXPECT_EQ(agent->_get_msth_speculation_factor(), 1.0);
  agent->set_msth_engine(nullptr);
  EXPECT_EQ(agent->_get_msth_speculation_factor(), 1.0);
}

TEST_F(DecayNodeTest, StopRequestEndsTheWalkAtFiveHundred) {
  for (int i = 0; i < 700; ++i) add_node(num_id("n", i));
  auto agent = make();
  agent->request_stop();
  LogCapture logs;
  agent->_decay_nodes();
  EXPECT_EQ(agent->counter(DecayCounter::nodes_decayed), 500);
  EXPECT_EQ(logs.count(spdlog::level::info, "DecayAgent._decay_nodes interrupted by shutdown (processed 500 nodes)"),
            1u);
}

TEST_F(DecayNodeTest, FailingRegistryIsLoggedPerNode) {
  class Broken : public DomainRegistry {
   public:
    std::vector<KnowledgeDomain> list_domains() const override { throw base::RuntimeError("registry down"); }
    bool empty() const override { return false; }
  };
  add_node("a");
  add_node("b");
  auto agent = make({}, std::make_shared<Broken>());
  LogCapture logs;
  agent->_decay_nodes();
  EXPECT_EQ(logs.count(spdlog::level::warn, "Decay failed for node a: RuntimeError: registry down"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Decay failed for node b: RuntimeError: registry down"), 1u);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_decayed), 0);
}

// ---------------------------------------------------------------------------
// Expirations

using DecayExpirationTest = DecayFixture;

TEST_F(DecayExpirationTest, TheExpiryInstantItselfIsNotPast) {
  const base::Timestamp now = clock.now();
  auto at_now = add_node("now");
  at_now->set_expiration(now);
  auto earlier = add_node("earlier");
  earlier->set_expiration(base::Timestamp(now.us - 1));
  add_node("never")->temporal.expiration_policy = core::ExpirationPolicy::HARD_DELETE;
  auto agent = make();
  agent->_process_expirations();
  EXPECT_EQ(at_now->state, NodeState::ACTIVE);
  EXPECT_EQ(earlier->state, NodeState::DECAYED);
  EXPECT_EQ(earlier->accessibility, core::MIN_ACCESSIBILITY_THRESHOLD);
  EXPECT_TRUE(graph.has_node("never"));
  EXPECT_EQ(agent->counter(DecayCounter::nodes_expired), 1);
  const auto expired = events(events::EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]->data().dump(),
            R"({"node_id":"earlier","content_preview":"a memory called earlier",)"
            R"("expires_at":"2025-12-31T23:59:59.999999+00:00","policy":"mark_decayed",)"
            R"("old_state":"active","new_state":"decayed","hard_deleted":false})");
  EXPECT_EQ(graph.get_pending_changes().at("state_changed").count("earlier"), 1u);
}

TEST_F(DecayExpirationTest, SoftExpiryAgainAndSkips) {
  auto again = add_node("again", 0.5, NodeState::DECAYED);
  again->set_expiration(clock.now());
  auto done = add_node("done", 1e-9, NodeState::DECAYED);
  done->set_expiration(clock.now(), core::ExpirationPolicy::HARD_DELETE);
  clock.advance(1.0);
  auto agent = make();
  agent->_process_expirations();
  EXPECT_EQ(again->accessibility, 1e-9);
  const auto expired = events(events::EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]->data()["old_state"], "decayed");
  EXPECT_EQ(expired[0]->data()["new_state"], "decayed");
  EXPECT_TRUE(graph.has_node("done"));  // handled before: never removed
  agent->_process_expirations();
  EXPECT_EQ(events(events::EventType::NODE_EXPIRED).size(), 1u);
}

TEST_F(DecayExpirationTest, HardDeleteRepairsSupersessionAndLeavesTheCluster) {
  auto old_belief = add_node("old");
  auto successor = add_node("new");
  ASSERT_TRUE(graph.supersede("old", "new"));
  ASSERT_EQ(old_belief->state, NodeState::HISTORICAL);
  add_node("neighbour");
  add_edge("e", "new", "neighbour", 0.5);
  add_cluster("c1");
  graph.assign_node_to_cluster("new", "c1");
  graph.assign_node_to_cluster("neighbour", "c1");
  successor->set_expiration(clock.now(), core::ExpirationPolicy::HARD_DELETE);
  clock.advance(1.0);
  graph.clear_pending_changes();
  auto agent = make();
  LogCapture logs;
  agent->_process_expirations();

  EXPECT_FALSE(graph.has_node("new"));
  EXPECT_FALSE(graph.has_edge("e"));
  EXPECT_EQ(old_belief->state, NodeState::ACTIVE);
  EXPECT_FALSE(old_belief->superseded_by);
  EXPECT_TRUE(graph.check_supersession_invariant().empty());
  const auto cluster = graph.get_cluster("c1");
  EXPECT_EQ(cluster->child_ids, std::vector<std::string>{"neighbour"});
  EXPECT_EQ(cluster->node_count, 1);
  EXPECT_EQ(graph.get_pending_changes().at("dirty_clusters").count("c1"), 1u);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_hard_deleted), 1);
  EXPECT_EQ(agent->contract().gauges()["nodes_destroyed"], 1);
  const auto expired = events(events::EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]->data()["new_state"], "deleted");
  EXPECT_EQ(expired[0]->data()["hard_deleted"], true);
  EXPECT_EQ(expired[0]->data()["old_state"], "active");
  EXPECT_EQ(logs.count(spdlog::level::info, "Node new expired (hard delete): removing from graph"), 1u);
}

TEST_F(DecayExpirationTest, FailedRemovalIsLoggedNotAnnounced) {
  auto evidence = add_node("evidence-node");
  evidence->data_type_tags = {"crime_evidence"};
  evidence->set_expiration(clock.now(), core::ExpirationPolicy::HARD_DELETE);
  auto other = add_node("other-node");
  other->set_expiration(clock.now(), core::ExpirationPolicy::HARD_DELETE);
  clock.advance(1.0);
  auto agent = make();
  LogCapture logs;
  agent->process();
  EXPECT_TRUE(graph.has_node("evidence-node"));
  EXPECT_FALSE(graph.has_node("other-node"));
  EXPECT_EQ(logs.count(spdlog::level::err,
                       "Failed to delete expired node evidence: erasure blocked: the node is kept as evidence"),
            1u)
      << logs.text();
  const auto expired = events(events::EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]->data()["node_id"], "other-node");
  EXPECT_EQ(agent->counter(DecayCounter::nodes_expired), 2);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_hard_deleted), 1);
  EXPECT_EQ(events(events::EventType::AGENT_CYCLE_COMPLETE).at(0)->data()["nodes_destroyed"], 1);
  // The erasure refused it: the next cycle leaves it alone.
  agent->process();
  EXPECT_EQ(events(events::EventType::NODE_EXPIRED).size(), 1u);
  EXPECT_EQ(events(events::EventType::AGENT_CYCLE_COMPLETE).at(1)->data()["nodes_destroyed"], 0);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_expired), 0);
  EXPECT_EQ(logs.count(spdlog::level::err, "Failed to delete expired node evidence"), 1u) << logs.text();
  EXPECT_TRUE(graph.has_node("evidence-node"));
}

TEST_F(DecayExpirationTest, SealedContentShowsAsEncrypted) {
  auto sealer = std::make_shared<orvel::testing::FakeSealer>();
  core::MemoryGraph sealed_graph(nullptr, sealer, nullptr, clock);
  auto node = orvel::testing::make_node("secret", "my bank pin is 1234");
  node->sensitivity = "high";
  node->set_expiration(clock.now(), core::ExpirationPolicy::HARD_DELETE);
  sealed_graph.add_node(node, true);
  auto soft = orvel::testing::make_node("soft", "another private thing");
  soft->sensitivity = "high";
  soft->set_expiration(clock.now());
  sealed_graph.add_node(soft, true);
  clock.advance(1.0);
  AgentOptions options;
  options.clock = &clock;
  auto agent = make_agent<DecayAgent>(sealed_graph, bus, DecaySettings{}, nullptr, nullptr, options);
  agent->_process_expirations();
  const auto expired = events(events::EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 2u);
  for (const auto& e : expired) EXPECT_EQ(e->data()["content_preview"], "[ENCRYPTED]") << e->data().dump();
}

TEST_F(DecayExpirationTest, StopRequestEndsTheScanAndTheRemovals) {
  for (int i = 0; i < 1200; ++i)
    add_node(num_id("n", i))->set_expiration(clock.now(), core::ExpirationPolicy::HARD_DELETE);
  clock.advance(1.0);
  auto agent = make();
  agent->request_stop();
  LogCapture logs;
  agent->_process_expirations();
  EXPECT_EQ(logs.count(spdlog::level::info,
                       "DecayAgent._process_expirations interrupted by shutdown (scanned 500 nodes)"),
            1u);
  EXPECT_EQ(logs.count(spdlog::level::info,
                       "DecayAgent._process_expirations interrupted by shutdown (removed 0 of 500 expired nodes)"),
            1u);
  // Nothing removed: the next pass finds them again.
  EXPECT_EQ(graph.node_count(), 1200u);
  EXPECT_EQ(agent->counter(DecayCounter::nodes_hard_deleted), 0);
  EXPECT_EQ(agent->contract().gauges()["nodes_destroyed"], 0);
}

// ---------------------------------------------------------------------------
// Clusters

using DecayClusterTest = DecayFixture;

TEST_F(DecayClusterTest, FallsDormantInItsSevenHundredSixtySeventhPass) {
  auto cluster = add_cluster("c1");
  auto agent = make();
  LogCapture logs;
  for (int i = 0; i < 766; ++i) agent->_decay_clusters();
  EXPECT_EQ(cluster->state, ClusterState::ACTIVE);
  EXPECT_NEAR(cluster->accessibility, 0.100113, 1e-6);
  agent->_decay_clusters();
  EXPECT_EQ(cluster->state, ClusterState::DORMANT);
  EXPECT_NEAR(cluster->accessibility, 0.099813, 1e-6);
  EXPECT_EQ(logs.count(spdlog::level::info, "Cluster c1 'cluster c1' became dormant (accessibility: 0.100 -> 0.100)"),
            1u);
  const auto dormant = events(events::EventType::CLUSTER_DORMANT);
  ASSERT_EQ(dormant.size(), 1u);
  EXPECT_EQ(dormant[0]->data()["child_count"], 0);
  EXPECT_EQ(dormant[0]->data()["level"], 1);
  auto decayed = events(events::EventType::CLUSTER_DECAYED);
  ASSERT_EQ(decayed.size(), 10u);
  EXPECT_EQ(decayed.back()->data()["state"], "dormant");
  EXPECT_DOUBLE_EQ(decayed.front()->data()["new_accessibility"].get<double>(), 0.997);
  EXPECT_EQ(decayed.front()->data()["hierarchical_decay"], false);
  for (int i = 0; i < 20; ++i) agent->_decay_clusters();
  EXPECT_EQ(events(events::EventType::CLUSTER_DECAYED).size(), 10u);
  EXPECT_EQ(cluster->state, ClusterState::DORMANT);
}

TEST_F(DecayClusterTest, UnderADormantParentFallsDormantInPassFiveHundredEleven) {
  add_cluster("parent", 0.05, ClusterState::DORMANT, std::nullopt, {"child"});
  auto child = add_cluster("child", 1.0, ClusterState::ACTIVE, std::string("parent"));
  auto agent = make();
  for (int i = 0; i < 510; ++i) agent->_decay_clusters();
  EXPECT_EQ(child->state, ClusterState::ACTIVE);
  agent->_decay_clusters();
  EXPECT_EQ(child->state, ClusterState::DORMANT);
  EXPECT_EQ(agent->counter(DecayCounter::clusters_with_hierarchical_decay), 511);
  EXPECT_EQ(events(events::EventType::CLUSTER_DECAYED).front()->data()["hierarchical_decay"], true);

  DecaySettings s;
  s.enable_hierarchical_decay = false;
  auto flat = add_cluster("flat", 1.0, ClusterState::ACTIVE, std::string("parent"));
  auto agent2 = make(s);
  agent2->_decay_clusters();
  EXPECT_DOUBLE_EQ(flat->accessibility, 0.997);
  EXPECT_EQ(agent2->counter(DecayCounter::clusters_with_hierarchical_decay), 0);
}

TEST_F(DecayClusterTest, RatesStatesAndTheFloor) {
  auto archived = add_cluster("archived", 1.0, ClusterState::ARCHIVED);
  auto consolidating = add_cluster("consolidating", 0.05, ClusterState::CONSOLIDATING);
  auto near_floor = add_cluster("near", 1.002e-9);
  auto at_floor = add_cluster("at", 1e-9);
  auto agent = make();
  agent->_decay_clusters();
  EXPECT_DOUBLE_EQ(archived->accessibility, 0.994);
  EXPECT_EQ(archived->state, ClusterState::ARCHIVED);
  EXPECT_EQ(consolidating->state, ClusterState::CONSOLIDATING);
  EXPECT_EQ(near_floor->accessibility, 1e-9);
  EXPECT_EQ(at_floor->accessibility, 1e-9);
  EXPECT_EQ(agent->counter(DecayCounter::clusters_at_floor), 1);
  EXPECT_EQ(agent->counter(DecayCounter::clusters_decayed), 3);
  agent->_decay_clusters();
  EXPECT_EQ(agent->counter(DecayCounter::clusters_at_floor), 3);  // counters add up between cycles

  // Exactly at the threshold after the pass: still active.
  DecaySettings at;
  at.cluster_dormant_threshold = 0.5 * (1.0 - 0.003);
  auto edge_case = add_cluster("threshold", 0.5);
  make(at)->_decay_clusters();
  EXPECT_EQ(edge_case->accessibility, at.cluster_dormant_threshold);
  EXPECT_EQ(edge_case->state, ClusterState::ACTIVE);

  DecaySettings s;
  s.cluster_decay_rate = 1.0;
  auto fast = add_cluster("fast", 0.9);
  make(s)->_decay_clusters();
  EXPECT_EQ(fast->accessibility, 1e-9);
}

TEST_F(DecayClusterTest, StopRequestSkipsThePass) {
  auto cluster = add_cluster("c1", 0.5);
  auto agent = make();
  agent->request_stop();
  LogCapture logs;
  agent->_decay_clusters();
  EXPECT_EQ(cluster->accessibility, 0.5);
  EXPECT_EQ(logs.count(spdlog::level::info, "DecayAgent._decay_clusters skipped (shutdown in progress)"), 1u);
}

TEST_F(DecayClusterTest, ReactivationOutcomes) {
  auto active = add_cluster("active", 0.5);
  auto dormant = add_cluster("dormant", 0.05, ClusterState::DORMANT);
  auto archived = add_cluster("archived", 0.2, ClusterState::ARCHIVED);
  graph.clear_pending_changes();
  auto agent = make();
  EXPECT_FALSE(agent->reactivate_cluster("unknown"));
  EXPECT_FALSE(agent->reactivate_cluster("active"));
  EXPECT_EQ(active->accessibility, 1.0);
  EXPECT_TRUE(events(events::EventType::CLUSTER_ACTIVATED).empty());
  EXPECT_TRUE(agent->reactivate_cluster("dormant"));
  EXPECT_TRUE(agent->reactivate_cluster("archived"));
  EXPECT_EQ(dormant->state, ClusterState::ACTIVE);
  EXPECT_EQ(archived->accessibility, 1.0);
  EXPECT_EQ(agent->counter(DecayCounter::clusters_reactivated), 2);
  const auto activated = events(events::EventType::CLUSTER_ACTIVATED);
  ASSERT_EQ(activated.size(), 2u);
  EXPECT_EQ(activated[0]->data().dump(),
            R"({"cluster_id":"dormant","cluster_name":"cluster dormant","old_state":"dormant",)"
            R"("old_accessibility":0.05,"new_accessibility":1.0})");
  EXPECT_EQ(activated[1]->data()["old_state"], "archived");
  EXPECT_EQ(graph.get_pending_changes().at("dirty_clusters"),
            (std::unordered_set<std::string>{"active", "dormant", "archived"}));
}

TEST_F(DecayClusterTest, ChangedClustersArePendingForPersistence) {
  add_cluster("plain");
  add_cluster("falling", 0.1002);
  add_cluster("floored", 1e-9);
  graph.clear_pending_changes();
  auto agent = make();
  agent->_decay_clusters();
  EXPECT_EQ(graph.get_pending_changes().at("dirty_clusters"),
            (std::unordered_set<std::string>{"plain", "falling"}));
  // A whole-graph save of the record shows the dormancy as well.
  EXPECT_EQ(graph.get_cluster("falling")->to_dict()["state"], "dormant");
}

// ---------------------------------------------------------------------------
// Statistics and the text form

using DecayStatsTest = DecayFixture;

TEST_F(DecayStatsTest, FreshAgentRecordHasThirtyEightKeysInOrder) {
  auto agent = make();
  const base::Json stats = agent->get_decay_stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "edges_decayed", "nodes_decayed", "edges_at_floor", "nodes_at_floor", "edge_decay_rate",
                      "node_decay_rate", "accelerated_factor", "nodes_with_resistance", "nodes_expired",
                      "nodes_hard_deleted", "nodes_with_expiration", "nodes_pending_expiration", "gateways_protected",
                      "total_gateway_nodes", "enable_gateway_resistance", "gateway_decay_resistance",
                      "has_domain_registry", "nodes_with_spec_policy_decay", "registered_spec_policy_kinds",
                      "total_goal_nodes", "nodes_with_streaming_decay", "clusters_decayed", "clusters_became_dormant",
                      "clusters_reactivated", "clusters_at_floor", "clusters_with_hierarchical_decay",
                      "total_clusters", "dormant_clusters", "cluster_decay_rate", "cluster_dormant_threshold",
                      "enable_hierarchical_decay", "hierarchical_decay_factor", "enable_cluster_decay",
                      "edges_adapted", "cycle_count", "edges_with_msth_gain", "nodes_with_msth_speculation_decay",
                      "has_msth_engine"}));
  EXPECT_EQ(stats["cycle_count"], 0);
  EXPECT_EQ(stats["has_msth_engine"], false);
  EXPECT_EQ(stats["has_domain_registry"], false);
  EXPECT_EQ(stats["registered_spec_policy_kinds"], base::Json::array());
  EXPECT_EQ(stats["edge_decay_rate"], 0.01);
  EXPECT_EQ(stats["cluster_decay_rate"], 0.003);
}

TEST_F(DecayStatsTest, FiguresCountedFromTheGraph) {
  add_node("plain");
  add_node("resisting")->decay_resistance = 1.5;
  add_node("exact")->decay_resistance = 1.0;
  add_node("expired-active")->set_expiration(clock.now());
  add_node("expired-decayed", 1e-9, NodeState::DECAYED)->set_expiration(clock.now());
  add_node("future")->set_expiration(base::Timestamp(clock.now().us + 1'000'000'000));
  auto goal = add_node("goal");
  goal->spec = core::NodeSpec{"goal", {}};
  graph.update_node(goal);
  add_cluster("c1");
  add_cluster("c2", 0.5, ClusterState::ARCHIVED);
  KnowledgeDomain a{"a", {"plain"}};
  KnowledgeDomain b{"b", {"plain"}};
  auto registry = std::make_shared<FakeDomainRegistry>(std::vector<KnowledgeDomain>{a, b});
  auto policies = std::make_shared<core::PolicyRegistry>();
  for (const char* kind : {"zeta", "alpha", "Beta"}) policies->register_policy(kind, std::make_shared<FixedRatePolicy>(0.1));
  clock.advance(1.0);
  auto agent = make({}, registry, policies);
  agent->set_msth_engine(std::make_shared<FakeCorrections>());
  const base::Json stats = agent->get_decay_stats();
  EXPECT_EQ(stats["nodes_with_resistance"], 1);
  EXPECT_EQ(stats["nodes_with_expiration"], 3);
  EXPECT_EQ(stats["nodes_pending_expiration"], 1);
  EXPECT_EQ(stats["total_gateway_nodes"], 2);
  EXPECT_EQ(stats["has_domain_registry"], true);
  EXPECT_EQ(stats["registered_spec_policy_kinds"], (base::Json{"Beta", "alpha", "zeta"}));
  EXPECT_EQ(stats["total_goal_nodes"], 1);
  EXPECT_EQ(stats["total_clusters"], 2);
  EXPECT_EQ(stats["dormant_clusters"], 1);
  EXPECT_EQ(stats["has_msth_engine"], true);
  agent->set_msth_engine(nullptr);
  agent->set_domain_registry(std::make_shared<FakeDomainRegistry>());
  const base::Json later = agent->get_decay_stats();
  EXPECT_EQ(later["has_msth_engine"], false);
  EXPECT_EQ(later["has_domain_registry"], true);
  EXPECT_EQ(later["total_gateway_nodes"], 0);
  agent->process();
  EXPECT_EQ(agent->get_decay_stats()["cycle_count"], 1);
  EXPECT_EQ(agent->get_decay_stats()["nodes_expired"], 1);
}

TEST_F(DecayStatsTest, TextForm) {
  EXPECT_EQ(make()->str(),
            "DecayAgent(running=False, edge_rate=0.01, node_rate=0.005, cluster_rate=0.003, "
            "gateway_resistance=True, cluster_decay=True)");
  DecaySettings s;
  s.edge_decay_rate = 0.02;
  s.enable_cluster_decay = false;
  EXPECT_EQ(make(s)->str(),
            "DecayAgent(running=False, edge_rate=0.02, node_rate=0.005, cluster_rate=0.003, "
            "gateway_resistance=True, cluster_decay=False)");
}

}  // namespace
}  // namespace orvel::agents
