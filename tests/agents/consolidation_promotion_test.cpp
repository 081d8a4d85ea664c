// The consolidation agent's promotion side: corroboration edges, promotion
// of assumptions to facts, pattern nodes, the learning gate, the statistics
// and the continuous memory optimizer.
#include <gtest/gtest.h>

#include <cmath>

#include "core/fake_graph_store.hpp"
#include "agents/consolidation_test_util.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph_events.hpp"
#include "orvel/embeddings/similarity.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::core::EpistemicClassification;
using orvel::core::NodeState;
using orvel::core::RelationshipType;
using orvel::agents::ConsolidationAgent;
using orvel::events::EventType;
using orvel::testing::at_similarity;
using orvel::testing::ConsolidationFixture;
using orvel::testing::LogCapture;
using orvel::testing::unit;

// Only the endpoints and the type are set. Weight and the other fields keep the defaults of
// EdgeFields, so tests that look at a weight use edges the agent made itself.
std::shared_ptr<orvel::core::MemoryEdge> typed_edge(const std::string& from, const std::string& to, RelationshipType type) {
  orvel::core::EdgeFields f;
  f.source_node = from;
  f.target_node = to;
  f.relationship.type = type;
  return std::make_shared<orvel::core::MemoryEdge>(std::move(f));
}

std::vector<std::shared_ptr<orvel::core::MemoryEdge>> supports_edges(orvel::core::MemoryGraph& graph) {
  return graph.get_edges_by_type(RelationshipType::SUPPORTS);
}

// Runs `action` once, on the graph's first event of `kind`.
class OnFirstEvent : public orvel::core::GraphEventSink {
 public:
  // Installed as the graph's event bus, this lets a test change the graph or the agent in the
  // middle of a running cycle, at the moment the graph reports a given step.
  OnFirstEvent(std::string kind, std::function<void()> action) : kind_(std::move(kind)), action_(std::move(action)) {}
  void emit(std::string_view event_type, orvel::base::Json) override {
    // std::exchange empties action_ before the old value is called. An action that changes the
    // graph may raise further events, and those find action_ null, so it can't run a second time
    // or recurse.
    if (event_type == kind_ && action_) std::exchange(action_, nullptr)();
  }

 private:
  std::string kind_;
  std::function<void()> action_;
};

// ---------------------------------------------------------------------------
// Corroboration

class CorroborationTest : public ConsolidationFixture {};

// The band is half open: a pair at the floor of 0.85 or above is linked, a pair that reaches the
// merge threshold is not. The two non-base memories compare at about 0.80 with each other, so only
// their pairs with the base matter.
TEST_F(CorroborationTest, TheBandIsFromTheFloorUpToTheMergeThreshold) {
  // Pairs with e0: at 0.88 (in the band) and at the configured threshold.
  const std::vector<std::vector<float>> vecs = {unit(0), at_similarity(0.88), at_similarity(0.9, 4, 2)};
  const auto sims = orvel::embeddings::batch_pairwise_similarity(vecs);
  auto o = options();
  // Similarity here is the cosine mapped from [-1, 1] to [0, 1], as (cos + 1) / 2. The threshold
  // is derived from the computed cosine rather than written as 0.9, so that it equals the pair's
  // similarity to the last bit: a cosine near 0.8 gives (0.8 + 1) / 2 = 0.9. With a literal,
  // rounding could put the pair just below the threshold and inside the band.
  o.merge_threshold = (static_cast<double>(sims(0, 2)) + 1.0) / 2.0;
  auto a = make(o);
  auto base = add("the base memory", vecs[0], 10.0);
  auto inside = add("inside the band", vecs[1], 5.0);
  auto at_threshold = add("at the threshold", vecs[2], 5.0);
  a->_detect_corroboration();
  const auto edges = supports_edges(*graph);
  ASSERT_EQ(edges.size(), 1u);
  // From the older node to the newer one, weighted by the similarity.
  EXPECT_EQ(edges[0]->source_node, base->id);
  EXPECT_EQ(edges[0]->target_node, inside->id);
  EXPECT_NEAR(edges[0]->weight.current, 0.88, 1e-6);
  EXPECT_EQ(a->_corroboration_edges_emitted.load(), 1);
  (void)at_threshold;

  auto low = options();
  // A threshold equal to the floor makes the band [0.85, 0.85), which holds nothing. The second
  // agent works on the same graph, so the one edge counted afterwards is the one the first agent
  // made.
  low.merge_threshold = 0.85;
  auto b = make(low);
  b->_detect_corroboration();
  EXPECT_EQ(supports_edges(*graph).size(), 1u);
}

// Ages are in hours. Newer and older are exactly one hour apart, which is enough for a link, while
// newer and too_close are 3599 seconds apart, one second short. Older and too_close can't be
// linked either way: their cosine is 0.76 * 0.76, a similarity of about 0.79, below the floor.
TEST_F(CorroborationTest, AnHourApartAndOlderToNewer) {
  auto a = make();
  // The newer node first in the candidate order.
  auto newer = add("the newer memory", unit(0), 1.0);
  auto older = add("the older memory", at_similarity(0.88), 2.0);
  auto too_close = add("too close in time", at_similarity(0.88, 4, 2), 1.0 + 3599.0 / 3600.0);
  a->_detect_corroboration();
  const auto edges = supports_edges(*graph);
  ASSERT_EQ(edges.size(), 1u);
  // Direction follows age, not the order in which the candidates were added: the source is the
  // older memory although it came second.
  EXPECT_EQ(edges[0]->source_node, older->id);
  EXPECT_EQ(edges[0]->target_node, newer->id);
  (void)too_close;
}

