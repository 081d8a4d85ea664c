#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "agents/abstraction_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/agents/abstraction_agent.hpp"
#include "support/fake_llm_provider.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using core::MemoryNode;
using testing::FakeLLMProvider;

using testing::AbstractionFixture;

// ---------------------------------------------------------------------------
// Records

TEST(AbstractionRecords, ConfigBounds) {
  struct Case {
    const char* field;
    void (*set)(AbstractionConfig&, double);
    double bad, good;
  };
  const Case cases[] = {
      {"min_instances_for_pattern", [](AbstractionConfig& c, double v) { c.min_instances_for_pattern = (std::int64_t)v; }, 1, 2},
      {"sample_size", [](AbstractionConfig& c, double v) { c.sample_size = (std::int64_t)v; }, 9, 10},
      {"num_reasoning_paths", [](AbstractionConfig& c, double v) { c.num_reasoning_paths = (std::int64_t)v; }, 2, 3},
      {"volume_target_multiplier", [](AbstractionConfig& c, double v) { c.volume_target_multiplier = v; }, 0.99, 1.0},
      {"instance_similarity_threshold", [](AbstractionConfig& c, double v) { c.instance_similarity_threshold = v; }, 1.01, 1.0},
      {"pattern_confidence_threshold", [](AbstractionConfig& c, double v) { c.pattern_confidence_threshold = v; }, -0.01, 0.0},
      {"min_accessibility", [](AbstractionConfig& c, double v) { c.min_accessibility = v; }, NAN, 0.0},
      {"max_hypotheses_per_cycle", [](AbstractionConfig& c, double v) { c.max_hypotheses_per_cycle = (std::int64_t)v; }, 0, 1},
  };
  EXPECT_NO_THROW(AbstractionConfig::validated({}));
  for (const Case& c : cases) {
    AbstractionConfig bad, good;
    c.set(bad, c.bad);
    c.set(good, c.good);
    try {
      AbstractionConfig::validated(bad);
      ADD_FAILURE() << c.field;
    } catch (const base::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(AbstractionConfig::validated(good)) << c.field;
  }
  // Integer bounds print as integers, real ones as Python prints floats.
  const auto message = [](AbstractionConfig c) {
    try {
      AbstractionConfig::validated(c);
    } catch (const base::ValueError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message({.min_instances_for_pattern = 1}), "min_instances_for_pattern: must be at least 2, got 1");
  EXPECT_EQ(message({.volume_target_multiplier = 0.99}), "volume_target_multiplier: must be at least 1.0, got 0.99");
  EXPECT_EQ(message({.min_interference_ratio = 1.01}), "min_interference_ratio: must be between 0.0 and 1.0, got 1.01");
  EXPECT_EQ(message({.num_reasoning_paths = 7}), "");
}

TEST_F(AbstractionFixture, AgentRefusesBadSettings) {
  EXPECT_THROW(make({.sample_size = 9}), base::ValueError);
  EXPECT_EQ(make()->config().sample_size, 100);
}

TEST(AbstractionRecords, PromptsTypesAndInvariant) {
  EXPECT_EQ(ABSTRACTION_SYSTEM_PROMPT.size(), 938u);
  EXPECT_EQ(HYPOTHESIS_SYSTEM_PROMPT.size(), 791u);
  EXPECT_TRUE(ABSTRACTION_SYSTEM_PROMPT.starts_with("You are a pattern abstraction agent"));
  EXPECT_TRUE(HYPOTHESIS_SYSTEM_PROMPT.ends_with("}"));
  ASSERT_EQ(abstraction_invariants().size(), 1u);
  EXPECT_EQ(abstraction_invariants()[0].name(), "machine_generated_instances_abstracted");
  EXPECT_EQ(abstraction_type_from_text("causal"), AbstractionType::CAUSAL);
  EXPECT_THROW(abstraction_type_from_text("Causal"), base::ValueError);
}

// ---------------------------------------------------------------------------
// Candidates and clusters

TEST_F(AbstractionFixture, CandidatesExcludeInferredSealedCriticalAndDormant) {
  auto agent = make();
  add("kept at the floor", {1, 0}, {}, 0.1);
  add("too dormant", {1, 0}, {}, 0.09);
  add("inferred", {1, 0}, {}, 1.0, core::SourceType::SYSTEM_INFERRED);
  add("[ENCRYPTED]", {1, 0});
  auto critical = add("critical secret", {1, 0});
  critical->sensitivity = "critical";
  add("no vector", {});
  const auto c = agent->_get_abstraction_candidates();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].node->content, "kept at the floor");
}

