// The abstraction agent's structural signatures, correlation and hypothesis
// phases, embeddings, budget gate and failing cycles.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/abstraction_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/base/text.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/agents/abstraction_agent.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using core::RelationshipType;
using testing::AbstractionFixture;
using testing::TableEmbeddingProvider;

std::string abstraction_repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string abstraction_rel_text(RelationshipType type) { return std::string(core::value_text(type)); }

// ---------------------------------------------------------------------------
// Structural signatures

TEST_F(AbstractionFixture, SignatureDensityTable) {
  struct Case {
    const char* what;
    std::vector<int> edges_per_neighbour;
    double density;
  };
  const Case cases[] = {
      {"no edges, no neighbours", {}, 0.0},
      {"two edges to two neighbours (2 / 1, capped)", {1, 1}, 1.0},
      {"four edges to four neighbours", {1, 1, 1, 1}, 4.0 / 6.0},
      {"three edges to one neighbour", {3}, 1.0},
  };
  auto agent = make();
  int n = 0;
  for (const Case& c : cases) {
    auto centre = add(testing::num_id("centre ", n++), {1, 0}, {"d"});
    int edges = 0;
    for (int count : c.edges_per_neighbour) {
      auto leaf = add(testing::num_id("leaf ", n++), {});
      for (int e = 0; e < count; ++e, ++edges)
        link(centre->id, leaf->id, e == 0 ? RelationshipType::CAUSAL : RelationshipType::SUPPORTS);
    }
    const StructuralSignature sig = agent->_compute_structural_signature(centre->id);
    EXPECT_EQ(sig.total_edges, edges) << c.what;
    EXPECT_DOUBLE_EQ(sig.local_density, c.density) << c.what;
    EXPECT_EQ(sig.domains, std::vector<std::string>{"d"}) << c.what;
    if (edges == 0) {
      EXPECT_TRUE(sig.edge_type_counts.empty());
      EXPECT_TRUE(sig.chain_patterns.empty());
    }
  }
}

TEST_F(AbstractionFixture, SignatureScansTenNeighboursAndKeepsTwentyPatterns) {
  auto agent = make();
  // Eleven neighbours: the first ten by causal edges, the eleventh by a
  // supports edge. The eleventh adds no "->supports" pattern but counts in
  // the density (11 edges over 11 x 10 / 2 possible).
  auto wide = add("wide", {1, 0});
  for (int i = 0; i < 11; ++i)
    link(wide->id, add(testing::num_id("wide leaf ", i), {})->id,
         i < 10 ? RelationshipType::CAUSAL : RelationshipType::SUPPORTS);
  const StructuralSignature w = agent->_compute_structural_signature(wide->id);
  EXPECT_EQ(w.chain_patterns, (std::vector<std::string>{"causal->causal", "supports->causal"}));
  EXPECT_DOUBLE_EQ(w.local_density, 11.0 / 55.0);
  EXPECT_EQ(w.edge_type_counts, (std::map<std::string, std::int64_t>{{"causal", 10}, {"supports", 1}}));

  // Five edges of five types to five neighbours make 25 distinct patterns;
  // the first 20 met are kept, so nothing ending in the fifth type survives.
  const RelationshipType types[] = {RelationshipType::CAUSAL, RelationshipType::SUPPORTS,
                                    RelationshipType::CONTRADICTS, RelationshipType::PART_OF,
                                    RelationshipType::TEMPORAL};
  auto star = add("star", {1, 0});
  for (int i = 0; i < 5; ++i) link(star->id, add(testing::num_id("star leaf ", i), {})->id, types[i]);
  std::vector<std::string> expected;
  for (int neighbour = 0; neighbour < 4; ++neighbour)
    for (const RelationshipType mine : types) expected.push_back(abstraction_rel_text(mine) + "->" + abstraction_rel_text(types[neighbour]));
  const StructuralSignature s = agent->_compute_structural_signature(star->id);
  EXPECT_EQ(s.chain_patterns, expected);
}

