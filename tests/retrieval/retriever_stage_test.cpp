/*
 * Checks the retriever's stages one at a time by calling them directly with hand-built input on a
 * fake graph, so a failure points at one stage and not at a whole recall. Spreading, seed
 * selection and harvest work on maps or lists of activated nodes; the supralinear step, coverage
 * fusion, learning control and parameter resolution get small inputs of their own. Expected values
 * are written out as products of edge weight, decay and other factors, which means that a changed
 * default shows up here as a changed number. Each test starts with a new embedder, retriever and
 * graph, since a kernel or recorded progress stays on the retriever it was given to.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "orvel/base/json.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/retrieval/sparse_kernel.hpp"
#include "recall_fixture.hpp"

namespace orvel::retrieval {
namespace {

using testing::FakeGraph;
using testing::nid;
using testing::TableEmbedder;

struct StageTest : ::testing::Test {
  // Declared ahead of r because members are initialised in declaration order and r is built from
  // this pointer. The test keeps its share, so it can read the call counters afterwards.
  std::shared_ptr<TableEmbedder> embedder = std::make_shared<TableEmbedder>();
  GossipRetriever r{embedder};
  FakeGraph g;

  // Switches off the optional factors so that one hop reduces to source activation x effective
  // weight x 0.3 x the target's accessibility. A test then turns on the single factor it is about.
  RetrievalContext plain_ctx(nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json given = {{"degree_normalization", false}, {"supralinear_enabled", false},
                                    {"use_volume_termination", false}, {"source_trust_weight", 0.0},
                                    {"short_term_boost", 0.0}};
    // Copied last, so a key in extra replaces the neutral value set above as well as adding new
    // settings.
    for (auto it = extra.begin(); it != extra.end(); ++it) given[it.key()] = it.value();
    return RetrievalContext::from_dict(given);
  }
  // Starts a spread from one node at hop 0 with source "query". The node is taken from g, so it
  // has to be added there first.
  ActivationMap seed(const std::string& id, double a) {
    ActivationMap m;
    m.insert_or_assign(id, ActivatedNode{g.get_node(id), a, true, 0, {"query"}, false});
    return m;
  }
  // Expectations use the weight the edge reports for retrieval, not the number passed to connect,
  // and so hold even if the two differ.
  static double eff(const EdgePtr& e) { return e->weight.effective("retrieval"); }
};

TEST_F(StageTest, SpreadingFactorChainAndThresholdBoundary) {
  g.add("S");
  g.add("N1");
  g.add("N2");
  g.add("N3", 0.5);
  auto e1 = g.connect("S", "N1", 0.5);
  auto e2 = g.connect("S", "N2", 0.3);
  auto e3 = g.connect("S", "N3", 0.5);
  auto ctx = plain_ctx({{"max_iterations", 1}});
  auto out = r._spread_activation(seed("S", 1.0), g, ctx);
  EXPECT_EQ(out.iterations, 1);
  ASSERT_TRUE(out.activation_map.contains("N1"));
  EXPECT_DOUBLE_EQ(out.activation_map.at("N1").activation, 1.0 * eff(e1) * 0.3);
  EXPECT_FALSE(out.activation_map.contains("N2"));  // 0.09 < 0.1
  // N3 ends at 0.5 x 0.3 x 0.5 = 0.075, under the 0.1 threshold, and must still be in the map. The
  // threshold is therefore compared with the 0.15 that comes before accessibility; testing it
  // after the scaling would lose this node.
  EXPECT_DOUBLE_EQ(out.activation_map.at("N3").activation, eff(e3) * 0.3 * 0.5);  // accessibility scales
  EXPECT_EQ(out.activation_map.at("N1").hops_from_seed, 1);
  EXPECT_EQ(out.activation_map.at("N1").activation_sources, std::vector<std::string>{"S"});
  (void)e2;

  // A contribution exactly at the threshold is kept.
  auto at = plain_ctx({{"max_iterations", 1}, {"activation_threshold", eff(e1) * 0.3}});
  // The threshold is the same floating-point product as the contribution, so the two are exactly
  // equal, and a strict "greater than" would drop N1.
  EXPECT_TRUE(r._spread_activation(seed("S", 1.0), g, at).activation_map.contains("N1"));
}

TEST_F(StageTest, DegreeNormalisationCausalAndTypeWeights) {
  g.add("S");
  for (const char* n : {"A", "B", "C", "D"}) g.add(n);
  auto ea = g.connect("S", "A", 0.9);
  g.connect("S", "B", 0.9);
  g.connect("S", "C", 0.9);
  // The one edge stored towards S. Spreading must follow it backwards to reach D, and it also
  // counts in the degree of S.
  auto ed = g.connect("D", "S", 0.9, core::RelationshipType::CAUSAL);
  auto ctx = RetrievalContext::from_dict({{"degree_normalization", true}, {"supralinear_enabled", false},
                                          {"use_volume_termination", false}, {"max_iterations", 1},
                                          {"activation_threshold", 0.0}});
  auto out = r._spread_activation(seed("S", 1.0), g, ctx);
  // S has 4 edges, A has 1: the factor is 1/sqrt(4 * 1) = 0.5.
  EXPECT_NEAR(out.activation_map.at("A").activation, eff(ea) * 0.3 * 0.5, 1e-12);

  // Normalisation is off from here on, leaving the causal or type factor as the sole multiplier on
  // 0.9 x 0.3 = 0.27: 0.405 upstream, 0.189 downstream, 0.54 with the type weight.
  auto up = plain_ctx({{"max_iterations", 1}, {"activation_threshold", 0.0}, {"causal_intent", "upstream"}});
  // Walking S -> D goes against the causal edge D -> S: towards the cause.
  EXPECT_NEAR(r._spread_activation(seed("S", 1.0), g, up).activation_map.at("D").activation, eff(ed) * 0.3 * 1.5,
              1e-12);
  auto down = plain_ctx({{"max_iterations", 1}, {"activation_threshold", 0.0}, {"causal_intent", "downstream"}});
  EXPECT_NEAR(r._spread_activation(seed("S", 1.0), g, down).activation_map.at("D").activation, eff(ed) * 0.3 * 0.7,
              1e-12);
  auto typed = plain_ctx({{"max_iterations", 1}, {"activation_threshold", 0.0}, {"edge_type_weights", {{"causal", 2.0}}}});
  EXPECT_NEAR(r._spread_activation(seed("S", 1.0), g, typed).activation_map.at("D").activation, eff(ed) * 0.3 * 2.0,
              1e-12);
}

TEST_F(StageTest, RaiseRuleAndTerminalSources) {
  g.add("S");
  g.add("T");
  auto e = g.connect("S", "T", 0.9);
  const double c = eff(e) * 0.3;
  auto ctx = plain_ctx({{"max_iterations", 1}, {"activation_threshold", 0.0}});
  // T already active: raised only when the sum exceeds 1.1 x its activation.
  for (const auto& [old_a, raised] : std::vector<std::pair<double, bool>>{{c * 10.0, false}, {c * 9.0, true}}) {
    ActivationMap seeds = seed("S", 1.0);
    seeds.insert_or_assign("T", ActivatedNode{g.get_node("T"), old_a, true, 0, {"query"}, false});
    auto out = r._spread_activation(seeds, g, ctx);
    const double now = out.activation_map.at("T").activation;
    if (raised) {
      EXPECT_DOUBLE_EQ(now, old_a + c);
      // A raise appends the new source after those already there, and the original "query"
      // survives.
      EXPECT_EQ(out.activation_map.at("T").activation_sources, (std::vector<std::string>{"query", "S"}));
    } else {
      EXPECT_DOUBLE_EQ(now, old_a);
    }
  }
  // A historical source passes nothing on but stays in the map.
  g.get_node("S")->state = core::NodeState::HISTORICAL;
  auto out = r._spread_activation(seed("S", 1.0), g, ctx);
  EXPECT_EQ(out.activation_map.size(), 1u);
}

TEST_F(StageTest, KernelAndPerEdgePathsAgree) {
  for (int i = 0; i < 8; ++i) g.add(nid("n", i));
  // A ring of eight plus one chord offers several routes to the same node, so contributions have
  // to be summed alike in both paths. At 0.27 a hop, the third hop still carries about 0.0197,
  // above the 0.01 threshold.
  for (int i = 0; i < 8; ++i) g.connect(nid("n", i), nid("n", (i + 1) % 8), 0.9);
  g.connect("n0", "n4", 0.9);
  auto ctx = plain_ctx({{"max_iterations", 3}, {"activation_threshold", 0.01}});
  const auto edge = r._spread_activation(seed("n0", 1.0), g, ctx);
  // Attached after the per-edge run, because r keeps the kernel for later spreads. Decay and
  // dampening go in when it is built, so they must come from the same context the spread uses.
  r.set_spread_kernel(SpreadKernel::build(g, ctx.decay_factor, ctx.cross_cluster_dampening, ctx.cluster_aware));
  const auto kernel = r._spread_activation(seed("n0", 1.0), g, ctx);
  // Equal sizes, together with the containment check in the loop, prove that both paths reach the
  // same set of nodes.
  EXPECT_EQ(kernel.activation_map.keys().size(), edge.activation_map.size());
  for (const auto& [id, an] : edge.activation_map) {
    ASSERT_TRUE(kernel.activation_map.contains(id)) << id;
    EXPECT_NEAR(kernel.activation_map.at(id).activation, an.activation, 1e-5) << id;
    EXPECT_EQ(kernel.activation_map.at(id).hops_from_seed, an.hops_from_seed) << id;
  }
}

TEST_F(StageTest, SupralinearCombination) {
  g.add("a1");
  g.add("a2");
  g.add("b1");
  g.add("x");
  g.add_cluster("A");
  g.add_cluster("B");
  g.assign("a1", "A");
  g.assign("a2", "A");
  g.assign("b1", "B");
  ClusterCache cache;
  RetrievalContext ctx;
  auto [total, insights] = r._supralinear_combine({{"a1", 0.25}, {"a2", 0.25}, {"b1", 0.4}, {"x", 0.1}}, g, ctx, cache);
  // Cluster A sums to 0.5 before the power is applied, giving about 0.586; applying it to each
  // 0.25 would give another total. B's 0.4 and the unclustered x are added as they are, so one
  // insight is counted.
  EXPECT_NEAR(total, std::pow(0.5, 0.77) + 0.4 + 0.1, 1e-12);
  EXPECT_EQ(insights, 1);
  const int lookups = g.cluster_lookups;
  r._supralinear_combine({{"x", 0.3}, {"x", 0.3}}, g, ctx, cache);
  EXPECT_EQ(g.cluster_lookups, lookups);  // a node without a cluster is cached too
  auto at = RetrievalContext::from_dict({{"insight_threshold", 0.25}});
  // A cluster sum of exactly 0.25 does not pass a threshold of 0.25: it stays linear and counts no
  // insight.
  EXPECT_EQ(r._supralinear_combine({{"a1", 0.125}, {"a2", 0.125}}, g, at, cache), (std::pair<double, std::int64_t>{0.25, 0}));
}

TEST_F(StageTest, HarvestDemotionOrderAndRetractedDropped) {
  ActivationMap amap;
  auto h = g.add("H", 1.0, core::NodeState::HISTORICAL);
  amap.insert_or_assign("H", ActivatedNode{h, 0.99, false, 1, {}, false});
  for (int i = 1; i <= 30; ++i) {
    auto n = g.add(nid("A", i));
    amap.insert_or_assign(n->id, ActivatedNode{n, 0.9 - i * 0.01, false, 1, {}, false});
  }
  auto gone = g.add("R", 1.0, core::NodeState::RETRACTED);
  amap.insert_or_assign("R", ActivatedNode{gone, 0.98, false, 1, {}, false});
  auto ctx = plain_ctx();
  const auto ranked = r._harvest_results(amap, {}, ctx);
  ASSERT_EQ(ranked.size(), 31u);
  // H has the highest activation, 0.99, yet lands behind 24 current nodes, between A24 (0.66) and
  // A25 (0.65). It is demoted, not removed, whereas R is dropped despite its 0.98; hence 31 rows
  // from 32 entries.
  EXPECT_EQ(ranked[24].node->id, "H");
  EXPECT_EQ(ranked[23].node->id, "A24");
  EXPECT_EQ(ranked[25].node->id, "A25");
  for (const auto& an : ranked) EXPECT_NE(an.node->id, "R");
}

TEST_F(StageTest, FusionRescueBudgetAndTies) {
  ScoredList cov;
  // Accessibility 0.05 would shrink each 0.8 to 0.04. The first three take the rescue budget and
  // keep 0.8; the fourth gets the scaled value.
  for (int i = 0; i < 5; ++i) cov.emplace_back(g.add(nid("c", i), 0.05), 0.8);
  auto ctx = plain_ctx();
  auto fused = r._coverage_union({}, cov, ctx, {});
  ASSERT_EQ(fused.nodes.size(), 5u);
  EXPECT_EQ(fused.coverage_only, 5);
  int rescued = 0;
  for (const auto& an : fused.nodes) rescued += an.rescued ? 1 : 0;
  EXPECT_EQ(rescued, 3);
  EXPECT_TRUE(fused.nodes[0].rescued);
  EXPECT_DOUBLE_EQ(fused.nodes[0].activation, 0.8);
  EXPECT_EQ(fused.nodes[0].activation_sources, (std::vector<std::string>{"coverage", "query_rescue"}));
  EXPECT_FALSE(fused.nodes[3].rescued);
  EXPECT_NEAR(fused.nodes[3].activation, 0.04, 1e-12);

  // A node first in the gossip list and the global list scores 2/60 and leads;
  // equal scores keep their first-insertion order.
  auto top = g.add("top");
  auto other = g.add("other");
  std::vector<ActivatedNode> gossip{ActivatedNode{other, 0.5, false, 0, {}, false}, ActivatedNode{top, 0.4, false, 0, {}, false}};
  ScoredList cov2{{top, 0.9}, {other, 0.9}};
  auto fused2 = r._coverage_union(gossip, cov2, ctx, {});
  EXPECT_EQ(fused2.nodes[0].node->id, "other");  // 1/60 + 1/61 ties 1/61 + 1/60: insertion order
  // Both nodes were already in the gossip list, so coverage added none of its own.
  EXPECT_EQ(fused2.coverage_only, 0);
}

TEST_F(StageTest, SeedsRescueBoundaryBudgetAndHistoricalDamping) {
  ScoredList pre;
  for (int i = 0; i < 4; ++i) pre.emplace_back(g.add(nid("w", i), 0.05), 0.9);
  pre.emplace_back(g.add("weak", 0.05), 0.6);
  auto hist = g.add("hist", 0.05, core::NodeState::HISTORICAL);
  auto ctx = RetrievalContext::from_dict({{"seed_count", 10}, {"superseded_seed_factor", 0.5}});
  // The hits are handed in ready-made, so the embedder is not searched. A seed count of 10 leaves
  // room for all five, which keeps the count limit out of the rescue checks.
  auto seeds = r._find_seeds("q", {}, ctx, nullptr, &g, &pre);
  EXPECT_EQ(embedder->search_calls, 0);
  EXPECT_TRUE(seeds.at("w0").rescued);
  EXPECT_DOUBLE_EQ(seeds.at("w0").activation, 0.9);
  EXPECT_TRUE(seeds.at("w2").rescued);
  EXPECT_FALSE(seeds.at("w3").rescued);  // budget of 3 spent
  EXPECT_NEAR(seeds.at("w3").activation, 0.045, 1e-12);
  EXPECT_NEAR(seeds.at("weak").activation, 0.03, 1e-12);
  EXPECT_EQ(seeds.at("weak").activation_sources, std::vector<std::string>{"query"});

  ScoredList h{{hist, 0.9}};
  auto hs = r._find_seeds("q", {}, ctx, nullptr, &g, &h);
  // The rescue budget starts afresh with each call, although the one before used it up. Without
  // rescue the value would be 0.9 x 0.05 x 0.5 = 0.0225.
  EXPECT_TRUE(hs.at("hist").rescued);
  EXPECT_DOUBLE_EQ(hs.at("hist").activation, 0.45);  // rescued, then damped
  // A similarity exactly at the seed threshold stays; below it goes.
  ScoredList edge{{g.add("e1"), 0.3}, {g.add("e2"), 0.2999}};
  EXPECT_EQ(r._find_seeds("q", {}, ctx, nullptr, &g, &edge).size(), 1u);
}

TEST_F(StageTest, LearningControl) {
  // Half the iterations already count as 0.75, so progress is not the plain ratio. A maximum of
  // zero yields 0.0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(GossipRetriever::_compute_understanding_from_iteration(5, 10), 0.75);
  EXPECT_DOUBLE_EQ(GossipRetriever::_compute_understanding_from_iteration(10, 10), 1.0);
  EXPECT_DOUBLE_EQ(GossipRetriever::_compute_understanding_from_iteration(3, 0), 0.0);
  // Half the nodes at understanding 0.5 gives 0.5, where a plain product would give 0.25. Inputs
  // beyond full scale end at 1.0, and a total of zero gives 0.0.
  EXPECT_DOUBLE_EQ(GossipRetriever::_compute_retrieval_volume(10, 20, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(GossipRetriever::_compute_retrieval_volume(30, 20, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(GossipRetriever::_compute_retrieval_volume(10, 0, 0.5), 0.0);
  auto status = r.get_learning_status();
  EXPECT_EQ(status["reason"], "Insufficient history (0 < 15 steps)");
  // Reaching 0.6 stops the recall and 0.59 goes on. With volume termination off, as in plain_ctx,
  // even 1.0 does not stop it.
  EXPECT_FALSE(r._should_continue_retrieving(0.6, RetrievalContext()));
  EXPECT_TRUE(r._should_continue_retrieving(0.59, RetrievalContext()));
  EXPECT_TRUE(r._should_continue_retrieving(1.0, plain_ctx()));
  r.record_retrieval_progress(1, 3, 30, 20);
  EXPECT_EQ(r.get_learning_status()["total_steps"], 1);
  r.reset_learning_session();
  EXPECT_EQ(r.get_learning_status()["total_steps"], 0);
}

TEST_F(StageTest, ColdStartAndAdaptive) {
  RetrievalContext d;
  EXPECT_FALSE(GossipRetriever::_cold_start_ctx(d, 49).degree_normalization);
  EXPECT_TRUE(GossipRetriever::_cold_start_ctx(d, 50).degree_normalization);
  // An explicitly given true survives a graph of 10 candidates, while the same value held as a
  // default is switched off below 50. What counts is whether the key was given.
  auto given = RetrievalContext::from_dict({{"degree_normalization", true}});
  EXPECT_TRUE(GossipRetriever::_cold_start_ctx(given, 10).degree_normalization);
  // With no adaptive result, a given value is kept and an absent one is filled in, here the floor
  // with 0.3.
  auto applied = r._apply_adaptive_params(RetrievalContext::from_dict({{"consensus_blend_alpha", 0.9}}), std::nullopt);
  EXPECT_DOUBLE_EQ(*applied.consensus_blend_alpha, 0.9);
  EXPECT_DOUBLE_EQ(*applied.consensus_floor, 0.3);
  AdaptiveResult ar{0.8, 0.2, std::nullopt};
  // An adaptive result takes precedence even over values the context gave: 0.5 becomes 0.8 and 0.4
  // becomes 0.2.
  auto with = r._apply_adaptive_params(RetrievalContext::from_dict({{"consensus_blend_alpha", 0.5}, {"consensus_floor", 0.4}}), ar);
  EXPECT_DOUBLE_EQ(*with.consensus_blend_alpha, 0.8);
  EXPECT_DOUBLE_EQ(*with.consensus_floor, 0.2);
  EXPECT_FALSE(r._resolve_adaptive_params(d, nullptr, 10).has_value());
}

}  // namespace
}  // namespace orvel::retrieval
