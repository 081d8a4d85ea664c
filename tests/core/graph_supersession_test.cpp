// Supersession: refusals, the measured guard, validity windows, states that
// stay out of recall, and stubs paged in before their records are rewritten.
#include <gtest/gtest.h>

#include "core/fake_graph_store.hpp"
#include "core/graph_test_support.hpp"
#include "orvel/base/errors.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::core::DeltaSet;
using orvel::core::DerivationMethod;
using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::testing::FakeGraphStore;
using orvel::testing::LogCapture;
using orvel::testing::make_node;
using orvel::testing::make_stub;

class GraphSupersede : public ::testing::Test {
 protected:
  std::shared_ptr<orvel::core::MemoryNode> add(const std::string& id, NodeState state = NodeState::ACTIVE) {
    auto n = make_node(id, "belief " + id, state);
    graph.add_node(n, true);
    return n;
  }
  MemoryGraph graph;
};

TEST_F(GraphSupersede, RefusalsChangeNothing) {
  auto a = add("aaaaaaaaaa");
  add("bbbbbbbbbb");
  LogCapture logs;
  EXPECT_FALSE(graph.supersede("", "bbbbbbbbbb"));
  EXPECT_FALSE(graph.supersede("aaaaaaaaaa", ""));
  EXPECT_FALSE(graph.supersede("aaaaaaaaaa", "aaaaaaaaaa"));
  EXPECT_TRUE(logs.contains("supersede: refusing self-supersession for aaaaaaaa"));
  EXPECT_FALSE(graph.supersede("ghost", "bbbbbbbbbb"));
  try {
    graph.supersede("ghost", "missing-successor");
    FAIL();
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "supersede: successor missing-successor is not in the graph -- refusing to write a "
                 "dangling superseded_by pointer. Add the successor node before recording the "
                 "supersession.");
  }
  EXPECT_EQ(a->state, NodeState::ACTIVE);
  EXPECT_TRUE(graph.check_supersession_invariant().empty());
}

TEST_F(GraphSupersede, NonContentCarryingSuccessorIsRefusedAndCounted) {
  auto pred = add("pred");
  auto succ = add("succ");
  graph.record_derivation(succ, {"pred"}, DerivationMethod::ABSTRACTION);
  LogCapture logs;
  EXPECT_FALSE(graph.supersede("pred", "succ"));
  EXPECT_TRUE(logs.contains("by abstraction, which does not carry the belief's content"));
  EXPECT_EQ(pred->state, NodeState::ACTIVE);
  EXPECT_FALSE(succ->supersedes.has_value());
  EXPECT_EQ(graph.check_supersession_invariant(),
            std::vector<std::string>{"illegal_supersessions_refused"});
  EXPECT_TRUE(logs.contains("[SUPERSESSION-INVARIANT BROKEN] illegal_supersessions_refused"));
  EXPECT_TRUE(graph.check_supersession_invariant().empty());
  EXPECT_TRUE(logs.contains("[SUPERSESSION-INVARIANT RECOVERED] illegal_supersessions_refused"));
  // A summary, or a successor joined only by an edge, may retire it.
  auto summary = add("summary");
  graph.record_derivation(summary, {"pred"}, DerivationMethod::SUMMARIZATION);
  EXPECT_TRUE(graph.supersede("pred", "summary"));
}

TEST_F(GraphSupersede, WritesTheRetirementAndClosesTheWindowOnce) {
  auto pred = add("pred");
  auto succ = add("succ");
  auto later = add("later");
  const auto observed = orvel::base::from_civil(2025, 5, 1);
  later->temporal.observed_at = observed;
  graph.update_node(later);
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  EXPECT_EQ(pred->state, NodeState::HISTORICAL);
  EXPECT_EQ(pred->superseded_by, std::optional<std::string>("succ"));
  EXPECT_EQ(succ->supersedes, std::optional<std::string>("pred"));
  EXPECT_EQ(pred->temporal.valid_to, succ->temporal.created_at);
  EXPECT_TRUE(graph.delta_contains(DeltaSet::state_changed_nodes, "pred"));
  EXPECT_TRUE(graph.is_retrievable_id("pred")) << "historical stays retrievable";
  // A second retirement moves the pointer but keeps the first close.
  ASSERT_TRUE(graph.supersede("pred", "later"));
  EXPECT_EQ(pred->superseded_by, std::optional<std::string>("later"));
  EXPECT_EQ(pred->temporal.valid_to, succ->temporal.created_at);
  EXPECT_EQ(later->supersedes, std::optional<std::string>("pred"));

  auto other = add("other");
  ASSERT_TRUE(graph.supersede("other", "later"));
  EXPECT_EQ(other->temporal.valid_to, observed);
  EXPECT_EQ(later->supersedes, std::optional<std::string>("pred")) << "the first back-pointer stays";
  EXPECT_TRUE(graph.check_supersession_invariant().empty());
}

TEST_F(GraphSupersede, AnEmptyBackPointerCountsAsUnset) {
  auto pred = add("pred");
  auto succ = add("succ");
  succ->supersedes = std::string();
  graph.update_node(succ);
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  EXPECT_EQ(succ->supersedes, std::optional<std::string>("pred"));
  EXPECT_EQ(pred->superseded_by, std::optional<std::string>("succ"));
}

TEST_F(GraphSupersede, RetractedAndQuarantinedBeliefsStayOutOfRecall) {
  for (NodeState s : {NodeState::RETRACTED, NodeState::QUARANTINED}) {
    MemoryGraph g;
    auto pred = make_node("pred", "a withdrawn belief", s);
    g.add_node(pred, true);
    g.add_node(make_node("succ", "the replacement"), true);
    EXPECT_TRUE(g.supersede("pred", "succ"));
    EXPECT_EQ(pred->state, s);
    EXPECT_EQ(pred->superseded_by, std::optional<std::string>("succ")) << "the lineage is recorded";
    EXPECT_FALSE(g.is_retrievable_id("pred"));
  }
}

TEST(GraphSupersedeStubs, BothNodesArePagedInBeforeTheirRecordsAreRewritten) {
  auto store = std::make_shared<FakeGraphStore>();
  store->put(*make_node("pred", "the stored predecessor"));
  store->put(*make_node("succ", "the stored successor"));
  MemoryGraph g(nullptr, nullptr, store);
  g.add_node(make_stub("pred"), false, false);
  g.add_node(make_stub("succ"), false, false);
  ASSERT_TRUE(g.supersede("pred", "succ"));
  auto pred = g.get_node_thin("pred");
  EXPECT_TRUE(pred->_materialized);
  EXPECT_EQ(pred->content, "the stored predecessor");
  EXPECT_EQ(pred->state, NodeState::HISTORICAL);
  EXPECT_TRUE(pred->temporal.valid_to.has_value());
  EXPECT_EQ(g.get_node_thin("succ")->content, "the stored successor");
  EXPECT_TRUE(g.delta_contains(DeltaSet::dirty_nodes, "pred"));
}

}  // namespace
