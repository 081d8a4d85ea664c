// The consolidation agent's merges: the merge execution and its refusals,
// absorption, edge transfer, failure injection, the pair scan, deep
// candidates, the RAM breaker and the optimizer switch.
#include <gtest/gtest.h>

#include "agents/consolidation_test_util.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/epistemic_classifier.hpp"
#include "orvel/core/spec_policy.hpp"
#include "orvel/embeddings/similarity.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::core::EpistemicClassification;
using orvel::core::MemoryEdge;
using orvel::core::NodeState;
using orvel::core::RelationshipType;
using orvel::agents::ConsolidationAgent;
using orvel::events::EventType;
using orvel::testing::at_similarity;
using orvel::testing::ConsolidationFixture;
using orvel::testing::LogCapture;
using orvel::testing::unit;

// Calls the agent's merge directly on hand-built pairs, then its pair scan, then whole cycles, and
// last the RAM breaker that can skip the scan. A merge that goes through runs in a fixed order:
// refusal checks, raising the survivor to the pair's best, copying edges, and retiring the
// absorbed node. The tests follow that order by counting writes and by making a chosen write fail.
// The fixture supplies graph, clock and event log; several loops put in a new graph before making
// the next agent. Breaker state is shared across calls, so those tests set their memory readings
// themselves.
std::shared_ptr<MemoryEdge> edge(const std::string& from, const std::string& to, double weight,
                                 RelationshipType type = RelationshipType::SEMANTIC) {
  orvel::core::EdgeFields f;
  f.source_node = from;
  f.target_node = to;
  f.relationship.type = type;
  // Only the current and initial weights are given here. Tests that depend on the peak or
  // structural weight set it on the edge afterwards.
  f.weight = orvel::core::WeightMetadata(orvel::core::WeightFields{.current = weight, .initial = weight});
  return std::make_shared<MemoryEdge>(std::move(f));
}

// The supersession links of every node point at nodes the graph holds.
void expect_no_dangling(orvel::core::MemoryGraph& graph) {
  // The lock is held over the whole walk, so the links and the membership they are checked against
  // come from one state of the graph.
  auto held = graph.lock();
  for (const auto& node : graph.all_nodes()) {
    // Only the existence of the target is checked. Two nodes whose links disagree with each other
    // would still pass.
    if (node->superseded_by) {
      EXPECT_TRUE(graph.has_node(*node->superseded_by)) << node->id;
    }
    if (node->supersedes) {
      EXPECT_TRUE(graph.has_node(*node->supersedes)) << node->id;
    }
  }
}

class MergeTest : public ConsolidationFixture {};

TEST_F(MergeTest, CompletedMergeRetiresTheShorterNodeInPlaceAndAnnouncesIt) {
  auto a = make();
  auto n1 = add("the cat sat on the mat", unit(0));
  auto n2 = add("the cat sat on a mat!", at_similarity(0.95));
  auto n3 = add("a cat sat on a mat!!!", at_similarity(0.95, 4, 2));
  // Equal lengths: the first of the pair survives.
  ASSERT_EQ(orvel::base::cp_len(n2->content), orvel::base::cp_len(n3->content));
  // Both texts have 21 characters, so length cannot decide and the order of the arguments does.
  auto survivor = a->_perform_merge(n2, n3, 0.95);
  ASSERT_EQ(survivor, n2);
  EXPECT_EQ(n3->state, NodeState::HISTORICAL);
  EXPECT_EQ(n3->superseded_by, n2->id);
  EXPECT_EQ(n2->state, NodeState::ACTIVE);
  // One merge counts two nodes. No bytes are added, because the survivor keeps its own text and no
  // combined node is stored.
  EXPECT_EQ(a->_nodes_merged.load(), 2);
  EXPECT_EQ(a->merge_stored_bytes_added(), 0);
  // The largest product is the survivor's own text, here 21 bytes.
  EXPECT_EQ(a->merge_largest_product_bytes(), 21);

  // The longer node survives whichever comes first.
  survivor = a->_perform_merge(n2, n1, 0.9);
  EXPECT_EQ(survivor, n1);
  // The survivor of the first merge is now absorbed itself, which leaves a chain: n3 points at n2
  // and n2 points at n1.
  EXPECT_EQ(n2->superseded_by, n1->id);
  // Events may arrive after the merge call has returned, so the test waits for both before it
  // reads the second.
  ASSERT_TRUE(orvel::testing::eventually([&] { return events(EventType::NODES_MERGED).size() == 2; }));
  const auto& data = events(EventType::NODES_MERGED)[1]->data();
  EXPECT_EQ(data["merged_node_ids"], orvel::base::Json::array({n2->id, n1->id}));
  EXPECT_EQ(data["new_node_id"], n1->id);
  EXPECT_EQ(data["absorbed_node_id"], n2->id);
  EXPECT_EQ(data["in_place"], true);
  EXPECT_EQ(data["stored_bytes_added"], 0);
  EXPECT_EQ(data["mode"], "standard");
  EXPECT_TRUE(data["alpha_cluster_id"].is_null());
  // The exact field count makes the test fail when a field is added to the event or dropped from
  // it, even if no other line here names that field.
  EXPECT_EQ(data.size(), 13u);
  expect_no_dangling(*graph);
}

TEST_F(MergeTest, PreviewsCutAfterFiftyCharacters) {
  auto a = make();
  // 50 characters is the longest text shown whole. At 51 the preview keeps 50 characters and gains
  // three dots, so it is longer than the text it shortens.
  auto n50 = add(std::string(50, 'x'), unit(0));
  auto n51 = add(std::string(51, 'y'), at_similarity(0.95));
  ASSERT_TRUE(a->_perform_merge(n50, n51, 0.95));
  ASSERT_TRUE(orvel::testing::eventually([&] { return events(EventType::NODES_MERGED).size() == 1; }));
  const auto& data = events(EventType::NODES_MERGED)[0]->data();
  EXPECT_EQ(data["alpha_content"], std::string(50, 'x'));
  EXPECT_EQ(data["beta_content"], std::string(50, 'y') + "...");
  // The survivor is the 51-character node and keeps its text, so the product's preview equals the
  // preview of beta.
  EXPECT_EQ(data["gamma_content"], std::string(50, 'y') + "...");
}