TEST_F(AbstractionFixture, FiveSimilarNodesGiveTheFirstFour) {
  auto agent = make();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add(testing::num_id("memory ", i), {1.0f, 0.01f * i}, {"x"})->id);
  const auto clusters = agent->_find_similar_clusters();
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].node_ids, std::vector<std::string>(ids.begin(), ids.begin() + 4));
  EXPECT_EQ(clusters[0].domain, "x");
  EXPECT_EQ(agent->attention_focused_count(), 0);
}

TEST_F(AbstractionFixture, AverageCoversKeptMembersOnly) {
  auto agent = make();
  // cosines 0.8, 0.6, 0.5, 0.44 give similarities 0.9, 0.8, 0.75, 0.72
  add("seed", {1, 0});
  for (double c : {0.8, 0.6, 0.5, 0.44})
    add(testing::num_id("m", static_cast<int>(c * 100)), {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))});
  const auto clusters = agent->_find_similar_clusters();
  ASSERT_FALSE(clusters.empty());
  EXPECT_NEAR(clusters[0].avg_similarity, (0.9 + 0.8 + 0.75) / 3, 1e-6);
}

TEST_F(AbstractionFixture, SharedDomainTable) {
  auto agent = make();
  auto ab = add("a and b", {1, 0}, {"a", "b"});
  auto bc = add("b and c", {1, 0}, {"b", "c"});
  auto a = add("only a", {1, 0}, {"a"});
  auto b = add("only b", {1, 0}, {"b"});
  auto none = add("no domain", {1, 0});
  EXPECT_EQ(agent->_get_shared_domain({ab->id, bc->id}), "b");
  EXPECT_EQ(agent->_get_shared_domain({a->id, b->id}), std::nullopt);
  EXPECT_EQ(agent->_get_shared_domain({a->id, none->id}), "a");
  EXPECT_EQ(agent->_get_shared_domain({none->id}), std::nullopt);
  EXPECT_EQ(agent->_get_shared_domain({ab->id, "gone"}), "a");  // smallest of the shared texts
}

TEST_F(AbstractionFixture, EmbeddingsOfDifferentLengthsFail) {
  auto agent = make();
  add("one", {1, 0});
  add("two", {1, 0});
  add("three", {1, 0, 0});
  EXPECT_THROW(agent->_find_similar_clusters(), base::ValueError);
}

// ---------------------------------------------------------------------------
// Phase one

TEST_F(AbstractionFixture, ExactPromptAndTemperature) {
  auto agent = make();
  auto n1 = add("tea at seven", {1, 0});
  auto n2 = add("tea at eight", {1, 0});
  auto n3 = add("tea at nine", {1, 0});
  llm->push_json(base::Json{{"can_abstract", false}});
  EXPECT_FALSE(agent->_propose_abstraction(PatternCluster{{n1->id, n2->id, n3->id}, 1.0, "home"}));
  llm->push_json(base::Json{{"can_abstract", false}});
  agent->_propose_abstraction(PatternCluster{{n1->id, n2->id, n3->id, "gone"}, 1.0, std::nullopt});
  const auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].prompt,
            "Analyze these similar memory instances and create a general abstraction:\n\n"
            "Instance 1: tea at seven\nInstance 2: tea at eight\nInstance 3: tea at nine\n\n"
            "Number of instances: 3\nDomain: home");
  EXPECT_TRUE(calls[1].prompt.ends_with("Number of instances: 3"));
  EXPECT_EQ(calls[0].system_prompt, std::string(ABSTRACTION_SYSTEM_PROMPT));
  EXPECT_EQ(calls[0].options.temperature, 0.5);
  EXPECT_EQ(agent->get_abstraction_stats().llm_calls_made, 2);
}