// A SUPPORTS or CONTRADICTS edge between two nodes keeps the agent from adding a SUPPORTS edge,
// whichever way it points. Other types don't count: with a SEMANTIC edge in place the pair still
// gets its support.
TEST_F(CorroborationTest, AnExistingSupportOrContradictionInEitherDirectionIsKept) {
  struct Case {
    RelationshipType type;
    bool reversed;
    // Counts the edge the test put in as well. For the SUPPORTS case 1 therefore means that
    // nothing was added, for the SEMANTIC case that one edge was.
    std::size_t supports_after;
  };
  for (const Case c : {Case{RelationshipType::SUPPORTS, true, 1}, Case{RelationshipType::CONTRADICTS, false, 0},
                       Case{RelationshipType::CONTRADICTS, true, 0}, Case{RelationshipType::SEMANTIC, false, 1}}) {
    // A new graph for each case, so that edges and nodes of the previous one can't affect the
    // count. The agent has to be made after it to work on the new graph.
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto a = make();
    auto x = add("memory x text", unit(0), 10.0);
    auto y = add("memory y text", at_similarity(0.88), 5.0);
    graph->add_edge(c.reversed ? typed_edge(y->id, x->id, c.type) : typed_edge(x->id, y->id, c.type));
    a->_detect_corroboration();
    EXPECT_EQ(supports_edges(*graph).size(), c.supports_after);
    a->stop();
  }
}

class WideCorroborationTest : public ConsolidationFixture {
 protected:
  // The test below needs one shared axis and one private axis for each of its 32 nodes, 33 in all,
  // more than the fixture's small default vectors offer.
  std::size_t dim() const override { return 40; }
};

// 32 nodes form 32 * 31 / 2 = 496 pairs, all of them in the band and far enough apart in time, so
// the 30 edges can only come from the limit per cycle.
TEST_F(WideCorroborationTest, ThirtyEdgesPerCycle) {
  auto a = make();
  // 32 nodes sharing one direction: every pair at about 0.88, hours apart.
  const double c = std::sqrt(2 * 0.88 - 1);
  for (int k = 0; k < 32; ++k) {
    std::vector<float> v(dim(), 0.0f);
    v[0] = static_cast<float>(c);
    // The private axis takes the rest of the length, so that each vector has norm 1 and the dot
    // product of two of them is their cosine.
    v[static_cast<std::size_t>(k + 1)] = static_cast<float>(std::sqrt(1 - c * c));
    // Ages of 1, 3, 5 and so on up to 63 hours keep neighbours two hours apart, beyond the
    // one-hour minimum.
    add(orvel::testing::num_id("memory ", k), v, 2.0 * k + 1);
  }
  LogCapture logs;
  a->_detect_corroboration();
  EXPECT_EQ(supports_edges(*graph).size(), 30u);
  EXPECT_TRUE(logs.contains("Corroboration: emitted 30 SUPPORTS edge(s) this cycle (band [0.85, 0.92), 32 candidates)"));
}

// 1000 nodes are eligible and 800 are taken. The fillers can't be linked: among themselves they
// are identical, above the band, and to the first pair they are at right angles or nearly so, a
// similarity of 0.5, below it. The expected log text leaves out the edge count and checks the
// number of candidates alone.
TEST_F(CorroborationTest, EightHundredOfAThousandCandidates) {
  auto a = make();
  add("first of the pair", unit(1), 10.0);
  add("second of the pair", at_similarity(0.88, 4, 2, 1), 5.0);
  for (int i = 0; i < 998; ++i) add(orvel::testing::num_id("filler ", i), unit(0), 10.0);
  LogCapture logs;
  a->_detect_corroboration();
  EXPECT_TRUE(logs.contains("SUPPORTS edge(s) this cycle (band [0.85, 0.92), 800 candidates)"));
}

// Each row of the similarity matrix has to stay tied to its node when a candidate drops out. The
// cleared node was added first, so a list of nodes that still held it would be shifted by one
// against the vectors, and the edge would join the wrong memories.
TEST_F(CorroborationTest, AVectorClearedBeforeTheComparisonLeavesTheOthersAligned) {
  auto a = make();
  auto forgotten = add("forgotten meanwhile", unit(3), 20.0);
  auto lone = add("a lone memory", unit(0), 15.0);
  auto older = add("the older of the pair", unit(1), 10.0);
  auto newer = add("the newer of the pair", at_similarity(0.88, 4, 2, 1), 5.0);
  // The breaker reads memory after the candidates were chosen: a forget
  // clears a vector there.
  auto readings = orvel::testing::roomy_memory();
  readings.system_memory_mb = [&] {
    auto held = graph->lock();
    // Cleared under the graph's lock, as a change from another thread would have to be. The
    // reading returned below is ample, so the breaker lets the comparison go on.
    forgotten->content_embedding.reset();
    return std::optional<std::pair<double, double>>(std::pair(8000.0, 16000.0));
  };
  orvel::agents::set_memory_readings(readings);
  LogCapture logs;
  a->_detect_corroboration();
  const auto edges = supports_edges(*graph);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0]->source_node, older->id);
  EXPECT_EQ(edges[0]->target_node, newer->id);
  // Three, not four: the cleared node is no longer counted among the candidates.
  EXPECT_TRUE(logs.contains("SUPPORTS edge(s) this cycle (band [0.85, 0.92), 3 candidates)"));
  EXPECT_TRUE(graph->get_edges_for_node(lone->id).empty());
}

// x pairs with both y and z at 0.88, while y and z reach only about 0.79. That leaves two links to
// try, x to y and then x to z. By the second try z is gone, so the failure is logged with the
// first eight characters of both ids and the counter stays at 1.
TEST_F(CorroborationTest, AFailedLinkIsLoggedAndNotCounted) {
  auto a = make();
  auto x = add("memory x text", unit(0), 10.0);
  add("memory y text", at_similarity(0.88), 5.0);
  auto z = add("memory z text", at_similarity(0.88, 4, 2), 3.0);
  // The first edge's creation takes z out of the graph.
  graph->set_event_bus(std::make_shared<OnFirstEvent>("EDGE_CREATED", [&] { graph->remove_node(z->id); }));
  LogCapture logs;
  a->_detect_corroboration();
  EXPECT_EQ(a->_corroboration_edges_emitted.load(), 1);
  EXPECT_TRUE(logs.contains("Corroboration: failed to link " + x->id.substr(0, 8) + " <-> " + z->id.substr(0, 8)));
}

