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

// The graph has no sink, sealer or store. Without a sealer it keeps the very node it is given, so
// tests can read the outcome of a supersession through the pointer that add returns.
class GraphSupersede : public ::testing::Test {
 protected:
  std::shared_ptr<orvel::core::MemoryNode> add(const std::string& id, NodeState state = NodeState::ACTIVE) {
    // The id is part of the text, so no two nodes of a test share their content.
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
  // An unknown predecessor with a known successor is an ordinary refusal and returns false, unlike
  // the unknown successor below, which throws.
  EXPECT_FALSE(graph.supersede("ghost", "bbbbbbbbbb"));
  try {
    // Both ids are unknown here, so the exception shows that a missing successor is reported even
    // when the predecessor is missing too.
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
  // This derivation is what makes succ unfit: abstraction does not carry the content of pred, so
  // retiring pred in its favour would lose the belief.
  graph.record_derivation(succ, {"pred"}, DerivationMethod::ABSTRACTION);
  LogCapture logs;
  EXPECT_FALSE(graph.supersede("pred", "succ"));
  EXPECT_TRUE(logs.contains("by abstraction, which does not carry the belief's content"));
  EXPECT_EQ(pred->state, NodeState::ACTIVE);
  EXPECT_FALSE(succ->supersedes.has_value());
  // The check reports a refusal once. This first call returns the counter's name and logs it as
  // broken; the next finds no new refusal, returns nothing and logs the recovery, so the order of
  // these expectations matters.
  EXPECT_EQ(graph.check_supersession_invariant(),
            std::vector<std::string>{"illegal_supersessions_refused"});
  EXPECT_TRUE(logs.contains("[SUPERSESSION-INVARIANT BROKEN] illegal_supersessions_refused"));
  EXPECT_TRUE(graph.check_supersession_invariant().empty());
  EXPECT_TRUE(logs.contains("[SUPERSESSION-INVARIANT RECOVERED] illegal_supersessions_refused"));
  // A summary, or a successor joined only by an edge, may retire it.
  auto summary = add("summary");
  // The earlier refusal left pred active and without a successor, so it can still be retired by a
  // node that does carry its content.
  graph.record_derivation(summary, {"pred"}, DerivationMethod::SUMMARIZATION);
  EXPECT_TRUE(graph.supersede("pred", "summary"));
}

TEST_F(GraphSupersede, WritesTheRetirementAndClosesTheWindowOnce) {
  auto pred = add("pred");
  auto succ = add("succ");
  auto later = add("later");
  const auto observed = orvel::base::from_civil(2025, 5, 1);
  // Only later is given an observation time, so the two ways of closing a window can be told
  // apart: by created_at for succ and by observed_at for later.
  later->temporal.observed_at = observed;
  graph.update_node(later);
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  EXPECT_EQ(pred->state, NodeState::HISTORICAL);
  EXPECT_EQ(pred->superseded_by, std::optional<std::string>("succ"));
  EXPECT_EQ(succ->supersedes, std::optional<std::string>("pred"));
  // The predecessor stops being valid when its successor begins. The test sets no observed_at on
  // succ, so its creation time closes the window.
  EXPECT_EQ(pred->temporal.valid_to, succ->temporal.created_at);
  EXPECT_TRUE(graph.delta_contains(DeltaSet::state_changed_nodes, "pred"));
  EXPECT_TRUE(graph.is_retrievable_id("pred")) << "historical stays retrievable";
  // A second retirement is refused: the pointer and the first close stay.
  EXPECT_FALSE(graph.supersede("pred", "later"));
  EXPECT_EQ(pred->superseded_by, std::optional<std::string>("succ"));
  EXPECT_EQ(pred->temporal.valid_to, succ->temporal.created_at);
  EXPECT_FALSE(later->supersedes.has_value());

  auto other = add("other");
  // The refused call above left later without a back-pointer, so other is the first to fill it.
  // The window of other closes at 2025-05-01, when later was observed, not when it was created.
  ASSERT_TRUE(graph.supersede("other", "later"));
  EXPECT_EQ(other->temporal.valid_to, observed);
  add("third");
  // Several memories may share one successor, but supersedes holds a single id. The call links
  // third to later and leaves the back-pointer on other.
  ASSERT_TRUE(graph.supersede("third", "later"));
  EXPECT_EQ(later->supersedes, std::optional<std::string>("other")) << "the first back-pointer stays";
  EXPECT_TRUE(graph.check_supersession_invariant().empty());
}

TEST_F(GraphSupersede, AnEmptyBackPointerCountsAsUnset) {
  auto pred = add("pred");
  auto succ = add("succ");
  // An optional holding an empty string still has a value. A test of has_value alone would take
  // the back-pointer as set and never write pred into it.
  succ->supersedes = std::string();
  graph.update_node(succ);
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  EXPECT_EQ(succ->supersedes, std::optional<std::string>("pred"));
  EXPECT_EQ(pred->superseded_by, std::optional<std::string>("succ"));
}

TEST_F(GraphSupersede, RetractedAndQuarantinedBeliefsStayOutOfRecall) {
  for (NodeState s : {NodeState::RETRACTED, NodeState::QUARANTINED}) {
    // A fresh graph for each state, since both rounds use the same ids.
    MemoryGraph g;
    auto pred = make_node("pred", "a withdrawn belief", s);
    g.add_node(pred, true);
    g.add_node(make_node("succ", "the replacement"), true);
    EXPECT_TRUE(g.supersede("pred", "succ"));
    // An active predecessor would become historical, and historical nodes stay retrievable. Doing
    // the same to a retracted or quarantined one would bring it back into recall, so only the link
    // is written and the state is kept.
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
  // Each case is built in order: the superseded links go through supersede and set both pointers,
  // then the bypassed links overwrite superseded_by alone, and last the call is tried. Bypassed
  // links can thus leave a back-pointer that no longer matches the forward link.
  struct Case {
    const char* name;
    std::vector<Link> superseded;  // written through supersede, in order
    std::vector<Link> bypassed;    // superseded_by written directly (older data)
    Link call;
    bool linked;
    const char* loop = "";  // how the warning names the loop
  };
  // The first eight characters differ between the ids, so the shortened ids in the warnings still
  // tell the nodes apart.
  const std::string a = "aaaaaaaa-1", b = "bbbbbbbb-2", c = "cccccccc-3", d = "dddddddd-4";
  const char* two = "(the two are already linked the other way round)";
  // The number in the warning counts the nodes between the two ends. With a -> b -> c, the call c
  // -> a passes only b, so it says 1; with a -> b -> c -> d, the call d -> a passes b and c, so it
  // says 2. In the last refused case the forward links from c run c -> b -> d and never meet a;
  // only the back-pointers a -> b -> c reveal the loop, so both directions have to be followed.
  const std::vector<Case> cases = {
      {"two nodes", {{a, b}}, {}, {b, a}, false, two},
      {"three nodes", {{a, b}, {b, c}}, {}, {c, a}, false,
       "(the two are already linked the other way round through 1 other memory)"},
      {"four nodes", {{a, b}, {b, c}, {c, d}}, {}, {d, a}, false,
       "(the two are already linked the other way round through 2 other memories)"},
      // b keeps its back-pointer to a after older data moved a on to c: b -> a
      // would make a and b each other's supersedes.
      {"back-pointers", {{a, b}}, {{a, c}}, {b, a}, false, two},
      // a's back-pointer names b, whose own link older data moved on to d;
      // below b the back-pointers run on to c.
      {"back-pointers through three nodes", {{b, a}, {c, b}}, {{b, d}}, {a, c}, false,
       "(the two are already linked the other way round through 1 other memory)"},
      {"chain extended at its current end", {{a, b}, {b, c}}, {}, {c, d}, true},
      {"node retired behind a historical one", {{a, b}, {b, c}}, {}, {d, a}, true},
      {"loop in older data beside the predecessor", {}, {{c, d}, {d, c}}, {a, c}, true},
      {"self-loop in older data", {}, {{c, c}}, {a, c}, true},
  };
  // The three fields a supersession writes to link and retire nodes, with a defaulted comparison
  // so that a whole node can be checked against its snapshot at once.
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
    // The setup links must succeed, or the case would test a different chain. A failure here ends
    // the whole test, not just this case.
    for (const auto& [pred, succ] : k.superseded) ASSERT_TRUE(g.supersede(pred, succ));
    for (const auto& [pred, succ] : k.bypassed) {
      // Only the successor's id is passed, so the successor's own back-pointer is left as it was,
      // and no loop check stands in the way of c -> d and d -> c.
      nodes[pred]->mark_historical(succ);
      g.update_node(nodes[pred]);
    }
    std::map<std::string, Links> before;
    for (const auto& [id, n] : nodes) before[id] = {n->state, n->superseded_by, n->supersedes};
    // The setup itself marks nodes as changed. Clearing that after the snapshot means any pending
    // change seen later comes from the call under test.
    g.clear_pending_changes();
    LogCapture logs;

    const auto& [pred, succ] = k.call;
    orvel::core::SupersessionRefusal refusal;
    // In the cases with loops in older data, following the links from c goes round without ever
    // meeting a, so the call can return only if its walk is bounded.
    EXPECT_EQ(g.supersede(pred, succ, &refusal), k.linked);
    // The part shared by all loop warnings. Linked cases check that it is absent, and refused
    // cases append their own description of the loop.
    const std::string warning = "supersede: refusing " + pred.substr(0, 8) + " -> " + succ.substr(0, 8) +
                                ", which would close a loop of supersessions";
    if (k.linked) {
      EXPECT_EQ(g.get_node_thin(pred)->superseded_by, std::optional<std::string>(succ));
      EXPECT_FALSE(logs.contains(warning));
      // A refusal that was never filled in converts to false, so callers can test it directly.
      EXPECT_FALSE(refusal);
      continue;
    }
    EXPECT_TRUE(logs.contains(warning + " " + k.loop));
    EXPECT_EQ(refusal.kind, orvel::core::SupersessionRefusal::Kind::loop);
    // All four nodes are compared, not just the two in the call, because a refusal must not leave
    // a half-written link anywhere along the chain.
    for (const auto& [id, n] : nodes) {
      const auto held = g.get_node_thin(id);
      EXPECT_EQ((Links{held->state, held->superseded_by, held->supersedes}), before[id]) << id;
      EXPECT_FALSE(g.delta_contains(DeltaSet::dirty_nodes, id)) << id;
    }
    EXPECT_FALSE(g.has_pending_changes());
    EXPECT_TRUE(g.check_supersession_invariant().empty()) << "a loop is not a derivation refusal";
  }
}

// One successor per memory: a memory that another memory the graph holds
// already supersedes, in whatever state, is refused, naming that memory and
// the current end of its chain. Superseding it again by the same memory, or
// behind a successor the graph no longer holds, links.
TEST_F(GraphSupersede, AMemoryAlreadySupersededByAnotherIsRefused) {
  using Link = std::pair<std::string, std::string>;
  // For a refused call, superseded_by is the memory the predecessor already names, and chain_end
  // is the node reached by following superseded_by from there to the last one.
  struct Case {
    const char* name;
    std::vector<Link> superseded;
    Link call;
    std::string superseded_by, chain_end;  // empty: linked
    bool retract_superseder = false;
    bool dangling = false;  // the predecessor names a successor the graph does not hold
  };
  const std::string a = "aaaaaaaa-1", b = "bbbbbbbb-2", c = "cccccccc-3", d = "dddddddd-4";
  // In the second case a names b and b names c, so a -> d is refused with b as the superseder and
  // c as the end. The third shows that a -> c is refused as well, although c already ends that
  // chain: the direct link would cut b out of it.
  const std::vector<Case> cases = {
      {"a second successor", {{a, b}}, {a, c}, b, b},
      {"a chain that moved on", {{a, b}, {b, c}}, {a, d}, b, c},
      {"a successor further down the same chain", {{a, b}, {b, c}}, {a, c}, b, c},
      {"a retracted successor", {{a, b}}, {a, c}, b, b, true},
      {"the same successor again", {{a, b}}, {a, b}, "", ""},
      {"a successor the graph no longer holds", {}, {a, c}, "", "", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryGraph g;
    for (const auto& id : {a, b, c, d}) g.add_node(make_node(id, "belief " + id), true);
    for (const auto& [pred, succ] : k.superseded) ASSERT_TRUE(g.supersede(pred, succ));
    // Retracting the superseder does not free the predecessor. The graph still holds b, so a
    // second successor for a is refused as before.
    if (k.retract_superseder) {
      auto superseder = g.get_node_thin(k.superseded_by);
      superseder->retract();
      g.update_node(superseder);
    }
    if (k.dangling) {
      auto pred = g.get_node_thin(k.call.first);
      // This id is never added to the graph, so the pointer leads nowhere and must not block a
      // real successor.
      pred->superseded_by = "gone-0000";
      g.update_node(pred);
    }
    // Clones, because the graph changes its nodes in place and a kept pointer would show the new
    // values instead of the old ones.
    const auto before = g.get_node_thin(k.call.first)->clone();
    const auto successor_before = g.get_node_thin(k.call.second)->clone();
    LogCapture logs;
    orvel::core::SupersessionRefusal refusal;
    const bool linked = g.supersede(k.call.first, k.call.second, &refusal);
    const auto pred = g.get_node_thin(k.call.first);
    if (k.superseded_by.empty()) {
      EXPECT_TRUE(linked);
      EXPECT_FALSE(refusal);
      EXPECT_EQ(pred->superseded_by, std::optional<std::string>(k.call.second));
      EXPECT_EQ(pred->state, NodeState::HISTORICAL);
      // An existing back-pointer is kept. When a -> b is repeated, b already names a from the
      // setup; in the dangling case c names nothing, so it receives a.
      EXPECT_EQ(g.get_node_thin(k.call.second)->supersedes,
                successor_before->supersedes ? successor_before->supersedes : std::optional<std::string>(k.call.first));
      continue;
    }
    EXPECT_FALSE(linked);
    EXPECT_EQ(refusal.kind, orvel::core::SupersessionRefusal::Kind::already_superseded);
    EXPECT_EQ(refusal.superseded_by, k.superseded_by);
    EXPECT_EQ(refusal.chain_end, k.chain_end);
    // Every refused case has a as its predecessor, so the expected text can use a where it uses
    // the call's second id for the successor.
    EXPECT_TRUE(logs.contains("supersede: refusing " + a.substr(0, 8) + " -> " + k.call.second.substr(0, 8) + ": " +
                              a.substr(0, 8) + " is already superseded by " + k.superseded_by.substr(0, 8) +
                              ", and the current end of its chain is " + k.chain_end.substr(0, 8)));
    EXPECT_EQ(pred->superseded_by, before->superseded_by);
    EXPECT_EQ(pred->state, before->state);
    // The refused successor must not point back at a memory that does not name it.
    EXPECT_EQ(g.get_node_thin(k.call.second)->supersedes, successor_before->supersedes);
    EXPECT_TRUE(g.check_supersession_invariant().empty());
  }
}

// The walk reads the links stubs carry: a loop through paged-out nodes is
// refused without paging the nodes of the chain in.
TEST(GraphSupersedeStubs, ALoopThroughStubsIsRefusedWithoutPagingTheChainIn) {
  auto store = std::make_shared<FakeGraphStore>();
  MemoryGraph g(nullptr, nullptr, store);
  // The stored chain is a -> b -> c with c still active, so superseding c by a would close it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> chain = {
      {"aaaaaaaa-1", "bbbbbbbb-2"}, {"bbbbbbbb-2", "cccccccc-3"}, {"cccccccc-3", std::nullopt}};
  for (const auto& [id, next] : chain) {
    auto full = make_node(id, "the stored belief " + id, next ? NodeState::HISTORICAL : NodeState::ACTIVE);
    full->superseded_by = next;
    store->put(*full);
    auto stub = make_stub(id, full->state);
    // The stub carries the same link as the stored record, which lets the chain be followed
    // without a load.
    stub->superseded_by = next;
    g.add_node(stub, false, false);
  }
  // Adding the stubs is part of the setup, so whatever it left pending is dropped before the call.
  g.clear_pending_changes();
  EXPECT_FALSE(g.supersede("cccccccc-3", "aaaaaaaa-1"));
  // The successor a is left out of this check; it covers the middle of the chain and the
  // predecessor.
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
  // The stubs hold the placeholder "[ENCRYPTED]" as their content, while the store holds the real
  // text.
  g.add_node(make_stub("pred"), false, false);
  g.add_node(make_stub("succ"), false, false);
  ASSERT_TRUE(g.supersede("pred", "succ"));
  auto pred = g.get_node_thin("pred");
  EXPECT_TRUE(pred->_materialized);
  // Once marked dirty, a node is due to be written back. Had it remained a stub, the placeholder
  // would replace the stored text, so the content must be loaded before the links are changed.
  EXPECT_EQ(pred->content, "the stored predecessor");
  EXPECT_EQ(pred->state, NodeState::HISTORICAL);
  EXPECT_TRUE(pred->temporal.valid_to.has_value());
  EXPECT_EQ(g.get_node_thin("succ")->content, "the stored successor");
  EXPECT_TRUE(g.delta_contains(DeltaSet::dirty_nodes, "pred"));
}

}  // namespace
