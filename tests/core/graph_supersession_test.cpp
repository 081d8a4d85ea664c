// Supersession: refusals, the measured guard, validity windows, states that
// stay out of recall, links that would close a loop, and stubs paged in
// before their records are rewritten.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A supersession that would close a loop of links is refused, whatever the
// loop's length and whichever link would close it; chains that stay open,
// and loops already in the data that do not hold the predecessor, still link.
TEST_F(GraphSupersede, ALinkThatWouldCloseALoopIsRefused) {
  using Link = std::pair<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<Link> superseded;  // written through supersede, in order
    std::vector<Link> bypassed;    // superseded_by written directly (older data)
    Link call;
    bool linked;
  };
  const std::string a = "aaaaaaaa-1", b = "bbbbbbbb-2", c = "cccccccc-3", d = "dddddddd-4";
  const std::vector<Case> cases = {
      {"two nodes", {{a, b}}, {}, {b, a}, false},
      {"three nodes", {{a, b}, {b, c}}, {}, {c, a}, false},
      // b keeps its back-pointer to a after a moved on to c: b -> a would make
      // a and b each other's supersedes.
      {"back-pointers", {{a, b}, {a, c}}, {}, {b, a}, false},
      {"chain extended at its current end", {{a, b}, {b, c}}, {}, {c, d}, true},
      {"node retired behind a historical one", {{a, b}, {b, c}}, {}, {d, a}, true},
      {"predecessor moved down its own chain", {{a, b}, {b, c}}, {}, {a, c}, true},
      {"loop in older data beside the predecessor", {}, {{c, d}, {d, c}}, {a, c}, true},
      {"self-loop in older data", {}, {{c, c}}, {a, c}, true},
  };
  struct Links {
    NodeState state;
    std::optional<std::string> superseded_by, supersedes;
    bool operator==(const Links&) const = default;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryGraph g;
    std::map<std::string, std::shared_ptr<orvel::core::MemoryNode>> nodes;
    for (const auto& id : {a, b, c, d}) {
      nodes[id] = make_node(id, "belief " + id);
      g.add_node(nodes[id], true);
    }
    for (const auto& [pred, succ] : k.superseded) ASSERT_TRUE(g.supersede(pred, succ));
    for (const auto& [pred, succ] : k.bypassed) {
      nodes[pred]->mark_historical(succ);
      g.update_node(nodes[pred]);
    }
    std::map<std::string, Links> before;
    for (const auto& [id, n] : nodes) before[id] = {n->state, n->superseded_by, n->supersedes};
    g.clear_pending_changes();
    LogCapture logs;

    const auto& [pred, succ] = k.call;
    EXPECT_EQ(g.supersede(pred, succ), k.linked);
    const std::string warning = "supersede: refusing " + pred.substr(0, 8) + " -> " + succ.substr(0, 8) +
                                ", which would close a loop of supersessions";
    if (k.linked) {
      EXPECT_EQ(g.get_node_thin(pred)->superseded_by, std::optional<std::string>(succ));
      EXPECT_FALSE(logs.contains(warning));
      continue;
    }
    EXPECT_TRUE(logs.contains(warning));
    for (const auto& [id, n] : nodes) {
      const auto held = g.get_node_thin(id);
      EXPECT_EQ((Links{held->state, held->superseded_by, held->supersedes}), before[id]) << id;
      EXPECT_FALSE(g.delta_contains(DeltaSet::dirty_nodes, id)) << id;
    }
    EXPECT_FALSE(g.has_pending_changes());
    EXPECT_TRUE(g.check_supersession_invariant().empty()) << "a loop is not a derivation refusal";
  }
}

// The walk reads the links stubs carry: a loop through paged-out nodes is
// refused without paging the nodes of the chain in.
TEST(GraphSupersedeStubs, ALoopThroughStubsIsRefusedWithoutPagingTheChainIn) {
  auto store = std::make_shared<FakeGraphStore>();
  MemoryGraph g(nullptr, nullptr, store);
  const std::vector<std::pair<std::string, std::optional<std::string>>> chain = {
      {"aaaaaaaa-1", "bbbbbbbb-2"}, {"bbbbbbbb-2", "cccccccc-3"}, {"cccccccc-3", std::nullopt}};
  for (const auto& [id, next] : chain) {
    auto full = make_node(id, "the stored belief " + id, next ? NodeState::HISTORICAL : NodeState::ACTIVE);
    full->superseded_by = next;
    store->put(*full);
    auto stub = make_stub(id, full->state);
    stub->superseded_by = next;
    g.add_node(stub, false, false);
  }
  g.clear_pending_changes();
  EXPECT_FALSE(g.supersede("cccccccc-3", "aaaaaaaa-1"));
  for (const auto* id : {"bbbbbbbb-2", "cccccccc-3"}) EXPECT_FALSE(g.get_node_thin(id)->_materialized) << id;
  EXPECT_EQ(g.get_node_thin("cccccccc-3")->state, NodeState::ACTIVE);
  EXPECT_FALSE(g.get_node_thin("cccccccc-3")->superseded_by.has_value());
  EXPECT_FALSE(g.has_pending_changes());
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