TEST_F(CorroborationTest, AStopBeforeTheFirstRowLinksNothing) {
  auto a = make();
  add("memory x text", unit(0), 10.0);
  add("memory y text", at_similarity(0.88), 5.0);
  // Starting and stopping the agent leaves its stop request standing, so the direct call below
  // meets it at the first check. The pair would be linked otherwise, which is what makes the empty
  // result meaningful.
  a->boot_gate().clear();
  ASSERT_TRUE(a->start());
  a->stop();
  LogCapture logs;
  a->_detect_corroboration();
  EXPECT_TRUE(logs.contains("Corroboration loop interrupted by shutdown (0 edges emitted)"));
  EXPECT_FALSE(logs.contains("Corroboration: emitted"));
  EXPECT_TRUE(supports_edges(*graph).empty());
}

// ---------------------------------------------------------------------------
// Promotion

class PromotionTest : public ConsolidationFixture {
 protected:
  // An active assumption `days` old, read `accesses` times, with `supports`
  // SUPPORTS edges.
  std::shared_ptr<orvel::core::MemoryNode> assumption(const std::string& content, double confidence, double days,
                                                      std::int64_t accesses, int supports = 0) {
    // The test states ages in days, add() takes hours.
    auto node = add(content, std::nullopt, days * 24, EpistemicClassification::ASSUMPTION, confidence);
    node->temporal.access_count = accesses;
    for (int s = 0; s < supports; ++s) {
      // Each supporter is a node of its own and is scanned as a candidate too, which is why the
      // counts in the log lines below are higher than the number of assumptions a test asks for.
      auto other = add(content + orvel::testing::num_id(" support ", s), std::nullopt);
      graph->add_edge(typed_edge(other->id, node->id, RelationshipType::SUPPORTS));
    }
    return node;
  }

  // Puts a stub of `node` in its place in the graph, as a demand-paged store
  // leaves it: the default epistemic values and no text.
  std::shared_ptr<orvel::core::MemoryNode> install_stub_of(const orvel::core::MemoryNode& node) {
    auto stub = std::make_shared<orvel::core::MemoryNode>(orvel::core::MemoryNode::Bare{});
    stub->id = node.id;
    stub->content = "[ENCRYPTED]";
    stub->state = node.state;
    stub->epistemic.classification = EpistemicClassification::ASSUMPTION;
    stub->accessibility = node.accessibility;
    // Age and access count survive in the stub, and so do the graph's edges. Confidence,
    // verification, contradictions and text have to come from the store.
    stub->temporal = node.temporal;
    stub->_materialized = false;
    graph->_install_stub(node.id, stub);
    return stub;
  }
};