TEST_F(MergeTest, OversizeSurvivorInTheGraphMergesWithAWarning) {
  // The bound is inclusive: 1000000 characters count as oversize and 999999 do not. Both merge all
  // the same, because the survivor is already in the graph and merging adds nothing to it.
  for (const std::size_t size : {std::size_t{1000000}, std::size_t{999999}}) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto a = make();
    LogCapture logs;
    auto big = add(std::string(size, 'b'), unit(0));
    auto small = add("short text here", at_similarity(0.95));
    ASSERT_EQ(a->_perform_merge(small, big, 0.95), big) << size;
    const bool oversize = size == 1000000;
    EXPECT_EQ(a->_merges_into_oversize_survivor.load(), oversize ? 1 : 0);
    EXPECT_EQ(logs.contains("(0.1000% of it)"), oversize);
    EXPECT_EQ(a->merge_largest_product_bytes(), static_cast<std::int64_t>(size));
    // The agent's contract check reports the oversize survivor as one entry, although the merge
    // itself succeeded.
    EXPECT_EQ(a->contract().check("x").size(), oversize ? 1u : 0u);
    a->stop();
  }
}

TEST_F(MergeTest, AbsentSurvivorOfAMillionCharactersIsRefusedAsOversize) {
  auto a = make();
  LogCapture logs;
  auto in_graph = add("short text here", unit(0));
  // This node is never added to the graph. As the longer of the two it would be the survivor, so
  // the merge would have to store its 1000000 bytes anew, which reaches the bound and is refused.
  auto outside = orvel::core::MemoryNode::create(std::string(1000000, 'z'), clock);
  // State and vector are set by hand so that the node looks like an ordinary candidate and its
  // size is what the refusal turns on.
  outside->state = NodeState::ACTIVE;
  outside->content_embedding = at_similarity(0.95);
  EXPECT_EQ(a->_perform_merge(in_graph, outside, 0.95), nullptr);
  EXPECT_EQ(a->_merges_skipped_oversize.load(), 1);
  EXPECT_TRUE(logs.contains("product would ADD 1000000 bytes (bound 1000000). Sources " + in_graph->id.substr(0, 8) +
                            " and " + outside->id.substr(0, 8)));
  EXPECT_TRUE(logs.contains("1 refused this cycle."));
  EXPECT_EQ(in_graph->state, NodeState::ACTIVE);
  EXPECT_EQ(a->_nodes_merged.load(), 0);
}

TEST_F(MergeTest, DerivationThatCarriesNoContentRefusesTheMerge) {
  struct Case {
    orvel::core::DerivationMethod method;
    bool merges;
  };
  // The two derivation methods get the same texts and the same similarity, so the method alone
  // decides. The generalisation is longer and would survive; under ABSTRACTION it may not
  // supersede the instance it came from, under SYNTHESIS it may.
  for (const Case c : {Case{orvel::core::DerivationMethod::ABSTRACTION, false},
                       Case{orvel::core::DerivationMethod::SYNTHESIS, true}}) {
    auto a = make();
    auto instance = add("an instance of it", unit(0));
    auto general = add("the generalisation of it", at_similarity(0.95));
    general->provenance.mut().derived_from = {instance->id};
    general->provenance.mut().derivation_method = c.method;
    const bool merged = a->_perform_merge(instance, general, 0.95) != nullptr;
    EXPECT_EQ(merged, c.merges);
    // The graph is kept between the two rounds but the agent is new, so this counter starts from
    // zero each time.
    EXPECT_EQ(a->_merges_refused_illegal_supersession.load(), c.merges ? 0 : 1);
    EXPECT_EQ(instance->state, c.merges ? NodeState::HISTORICAL : NodeState::ACTIVE);
    a->stop();
  }
}

TEST_F(MergeTest, CorruptEvidenceTable) {
  // NaN is not equal to itself, so two vectors with NaN in the same place do not count as
  // identical although their bytes match. The comparison goes by value.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<std::vector<float>> va, vb;
    std::string ca, cb;
    bool corrupt;
  };
  // Evidence is corrupt when both vectors are present and equal while the texts differ. Equal
  // texts explain equal vectors, and a missing vector or a different length means they are not
  // equal. Two empty vectors are equal, so they count as corrupt when the texts differ.
  const std::vector<Case> cases = {
      {"identical vectors, one character apart", unit(0), unit(0), "same text a", "same text b", true},
      {"identical vectors, identical content", unit(0), unit(0), "same text", "same text", false},
      {"NaN at the same place", std::vector<float>{nan, 1, 0, 0}, std::vector<float>{nan, 1, 0, 0}, "x1", "x2", false},
      {"one vector missing", unit(0), std::nullopt, "x1", "x2", false},
      {"lengths differ", unit(0), std::vector<float>{1, 0}, "x1", "x2", false},
      {"both empty", std::vector<float>{}, std::vector<float>{}, "x1", "x2", true},
  };
  for (const auto& c : cases) {
    orvel::core::MemoryNode a(c.ca), b(c.cb);
    a.content_embedding = c.va;
    b.content_embedding = c.vb;
    EXPECT_EQ(ConsolidationAgent::_embedding_evidence_is_corrupt(a, b), c.corrupt) << c.name;
  }
  auto agent_ = make();
  auto n1 = add("same text a", unit(0));
  auto n2 = add("same text b", unit(0));
  LogCapture logs;
  // The highest similarity, 1.0, does not help the pair: the evidence check refuses it and neither
  // node is retired.
  EXPECT_EQ(agent_->_perform_merge(n1, n2, 1.0), nullptr);
  EXPECT_EQ(agent_->_merges_refused_corrupt_embedding.load(), 1);
  EXPECT_TRUE(logs.contains("BYTE-IDENTICAL embeddings"));
  EXPECT_EQ(n2->state, NodeState::ACTIVE);
}