TEST_F(AbstractionFixture, SignatureCachedForTheCycle) {
  AbstractionConfig config;
  config.enable_phase1 = config.enable_phase2 = config.enable_phase3 = false;
  auto agent = make(config);
  auto node = hub("hub", "physics");
  EXPECT_EQ(agent->_compute_structural_signature(node->id).total_edges, 2);
  link(node->id, add("late leaf", {})->id, RelationshipType::PART_OF);
  EXPECT_EQ(agent->_compute_structural_signature(node->id).total_edges, 2);
  agent->process();  // a new cycle empties the cache
  EXPECT_EQ(agent->_compute_structural_signature(node->id).total_edges, 3);
}

// ---------------------------------------------------------------------------
// Correlation phase

TEST_F(AbstractionFixture, CorrelationCapAndNodes) {
  auto agent = make();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(hub(testing::num_id("hub ", i), testing::num_id("d", i))->id);
  // Ten acceptable pairs; the default cap of 5 ends the search at the fifth node.
  EXPECT_EQ(agent->_run_phase2_correlation(), 5);
  const auto s = agent->get_abstraction_stats();
  EXPECT_EQ(s.correlations_found, 5);
  EXPECT_EQ(s.signatures_computed, 5);
  const auto& matches = agent->cycle_correlations();
  ASSERT_EQ(matches.size(), 5u);
  const std::pair<int, int> order[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(matches[k].node_a_id, ids[order[k].first]);
    EXPECT_EQ(matches[k].node_b_id, ids[order[k].second]);
  }
  EXPECT_EQ(matches[0].domain_a, "d0");
  EXPECT_EQ(matches[0].shared_patterns,
            (std::vector<std::string>{"causal->causal", "supports->causal", "causal->supports", "supports->supports"}));

  const auto events = bus->get_history(events::EventType::CROSS_DOMAIN_CORRELATION);
  ASSERT_EQ(events.size(), 5u);
  const base::Json& data = events[0]->data();
  EXPECT_EQ(data["shared_patterns"],
            (base::Json{"causal->causal", "supports->causal", "causal->supports"}));
  EXPECT_DOUBLE_EQ(data["similarity"].get<double>(), matches[0].structural_similarity);

  // The correlation node: edges run from each memory to it.
  const auto edges = graph->get_edges_for_node(ids[0]);
  ASSERT_EQ(edges.size(), 2u + 4u);
  const auto& to_corr = edges[2];
  EXPECT_EQ(to_corr->source_node, ids[0]);
  EXPECT_EQ(to_corr->relationship.type, RelationshipType::SIMILAR_TO);
  const auto corr = graph->get_node(to_corr->target_node);
  ASSERT_TRUE(corr);
  EXPECT_EQ(corr->content,
            "Cross-domain structural correlation: d0 and d1 share similar structure (similarity: 1.00). "
            "Shared patterns: causal->causal, supports->causal, causal->supports.");
  EXPECT_DOUBLE_EQ(corr->accessibility, 0.6);
  EXPECT_EQ(corr->epistemic.source, core::SourceType::SYSTEM_INFERRED);
  EXPECT_EQ(corr->epistemic.classification, core::EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(corr->provenance->derived_from, (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(corr->provenance->derivation_method, core::DerivationMethod::ABSTRACTION);
  EXPECT_EQ(graph->get_edges_for_node(corr->id).size(), 2u);
}

TEST_F(AbstractionFixture, CorrelationThresholdIsInclusive) {
  auto a = hub("physics hub", "physics");
  auto b = hub("biology hub", "biology");
  double similarity = 0.0;
  {
    auto probe = make();
    similarity = AbstractionAgent::_structural_similarity(probe->_compute_structural_signature(a->id),
                                                          probe->_compute_structural_signature(b->id));
  }
  AbstractionConfig above;
  above.structural_similarity_threshold = std::nextafter(similarity, 2.0);
  EXPECT_EQ(make(above)->_run_phase2_correlation(), 0);
  AbstractionConfig equal;
  equal.structural_similarity_threshold = similarity;
  EXPECT_EQ(make(equal)->_run_phase2_correlation(), 1);
}

TEST_F(AbstractionFixture, CorrelationSameOrNoDomainsMakeNoPair) {
  auto agent = make();
  hub("one", "shared");
  hub("two", "shared");
  auto plain = add("no domain", {1, 0});
  link(plain->id, add("plain leaf one", {})->id, RelationshipType::CAUSAL);
  link(plain->id, add("plain leaf two", {})->id, RelationshipType::SUPPORTS);
  add("lonely", {1, 0}, {"elsewhere"});  // too few edges for a signature
  EXPECT_EQ(agent->_run_phase2_correlation(), 0);
  EXPECT_TRUE(agent->cycle_correlations().empty());
  EXPECT_EQ(agent->get_abstraction_stats().signatures_computed, 3);
}

TEST_F(AbstractionFixture, RepeatedCorrelationIsRefusedQuietly) {
  auto agent = make();
  for (int i = 0; i < 3; ++i) hub(testing::num_id("hub ", i), testing::num_id("d", i));
  EXPECT_EQ(agent->_run_phase2_correlation(), 3);
  const std::size_t nodes = graph->node_count();
  testing::LogCapture logs;
  // The same pairs with the same signatures give the same contents: the graph
  // refuses each, nothing is counted or announced, and every pair is still tried.
  EXPECT_EQ(agent->_run_phase2_correlation(), 0);
  EXPECT_EQ(graph->node_count(), nodes);
  EXPECT_EQ(agent->cycle_correlations().size(), 6u);
  EXPECT_EQ(agent->get_abstraction_stats().correlations_found, 3);
  EXPECT_EQ(bus->get_history(events::EventType::CROSS_DOMAIN_CORRELATION).size(), 3u);
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.text();
}

// ---------------------------------------------------------------------------
// Hypotheses

TEST_F(AbstractionFixture, InterferenceGroupingTable) {
  struct P {
    const char* outcome;
    double confidence;
    std::vector<float> embedding;
  };
  struct Case {
    const char* what;
    double threshold;
    std::vector<P> paths;
    double ratio;
    std::int64_t constructive;
    const char* predicted;
    double overall;
  };
  const Case cases[] = {
      {"one path", 0.8, {{"only", 0.4, {1, 0}}}, 1.0, 1, "only", 0.4},
      {"no embeddings: five groups of one, the first dominates", 0.8,
       {{"a", 0.1, {}}, {"b", 0.9, {}}, {"c", 0.2, {}}, {"d", 0.3, {}}, {"e", 0.5, {}}}, 0.2, 1, "a", 0.4},
      {"members are compared with the leader only", 0.8,
       {{"a", 0.5, {1, 0}}, {"b", 0.5, {1, 1}}, {"c", 0.5, {0, 1}}}, 2.0 / 3.0, 2, "a", 0.5},
      {"two groups of two: the first formed wins", 0.8,
       {{"x1", 0.6, {1, 0}}, {"y1", 0.6, {0, 1}}, {"x2", 0.6, {1, 0}}, {"y2", 0.6, {0, 1}}, {"z", 0.6, {-1, 0}}},
       0.4, 2, "x1", 0.6},
      {"equal best confidences: the earlier in the group", 0.8,
       {{"low", 0.5, {1, 0}}, {"second", 0.9, {1, 0}}, {"third", 0.9, {1, 0}}}, 1.0, 3, "second", (0.5 + 0.9 + 0.9) / 3},
      {"a similarity equal to the threshold joins", 0.5, {{"a", 0.2, {1, 0}}, {"b", 0.4, {0, 1}}}, 1.0, 2, "b", 0.3},
      {"0.9 x3 with 0.1 x2", 0.8,
       {{"yes", 0.9, {1, 0}}, {"no", 0.1, {0, 1}}, {"yes", 0.9, {1, 0}}, {"no", 0.1, {0, 1}}, {"yes", 0.9, {1, 0}}},
       0.6, 3, "yes", 0.58},
  };
  for (const Case& c : cases) {
    AbstractionConfig config;
    config.outcome_clustering_threshold = c.threshold;
    auto agent = make(config);
    std::vector<ReasoningPath> paths;
    for (const P& p : c.paths) {
      ReasoningPath path;
      path.path_index = static_cast<std::int64_t>(paths.size());
      path.outcome = p.outcome;
      path.confidence = p.confidence;
      if (!p.embedding.empty()) path.outcome_embedding = p.embedding;
      paths.push_back(std::move(path));
    }
    const PathInterferenceResult r = agent->_evaluate_interference(paths);
    EXPECT_DOUBLE_EQ(r.interference_ratio, c.ratio) << c.what;
    EXPECT_EQ(r.constructive_paths, c.constructive) << c.what;
    EXPECT_EQ(r.dominant_cluster_size, c.constructive) << c.what;
    EXPECT_EQ(r.destructive_paths, static_cast<std::int64_t>(c.paths.size()) - c.constructive) << c.what;
    EXPECT_EQ(r.total_paths, static_cast<std::int64_t>(c.paths.size())) << c.what;
    EXPECT_EQ(r.predicted_outcome, c.predicted) << c.what;
    EXPECT_NEAR(r.overall_confidence, c.overall, 1e-12) << c.what;
  }
}

// Two hubs of different domains: one correlation, so one trigger.
class HypothesisFixture : public AbstractionFixture {
 protected:
  std::shared_ptr<AbstractionAgent> make_hypothesis_agent(AbstractionAgentOptions o = {}) {
    o.llm_provider = llm;
    AbstractionConfig config = o.config.value_or(AbstractionConfig{});
    config.enable_phase1 = false;
    o.config = config;
    o.embedding_provider = embedder;
    return make(std::move(o));
  }
  void SetUp() override {
    a = hub("light bends around mass", "physics");
    b = hub("cells bend towards light", "biology");
  }
  std::shared_ptr<TableEmbeddingProvider> embedder = std::make_shared<TableEmbeddingProvider>();
  std::shared_ptr<core::MemoryNode> a, b;
};

TEST_F(HypothesisFixture, RatioRejection) {
  embedder->table = {{"up", {1, 0, 0}}, {"down", {0, 1, 0}}, {"sideways", {0, 0, 1}}};
  auto agent = make_hypothesis_agent();
  for (const char* outcome : {"up", "up", "down", "down", "sideways"}) llm->push_json(path_reply(outcome, 0.9));
  agent->process();
  const auto s = agent->get_abstraction_stats();
  EXPECT_EQ(s.hypothesis_triggers_found, 1);
  EXPECT_EQ(s.reasoning_paths_spawned, 5);
  EXPECT_EQ(s.hypotheses_rejected, 1);
  EXPECT_EQ(s.hypotheses_created, 0);
  const auto rejected = bus->get_history(events::EventType::HYPOTHESIS_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]->source(), "abstraction");
  const base::Json& data = rejected[0]->data();
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"domain_a", "domain_b", "interference_ratio", "confidence", "reason"}));
  EXPECT_EQ(data["domain_a"], "physics");
  EXPECT_DOUBLE_EQ(data["interference_ratio"].get<double>(), 0.4);
  EXPECT_NEAR(data["confidence"].get<double>(), 0.9, 1e-12);
  EXPECT_EQ(data["reason"], "Ratio 0.40 < 0.6");
  const auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_DOUBLE_EQ(*calls[i].options.temperature, REASONING_PATH_TEMPERATURES[i]);
}