// The score adds 0.25 * confidence, 0.2 for age (in proportion up to 7 days), 0.2 *
// log10(accesses) and 0.1 if verified; a single support adds 0.125. First node: 0.2 + 0.1 + 0.2 +
// 0.125 = 0.625. Second: 0.25 + 0.2 + 0.1398 = 0.5898, under the bar of 0.6. Third: 0.2 + 0.1 +
// 0.2 + 0.1 = 0.6.
TEST_F(PromotionTest, TheWorkedExamples) {
  auto a = make();
  auto promoted = assumption("confidence 0.8 with support", 0.8, 3.5, 10, 1);
  auto held_back = assumption("confident but alone", 1.0, 8.0, 5);
  auto exact = assumption("exactly at the threshold", 0.8, 3.5, 10);
  exact->epistemic.verified = true;
  EXPECT_DOUBLE_EQ(a->_compose_promotion_assessment(*promoted), 0.625);
  EXPECT_NEAR(a->_compose_promotion_assessment(*held_back), 0.5898, 1e-4);
  // Compared exactly on purpose: the bar is inclusive, so a sum that came out one rounding step
  // lower would leave this node an assumption. Adding the terms in another order could do that.
  EXPECT_EQ(a->_compose_promotion_assessment(*exact), 0.6);
  a->_promote_validated_assumptions();
  EXPECT_EQ(promoted->epistemic.classification, EpistemicClassification::FACT);
  EXPECT_EQ(promoted->epistemic.confidence, 0.85);
  EXPECT_TRUE(promoted->epistemic.verified);
  EXPECT_EQ(promoted->epistemic.last_verified, clock.now());
  EXPECT_EQ(held_back->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(exact->epistemic.classification, EpistemicClassification::FACT);
  EXPECT_EQ(a->_nodes_promoted.load(), 2);
  // Events reach the test some time after the promotion call has returned, so their number is
  // awaited before their content is read.
  ASSERT_TRUE(orvel::testing::eventually([&] { return events(EventType::NODE_PROMOTED).size() == 2; }));
  const auto& data = events(EventType::NODE_PROMOTED)[0]->data();
  EXPECT_EQ(data["node_id"], promoted->id);
  EXPECT_EQ(data["old_classification"], "assumption");
  EXPECT_EQ(data["new_classification"], "fact");
  EXPECT_EQ(data["old_confidence"], 0.8);
  EXPECT_EQ(data["confidence"], 0.85);
  EXPECT_EQ(data["access_count"], 10);
  // The six fields checked above and content_preview, which the test of the previews covers.
  EXPECT_EQ(data.size(), 7u);
  // Each promotion reports progress worth 0.85 * 0.05 = 0.0425, and two nodes were promoted.
  EXPECT_NEAR(a->get_learning_status()["total_understanding"].get<double>(), 2 * 0.85 * 0.05, 1e-12);
}

// A single contradiction bars a node however high it scores, even if it is verified. A promoted
// node ends with a confidence of at least 0.85: 0.6 is raised to it, 0.93 is left alone and not
// lowered.
TEST_F(PromotionTest, BarsAndConfidenceFloor) {
  auto a = make();
  auto contradicted = assumption("contradicted but well supported", 0.9, 30, 50, 3);
  contradicted->epistemic.contradiction_count = 1;
  contradicted->epistemic.verified = true;
  // No support and no verification: 0.25 + 0.2 + 0.2 * log10(4) is about 0.57, under the bar
  // despite full confidence and age.
  auto unused = assumption("read only four times", 1.0, 30, 4);
  auto low = assumption("low confidence but supported", 0.6, 30, 20, 3);
  auto high = assumption("high confidence and supported", 0.93, 30, 20, 3);
  auto future = assumption("created in the future", 0.8, -2, 10, 1);
  a->_promote_validated_assumptions();
  EXPECT_EQ(contradicted->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(unused->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(low->epistemic.confidence, 0.85);
  EXPECT_EQ(high->epistemic.confidence, 0.93);
  // A creation time ahead of the clock counts as age zero and not as a negative term: 0.2 + 0.125
  // + 0 + 0.2 = 0.525.
  EXPECT_DOUBLE_EQ(a->_compose_promotion_assessment(*future), 0.25 * 0.8 + 0.125 + 0.0 + 0.2);
  EXPECT_EQ(future->epistemic.classification, EpistemicClassification::ASSUMPTION);
}

// The score alone would let it through: 0.1625 + 0.2 + 0.1398 + 0.125 is about 0.627. The refusal
// comes from the check of the text, and a refused node isn't counted as promoted.
TEST_F(PromotionTest, AFalseArithmeticClaimIsNeverPromoted) {
  auto a = make();
  auto wrong = assumption("2 + 2 = 5", 0.65, 7.0, 5, 1);
  EXPECT_GT(a->_compose_promotion_assessment(*wrong), 0.6);
  a->_promote_validated_assumptions();
  EXPECT_EQ(wrong->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(a->_nodes_promoted.load(), 0);
}

TEST_F(PromotionTest, StubsArePagedInBeforeTheyAreJudged) {
  // A stub carries default epistemic values (no contradiction, confidence
  // 0.5) and, from an encrypted store, no text: judged as it stands each of
  // these would score 0.65 and become a fact.
  struct Case {
    const char* name;
    const char* content;
    std::function<void(orvel::core::MemoryNode&)> record;
    bool promoted;
  };
  const std::vector<Case> cases = {
      {"contradicted twice", "the meeting moved to Tuesday",
       [](auto& n) { n.epistemic.contradiction_count = 2; }, false},
      {"a false arithmetic claim", "2 + 2 = 5", [](auto&) {}, false},
      {"sound and verified", "the office is on the third floor", [](auto& n) { n.epistemic.verified = true; }, true},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<orvel::testing::FakeGraphStore>();
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, store, clock);
    auto a = make();
    auto node = assumption(c.content, 0.8, 30, 10, 1);
    c.record(*node);
    // The record must be stored before the stub takes the node's place, since it is then the only
    // source the graph can page the real values in from.
    store->put(*node);
    install_stub_of(*node);
    a->_promote_validated_assumptions();
    auto held = graph->lock();
    // Looks at the node as the graph holds it now, under the lock, so that the check for
    // _materialized reports what the promotion did.
    const auto now = graph->get_raw_node(node->id);
    EXPECT_TRUE(now->_materialized) << c.name;
    EXPECT_EQ(now->epistemic.classification == EpistemicClassification::FACT, c.promoted) << c.name;
    EXPECT_EQ(a->_nodes_promoted.load(), c.promoted ? 1 : 0) << c.name;
    a->stop();
  }
}

// The stub's defaults would score 0.65, enough for promotion. When the record can't be loaded the
// node stays an assumption and is not judged by those defaults.
TEST_F(PromotionTest, AStubThatCannotBePagedInIsPassedOver) {
  auto a = make();  // no store behind the graph
  auto node = assumption("read often and supported", 0.8, 30, 10, 1);
  auto stub = install_stub_of(*node);
  a->_promote_validated_assumptions();
  EXPECT_EQ(a->_nodes_promoted.load(), 0);
  EXPECT_EQ(stub->epistemic.classification, EpistemicClassification::ASSUMPTION);
}

// _stub_may_promote works out the best score the node could reach, taking full confidence and
// verification (0.25 + 0.1) for granted. Below 0.6 the load is spared. A month old and read once
// gives at most 0.35 + 0.2 + 0 = 0.55. Being paged in is no promise: read twice but not verified,
// the real score is only 0.25 + 0.2 + 0.06 = 0.51.
TEST_F(PromotionTest, AStubIsPagedInOnlyWhenItsColumnsAndEdgesLeaveItAChance) {
  // The record's confidence, verification and contradictions are unknown
  // while the node is a stub; its age, accesses and SUPPORTS edges are not.
  struct Case {
    const char* name;
    double days;
    std::int64_t accesses;
    int supports;
    bool verified;  // in the record
    double confidence;
    bool paged_in;
    bool promoted;
  };
  const std::vector<Case> cases = {
      {"new, read once, alone", 0, 1, 0, true, 1.0, false, false},
      {"a month old, read once, alone", 30, 1, 0, true, 1.0, false, false},
      {"new, read four times, supported twice", 0, 4, 2, true, 1.0, false, false},
      // At best 0.25 + 0.2 + 0.2 * log10(2) + 0.1, just over the bar.
      {"a month old, read twice, alone", 30, 2, 0, true, 1.0, true, true},
      {"the same, its record not verified", 30, 2, 0, false, 1.0, true, false},
      {"new, read ten times, supported thrice", 0, 10, 3, false, 0.5, true, false},
      {"four days old, read ten times, supported", 4, 10, 1, false, 0.8, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<orvel::testing::FakeGraphStore>();
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, store, clock);
    auto a = make();
    auto node = assumption(std::string("the memory: ") + c.name, c.confidence, c.days, c.accesses, c.supports);
    node->epistemic.verified = c.verified;
    store->put(*node);
    auto stub = install_stub_of(*node);
    // The test lets go of the full node, so that what it inspects from here on is the stub, the
    // graph's entry and the store's record.
    node.reset();
    // Asked before the promotion runs, while the node is still a stub.
    EXPECT_EQ(a->_stub_may_promote(*stub), c.paged_in);
    a->_promote_validated_assumptions();
    // Loads one by one and in batches both count, so the test doesn't depend on which way the
    // agent pages in.
    EXPECT_EQ(store->load_node_calls + store->batch_calls > 0, c.paged_in);
    auto held = graph->lock();
    const auto now = graph->get_raw_node(stub->id);
    EXPECT_EQ(now->_materialized, c.paged_in);
    EXPECT_EQ(now->epistemic.classification == EpistemicClassification::FACT, c.promoted);
    a->stop();
  }
}

// Six candidates: three assumptions and a supporter for each. The stop request arrives during the
// first promotion, which is completed and counted, and the loop ends before the second decision.
TEST_F(PromotionTest, AStopEndsTheDecisions) {
  auto a = make();
  std::vector<std::shared_ptr<orvel::core::MemoryNode>> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(assumption(orvel::testing::num_id("well supported ", i), 0.8, 30, 10, 1));
  // Each has a supporting assumption of its own, eligible too. The first
  // promotion's write asks the agent to stop.
  graph->set_event_bus(std::make_shared<OnFirstEvent>("NODE_UPDATED", [&] { a->request_stop(); }));
  LogCapture logs;
  a->_promote_validated_assumptions();
  EXPECT_EQ(a->_nodes_promoted.load(), 1);
  EXPECT_TRUE(logs.contains("Promotion loop interrupted by shutdown (1 promoted, 1/6 decided)"));
  int facts = 0;
  for (const auto& n : nodes) facts += n->epistemic.classification == EpistemicClassification::FACT;
  EXPECT_EQ(facts, 1);
}

// All 60 nodes are over the bar: 0.2 + 0.2 + 0.1 and at least 0.2 for the accesses. The first call
// stops at 50, the second takes the 10 left over. The two with long texts are added first so that
// their events come first.
TEST_F(PromotionTest, PreviewsAndTheCapOfFifty) {
  auto a = make();
  assumption(std::string(50, 'p'), 0.8, 30, 20, 0)->epistemic.verified = true;
  assumption(std::string(51, 'q'), 0.8, 30, 20, 0)->epistemic.verified = true;
  for (int i = 0; i < 58; ++i) assumption(orvel::testing::num_id("verified memory ", i), 0.8, 30, 20)->epistemic.verified = true;
  a->_promote_validated_assumptions();
  EXPECT_EQ(a->_nodes_promoted.load(), 50);
  a->_promote_validated_assumptions();
  EXPECT_EQ(a->_nodes_promoted.load(), 60);
  ASSERT_TRUE(orvel::testing::eventually([&] { return events(EventType::NODE_PROMOTED).size() == 60; }));
  const auto promoted = events(EventType::NODE_PROMOTED);
  EXPECT_EQ(promoted[0]->data()["content_preview"], std::string(50, 'p'));
  // A text of exactly 50 characters is shown whole; one of 51 is cut to 50 and gets the dots.
  EXPECT_EQ(promoted[1]->data()["content_preview"], std::string(50, 'q') + "...");
}

// The scan that gathers candidates has a stop check of its own, ahead of the decisions. It reports
// 0 of 2 nodes, the assumption and its supporter.
TEST_F(PromotionTest, AStopEndsTheScan) {
  auto a = make();
  auto node = assumption("would be promoted", 0.8, 3.5, 10, 1);
  a->boot_gate().clear();
  ASSERT_TRUE(a->start());
  a->stop();
  LogCapture logs;
  a->_promote_validated_assumptions();
  EXPECT_TRUE(logs.contains("Promotion scan interrupted by shutdown (scanned 0/2 nodes)"));
  EXPECT_EQ(node->epistemic.classification, EpistemicClassification::ASSUMPTION);
}

// ---------------------------------------------------------------------------
// Pattern nodes

class PatternTest : public ConsolidationFixture {
 protected:
  std::size_t dim() const override { return 8; }
  // The defaults meet the conditions for a pattern member, so a test has to vary only the property
  // it is about.
  std::shared_ptr<orvel::core::MemoryNode> confident(const std::string& content, std::vector<float> v,
                                                     double confidence = 0.95) {
    return add(content, std::move(v), 48, EpistemicClassification::FACT, confidence);
  }
  std::vector<std::shared_ptr<orvel::core::MemoryNode>> pattern_nodes() {
    std::vector<std::shared_ptr<orvel::core::MemoryNode>> out;
    auto held = graph->lock();
    for (const auto& n : graph->all_nodes()) {
      // Pattern nodes are told from their members by the first entry of their domain. The lock is
      // held for the whole walk over the graph's nodes.
      if (!n->context->domain.empty() && n->context->domain[0] == "pattern_cluster") out.push_back(n);
    }
    return out;
  }
};

// A group is made of nodes at 0.9 or more to its anchor and needs three members. A to B is (0.85 +
// 1) / 2 = 0.925, so A as anchor gathers only B and is given up; the group doesn't grow through B
// to C and D. B stays free and then anchors a group of its own with C and D, both at 0.95.
TEST_F(PatternTest, MembersAreComparedWithTheAnchorOnly) {
  auto a = make();
  // A is similar only to B; B to C and D.
  auto na = confident("memory A", std::vector<float>{0.85f, 0, 0, -0.527f, 0, 0, 0, 0});
  auto nb = confident("memory B", unit(0, 8));
  auto nc = confident("memory C", at_similarity(0.95, 8, 3));
  auto nd = confident("memory D", at_similarity(0.95, 8, 4));
  ASSERT_LT(a->_calculate_similarity(*na, *nd), 0.9);
  ASSERT_LT(a->_calculate_similarity(*na, *nc), 0.9);
  ASSERT_GE(a->_calculate_similarity(*na, *nb), 0.9);
  a->_pattern_cluster_extraction();
  const auto patterns = pattern_nodes();
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(a->pattern_clustered_ids(), (ConsolidationAgent::IdSet{nb->id, nc->id, nd->id}));
  EXPECT_EQ(patterns[0]->content,
            "[Pattern cluster from 3 similar nodes]\n\n  Pattern 1: memory B\n  Pattern 2: memory C\n"
            "  Pattern 3: memory D\nprovenance: pattern_cluster:v1.0.0");
  EXPECT_EQ(patterns[0]->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(patterns[0]->epistemic.source, orvel::core::SourceType::SYSTEM_INFERRED);
  EXPECT_EQ(patterns[0]->provenance->origin_type, orvel::core::OriginType::SYSTEM_DERIVED);
  EXPECT_EQ(patterns[0]->context->session_id, "");
  EXPECT_FALSE(patterns[0]->content_embedding);
  (void)na;
}

// The text shows at most five members, but all seven are linked and counted. Split at line feeds
// it has eight lines: the heading, an empty line, five snippets and the provenance.
TEST_F(PatternTest, AGroupOfSevenAndASnippetWithALineFeed) {
  auto a = make();
  std::string long_text(200, 'w');
  long_text[50] = '\n';
  confident(long_text, unit(0, 8), 0.9);  // exactly at the confidence floor
  for (int k = 1; k < 7; ++k) confident(orvel::testing::num_id("member ", k), at_similarity(0.95, 8, 1 + k % 7), 0.96);
  LogCapture logs;
  a->_pattern_cluster_extraction();
  const auto patterns = pattern_nodes();
  ASSERT_EQ(patterns.size(), 1u);
  const auto lines = orvel::base::py_split(patterns[0]->content, "\n");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "[Pattern cluster from 7 similar nodes]");
  // Snippets are cut at 120 characters and a line feed becomes a space; left in, it would break
  // the one-line-per-member layout.
  std::string snippet(120, 'w');
  snippet[50] = ' ';
  EXPECT_EQ(lines[2], "  Pattern 1: " + snippet);
  EXPECT_EQ(lines[7], "provenance: pattern_cluster:v1.0.0");
  const auto edges = graph->get_edges_for_node(patterns[0]->id);
  EXPECT_EQ(edges.size(), 7u);
  for (const auto& e : edges) {
    EXPECT_EQ(e->source_node, patterns[0]->id);
    EXPECT_EQ(e->relationship.type, RelationshipType::DERIVES_FROM);
  }
  ASSERT_TRUE(orvel::testing::eventually([&] { return events(EventType::NODE_PROMOTED).size() == 1; }));
  const auto& data = events(EventType::NODE_PROMOTED)[0]->data();
  EXPECT_EQ(data["source_count"], 7);
  EXPECT_EQ(data["extraction_type"], "pattern_cluster");
  // The plain mean over the members: (0.9 + 5.76) / 7 is about 0.951, which the log line shows as
  // 0.95.
  EXPECT_NEAR(data["confidence"].get<double>(), (0.9 + 6 * 0.96) / 7, 1e-12);
  EXPECT_TRUE(logs.contains("from 7 similar nodes (confidence=0.95, semantic, no spec)"));
}

// Three more nodes are close enough to join but are left out: one procedural, one with a
// confidence of 0.89 under the floor of 0.9, and one whose text is only the placeholder for
// encrypted content.
TEST_F(PatternTest, ExcludedMembersAndADuplicatePattern) {
  auto a = make();
  confident("member one", unit(0, 8));
  confident("member two", at_similarity(0.95, 8, 1));
  confident("member three", at_similarity(0.95, 8, 2));
  auto procedural = confident("procedural", at_similarity(0.95, 8, 3));
  procedural->memory_kind = orvel::core::MemoryKind::PROCEDURAL;
  confident("below the floor", at_similarity(0.95, 8, 4), 0.89);
  confident("[ENCRYPTED]", at_similarity(0.95, 8, 5));
  a->_pattern_cluster_extraction();
  ASSERT_EQ(pattern_nodes().size(), 1u);
  EXPECT_EQ(a->pattern_clustered_ids().size(), 3u);
  EXPECT_EQ(graph->get_edges_for_node(pattern_nodes()[0]->id).size(), 3u);

  // A new agent finds the same group: the graph refuses the same text, the
  // members are marked all the same and nothing is counted.
  auto b = make();
  LogCapture logs;
  b->_pattern_cluster_extraction();
  EXPECT_TRUE(logs.contains("Pattern cluster extraction: node rejected by dedup"));
  EXPECT_EQ(b->pattern_clustered_ids().size(), 3u);
  EXPECT_EQ(b->_pattern_clusters_this_session.load(), 0);
  EXPECT_EQ(pattern_nodes().size(), 1u);
}

// The member marked "high" counts as sealed here and is left out. The remaining two are fewer than
// the three a pattern needs, so no node is made.
TEST_F(PatternTest, ASealedMemberIsNoCandidate) {
  graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, std::make_shared<orvel::testing::HighIsSealed>(),
                                                     nullptr, clock);
  auto a = make();
  confident("member one", unit(0, 8));
  confident("member two", at_similarity(0.95, 8, 1));
  confident("sealed member", at_similarity(0.95, 8, 2))->sensitivity = "high";
  a->_pattern_cluster_extraction();
  EXPECT_TRUE(pattern_nodes().empty());
}

TEST_F(PatternTest, ACriticalMemberIsKeptOutWithoutASealer) {
  // No in-memory sealer: the "critical" mark alone keeps the text out of a
  // pattern node, which carries no sensitivity of its own.
  for (const char* marking : {"critical", "Critical", "CRITICAL"}) {
    SCOPED_TRACE(marking);
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto a = make();
    // Added first and closest to the others, at 0.95, so it would be the anchor if it were
    // admitted. The other three are at 0.9 * 0.9 = 0.81 in cosine, or 0.905 in similarity, to one
    // another and can form the group without it.
    auto secret = confident("the bank pin is 4321", unit(0, 8));
    secret->sensitivity = marking;
    auto one = confident("member one", at_similarity(0.95, 8, 1));
    auto two = confident("member two", at_similarity(0.95, 8, 2));
    auto three = confident("member three", at_similarity(0.95, 8, 3));
    a->_pattern_cluster_extraction();
    const auto patterns = pattern_nodes();
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0]->content,
              "[Pattern cluster from 3 similar nodes]\n\n  Pattern 1: member one\n  Pattern 2: member two\n"
              "  Pattern 3: member three\nprovenance: pattern_cluster:v1.0.0");
    EXPECT_FALSE(patterns[0]->sensitivity);
    EXPECT_EQ(a->pattern_clustered_ids(), (ConsolidationAgent::IdSet{one->id, two->id, three->id}));
    EXPECT_FALSE(graph->get_edge_between(patterns[0]->id, secret->id));

    // Without it, two members are too few for a pattern.
    graph->remove_node(three->id);
    // The old pattern node goes too, so that the final check sees only what the second agent
    // makes. A new agent is used because the first has already marked these members as clustered.
    graph->remove_node(patterns[0]->id);
    auto b = make();
    b->_pattern_cluster_extraction();
    EXPECT_TRUE(pattern_nodes().empty());
  }
}

