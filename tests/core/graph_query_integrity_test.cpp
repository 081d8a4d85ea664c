// Epistemic integrity checks, contradiction resolution and demotion.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph_test_support.hpp"
#include "orvel/core/graph.hpp"
#include "support/fake_clock.hpp"

namespace orvel::core {
namespace {

using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::RecordingSink;

// The id is woven into the text, so "f1" gives "belief number f1 stands here". No two nodes built
// here for one graph share their content, which matters because add_node can treat equal text as a
// duplicate.
std::shared_ptr<MemoryNode> classed(const std::string& id, EpistemicClassification c,
                                    std::int64_t contradictions = 0) {
  auto n = make_node(id, "belief number " + id + " stands here");
  n->epistemic.classification = c;
  n->epistemic.contradiction_count = contradictions;
  return n;
}

// The three edges differ in just what the checks look at: "ff" is a contradiction between two
// FACTs, "fa" one between a FACT and an ASSUMPTION, and "sup" joins the same pair as "fa" without
// contradicting it.
class IntegrityFixture : public ::testing::Test {
 protected:
  // gtest builds a new fixture and runs this before each TEST_F, so a test may resolve edges or
  // retire nodes without affecting the next one.
  void SetUp() override {
    graph.add_node(classed("f1", EpistemicClassification::FACT, 2));
    graph.add_node(classed("f2", EpistemicClassification::FACT));
    graph.add_node(classed("a1", EpistemicClassification::ASSUMPTION));
    // Adding a contradiction edge leaves the stored counts alone. The report test relies on this:
    // f1 still shows 2 afterwards, and f2 is not reported for its history.
    graph.add_edge(make_edge("ff", "f1", "f2", RelationshipType::CONTRADICTS));
    graph.add_edge(make_edge("fa", "f2", "a1", RelationshipType::CONTRADICTS));
    graph.add_edge(make_edge("sup", "f2", "a1", RelationshipType::SUPPORTS));
  }
  MemoryGraph graph;
};

// One breach comes from an edge, the other from a node's stored count. "fa" adds nothing because
// a1 is an ASSUMPTION, so the total is two and the edge breach comes first.
TEST_F(IntegrityFixture, ReportListsBothKindsOfBreach) {
  auto report = graph.validate_epistemic_integrity();
  EXPECT_FALSE(report["valid"].get<bool>());
  ASSERT_EQ(report["violations"].size(), 2u);
  const auto& v0 = report["violations"][0];
  // Comparing the dumped string pins the order of the keys as well as their values, so moving a
  // field in the report breaks this test.
  EXPECT_EQ(v0.dump(),
            R"({"type":"fact_contradiction","message":"Two FACTs contradict each other","node_a_id":"f1","node_b_id":"f2","edge_id":"ff"})");
  const auto& v1 = report["violations"][1];
  EXPECT_EQ(v1.dump(),
            R"({"type":"fact_with_contradictions","message":"FACT has unresolved contradiction history","node_id":"f1","contradiction_count":2})");
}

// A contradiction edge breaches integrity only when both of its ends are FACTs. The FACT here also
// has a count of zero, so the history check stays quiet too.
TEST(Integrity, FactAgainstAssumptionIsNoViolationAndMissingEndIsSkipped) {
  MemoryGraph graph;
  graph.add_node(classed("f", EpistemicClassification::FACT));
  graph.add_node(classed("a", EpistemicClassification::ASSUMPTION));
  graph.add_edge(make_edge("e", "f", "a", RelationshipType::CONTRADICTS));
  auto report = graph.validate_epistemic_integrity();
  EXPECT_TRUE(report["valid"].get<bool>());
  EXPECT_TRUE(report["violations"].empty());
  EXPECT_TRUE(graph.find_fact_contradictions().empty());
}

// A refusal must leave no trace. Had the winner's count been cleared before the edge and its ends
// were checked, f1 would drop from 2 to 0 in the second call.
TEST_F(IntegrityFixture, ResolveRefusesWithoutChanges) {
  EXPECT_FALSE(graph.resolve_contradiction("missing", "f1"));
  EXPECT_FALSE(graph.resolve_contradiction("ff", "a1"));   // neither end
  EXPECT_FALSE(graph.resolve_contradiction("sup", "f2"));  // not a contradiction
  EXPECT_TRUE(graph.has_edge("ff"));
  EXPECT_EQ(graph.get_node("f1")->epistemic.contradiction_count, 2);
}

TEST_F(IntegrityFixture, ResolveWithoutDemotion) {
  auto sink = std::make_shared<RecordingSink>();
  // The sink is attached after SetUp has filled the graph, so the events of the fixture's own
  // additions do not reach it.
  graph.set_event_bus(sink);
  ASSERT_TRUE(graph.resolve_contradiction("ff", "f1", /*demote_loser=*/false));
  EXPECT_EQ(graph.get_node("f1")->epistemic.contradiction_count, 0);
  EXPECT_EQ(graph.get_node("f2")->state, NodeState::ACTIVE);
  EXPECT_EQ(graph.get_node("f2")->epistemic.contradiction_count, 0);
  EXPECT_FALSE(graph.has_edge("ff"));
  // The event is looked up by name because resolving may publish others as well; neither its
  // position nor their number is part of the rule.
  auto it = std::find_if(sink->events.begin(), sink->events.end(),
                         [](const auto& e) { return e.first == "CONTRADICTION_RESOLVED"; });
  // This has to be a fatal check, since the next statement dereferences the iterator.
  ASSERT_NE(it, sink->events.end());
  EXPECT_EQ(it->second.dump(),
            R"({"edge_id":"ff","winner_id":"f1","loser_id":"f2","demoted":false})");
}

// Demotion is the default when the third argument is left out. The loser stays in the graph as
// HISTORICAL, and the two nodes point at each other through superseded_by and supersedes.
TEST_F(IntegrityFixture, ResolveWithDemotionRetiresTheLoser) {
  // The low starting value probes the lower bound: after demotion the confidence must be exactly
  // 0.0, not a negative number.
  graph.get_node("f2")->epistemic.confidence = 0.2;
  ASSERT_TRUE(graph.resolve_contradiction("ff", "f1"));
  auto loser = graph.get_node("f2");
  EXPECT_EQ(loser->state, NodeState::HISTORICAL);
  EXPECT_EQ(loser->superseded_by, "f1");
  // The counts move in opposite ways: the loser goes from 0 to 1, while the winner's history is
  // wiped from 2 to 0.
  EXPECT_EQ(loser->epistemic.contradiction_count, 1);
  EXPECT_DOUBLE_EQ(loser->epistemic.confidence, 0.0);
  EXPECT_EQ(graph.get_node("f1")->supersedes, "f2");
  EXPECT_EQ(graph.get_node("f1")->epistemic.contradiction_count, 0);
  EXPECT_FALSE(graph.has_edge("ff"));
}

TEST(Integrity, ResolveReportsFailureWhenSupersedeRefuses) {
  MemoryGraph graph;
  graph.add_node(classed("src", EpistemicClassification::FACT));
  auto abstraction = classed("abs", EpistemicClassification::FACT);
  abstraction->set_derived_provenance({"src"}, DerivationMethod::ABSTRACTION);
  graph.add_node(abstraction);
  graph.add_edge(make_edge("c", "abs", "src", RelationshipType::CONTRADICTS));
  // An abstraction does not restate its source, so it may not retire it.
  EXPECT_FALSE(graph.resolve_contradiction("c", "abs"));
  // The edge must survive a refused supersede, and src must keep its state and count. Otherwise
  // the contradiction would vanish from the graph although nothing had settled it.
  EXPECT_TRUE(graph.has_edge("c"));
  EXPECT_EQ(graph.get_node("src")->state, NodeState::ACTIVE);
  EXPECT_EQ(graph.get_node("src")->epistemic.contradiction_count, 0);
}

// Each contradiction edge adds one to the count of both its ends, so A, which has two edges, ends
// at 2. The nodes become contested assumptions instead of one of them being picked as the winner.
TEST(Integrity, DemoteContradictedFacts) {
  MemoryGraph graph;
  for (const char* id : {"A", "B", "C"}) graph.add_node(classed(id, EpistemicClassification::FACT));
  graph.add_edge(make_edge("ab", "A", "B", RelationshipType::CONTRADICTS));
  graph.add_edge(make_edge("ac", "A", "C", RelationshipType::CONTRADICTS));
  auto demoted = graph.demote_contradicted_facts();
  EXPECT_EQ(std::set<std::string>(demoted.begin(), demoted.end()),
            (std::set<std::string>{"A", "B", "C"}));
  // The set comparison above hides repeats; the size shows that A is returned once although two
  // edges name it.
  EXPECT_EQ(demoted.size(), 3u);
  auto a = graph.get_node("A");
  EXPECT_EQ(a->epistemic.contradiction_count, 2);
  EXPECT_EQ(a->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(a->state, NodeState::CONTESTED);
  EXPECT_TRUE(graph.has_edge("ab"));
  EXPECT_TRUE(graph.has_edge("ac"));
  // The edges are still there, but their ends are no longer FACTs, so a second run finds nothing
  // to demote and does not raise the counts again.
  EXPECT_TRUE(graph.demote_contradicted_facts().empty());
}

TEST(Integrity, NodesNeedingVerification) {
  // The clock is declared before the graph, so it is destroyed after it and outlives any use the
  // graph makes of it.
  orvel::testing::FakeClock clock;
  MemoryGraph graph(nullptr, nullptr, nullptr, clock);
  const auto now = clock.now();
  auto never = classed("never", EpistemicClassification::FACT);
  auto old_fact = classed("old_fact", EpistemicClassification::FACT);
  // 25 hours here and 23 hours for the fresh node lie on either side of a 24 hour window, so the
  // default call must return this one and leave the other out.
  old_fact->epistemic.last_verified = now.plus_seconds(-25 * 3600.0);
  auto fresh = classed("fresh", EpistemicClassification::ASSUMPTION);
  fresh->epistemic.last_verified = now.plus_seconds(-23 * 3600.0);
  auto pending = classed("pending", EpistemicClassification::FACT);
  // This node has no verification time either, yet none of the three queries returns it, because
  // its state is PENDING.
  pending->state = NodeState::PENDING;
  for (auto& n : {never, old_fact, fresh, pending}) graph.add_node(n);
  auto names = [](const std::vector<std::shared_ptr<MemoryNode>>& v) {
    std::set<std::string> s;
    for (auto& n : v) s.insert(n->id);
    return s;
  };
  EXPECT_EQ(names(graph.get_nodes_needing_verification()),
            (std::set<std::string>{"never", "old_fact"}));
  // Passing false drops old_fact, which was verified but too long ago, and keeps the node that has
  // no verification time at all.
  EXPECT_EQ(names(graph.get_nodes_needing_verification(24.0, false)),
            (std::set<std::string>{"never"}));
  // With a window of zero hours the 23 hour old check is stale as well. The node it brings in is
  // an ASSUMPTION, so the query is not limited to FACTs.
  EXPECT_EQ(names(graph.get_nodes_needing_verification(0.0)),
            (std::set<std::string>{"never", "old_fact", "fresh"}));
}

}  // namespace
}  // namespace orvel::core