TEST_F(HypothesisFixture, AcceptedHypothesisNodeAndEvent) {
  const std::string outcome = abstraction_repeat("é", 250);
  auto agent = make_hypothesis_agent();
  for (int i = 0; i < 3; ++i) llm->push_json(path_reply(outcome, 0.8));
  llm->push_json(base::Json{{"has_prediction", false}});
  llm->push_json(base::Json{{"has_prediction", true}, {"outcome", ""}});
  agent->process();
  const auto made = bus->get_history(events::EventType::HYPOTHESIS_GENERATED);
  ASSERT_EQ(made.size(), 1u);
  const base::Json& data = made[0]->data();
  EXPECT_EQ(data["outcome"].get<std::string>(), abstraction_repeat("é", 100));
  EXPECT_EQ(data["constructive_paths"], 3);
  EXPECT_EQ(data["destructive_paths"], 0);
  EXPECT_EQ(agent->get_abstraction_stats().reasoning_paths_spawned, 3);
  EXPECT_EQ(agent->get_abstraction_stats().llm_calls_made, 5);

  const auto node = graph->get_node(data["hypothesis_node_id"].get<std::string>());
  ASSERT_TRUE(node);
  EXPECT_EQ(node->content, "Hypothesis (physics -> biology): " + outcome + " [QED: 3/3 paths agree, confidence 0.80]");
  EXPECT_EQ(node->epistemic.classification, core::EpistemicClassification::SPECULATION);
  EXPECT_DOUBLE_EQ(node->accessibility, 0.5);
  EXPECT_TRUE(node->content_embedding);
  const auto edges = graph->get_edges_for_node(node->id);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]->source_node, a->id);
  EXPECT_EQ(edges[1]->source_node, b->id);
  EXPECT_EQ(edges[0]->relationship.type, RelationshipType::CAUSAL);
  EXPECT_DOUBLE_EQ(edges[0]->weight.current, 0.8);
}