// Six groups qualify, yet the fifth pattern is the last. The limit holds for the agent's lifetime
// and not for one cycle, so a later call returns before it scans.
TEST_F(PatternTest, FivePatternsPerLife) {
  auto a = make();
  for (int g = 0; g < 6; ++g) {
    // Six groups of three in directions of their own (pairs of axes).
    const std::size_t axis = static_cast<std::size_t>(g);
    std::vector<float> base(8, 0.0f);
    base[axis] = 1.0f;
    for (int m = 0; m < 3; ++m) {
      std::vector<float> v = base;
      // Members lean by 0, 0.2 and 0.4 towards different axes, which keeps a group at about 0.95
      // or more within itself, while members of different groups stay below 0.7.
      v[(axis + 1 + static_cast<std::size_t>(m)) % 8] = 0.2f * static_cast<float>(m);
      confident(orvel::testing::num_id("group member ", g * 10 + m), v);
    }
  }
  a->_pattern_cluster_extraction();
  EXPECT_EQ(pattern_nodes().size(), 5u);
  EXPECT_EQ(a->_pattern_clusters_this_session.load(), 5);
  a->boot_gate().clear();
  ASSERT_TRUE(a->start());
  a->stop();
  LogCapture logs;
  a->_pattern_cluster_extraction();  // no scan at all, not even its stop check
  EXPECT_FALSE(logs.contains("interrupted"));
}