TEST_F(MergeTest, PartnerThatIsNoLongerMergeableIsRefusedWritingNothing) {
  // Each entry changes the partner in one way after both nodes were added. The two spellings of
  // critical show that the sensitivity is matched without regard to case.
  const std::vector<std::string> kinds = {"retracted", "sealed",   "unreadable",
                                          "critical",  "Critical", "left the graph"};
  for (const auto& kind : kinds) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, std::make_shared<orvel::testing::HighIsSealed>(), nullptr, clock);
    auto a = make();
    // The survivor starts as a weak assumption and the partner is an older, stronger fact, so
    // absorption would have something to write. A check that came too late would show as a raised
    // class or a write count above 0.
    auto keep = add("the survivor text", unit(0), 48.0, EpistemicClassification::ASSUMPTION, 0.5);
    auto partner = add("partner text", at_similarity(0.95), 100.0, EpistemicClassification::FACT, 0.9);
    if (kind == "retracted") partner->state = NodeState::RETRACTED;
    if (kind == "sealed") partner->sensitivity = "high";
    if (kind == "unreadable") partner->content = "[ENCRYPTED]";
    if (kind == "critical" || kind == "Critical") partner->sensitivity = kind;
    // The test still holds the node after its removal, as a scan would that chose its candidates
    // earlier. The merge has to look at the graph again and not rely on the pointer.
    if (kind == "left the graph") graph->remove_node(partner->id);
    EXPECT_EQ(a->_perform_merge(keep, partner, 0.95), nullptr) << kind;
    EXPECT_EQ(a->writes, 0) << kind;
    EXPECT_EQ(keep->epistemic.classification, EpistemicClassification::ASSUMPTION) << kind;
    EXPECT_FALSE(keep->supersedes) << kind;
    // The partner may be retracted or active depending on the kind, so the test asks only that it
    // was not retired.
    EXPECT_NE(partner->state, NodeState::HISTORICAL) << kind;
    EXPECT_EQ(a->_nodes_merged.load(), 0) << kind;
    a->stop();
  }
}

// A retirement the graph's links would refuse refuses the merge before
// anything is written: a pair already linked the other way round (the
// survivor was once retired behind the node it would now absorb, directly or
// through another, and was taken back), and a partner another memory
// already supersedes.
TEST_F(MergeTest, ARetirementTheLinksRefuseRefusesTheMergeWritingNothing) {
  // Three shapes would close a loop of supersessions. In the fourth the partner already has a
  // different successor, which a second retirement would overwrite.
  enum class Shape { loop_link_cleared, loop_link_kept, loop_of_three, partner_superseded };
  for (const Shape shape : {Shape::loop_link_cleared, Shape::loop_link_kept, Shape::loop_of_three,
                            Shape::partner_superseded}) {
    SCOPED_TRACE(static_cast<int>(shape));
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto a = make();
    auto keep = add("the survivor's longer text", unit(0), 48.0, EpistemicClassification::ASSUMPTION, 0.5);
    auto partner = add("partner text", at_similarity(0.95), 100.0, EpistemicClassification::FACT, 0.9);
    auto other = add("a neighbour", unit(3));
    // Gives the edge transfer something to copy, so that an early transfer would show up as an
    // edge on the survivor.
    graph->add_edge(edge(partner->id, other->id, 0.7));
    std::string expected;
    if (shape == Shape::partner_superseded) {
      ASSERT_TRUE(graph->supersede(partner->id, other->id));
      // The partner is made active again while its link stays, so the link and not the state is
      // what must cause the refusal.
      partner->state = NodeState::ACTIVE;
      graph->update_node(partner);
      // The neighbour is both the direct successor and the end of the chain, so its id appears
      // twice in the message.
      expected = "Merge REFUSED: " + partner->id.substr(0, 8) + " is already superseded by " + other->id.substr(0, 8) +
                 " (the current end of its chain is " + other->id.substr(0, 8) + ")";
    } else {
      if (shape == Shape::loop_of_three) {
        // Here the survivor points at the neighbour and the neighbour at the partner. Retiring the
        // partner behind the survivor would close a ring of three, and the message counts the one
        // memory in between.
        ASSERT_TRUE(graph->supersede(keep->id, other->id));
        ASSERT_TRUE(graph->supersede(other->id, partner->id));
      } else {
        ASSERT_TRUE(graph->supersede(keep->id, partner->id));
      }
      keep->state = NodeState::ACTIVE;
      // With the survivor's own link cleared the refusal must still come, so the check cannot rest
      // on that field alone.
      if (shape == Shape::loop_link_cleared) keep->superseded_by.reset();
      graph->update_node(keep);
      expected = "Merge REFUSED: retiring " + partner->id.substr(0, 8) + " behind " + keep->id.substr(0, 8) +
                 " would close a loop of supersessions (the two are already linked the other way round" +
                 (shape == Shape::loop_of_three ? " through 1 other memory)" : ")");
    }
    // Taken after the setup, since the shapes leave different links behind. The refused merge must
    // leave both exactly as they were.
    const auto superseded_by = keep->superseded_by;
    const auto partner_superseded_by = partner->superseded_by;
    LogCapture logs;
    EXPECT_EQ(a->_perform_merge(keep, partner, 0.95), nullptr);
    EXPECT_TRUE(logs.contains(expected)) << expected;
    EXPECT_EQ(a->writes, 0);
    EXPECT_EQ(keep->epistemic.classification, EpistemicClassification::ASSUMPTION);
    EXPECT_FALSE(keep->supersedes);
    EXPECT_EQ(keep->superseded_by, superseded_by);
    EXPECT_EQ(partner->superseded_by, partner_superseded_by);
    EXPECT_EQ(graph->get_edges_for_node(keep->id).size(), 0u);
    EXPECT_EQ(partner->state, NodeState::ACTIVE);
    EXPECT_EQ(a->_nodes_merged.load(), 0);
    a->stop();
  }
}

TEST_F(MergeTest, AbsorptionRaisesTheSurvivorToThePairsBest) {
  auto a = make();
  // The worked example: node_a 40 characters, node_b 25.
  auto na = add(std::string(40, 'a'), unit(0), 24.0 * 10, EpistemicClassification::ASSUMPTION, 0.7);
  // The absorbed node is better in several ways at once: a fact, 55 days old against 10, more
  // accessible and more resistant to decay. Each quality is raised separately while the survivor
  // keeps its 40 characters.
  auto nb = add(std::string(25, 'b'), at_similarity(0.95), 24.0 * 55, EpistemicClassification::FACT, 0.8);
  na->accessibility = 0.6;
  nb->accessibility = 0.9;
  nb->decay_resistance = 2.0;
  const auto older = nb->temporal.created_at;
  ASSERT_EQ(a->_perform_merge(na, nb, 0.95), na);
  EXPECT_EQ(na->accessibility, 0.9);
  EXPECT_EQ(na->decay_resistance, 2.0);
  EXPECT_EQ(na->epistemic.classification, EpistemicClassification::FACT);
  // Higher than either input, 0.7 and 0.8. Where both nodes are assumptions the survivor simply
  // takes the larger value, as the failed-write test below shows with 0.5 and 0.8.
  EXPECT_EQ(na->epistemic.confidence, 0.85);
  EXPECT_EQ(na->temporal.created_at, older);
  EXPECT_EQ(na->content, std::string(40, 'a'));

  // Nothing to raise: the survivor is not written.
  auto nc = add(std::string(30, 'c'), at_similarity(0.95, 4, 2), 48.0, EpistemicClassification::ASSUMPTION, 0.9);
  auto nd = add(std::string(20, 'd'), at_similarity(0.95, 4, 3), 10.0, EpistemicClassification::ASSUMPTION, 0.5);
  const int writes = a->writes;
  LogCapture logs;
  ASSERT_EQ(a->_perform_merge(nc, nd, 0.95), nc);
  EXPECT_TRUE(logs.contains("raised nothing -- survivor not rewritten"));
  EXPECT_EQ(a->writes, writes + 1);  // the retirement only
}