TEST_F(HypothesisFixture, LimiterRefusesMidTrigger) {
  hub("markets bend towards news", "economics");  // three correlations, two triggers
  AbstractionAgentOptions o;
  o.rate_limit_config = llm::RateLimitConfig{.max_calls_per_minute = 2};
  auto agent = make_hypothesis_agent(std::move(o));
  llm->push_json(path_reply("more growth", 0.9));
  llm->push_json(path_reply("less growth", 0.9));
  agent->process();
  const auto s = agent->get_abstraction_stats();
  EXPECT_EQ(s.hypothesis_triggers_found, 2);
  EXPECT_EQ(s.llm_calls_made, 2);
  // One refusal before the third path of the first trigger, one before the second trigger.
  EXPECT_EQ(s.llm_calls_skipped, 2);
  EXPECT_EQ(s.reasoning_paths_spawned, 2);
  EXPECT_EQ(s.hypotheses_created + s.hypotheses_rejected, 1);  // the first trigger was still evaluated
}

TEST_F(HypothesisFixture, Emitter) {
  const PathInterferenceResult result{"crops grow", 0.7, 1.0, 3, 0, 3, 3};
  const HypothesisCandidate candidate{{a->id, b->id}, "physics <-> biology: structural similarity", result,
                                      "physics", "biology"};
  std::vector<HypothesisPayload> seen;
  AbstractionAgentOptions drop;
  drop.hypothesis_emitter = [&](const HypothesisPayload& p) {
    seen.push_back(p);
    return std::shared_ptr<core::MemoryNode>();
  };
  const std::size_t before = graph->node_count();
  EXPECT_FALSE(make_hypothesis_agent(std::move(drop))->_create_hypothesis_node(candidate));
  EXPECT_EQ(graph->node_count(), before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content, "Hypothesis (physics -> biology): crops grow [QED: 3/3 paths agree, confidence 0.70]");
  EXPECT_TRUE(seen[0].content_embedding);
  EXPECT_EQ(seen[0].prediction, "crops grow");
  EXPECT_EQ(seen[0].rationale, "physics <-> biology: structural similarity");
  EXPECT_DOUBLE_EQ(seen[0].confidence, 0.7);
  EXPECT_EQ(seen[0].source_node_ids, (std::vector<std::string>{a->id, b->id}));

  AbstractionAgentOptions build;
  build.hypothesis_emitter = [](const HypothesisPayload& p) {
    auto node = core::MemoryNode::create("host: " + p.prediction);
    node->provenance.mut().derived_from = {"somewhere else"};
    return node;
  };
  const auto node = make_hypothesis_agent(std::move(build))->_create_hypothesis_node(candidate);
  ASSERT_TRUE(node);
  EXPECT_EQ(graph->get_node(node->id), node);
  EXPECT_EQ(node->content, "host: crops grow");
  EXPECT_EQ(node->provenance->derived_from, (std::vector<std::string>{a->id, b->id}));
  EXPECT_EQ(node->provenance->derivation_method, core::DerivationMethod::ABSTRACTION);
  EXPECT_EQ(node->provenance->origin_type, core::OriginType::SYSTEM_DERIVED);
  EXPECT_EQ(graph->get_edges_for_node(node->id).size(), 2u);
}