// The member disappears after the group was chosen, when the pattern node is created. The failed
// link costs only that edge: the pattern stays and counts towards both totals.
TEST_F(PatternTest, AVanishedMemberWarnsAndTheCountsStillGrow) {
  auto a = make();
  confident("member one", unit(0, 8));
  confident("member two", at_similarity(0.95, 8, 1));
  auto gone = confident("member three", at_similarity(0.95, 8, 2));
  graph->set_event_bus(std::make_shared<OnFirstEvent>("NODE_CREATED", [&] { graph->remove_node(gone->id); }));
  LogCapture logs;
  a->_pattern_cluster_extraction();
  EXPECT_TRUE(logs.contains("Pattern cluster extraction: failed to link cluster to source " + gone->id.substr(0, 8)));
  EXPECT_EQ(a->_pattern_clusters_extracted.load(), 1);
  EXPECT_EQ(a->_pattern_clusters_this_session.load(), 1);
}

// ---------------------------------------------------------------------------
// Learning gate

class GateTest : public ConsolidationFixture {};

// An empty graph has a volume of 1.0, over the target of 0.75, so the cycle is skipped and a
// heartbeat is sent in its place. The next one needs a full 3600 seconds: at 3599.9 nothing is
// sent, 0.1 later the second follows.
TEST_F(GateTest, AnEmptyGraphIsConsolidatedAndSendsAHeartbeat) {
  auto a = make();
  a->process();
  EXPECT_TRUE(events(EventType::CONSOLIDATION_STARTED).empty());
  ASSERT_TRUE(orvel::testing::eventually([&] { return events(EventType::AGENT_CYCLE_COMPLETE).size() == 1; }));
  const auto& data = events(EventType::AGENT_CYCLE_COMPLETE)[0]->data();
  EXPECT_EQ(data["skipped"], true);
  EXPECT_EQ(data["skip_reason"], "volume_target_met");
  EXPECT_EQ(data["current_volume"], 1.0);
  EXPECT_EQ(data["volume_target"], 0.75);

  // Spaced by an hour.
  clock.advance(3599.9);
  a->process();
  clock.advance(0.1);
  a->process();
  ASSERT_TRUE(orvel::testing::eventually([&] { return bus->get_stats().to_dict()["events_emitted"] == 2; }));
  EXPECT_EQ(events(EventType::AGENT_CYCLE_COMPLETE).size(), 2u);
}