TEST_F(AbstractionFixture, ReplyReading) {
  auto agent = make();
  auto n1 = add("tea at seven", {1, 0});
  auto n2 = add("tea at eight", {1, 0});
  auto n3 = add("tea at nine", {1, 0});
  const PatternCluster cluster{{n1->id, n2->id, n3->id}, 1.0, std::nullopt};
  testing::LogCapture logs;
  llm->push_json(base::Json{{"can_abstract", true}, {"abstraction", "x"}, {"type", "Causal"}, {"confidence", "0.8"}});
  auto c = agent->_propose_abstraction(cluster);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->abstraction_type, AbstractionType::FACTUAL);
  EXPECT_DOUBLE_EQ(c->confidence, 0.8);
  llm->push_json(base::Json{{"can_abstract", true}, {"abstraction", nullptr}});
  EXPECT_FALSE(agent->_propose_abstraction(cluster));
  llm->push_json(base::Json{{"can_abstract", true}, {"abstraction", "x"}, {"confidence", 1.2}});
  EXPECT_FALSE(agent->_propose_abstraction(cluster));
  llm->push_json(base::Json::array({"can_abstract"}));
  EXPECT_FALSE(agent->_propose_abstraction(cluster));
  EXPECT_EQ(logs.count(spdlog::level::warn, "LLM abstraction failed: "), 3u);
  llm->push_json(base::Json{{"can_abstract", true}, {"abstraction", "x"}});  // no confidence: 0.0
  ASSERT_TRUE(agent->_propose_abstraction(cluster));
}

TEST_F(AbstractionFixture, UnreadableConfidenceIsARejectionAndTheCycleGoesOn) {
  auto agent = make();
  for (int i = 0; i < 3; ++i) add(testing::num_id("tea memory ", i), {1, 0});
  llm->push_json(abstraction_reply(1.2));
  agent->process();
  const auto s = agent->get_abstraction_stats();
  EXPECT_EQ(s.abstractions_rejected, 1);
  EXPECT_EQ(s.abstractions_created, 0);
  EXPECT_EQ(s.cycles_completed, 1);
  const auto rejected = bus->get_history(events::EventType::ABSTRACTION_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]->data()["reason"], "LLM rejected or low confidence");
}

TEST_F(AbstractionFixture, PatternAbstractedCarriesTheFirstHundredCharacters) {
  auto agent = make();
  for (int i = 0; i < 3; ++i) add(testing::num_id("tea memory ", i), {1, 0});
  std::string statement;
  for (int i = 0; i < 250; ++i) statement += i < 100 ? "ü" : "x";
  llm->push_json(abstraction_reply(0.9, statement));
  EXPECT_EQ(agent->_run_phase1_abstraction(), 1);
  const auto made = bus->get_history(events::EventType::PATTERN_ABSTRACTED);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->data()["content"], statement.substr(0, 200));  // 100 two-byte characters
  EXPECT_EQ(made[0]->data()["abstraction_type"], "behavioral");
  EXPECT_EQ(graph->get_node(made[0]->data()["abstract_node_id"].get<std::string>())->content, statement);
}

TEST_F(AbstractionFixture, PhaseOneCapThresholdAndDerivation) {
  auto agent = make();
  for (int g = 0; g < 5; ++g)
    for (int i = 0; i < 3; ++i) {
      std::vector<float> v(5, 0.0f);
      v[g] = 1.0f;
      add(testing::num_id("group item ", g * 10 + i), v);
    }
  // Keep the stop rule going: plenty of ordinary nodes.
  for (int i = 0; i < 40; ++i) add(testing::num_id("filler memory ", i), {});
  llm->push_json(abstraction_reply(0.74));
  llm->push_json(abstraction_reply(0.75, "first general statement"));
  llm->push_json(abstraction_reply(0.9, "second general statement"));
  llm->push_json(abstraction_reply(0.9, "third general statement"));
  llm->push_json(abstraction_reply(0.9, "fourth general statement"));
  EXPECT_EQ(agent->_run_phase1_abstraction(), 3);
  const auto s = agent->get_abstraction_stats();
  EXPECT_EQ(s.clusters_found, 5);
  EXPECT_EQ(s.abstractions_rejected, 1);
  EXPECT_EQ(s.instances_generalised, 9);
  EXPECT_EQ(llm->call_count(), 4u);
  const auto rejected = bus->get_history(events::EventType::ABSTRACTION_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]->data()["reason"], "Confidence 0.74 < 0.75");
  const auto made = bus->get_history(events::EventType::PATTERN_ABSTRACTED);
  ASSERT_EQ(made.size(), 3u);
  const auto node = graph->get_node(made[0]->data()["abstract_node_id"].get<std::string>());
  ASSERT_TRUE(node);
  EXPECT_EQ(node->epistemic.source, core::SourceType::SYSTEM_INFERRED);
  EXPECT_DOUBLE_EQ(node->accessibility, 0.7);
  EXPECT_EQ(node->provenance->derivation_method, core::DerivationMethod::ABSTRACTION);
  EXPECT_EQ(graph->get_edges_for_node(node->id).size(), 3u);
}