TEST_F(MergeTest, ASurvivorThatIsAFalseArithmeticClaimNeverBecomesAFact) {
  auto a = make();
  // Both texts have nine characters, so the first argument survives, and that is the false claim.
  // Without an exception it would take over the class FACT and the confidence 0.95 from the true
  // one.
  auto wrong = add("2 + 2 = 5", unit(0), 48.0, EpistemicClassification::ASSUMPTION, 0.65);
  auto right = add("2 + 2 = 4", at_similarity(0.95), 48.0, EpistemicClassification::FACT, 0.95);
  // Makes sure the classifier recognises the claim; otherwise the checks below would not exercise
  // the exception.
  ASSERT_TRUE(orvel::core::is_found_false_arithmetic(*wrong));
  // The merge itself still goes through. Only the raising of class and confidence is withheld.
  ASSERT_EQ(a->_perform_merge(wrong, right, 0.95), wrong);
  EXPECT_EQ(wrong->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(wrong->epistemic.confidence, 0.65);
}

TEST_F(MergeTest, EdgeTransferCopiesConnectionsTheSurvivorLacks) {
  auto a = make();
  auto s = add("survivor node text", unit(0));
  auto ab = add("absorbed node", at_similarity(0.95));
  auto x = add("neighbour x", unit(2));
  auto y = add("neighbour y", unit(3));
  auto z = add("neighbour z", at_similarity(0.1));
  graph->add_edge(edge(ab->id, s->id, 0.9));    // the pair's own edge: not copied
  graph->add_edge(edge(ab->id, ab->id, 0.9));   // a loop: not copied
  graph->add_edge(edge(ab->id, x->id, 0.7));    // A -> X: copied, counted
  graph->add_edge(edge(x->id, ab->id, 0.95));   // X -> A: finds the new edge, raises it
  graph->add_edge(edge(y->id, ab->id, 0.4));    // incoming: copied ending at S
  // A different type and the opposite direction from the absorbed node's edge to Z. The two must
  // still be matched as one connection, and the raise must leave the type alone.
  auto existing = edge(z->id, s->id, 0.5, RelationshipType::CAUSAL);
  // Set explicitly so that the later check can tell a raise of the current weight from a raise of
  // the peak, which stays at 0.5.
  existing->weight.peak = 0.5;
  graph->add_edge(existing);
  graph->add_edge(edge(ab->id, z->id, 0.8));    // raises S's edge to Z, uncounted
  ASSERT_EQ(a->_perform_merge(s, ab, 0.95), s);
  // Two new edges are counted, S to X and Y to S. Raising an edge that the survivor already has
  // does not count as a transfer.
  EXPECT_EQ(a->_edges_transferred.load(), 2);
  auto sx = graph->get_edge_between(s->id, x->id);
  ASSERT_TRUE(sx);
  EXPECT_EQ(sx->source_node, s->id);
  // The edge was copied at 0.7 and then raised by the one coming back from X: the larger of 0.7
  // and 0.95 is kept, and the two are not added.
  EXPECT_DOUBLE_EQ(sx->weight.current, 0.95);
  // The lookup finds an edge whichever way it points, so the direction is checked separately in
  // the line that compares the target.
  auto sy = graph->get_edge_between(s->id, y->id);
  ASSERT_TRUE(sy);
  EXPECT_EQ(sy->target_node, s->id);
  EXPECT_DOUBLE_EQ(existing->weight.current, 0.8);
  EXPECT_DOUBLE_EQ(existing->weight.peak, 0.5);
  EXPECT_EQ(existing->relationship.type, RelationshipType::CAUSAL);
  EXPECT_EQ(graph->get_edges_for_node(ab->id).size(), 6u);  // the absorbed node keeps its own
  for (const auto& e : graph->get_edges_for_node(s->id)) EXPECT_NE(e->source_node, e->target_node);
}

TEST_F(MergeTest, AFailedWriteLosesNothingAndARerunCompletes) {
  // Writes of this merge: absorption, A->X, Y->A, the raise towards Z, the
  // retirement.
  for (int n = 1; n <= 5; ++n) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto a = make();
    // The survivor is younger and less confident than the absorbed node, so the absorption really
    // writes. Otherwise there would be four writes and the fifth round would not fail.
    auto s = add("survivor node text", unit(0), 10.0, EpistemicClassification::ASSUMPTION, 0.5);
    auto ab = add("absorbed node", at_similarity(0.95), 50.0, EpistemicClassification::ASSUMPTION, 0.8);
    auto x = add("neighbour x", unit(2));
    auto y = add("neighbour y", unit(3));
    auto z = add("neighbour z", at_similarity(0.1));
    graph->add_edge(edge(ab->id, x->id, 0.7));
    graph->add_edge(edge(y->id, ab->id, 0.4));
    graph->add_edge(edge(z->id, s->id, 0.5));
    // At 0.8 this edge is stronger than the survivor's own edge to Z at 0.5, which is what causes
    // the fourth write.
    graph->add_edge(edge(ab->id, z->id, 0.8));
    const std::size_t nodes = graph->node_count();
    a->fail_at = n;
    LogCapture logs;
    // The failure is caught inside the merge and reported as a null result, so the caller sees no
    // exception.
    EXPECT_EQ(a->_perform_merge(s, ab, 0.95), nullptr) << n;
    EXPECT_TRUE(logs.contains("Merge failed for")) << n;
    EXPECT_EQ(a->_nodes_merged.load(), 0) << n;
    EXPECT_EQ(graph->node_count(), nodes);
    // The retirement is the last write, so the absorbed node stays active whichever write fails,
    // including the retirement itself. That is why an interrupted merge loses no memory.
    EXPECT_EQ(ab->state, NodeState::ACTIVE) << n;
    expect_no_dangling(*graph);
    EXPECT_EQ(a->learning_monitor().size(), 1u);

    // Zero switches the failure off. The same pair is merged again from the half-finished state,
    // in which some raises or edges may already be in place.
    a->fail_at = 0;
    ASSERT_EQ(a->_perform_merge(s, ab, 0.95), s) << n;
    EXPECT_EQ(ab->state, NodeState::HISTORICAL);
    EXPECT_EQ(ab->superseded_by, s->id);
    EXPECT_TRUE(graph->get_edge_between(s->id, x->id));
    EXPECT_TRUE(graph->get_edge_between(s->id, y->id));
    // The rerun must not raise a second time: after a failed round and a full one the confidence
    // is still the larger input, 0.8.
    EXPECT_EQ(s->epistemic.confidence, 0.8);
    expect_no_dangling(*graph);
    a->stop();
  }
}