// A graph with nodes but no active one has volume 0, unlike an empty graph. Otherwise the volume
// is the mean of the terms that exist: with one of two nodes active (0.5 + 1.0) / 2 = 0.75, and
// with two of three active and a diversity of 1.0 it is (0.667 + 1 + 1) / 3.
TEST_F(GateTest, VolumeForms) {
  auto a = make();
  auto retracted = add("retracted memory", unit(0));
  retracted->state = NodeState::RETRACTED;
  EXPECT_EQ(a->_compute_consolidation_volume(), 0.0);
  add("one active fact", unit(1), 48, EpistemicClassification::FACT);
  // One embedded active node: no diversity term.
  EXPECT_EQ(a->_compute_consolidation_volume(), 0.5 * 0.5 + 0.5 * 1.0);
  add("a second fact", unit(2), 48, EpistemicClassification::FACT);
  EXPECT_NEAR(a->_compute_consolidation_volume(), (2.0 / 3 + 1.0 + 1.0) / 3, 1e-12);
}

// Fifty nodes make 1225 pairs, and the 49 alike make 1176 of them, so 49 / 1225 = 0.04 is the
// diverse share.
TEST_F(GateTest, TheDiversitySampleHoldsFifty) {
  auto a = make();
  add("the odd one", unit(1));
  for (int i = 0; i < 49; ++i) add(orvel::testing::num_id("same ", i), unit(0));
  EXPECT_NEAR(*a->_compute_diversity_ratio(), 1.0 - 1176.0 / 1225.0, 1e-12);
  add("one more", unit(0));
  const double ratio = *a->_compute_diversity_ratio();
  // With 51 nodes one is left out of the sample. If it is one of the 49 or the new one, the ratio
  // is unchanged; if it is the odd one, all fifty are alike and the ratio is 0. Both results are
  // accepted.
  EXPECT_TRUE(std::abs(ratio - (1.0 - 1176.0 / 1225.0)) < 1e-12 || ratio == 0.0) << ratio;
}