TEST_F(AbstractionFixture, LimiterRefusalAndStopRuleBeforeFirstCall) {
  for (int i = 0; i < 3; ++i) add(testing::num_id("tea memory ", i), {1, 0});
  for (int i = 0; i < 20; ++i) add(testing::num_id("filler memory ", i), {});
  AbstractionAgentOptions o;
  o.llm_provider = llm;
  o.rate_limit_config = llm::RateLimitConfig{.max_calls_per_minute = 1};
  o.agent = testing::quick_options();
  auto agent = make_agent<AbstractionAgent>(graph, bus, std::move(o));
  agent->rate_limiter().record_usage(1, 1);
  EXPECT_EQ(agent->_run_phase1_abstraction(), 0);
  EXPECT_EQ(agent->get_abstraction_stats().llm_calls_skipped, 1);
  EXPECT_EQ(llm->call_count(), 0u);
}

TEST_F(AbstractionFixture, SystemInferredInstanceBreaches) {
  auto agent = make();
  auto user = add("user memory", {1, 0});
  auto own = add("own summary", {1, 0}, {}, 1.0, core::SourceType::SYSTEM_INFERRED);
  agent->contract().begin_cycle();
  agent->_count_machine_generated_instances({user->id, own->id, "gone"});
  EXPECT_EQ(agent->get_abstraction_stats().instances_generalised, 2);
  EXPECT_EQ(agent->contract().gauges()["machine_generated_instances_abstracted"], 1);
  EXPECT_EQ(agent->contract().check("1 abstractions this cycle"),
            std::vector<std::string>{"machine_generated_instances_abstracted"});
}

// ---------------------------------------------------------------------------
// Stop rule and cycle

TEST_F(AbstractionFixture, StopRuleAtThirtyPercent) {
  auto agent = make();
  EXPECT_DOUBLE_EQ(agent->_compute_abstraction_volume(), 1.0);
  EXPECT_FALSE(agent->_should_continue_abstracting());
  for (int i = 0; i < 100; ++i) {
    auto n = add(testing::num_id("memory number ", i), {});
    if (i < 29) n->provenance.mut().derivation_method = core::DerivationMethod::ABSTRACTION;
  }
  EXPECT_NEAR(agent->_compute_abstraction_volume(), 0.58, 1e-9);
  EXPECT_TRUE(agent->_should_continue_abstracting());
  graph->get_node(graph->node_ids()[29])->provenance.mut().derivation_method = core::DerivationMethod::ABSTRACTION;
  EXPECT_FALSE(agent->_should_continue_abstracting());
}

TEST_F(AbstractionFixture, GatedCycleRunsPhaseTwoOnly) {
  AbstractionAgentOptions o;
  o.llm_provider = llm;
  o.budget_gate = [] { return false; };
  o.agent = testing::quick_options();
  auto agent = make_agent<AbstractionAgent>(graph, bus, std::move(o));
  agent->process();
  const auto s = agent->get_abstraction_stats();
  EXPECT_EQ(s.budget_gated_cycles, 1);
  EXPECT_EQ(s.cycles_completed, 1);
  const auto done = bus->get_history(events::EventType::ABSTRACTION_COMPLETED);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->data()["machine_generated_instances_abstracted"], 0);
  EXPECT_EQ(llm->call_count(), 0u);
}

// ---------------------------------------------------------------------------
// Correlation