TEST_F(HypothesisFixture, VanishedSourceLeavesNoNode) {
  auto agent = make_hypothesis_agent();
  const PathInterferenceResult result{"crops grow", 0.7, 1.0, 3, 0, 3, 3};
  const HypothesisCandidate candidate{{a->id, "vanished"}, "x", result, "physics", "biology"};
  const std::size_t before = graph->node_count();
  testing::LogCapture logs;
  EXPECT_FALSE(agent->_create_hypothesis_node(candidate));
  EXPECT_EQ(graph->node_count(), before);
  EXPECT_EQ(graph->get_edges_for_node(a->id).size(), 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Failed to create hypothesis node: "), 1u);
}

// ---------------------------------------------------------------------------
// Embeddings, budget gate, failing phases

TEST_F(AbstractionFixture, EmbeddingAbsentOrThrowing) {
  auto n1 = add("tea at seven", {1, 0});
  auto n2 = add("tea at eight", {1, 0});
  auto agent = make();
  const AbstractionCandidate candidate{{n1->id, n2->id}, AbstractionType::BEHAVIORAL, "tea daily", 0.8, "r"};
  {
    testing::LogCapture logs;
    EXPECT_FALSE(agent->_get_embedding("anything"));
    const auto node = agent->_create_abstract_node(candidate);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->content_embedding);
    EXPECT_EQ(logs.count("Embedding generation failed"), 0u);
  }
  auto embedder = std::make_shared<TableEmbeddingProvider>(std::vector<float>{0.5f, 0.5f});
  agent->set_embedding_provider(embedder);
  EXPECT_EQ(agent->_get_embedding("anything"), (std::vector<float>{0.5f, 0.5f}));
  embedder->failing = true;
  testing::LogCapture logs;
  EXPECT_FALSE(agent->_get_embedding("anything"));
  EXPECT_EQ(logs.count(spdlog::level::debug, "Embedding generation failed: embedding backend down"), 1u);
  const AbstractionCandidate other{{n1->id, n2->id}, AbstractionType::BEHAVIORAL, "tea every day", 0.8, "r"};
  const auto node = agent->_create_abstract_node(other);
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->content_embedding);
}