TEST_F(MergeTest, PrefixOnlyEvidenceIsCountedAndLogged) {
  auto a = make();
  LogCapture logs;
  // Texts of exactly 1000 characters are still within what the embedder reads, so they are not
  // counted. One character more is.
  orvel::core::MemoryNode k1(std::string(1000, 'a')), k2(std::string(1000, 'b'));
  a->_note_prefix_only_evidence(k1, k2);
  EXPECT_EQ(a->_merges_on_prefix_evidence.load(), 0);
  orvel::core::MemoryNode long1(std::string(1001, 'a')), same(std::string(1001, 'a'));
  a->_note_prefix_only_evidence(long1, same);
  // Blank texts have no tokens at all, so there is nothing to divide by; the overlap is reported
  // as 0.000 and the pair is still counted.
  orvel::core::MemoryNode blank1(std::string(1001, ' ')), blank2(std::string(1002, '\t'));
  a->_note_prefix_only_evidence(blank1, blank2);
  EXPECT_EQ(a->_merges_on_prefix_evidence.load(), 2);
  EXPECT_TRUE(logs.contains("full-content token overlap 1.000 (embedder reads ~1000 chars)"));
  EXPECT_TRUE(logs.contains("full-content token overlap 0.000"));
}

// ---------------------------------------------------------------------------
// Pair scan

class PairScanTest : public ConsolidationFixture {};

TEST_F(PairScanTest, MatrixWalkIsFirstFitAndMergesAtTheThreshold) {
  auto o = options();
  // The threshold is the similarity the scan computes for the pair (a, c).
  const auto sims = orvel::embeddings::batch_pairwise_similarity({unit(0), at_similarity(0.95), at_similarity(0.99, 4, 2)});
  // The scan compares on a scale from 0 to 1, so a cosine of 0.95 becomes (0.95 + 1) / 2 = 0.975.
  // The value comes from the computed similarity and not from a literal, so that float rounding
  // cannot push the pair just below its own threshold.
  o.merge_threshold = (static_cast<double>(sims(0, 1)) + 1.0) / 2.0;
  auto a = make(o);
  auto first = add("the first and longest node", unit(0));
  auto second = add("second node here", at_similarity(0.95));
  auto third = add("third node here", at_similarity(0.99, 4, 2));
  a->process();
  // Row 0 takes the first later node at the threshold, not the closest one.
  EXPECT_EQ(second->state, NodeState::HISTORICAL);
  EXPECT_EQ(second->superseded_by, first->id);
  // The survivor is used up for this cycle as well. The third node is closer to it, at about
  // 0.995, but finds no partner left.
  EXPECT_EQ(third->state, NodeState::ACTIVE);
  EXPECT_EQ(a->_nodes_merged.load(), 2);
}

TEST_F(PairScanTest, AVectorClearedBeforeTheWalkTakesItsCandidateOutOfTheMatrix) {
  auto a = make();
  auto forgotten = add("forgotten meanwhile", unit(3));
  auto lone = add("a lone memory", unit(0));
  auto twin = add("the longer twin memory", unit(1));
  auto other = add("other twin", at_similarity(0.99, 4, 2, 1));
  // A forget clears the first candidate's vector after the candidates were
  // chosen and before the walk (the scan reads the resident size in between).
  auto readings = orvel::testing::roomy_memory();
  // This hook is the one place where the test can act between the choice of candidates and the
  // walk. It clears the vector and then returns a harmless reading, so the breaker does not
  // interfere.
  readings.process_rss_mb = [&] {
    auto held = graph->lock();
    forgotten->content_embedding.reset();
    return std::optional<double>(100.0);
  };
  orvel::agents::set_memory_readings(readings);
  a->_merge_similar_nodes();
  // Only the twins are near-duplicates: rows and candidates stay aligned.
  EXPECT_EQ(other->state, NodeState::HISTORICAL);
  // Four candidates leave three matrix rows. If the rows were still matched to the old list, the
  // similar rows 1 and 2 would name the lone memory and the twin, and the lone one would be drawn
  // into a merge.
  EXPECT_EQ(other->superseded_by, twin->id);
  EXPECT_EQ(lone->state, NodeState::ACTIVE);
  EXPECT_EQ(twin->state, NodeState::ACTIVE);
  EXPECT_EQ(forgotten->state, NodeState::ACTIVE);
  EXPECT_EQ(a->_nodes_merged.load(), 2);
  // Three remaining vectors give 3 * 2 / 2 = 3 pairs. The forgotten candidate would have made it
  // 6.
  EXPECT_EQ(a->_pairs_compared.load(), 3);
}

TEST_F(PairScanTest, ARefusedPairConsumesBothNodes) {
  auto a = make();
  auto n0 = add("same text a", unit(0));
  auto n1 = add("same text b", unit(0));
  // Close enough to both others to merge with either. It stays active because the refused pair
  // used up both of its nodes for this cycle.
  auto n2 = add("another one", at_similarity(0.99));
  a->process();
  EXPECT_EQ(a->_merges_refused_corrupt_embedding.load(), 1);
  EXPECT_EQ(a->_nodes_merged.load(), 0);
  EXPECT_EQ(n2->state, NodeState::ACTIVE);
  EXPECT_EQ(n0->state, NodeState::ACTIVE);
}