TEST_F(AbstractionFixture, CorrelationNodeAndVanishedEnd) {
  auto agent = make();
  auto a = add("physics idea", {1, 0}, {"physics"});
  auto b = add("biology idea", {1, 0}, {"biology"});
  for (const auto& hub : {a, b}) {
    auto x = add(hub->content + " neighbour one", {0, 1}, {"physics", "biology"});
    auto y = add(hub->content + " neighbour two", {0, 1}, {"physics", "biology"});
    link(hub->id, x->id, core::RelationshipType::CAUSAL);
    link(hub->id, y->id, core::RelationshipType::SUPPORTS);
  }
  EXPECT_EQ(agent->_run_phase2_correlation(), 1);
  ASSERT_EQ(agent->cycle_correlations().size(), 1u);
  const CrossDomainMatch match = agent->cycle_correlations()[0];
  EXPECT_EQ(match.domain_a, "physics");
  EXPECT_EQ(bus->get_history(events::EventType::CROSS_DOMAIN_CORRELATION).size(), 1u);

  CrossDomainMatch gone = match;
  gone.node_b_id = "vanished";
  gone.structural_similarity = 0.5;
  const std::size_t before = graph->node_count();
  testing::LogCapture logs;
  EXPECT_FALSE(agent->_create_correlation_node(gone));
  EXPECT_EQ(graph->node_count(), before);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Failed to create correlation node: "), 1u);
}

TEST(AbstractionSignatures, SimilarityParts) {
  EXPECT_DOUBLE_EQ(AbstractionAgent::_edge_type_cosine({{"causal", 1}}, {{"causal", 7}}), 1.0);
  EXPECT_DOUBLE_EQ(AbstractionAgent::_edge_type_cosine({}, {}), 0.0);
  EXPECT_DOUBLE_EQ(AbstractionAgent::_jaccard_similarity({}, {}), 0.0);
  StructuralSignature a{.node_id = "a", .local_density = 1.0, .domains = {"A", "B"}};
  StructuralSignature b{.node_id = "b", .local_density = 0.25, .domains = {"B", "C"}};
  EXPECT_FALSE(AbstractionAgent::_are_different_domains(a, b));
  b.domains = {"C"};
  EXPECT_TRUE(AbstractionAgent::_are_different_domains(a, b));
  EXPECT_DOUBLE_EQ(AbstractionAgent::_structural_similarity(a, b), 0.2 * 0.25);
}

// ---------------------------------------------------------------------------
// Hypotheses

TEST_F(AbstractionFixture, InterferenceTable) {
  auto agent = make();
  auto path = [](double confidence, std::vector<float> v) {
    ReasoningPath p;
    p.outcome = "outcome";
    p.confidence = confidence;
    p.outcome_embedding = std::move(v);
    return p;
  };
  const auto r = agent->_evaluate_interference(
      {path(0.9, {1, 0}), path(0.1, {0, 1}), path(0.9, {1, 0}), path(0.1, {0, 1}), path(0.9, {1, 0})});
  EXPECT_NEAR(r.overall_confidence, 0.58, 1e-9);
  EXPECT_DOUBLE_EQ(r.interference_ratio, 0.6);
  EXPECT_EQ(r.destructive_paths, 2);
  const auto empty = agent->_evaluate_interference({});
  EXPECT_EQ(empty.total_paths, 0);
}

TEST_F(AbstractionFixture, ReasoningPathsTemperaturesAndRejection) {
  AbstractionConfig config;
  config.num_reasoning_paths = 3;
  auto agent = make(config);
  auto a = add("physics idea", {1, 0}, {"physics"});
  auto b = add("biology idea", {1, 0}, {"biology"});
  const CrossDomainMatch trigger{a->id, b->id, "physics", "biology", 0.8, {}};
  testing::LogCapture logs;
  llm->push_json(base::Json{{"has_prediction", true}, {"outcome", "faster growth"}, {"confidence", 0.7}});
  llm->push_json(base::Json{{"has_prediction", true}, {"outcome", "x"}, {"confidence", 1.5}});
  llm->push_json(base::Json{{"has_prediction", true}, {"outcome", "slower growth"}, {"confidence", "0.8"}});
  const auto paths = agent->_spawn_reasoning_paths(trigger);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1].path_index, 2);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Reasoning path 1 failed: "), 1u);
  const auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].options.temperature, 0.7);
  EXPECT_TRUE(calls[0].prompt.find("similar relationship patterns") != std::string::npos);
}

}  // namespace
}  // namespace orvel::agents