TEST_F(AbstractionFixture, FailingBudgetGatePermits) {
  for (int i = 0; i < 3; ++i) add(testing::num_id("tea memory ", i), {1, 0});
  AbstractionAgentOptions o;
  o.llm_provider = llm;
  o.budget_gate = []() -> bool { throw std::runtime_error("budget service down"); };
  auto agent = make(std::move(o));
  llm->push_json(base::Json{{"can_abstract", false}});
  testing::LogCapture logs;
  agent->process();
  EXPECT_EQ(llm->call_count(), 1u);
  EXPECT_EQ(agent->get_abstraction_stats().budget_gated_cycles, 0);
  EXPECT_EQ(logs.count(spdlog::level::debug, "budget gate failed, LLM phases permitted: budget service down"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "budget"), 0u);
}

TEST_F(AbstractionFixture, PhaseErrorEndsTheCycle) {
  AbstractionConfig config;
  config.enable_phase3 = false;
  auto agent = make(config);
  // Three hubs too far apart to group, alike enough to correlate.
  hub("north", "d0", {1, 0});
  hub("east", "d1", {0, 1});
  hub("south", "d2", {-1, 0});
  agent->process();
  EXPECT_EQ(agent->cycle_correlations().size(), 3u);
  EXPECT_EQ(agent->get_abstraction_stats().cycles_completed, 1);

  add("odd vector", {1, 0, 0});  // phase one's clustering now fails
  EXPECT_THROW(agent->process(), base::ValueError);
  EXPECT_TRUE(agent->cycle_correlations().empty());  // reset when the cycle began
  EXPECT_EQ(agent->get_abstraction_stats().cycles_completed, 1);
  EXPECT_EQ(agent->get_abstraction_stats().correlations_found, 3);
  EXPECT_EQ(bus->get_history(events::EventType::ABSTRACTION_STARTED).size(), 2u);
  EXPECT_EQ(bus->get_history(events::EventType::ABSTRACTION_COMPLETED).size(), 1u);
}

}  // namespace
}  // namespace orvel::agents