TEST_F(PairScanTest, CandidatesAreCutAtFiveThousand) {
  for (const int count : {5000, 5001}) {
    graph = std::make_shared<orvel::core::MemoryGraph>(nullptr, nullptr, nullptr, clock);
    auto o = options();
    // With no merges allowed the walk ends before its first comparison, so 5000 candidates cost
    // little and only the cut is tested. The zero in _pairs_compared confirms it.
    o.max_merges_per_cycle = 0;
    auto a = make(o);
    for (int i = 0; i < count; ++i) add(orvel::testing::num_id("node ", i), unit(static_cast<std::size_t>(i % 4)));
    LogCapture logs;
    a->_merge_similar_nodes();
    EXPECT_EQ(logs.contains("Consolidation: capping candidates 5001 -> 5000 (RAM-bounded matmul)"), count == 5001);
    EXPECT_EQ(a->_pairs_compared.load(), 0);
    a->stop();
  }
}

TEST_F(PairScanTest, IndexPathFromFiveHundredCandidates) {
  auto a = make();
  // A usable index needs its minimum number of rows in the matrix.
  auto& matrix = service->embedding_matrix();
  // A fixed seed keeps the random filler rows the same in each run, so the index is built from the
  // same data.
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss;
  for (std::size_t i = 0; i < orvel::embeddings::MIN_SIZE_FOR_ANN; ++i) {
    matrix.add(orvel::testing::num_id("filler", static_cast<int>(i)), std::vector<float>{gauss(rng), gauss(rng), gauss(rng), gauss(rng)});
  }
  ASSERT_TRUE(service->ann_index().build(matrix));
  std::vector<std::shared_ptr<orvel::core::MemoryNode>> nodes;
  // The candidates repeat four vectors, 125 nodes on each, so there are plenty of pairs above 0.99
  // for the index to find.
  for (int i = 0; i < 500; ++i) nodes.push_back(add(orvel::testing::num_id("cand ", i), unit(static_cast<std::size_t>(i % 4))));
  const std::vector<std::shared_ptr<orvel::core::MemoryNode>> short_list(nodes.begin(), nodes.end() - 1);
  // 499 candidates are one too few. The empty optional means that the index was not used, which is
  // different from an index search that found no pairs.
  EXPECT_FALSE(a->_try_ann_pair_collection(short_list, 0.99).has_value());
  auto pairs = a->_try_ann_pair_collection(nodes, 0.99);
  ASSERT_TRUE(pairs.has_value());
  ASSERT_FALSE(pairs->empty());
  // Pairs must come sorted by falling similarity, so that a caller walking the list takes the
  // closest ones first.
  for (std::size_t i = 1; i < pairs->size(); ++i) EXPECT_GE((*pairs)[i - 1].similarity, (*pairs)[i].similarity);
}

TEST_F(PairScanTest, ShutdownStopsTheWalkAtItsFirstRow) {
  auto a = make();
  add("first node text", unit(0));
  auto second = add("second node", at_similarity(0.99));
  a->boot_gate().clear();
  ASSERT_TRUE(a->start());
  // Starting and stopping leaves the shutdown request in force. The scan is then called directly
  // and must notice it before it merges a pair that is otherwise similar enough.
  a->stop();
  LogCapture logs;
  a->_merge_similar_nodes();
  EXPECT_TRUE(logs.contains("Merge loop interrupted by shutdown (0 merges done)"));
  EXPECT_EQ(second->state, NodeState::ACTIVE);
}

TEST_F(PairScanTest, DeepModeTakesSettledRarelyUsedNodes) {
  auto a = make();
  a->configure_mode(orvel::agents::ConsolidationMode::DEEP);
  auto old_quiet = add("old quiet node", unit(0), 200.0);
  old_quiet->salience.score = 0.2;
  old_quiet->temporal.access_count = 0;
  auto middling = add("middling node", at_similarity(0.5), 84.0);
  middling->temporal.access_count = 10;
  // Exactly one hour old is still accepted. The next node, at 59 minutes, is not, so the age limit
  // is inclusive.
  auto exactly_hour = add("one hour old", at_similarity(0.5, 4, 2), 1.0);
  auto too_young = add("too young", at_similarity(0.5, 4, 3), 59.0 / 60.0);
  auto busy = add("busy node", unit(1), 300.0);
  // Age does not make up for heavy use: at 300 hours this is the oldest node here, yet its 50
  // accesses keep it out, while 10 accesses at 84 hours are accepted.
  busy->temporal.access_count = 50;
  const auto deep = a->_get_deep_candidates();
  ASSERT_EQ(deep.size(), 3u);
  EXPECT_EQ(deep[0], old_quiet);
  EXPECT_EQ(deep[1], middling);
  EXPECT_EQ(deep[2], exactly_hour);
  // Five nodes are in the graph but three are counted, so the counter covers the chosen ones and
  // not those looked at.
  EXPECT_EQ(a->_nodes_scanned.load(), 3);

  // The 24-hour rule: one node old enough makes the pair valid.
  orvel::core::MemoryNode p(std::string("p")), q(std::string("q"));
  // The older of the two ages decides and the limit is inclusive: 24 and 1 pass, while 23 and 23
  // fail although together they exceed a day.
  for (const auto& [age_p, age_q, valid] : std::vector<std::tuple<double, double, bool>>{
           {30, 2, true}, {23, 23, false}, {24, 1, true}}) {
    p.temporal.created_at = clock.now().plus_seconds(-age_p * 3600);
    q.temporal.created_at = clock.now().plus_seconds(-age_q * 3600);
    EXPECT_EQ(a->_validate_deep_merge_pair(p, q), valid) << age_p << " " << age_q;
  }
}

TEST_F(PairScanTest, ImmunityAndTheAccessibilityFloor) {
  auto a = make();
  auto speculation = add("a speculation", unit(0), 48, EpistemicClassification::SPECULATION);
  auto checkpoint = add("a checkpoint", unit(0));
  checkpoint->context.mut().domain = {"session_checkpoint"};
  auto other_case = add("another checkpoint", unit(0));
  // A capitalised tag among the entities does not make a node immune, so this one stays in the
  // candidate list.
  other_case->context.mut().entities = {"Session_checkpoint"};
  auto package = add("from a package", unit(0));
  package->provenance.mut().origin_type = orvel::core::OriginType::KNOWLEDGE_PACKAGE;
  auto at_floor = add("at the floor", unit(1));
  // The floor is inclusive: 0.1 stays in and 0.0999 drops out.
  at_floor->accessibility = 0.1;
  auto below = add("below the floor", unit(1));
  below->accessibility = 0.0999;
  auto no_vector = add("no vector", std::nullopt);
  EXPECT_EQ(ConsolidationAgent::_consolidation_immune_reason(*speculation), "speculation");
  EXPECT_EQ(ConsolidationAgent::_consolidation_immune_reason(*checkpoint), "session_checkpoint");
  EXPECT_EQ(ConsolidationAgent::_consolidation_immune_reason(*package), "knowledge_package");
  const auto candidates = a->_get_merge_candidates();
  std::vector<std::string> ids;
  for (const auto& c : candidates) ids.push_back(c->id);
  // Two of the seven nodes remain. Three are immune, one is below the floor and one has no vector
  // to compare.
  EXPECT_EQ(ids, (std::vector<std::string>{other_case->id, at_floor->id}));
}