// A successful merge adds 0.95 * 0.05 = 0.0475 and a promotion 0.85 * 0.05 = 0.0425. An unknown
// kind or a failure adds nothing to the understanding but still counts as a step, hence 4 steps.
TEST_F(GateTest, ProgressReportsAndTheirReset) {
  auto a = make();
  a->record_consolidation_progress("merge", true);
  EXPECT_NEAR(a->get_learning_status()["total_understanding"].get<double>(), 0.0475, 1e-12);
  a->record_consolidation_progress("promotion", true);
  a->record_consolidation_progress("other", true);
  a->record_consolidation_progress("merge", false);
  const auto status = a->get_learning_status();
  EXPECT_NEAR(status["total_understanding"].get<double>(), 0.0475 + 0.0425, 1e-12);
  EXPECT_EQ(status["total_steps"], 4);
  a->reset_learning_session();
  const auto reset = a->get_learning_status();
  EXPECT_EQ(reset["total_steps"], 0);
  EXPECT_EQ(reset["total_understanding"], 0.0);
  EXPECT_EQ(reset["learning_rate"], 1.0);
  EXPECT_EQ(reset["should_terminate"], false);
  EXPECT_EQ(reset.size(), 10u);
}

// Ten successes followed by five failures bring the session to the point where should_terminate is
// set. The gate still answers yes, because the override for dark spots outranks that flag.
TEST_F(GateTest, DiminishingReturnsStillRunWithTheDarkSpotOverride) {
  auto a = make();
  add("an assumption", unit(0));
  for (int i = 0; i < 10; ++i) a->record_consolidation_progress("merge", true);
  for (int i = 0; i < 5; ++i) a->record_consolidation_progress("merge", false);
  ASSERT_TRUE(a->get_learning_status()["should_terminate"].get<bool>());
  LogCapture logs;
  EXPECT_TRUE(a->_should_continue_consolidating());
  EXPECT_TRUE(logs.contains("Consolidation continuing: Low learning rate but dark spot exploration enabled"));
}

// ---------------------------------------------------------------------------
// Statistics and the optimizer

class OptimizerTest : public ConsolidationFixture {};

TEST_F(OptimizerTest, StatisticsAndTextForms) {
  auto a = make();
  const auto stats = a->get_consolidation_stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names, so a new or moved
  // statistic has to be entered here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"nodes_scanned", "pairs_compared", "nodes_merged", "nodes_promoted",
                                            "edges_transferred", "corroboration_edges_emitted", "merge_threshold",
                                            "max_merges_per_cycle", "promotion_access_threshold",
                                            "promotion_confidence_threshold", "attention_focused_candidates",
                                            "has_attention_allocator", "clarionbound"}));
  EXPECT_EQ(stats["has_attention_allocator"], false);
  EXPECT_EQ(stats["clarionbound"].size(), 5u);
  a->configure_mode(orvel::agents::ConsolidationMode::DEEP);
  EXPECT_EQ(a->str(), "ConsolidationAgent(running=False, merge_threshold=0.92, max_merges=50)");
  auto cmo = orvel::agents::make_agent<orvel::agents::ContinuousMemoryOptimizer>(a, bus);
  EXPECT_EQ(cmo->str(), "ContinuousMemoryOptimizer(running=False, interval=180.0s)");
  EXPECT_EQ(cmo->name(), "cmo");
}

// Without changes a tick ends early as "idle_clean" and logs nothing. The statistics are handed
// out as a copy: writing to it leaves the optimizer's own values as they were.
TEST_F(OptimizerTest, TickStatisticsAndTheirLogLine) {
  auto tracker = std::make_shared<orvel::core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  auto a = make();
  auto cmo = orvel::agents::make_agent<orvel::agents::ContinuousMemoryOptimizer>(a, bus);
  EXPECT_TRUE(cmo->get_cmo_stats().empty());
  LogCapture logs;
  cmo->process();
  EXPECT_FALSE(logs.contains("CMO tick"));  // a quiet tick
  auto copy = cmo->get_cmo_stats();
  EXPECT_EQ(copy["reason"], "idle_clean");
  copy["reason"] = "changed";
  EXPECT_EQ(cmo->get_cmo_stats()["reason"], "idle_clean");

  add("a changed node", unit(0));
  orvel::agents::MemoryReadings tight;
  // Ten megabytes out of 8192 are too few for the breaker. The tick still sees the one changed
  // node but skips the comparison, which shows as dirty=1 with no candidates.
  tight.system_memory_mb = [] { return std::optional<std::pair<double, double>>(std::pair(10.0, 8192.0)); };
  orvel::agents::set_memory_readings(tight);
  cmo->process();
  EXPECT_TRUE(logs.contains("CMO tick: merges=0 dirty=1 candidates=0 overflow=0 ram_skipped=True"));
}

// The optimizer passes its signal to the agent during a tick, not when it is set. Once the agent
// has one, a later signal does not replace it.
TEST_F(OptimizerTest, TheRpcSignalIsHandedOverOnce) {
  auto a = make();
  auto cmo = orvel::agents::make_agent<orvel::agents::ContinuousMemoryOptimizer>(a, bus);
  cmo->process();
  EXPECT_EQ(a->rpc_yield_event(), nullptr);
  auto flag = std::make_shared<orvel::base::Flag>();
  cmo->set_rpc_yield_event(flag);
  cmo->process();
  EXPECT_EQ(a->rpc_yield_event(), flag);
  auto other = std::make_shared<orvel::base::Flag>();
  cmo->set_rpc_yield_event(other);
  cmo->process();
  EXPECT_EQ(a->rpc_yield_event(), flag);
}

// It is the optimizer that is stopped here, not the consolidation agent, whose merge code does the
// work. The loop must heed the optimizer's stop as well, or a long tick would hold up its
// shutdown.
TEST_F(OptimizerTest, StoppingTheOptimizerEndsTheTicksMergeLoop) {
  auto tracker = std::make_shared<orvel::core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  // Registered under the optimizer's name before the nodes are added, so that both additions are
  // changes its first tick has to handle. The pair at 0.95 is over the merge threshold, which
  // gives the merge loop something to be interrupted in.
  tracker->register_subscriber("cmo");
  auto a = make();
  add("an old memory text!", unit(0), 30.0);
  add("a young memory txt", at_similarity(0.95), 2.0);
  auto cmo = orvel::agents::make_agent<orvel::agents::ContinuousMemoryOptimizer>(a, bus);
  cmo->boot_gate().clear();
  ASSERT_TRUE(cmo->start());
  cmo->stop();
  LogCapture logs;
  cmo->process();
  EXPECT_TRUE(logs.contains("CMO: interrupted by shutdown (0 merges done)"));
  EXPECT_EQ(cmo->get_cmo_stats()["merges"], 0);
}

}  // namespace