TEST_F(PairScanTest, StructuralPassSmoothsAndWritesOnlyMovedEdges) {
  auto a = make();
  auto x = add("node x", unit(0));
  auto y = add("node y", unit(1));
  auto settled = edge(x->id, y->id, 0.5);
  graph->add_edge(settled);
  auto moving = edge(y->id, x->id, 0.5);
  // Moves this edge's structural weight away from the 0.5 it is being smoothed towards, so a pass
  // has something to change. The other edge is already settled and must not be written.
  moving->weight.structural = 0.1;
  graph->add_edge(moving);
  a->_update_structural_weights();
  EXPECT_EQ(a->_edges_structural_updated.load(), 1);
  // One pass goes a twentieth of the way: 0.095 + 0.025 = 0.12, so an edge needs many cycles to
  // settle.
  EXPECT_DOUBLE_EQ(moving->weight.structural, 0.95 * 0.1 + 0.05 * 0.5);
}

// ---------------------------------------------------------------------------
// The cycle

class CycleTest : public ConsolidationFixture {};

TEST_F(CycleTest, CycleAnnouncesItselfAndChecksTheInvariants) {
  auto a = make();
  add("first node text, longest", unit(0));
  add("second node", at_similarity(0.99));
  add("third node", unit(1));
  add("fourth node x", at_similarity(0.99, 4, 2, 1));
  LogCapture logs;
  a->process();
  // Two separate pairs merge, first with second and third with fourth, which counts four nodes.
  // The largest survivor is the first text with its 24 characters.
  EXPECT_EQ(a->_nodes_merged.load(), 4);
  EXPECT_TRUE(logs.contains("Merge invariant holds: 2 merges IN PLACE, +0 stored bytes, largest survivor 24 bytes"));
  // The test waits only for the event that ends the cycle and then reads the other two directly,
  // so it relies on those having arrived before it.
  ASSERT_TRUE(orvel::testing::eventually([&] { return events(EventType::AGENT_CYCLE_COMPLETE).size() == 1; }));
  EXPECT_EQ(events(EventType::CONSOLIDATION_STARTED).size(), 1u);
  const auto& done = events(EventType::CONSOLIDATION_COMPLETED).at(0)->data();
  EXPECT_EQ(done["nodes_merged"], 4);
  EXPECT_EQ(done["merge_stored_bytes_added"], 0);
  EXPECT_EQ(done["merge_largest_product_bytes"], 24);
  EXPECT_EQ(done["mode"], "standard");
  EXPECT_EQ(done.size(), 18u);
  const auto& cycle = events(EventType::AGENT_CYCLE_COMPLETE).at(0)->data();
  EXPECT_FALSE(cycle.contains("skipped"));
}

TEST_F(CycleTest, WithMergingOffTheCycleStillChecksAndLogsNoHoldsLine) {
  auto o = options();
  o.enable_merge = false;
  auto a = make(o);
  add("first node text", unit(0));
  // Similar enough to merge, so the zero below comes from the switch and not from a lack of
  // candidates.
  add("second node", at_similarity(0.99));
  LogCapture logs;
  a->process();
  EXPECT_EQ(a->_nodes_merged.load(), 0);
  EXPECT_FALSE(logs.contains("Merge invariant holds"));
  EXPECT_TRUE(logs.contains("Consolidation cycle complete: 0 merged, 0 promoted"));
}

TEST_F(CycleTest, TrackerMakesEveryTenthCycleFull) {
  auto tracker = std::make_shared<orvel::core::ChangeTracker>();
  // The tracker is attached before the agent is made and before the node that should later show up
  // as changed is added.
  graph->set_change_tracker(tracker);
  auto o = options();
  o.enable_merge = false;
  auto a = make(o);
  // A graph of nothing but a retracted node is not consolidated: cycles run.
  add("a retracted memory", unit(1))->state = NodeState::RETRACTED;
  a->process();
  // The first cycle has no earlier one to build on and covers the whole graph. The second is
  // incremental, and its set of changed ids must contain the node added in between.
  EXPECT_FALSE(a->cycle_is_incremental());
  auto n = add("changed node", unit(0));
  a->process();
  EXPECT_TRUE(a->cycle_is_incremental());
  ASSERT_TRUE(a->cycle_dirty_ids());
  EXPECT_EQ(a->cycle_dirty_ids()->count(n->id), 1u);
}

TEST_F(CycleTest, ModesRecordTheirThresholdAndCap) {
  auto a = make();
  // Each call replaces the threshold and the cap of the mode before it, so one agent can go
  // through all three modes in turn.
  a->configure_mode(orvel::agents::ConsolidationMode::DEEP);
  EXPECT_EQ(a->active_merge_threshold(), 0.87);
  EXPECT_EQ(a->active_max_merges(), 50);
  a->configure_mode(orvel::agents::ConsolidationMode::FLASH);
  EXPECT_EQ(a->active_merge_threshold(), 0.9);
  EXPECT_EQ(a->active_max_merges(), 2);
  a->configure_mode(orvel::agents::ConsolidationMode::STANDARD);
  EXPECT_EQ(a->active_merge_threshold(), 0.92);
  EXPECT_EQ(a->merge_stored_bytes_added(), 0);
  EXPECT_EQ(a->consolidation_target().calculate(), 0.75);
  EXPECT_EQ(a->spec_policies()->size(), 0u);
}

// ---------------------------------------------------------------------------
// RAM breaker and the optimizer switch

class RamBreakerTest : public ConsolidationFixture {
 protected:
  // Replaces the readings that the breaker takes. An empty value stands for something that cannot
  // be measured, and the values are captured by copy because the callbacks run after this function
  // has returned.
  void readings(std::optional<double> rss, std::optional<std::pair<double, double>> system) {
    orvel::agents::MemoryReadings r;
    r.process_rss_mb = [rss] { return rss; };
    r.system_memory_mb = [system] { return system; };
    orvel::agents::set_memory_readings(r);
  }
};

TEST_F(RamBreakerTest, SystemReadingDecidesByTheFloor) {
  struct Case {
    double avail, total;
    bool trips;
  };
  // The limit behaves as the larger of 512 MB and 5% of the total. For 8192 MB, 5% is only 409.6,
  // so 512 applies: 500 trips and 512 itself does not. For 16384 MB it is 819.2, so 800 trips.
  for (const Case c : {Case{600, 8192, false}, Case{500, 8192, true}, Case{800, 16384, true},
                       Case{512, 8192, false}}) {
    readings(1.0, std::pair(c.avail, c.total));
    EXPECT_EQ(orvel::agents::ram_breaker_trips("T"), c.trips) << c.avail << "/" << c.total;
  }
  EXPECT_EQ(orvel::agents::min_available_mb(32768), 1638.4);
  EXPECT_EQ(orvel::agents::ram_breaker_state().last_source, "system");
}

TEST_F(RamBreakerTest, ActiveLineOnceAndGrowthGuardFallback) {
  LogCapture logs;
  readings(1.0, std::pair(4000.0, 8192.0));
  orvel::agents::ram_breaker_trips("T");
  // Without a system reading the breaker falls back to the process size. The first such reading
  // becomes the baseline and does not trip, however large it is.
  readings(3000.0, std::nullopt);
  EXPECT_FALSE(orvel::agents::ram_breaker_trips("T"));
  readings(9000.0, std::nullopt);
  EXPECT_FALSE(orvel::agents::ram_breaker_trips("T"));
  readings(9001.0, std::nullopt);
  EXPECT_TRUE(orvel::agents::ram_breaker_trips("T"));
  readings(1.0, std::pair(4000.0, 8192.0));
  orvel::agents::ram_breaker_trips("T");
  // The system reading comes back at the end, but the line about the active breaker is not logged
  // a second time.
  EXPECT_EQ(logs.count("RAM circuit-breaker ACTIVE"), 1u);
  EXPECT_EQ(logs.count("fallen back to the GROWTH guard"), 1u);
  // The baseline comes from the first fallback reading. The 1 MB seen earlier, while the system
  // reading was available, was not taken.
  EXPECT_EQ(orvel::agents::ram_breaker_state().rss_baseline_mb, 3000.0);
  EXPECT_TRUE(logs.contains("T: RAM circuit-breaker tripped (RSS=9001 MB is 3.0x its 3000 MB baseline"));
}

// The growth guard trips only above both its absolute floor (8000 MB) and
// three times its baseline, whichever is higher.
TEST_F(RamBreakerTest, GrowthGuardTripsAboveTheFloorAndThreeTimesTheBaseline) {
  struct Case {
    double baseline, rss;
    bool trips;
  };
  // With a baseline of 2000 three times is 6000, so 6500 exceeds that but not the floor of 8000.
  // With 3000 three times is 9000, which is then the higher limit. Both limits must be exceeded,
  // not just reached.
  for (const Case c : {Case{2000, 6500, false}, Case{2000, 8000, false}, Case{2000, 8001, true},
                       Case{3000, 9000, false}, Case{3000, 9001, true}, Case{1000, 8001, true}}) {
    // The baseline outlives a single call, so without this reset the second case would be measured
    // against the first case's baseline.
    orvel::agents::reset_ram_breaker_state();
    readings(c.baseline, std::nullopt);
    EXPECT_FALSE(orvel::agents::ram_breaker_trips("T")) << c.baseline;
    readings(c.rss, std::nullopt);
    EXPECT_EQ(orvel::agents::ram_breaker_trips("T"), c.trips) << c.baseline << " -> " << c.rss;
    // The higher second reading must not move the baseline, or slow growth would keep raising its
    // own limit.
    EXPECT_EQ(orvel::agents::ram_breaker_state().rss_baseline_mb, c.baseline);
  }
}

TEST_F(RamBreakerTest, UnmeasuredWarnsOnCalls1And100And200) {
  LogCapture logs;
  readings(std::nullopt, std::nullopt);
  // A breaker that can measure nothing lets the work go on. It warns on calls 1, 100 and 200, so
  // 250 calls give three warnings and not 250.
  for (int i = 0; i < 250; ++i) EXPECT_FALSE(orvel::agents::ram_breaker_trips("T"));
  EXPECT_EQ(logs.count("RAM is UNMEASURABLE"), 3u);
  EXPECT_TRUE(logs.contains("Cycle 200 in this state."));
  readings(1.0, std::pair(4000.0, 8192.0));
  orvel::agents::ram_breaker_trips("T");
  // A working reading does not reset the count of unmeasured cycles; it stays at 250.
  EXPECT_EQ(orvel::agents::ram_breaker_state().unmeasured_cycles, 250);
}

TEST_F(RamBreakerTest, TrippedBreakerSkipsTheMergeScan) {
  auto a = make();
  add("first node text", unit(0));
  auto second = add("second node", at_similarity(0.99));
  // 100 MB available is far below the limit, so the scan is skipped and a pair at 0.99 stays
  // unmerged.
  readings(1.0, std::pair(100.0, 8192.0));
  a->_merge_similar_nodes();
  EXPECT_EQ(second->state, NodeState::ACTIVE);
}

TEST(CmoSwitchTest, TrueValuesOnly) {
  using Env = std::map<std::string, std::optional<std::string>, std::less<>>;
  // Surrounding spaces and letter case are ignored, but the word itself must match. Other values,
  // including 2 and enabled, leave the optimizer off.
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {" On ", true}, {"1", true}, {"TRUE", true}, {"yes", true}, {"enabled", false}, {"0", false},
           {"2", false}, {"", false}}) {
    // The environment is passed in as a map, so the variables of the process running the tests
    // have no influence.
    const Env env{{"ORVEL_CMO_ENABLED", value}};
    EXPECT_EQ(orvel::agents::cmo_enabled_from_env(&env), on) << value;
  }
  const Env empty;
  // A variable that is not set at all gives the same result as one set to an empty text: off.
  EXPECT_FALSE(orvel::agents::cmo_enabled_from_env(&empty));
}

}  // namespace
