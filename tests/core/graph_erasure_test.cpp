// Erasure: cascade through content-carrying derivations, the evidence hold,
// supersession repairs both ways, and stubs judged on their full records.
#include <fmt/format.h>
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/fake_graph_store.hpp"
#include "core/graph_test_support.hpp"

namespace {

using orvel::core::DeltaSet;
using orvel::core::DerivationMethod;
using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::core::RelationshipType;
using orvel::testing::FakeGraphStore;
using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::make_stub;

using Ids = std::vector<std::string>;

// Checks what forgetting a memory does to the graph around it: which nodes and edges go, which
// nodes are held back, and how supersession links are mended. Fixture tests fill a graph without
// storage through add and derive. The chain test builds a new graph per case, and the stub tests
// keep full records in a fake store with only stubs in the graph. Links are set up first, then
// forget or forget_targets runs, and the id lists in its result are compared with what the graph
// still holds. Id lists compared as vectors also fix the order of erasure and repair.
class GraphErasure : public ::testing::Test {
 protected:
  // Returns the same shared node the graph was given, so a test can change it in place or read its
  // state after an erasure. The true skips the duplicate check.
  std::shared_ptr<orvel::core::MemoryNode> add(const std::string& id, NodeState state = NodeState::ACTIVE) {
    auto n = make_node(id, "content of " + id, state);
    graph.add_node(n, true);
    return n;
  }
  // The child must already be in the graph, since its node is looked up by id. One call leaves two
  // traces that the tests rely on: the parent's id in the child's provenance and an edge between
  // the two.
  void derive(const std::string& child, const std::string& parent, DerivationMethod method) {
    graph.record_derivation(graph.get_node(child), {parent}, method);
  }
  MemoryGraph graph;
};

TEST_F(GraphErasure, UnknownIdGivesAnEmptyResult) {
  auto r = graph.forget("ghost", true);
  EXPECT_EQ(r, orvel::core::ErasureResult{});
  EXPECT_EQ(r.total_erased() + r.total_restored() + r.total_blocked(), 0);
}

// The limit counts code points, not bytes, and the dots are added only when something was cut.
TEST_F(GraphErasure, PreviewIsCutAfterFiftyCodePoints) {
  graph.add_node(make_node("fifty", std::string(50, 'x')));
  // 49 y and two é make 51 code points in 53 bytes. The preview keeps the 49 y and the first é, 50
  // code points, then the dots; a cut after 50 bytes would split that é.
  graph.add_node(make_node("long", fmt::format("{}\xc3\xa9\xc3\xa9", std::string(49, 'y'))));
  EXPECT_EQ(*graph.forget("fifty").content_previews.find("fifty"), std::string(50, 'x'));
  EXPECT_EQ(*graph.forget("long").content_previews.find("long"),
            fmt::format("{}\xc3\xa9...", std::string(49, 'y')));
}

TEST_F(GraphErasure, CascadeFollowsContentCarryingChildrenBreadthFirst) {
  for (const char* id : {"root", "summary", "abstract", "edge_only", "grandchild"}) add(id);
  derive("summary", "root", DerivationMethod::SUMMARIZATION);
  derive("abstract", "root", DerivationMethod::ABSTRACTION);
  // No derivation is recorded for this child, so the edge alone has to bring it into the cascade.
  graph.add_edge(make_edge("eo", "edge_only", "root", RelationshipType::DERIVES_FROM));
  derive("grandchild", "summary", DerivationMethod::EXTRACTION);

  auto r = graph.forget("root", true);
  // Both children of the root come before the grandchild, which is breadth first. The abstraction
  // is missing because that method does not count as carrying the root's content.
  EXPECT_EQ(r.erased_node_ids, (Ids{"root", "summary", "edge_only", "grandchild"}));
  EXPECT_TRUE(graph.has_node("abstract"));
  EXPECT_TRUE(graph.get_edges_for_node("abstract").empty()) << "its edge to the root went";
  // Provenance is a record of origin and still names the root, although the node and the edge are
  // gone.
  EXPECT_EQ(graph.get_node_thin("abstract")->provenance->derived_from, Ids{"root"});
  // Three edges came from derive and one was added by hand. The abstraction's edge is among them,
  // because an edge goes with either of its ends.
  EXPECT_EQ(r.erased_edge_ids.size(), 4u);
}

TEST_F(GraphErasure, WithoutCascadeChildrenStay) {
  add("root");
  add("child");
  derive("child", "root", DerivationMethod::SUMMARIZATION);
  auto r = graph.forget("root");
  EXPECT_EQ(r.erased_node_ids, Ids{"root"});
  // The edge cannot outlive its parent end, even though the child stays.
  EXPECT_EQ(r.erased_edge_ids.size(), 1u);
  EXPECT_TRUE(graph.has_node("child"));
}

TEST_F(GraphErasure, EvidenceIsHeldButDoesNotShieldItsChildren) {
  add("root");
  auto held = add("held");
  // The tag is added in place with no update_node call, so the hold has to be read from the node
  // itself at erasure time.
  held->data_type_tags.push_back("crime_evidence");
  add("under");
  derive("held", "root", DerivationMethod::SYNTHESIS);
  // This node can be reached only through the held one, so its erasure shows that the walk goes on
  // past a blocked node.
  derive("under", "held", DerivationMethod::SYNTHESIS);
  auto r = graph.forget("root", true);
  EXPECT_EQ(r.blocked_node_ids, Ids{"held"});
  EXPECT_EQ(r.erased_node_ids, (Ids{"root", "under"}));
  EXPECT_TRUE(graph.has_node("held"));
  // Blocked nodes get a preview too, not just erased ones.
  EXPECT_NE(r.content_previews.find("held"), nullptr);

  // The hold also covers the target itself, with no cascade involved.
  auto evidence_root = add("evidence_root");
  evidence_root->data_type_tags.push_back("crime_evidence");
  auto r2 = graph.forget("evidence_root");
  EXPECT_EQ(r2.blocked_node_ids, Ids{"evidence_root"});
  EXPECT_TRUE(r2.erased_node_ids.empty());
}

TEST_F(GraphErasure, ErasingTheSuccessorRestoresThePriorStateAndWindow) {
  // Starting from CONTESTED tells a true return to the earlier state apart from a plain reset to
  // ACTIVE.
  auto pred = add("pred", NodeState::CONTESTED);
  add("succ");
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  ASSERT_EQ(pred->state, NodeState::HISTORICAL);
  ASSERT_TRUE(pred->temporal.valid_to.has_value());
  // Both sets are emptied after the supersession, so the entries checked at the end can only come
  // from the erasure.
  graph.delta_clear(DeltaSet::dirty_nodes);
  graph.delta_clear(DeltaSet::state_changed_nodes);

  auto r = graph.forget("succ");
  EXPECT_EQ(r.restored_node_ids, Ids{"pred"});
  EXPECT_EQ(pred->state, NodeState::CONTESTED) << "back to the state it had before";
  EXPECT_FALSE(pred->superseded_by.has_value());
  EXPECT_FALSE(pred->temporal.valid_to.has_value()) << "the window its retirement closed reopens";
  EXPECT_TRUE(graph.is_retrievable_id("pred"));
  EXPECT_TRUE(graph.delta_contains(DeltaSet::dirty_nodes, "pred"));
  EXPECT_TRUE(graph.delta_contains(DeltaSet::state_changed_nodes, "pred"));
}

TEST_F(GraphErasure, ErasingThePredecessorClearsTheBackPointer) {
  add("pred");
  auto succ = add("succ");
  auto other = add("other");
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  // The claim is one-sided: pred still names succ as its successor. The repair therefore has to
  // find claimants by their own supersedes field, not just by following pred's link.
  other->supersedes = "pred";  // another claimant
  graph.update_node(other);
  auto r = graph.forget("pred");
  EXPECT_EQ(r.relinked_node_ids, (Ids{"succ", "other"})) << "both back-pointers were cut";
  EXPECT_FALSE(succ->supersedes.has_value());
  // Losing its predecessor changes only the successor's link, not its state.
  EXPECT_EQ(succ->state, NodeState::ACTIVE);
  EXPECT_FALSE(graph.get_node_thin("other")->supersedes.has_value());
}

TEST_F(GraphErasure, RetractedPredecessorStaysRetracted) {
  auto pred = add("pred");
  add("succ");
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  // The retraction comes after the supersession, so pred is retracted and still linked to succ
  // when succ goes.
  pred->state = NodeState::RETRACTED;
  graph.update_node(pred);
  auto r = graph.forget("succ");
  EXPECT_TRUE(r.restored_node_ids.empty());
  // Cutting the link without bringing the state back counts as a relink, not as a restoration.
  EXPECT_EQ(r.relinked_node_ids, Ids{"pred"});
  EXPECT_EQ(pred->state, NodeState::RETRACTED);
  EXPECT_FALSE(pred->superseded_by.has_value()) << "no link to an erased node is left";
}

// Forgetting a revision that stands between an older and a newer one links
// the older to the next revision the erasure keeps (the older stays as it
// is, and is not listed as restored); with no newer revision kept the older
// comes back as before.
TEST(GraphErasureChains, TheOlderRevisionIsLinkedToTheNextOneKept) {
  // The last three fields default to empty, so a row names only the extras it needs. The chain has
  // to start with "p", which the checks look up by that name.
  struct Case {
    const char* name;
    Ids chain;                    // each supersedes the one before
    Ids forget;                   // the erasure's targets, in order
    std::string newer;            // what "p" is superseded by afterwards; empty: restored
    std::set<std::string> relinked;  // among relinked_node_ids
    std::string retracted = {};   // retracted before the erasure
    std::string evidence = {};    // tagged crime_evidence
    std::string other_first = {};  // supersedes the newest revision before the chain does
  };
  // In the second row p, q, h, k lose q and h, so p ends up superseded by k and k supersedes p;
  // the third row expects the same with the targets reversed. A retracted or held h still counts
  // as kept. In the "y" row h goes on naming y, so only p is relinked.
  const std::vector<Case> cases = {
      {"the middle revision", {"p", "q", "h"}, {"q"}, "h", {"p", "h"}},
      {"the newer erased too, listed after", {"p", "q", "h", "k"}, {"q", "h"}, "k", {"p", "k"}},
      {"the newer erased too, listed first", {"p", "q", "h", "k"}, {"h", "q"}, "k", {"p", "k"}},
      {"a retracted newer", {"p", "q", "h"}, {"q"}, "h", {"p", "h"}, "h"},
      {"a newer held back as evidence", {"p", "q", "h"}, {"q", "h"}, "h", {"p", "h"}, "", "h"},
      {"a newer that names another predecessor", {"p", "q", "h"}, {"q"}, "h", {"p"}, "", "", "y"},
      {"no newer revision left", {"p", "q", "h"}, {"q", "h"}, "", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryGraph g;
    for (const auto& id : k.chain) g.add_node(make_node(id, "revision " + id), true);
    // This runs before the chain is linked so that the newest revision already names another
    // predecessor when its turn in the chain comes.
    if (!k.other_first.empty()) {
      g.add_node(make_node(k.other_first, "another revision"), true);
      ASSERT_TRUE(g.supersede(k.other_first, k.chain.back()));
    }
    // The older revision is the first argument. For p, q, h this makes two links, p to q and q to
    // h.
    for (std::size_t i = 1; i < k.chain.size(); ++i) ASSERT_TRUE(g.supersede(k.chain[i - 1], k.chain[i]));
    if (!k.retracted.empty()) {
      auto n = g.get_node_thin(k.retracted);
      n->retract();
      g.update_node(n);
    }
    if (!k.evidence.empty()) {
      auto n = g.get_node_thin(k.evidence);
      n->data_type_tags.push_back("crime_evidence");
      g.update_node(n);
    }
    // Taken before the erasure, while p is retired behind its first successor, to show later that
    // relinking does not move the end of its window.
    const auto valid_to = g.get_node_thin("p")->temporal.valid_to;

    // All targets go in one call, so the choice of the next kept revision must take the whole list
    // into account, whatever its order.
    const auto r = g.forget_targets(k.forget);
    const auto p = g.get_node_thin("p");
    // Compared as sets, since the order of relinked ids is not part of what these cases fix.
    EXPECT_EQ(std::set<std::string>(r.relinked_node_ids.begin(), r.relinked_node_ids.end()), k.relinked);
    if (k.newer.empty()) {
      EXPECT_EQ(r.restored_node_ids, Ids{"p"});
      EXPECT_EQ(p->state, NodeState::ACTIVE);
      EXPECT_FALSE(p->superseded_by.has_value());
      continue;
    }
    EXPECT_TRUE(r.restored_node_ids.empty());
    EXPECT_EQ(p->state, NodeState::HISTORICAL);
    EXPECT_EQ(p->superseded_by, std::optional<std::string>(k.newer));
    EXPECT_EQ(p->temporal.valid_to, valid_to) << "its window stays closed";
    // The back-pointer is moved to p only if it named a revision that went; a newer one that names
    // another predecessor keeps it.
    EXPECT_EQ(g.get_node_thin(k.newer)->supersedes,
              std::optional<std::string>(k.other_first.empty() ? "p" : k.other_first));
    EXPECT_TRUE(g.delta_contains(DeltaSet::dirty_nodes, "p"));
    // One current end: the older cannot be retired behind another memory.
    g.add_node(make_node("later", "a later revision"), true);
    // "later" is new and has no links, so the refusal comes from p already having a successor.
    EXPECT_FALSE(g.supersede("p", "later"));
  }
}

// A memory whose successor was forgotten can be superseded again.
TEST_F(GraphErasure, AMemoryWhoseSuccessorWentCanBeSupersededAgain) {
  auto pred = add("pred");
  add("succ");
  add("replacement");
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  // Refused while succ stands; the same call succeeds below once the erasure has cleared pred's
  // link.
  EXPECT_FALSE(graph.supersede("pred", "replacement"));
  graph.forget("succ");
  ASSERT_TRUE(graph.supersede("pred", "replacement"));
  EXPECT_EQ(pred->superseded_by, std::optional<std::string>("replacement"));
}

TEST_F(GraphErasure, PredecessorErasedInTheSameCascadeIsNotRestored) {
  add("root");
  auto pred = add("pred");
  add("succ");
  derive("pred", "root", DerivationMethod::SUMMARIZATION);
  derive("succ", "root", DerivationMethod::SUMMARIZATION);
  // The tag holds pred back while the cascade from the root reaches both nodes. A node the cascade
  // reached is not repaired, even if it was held: it stays HISTORICAL and keeps its link.
  pred->data_type_tags.push_back("crime_evidence");
  ASSERT_TRUE(graph.supersede("pred", "succ"));
  auto r = graph.forget("root", true);
  EXPECT_EQ(r.blocked_node_ids, Ids{"pred"});
  EXPECT_TRUE(r.restored_node_ids.empty());
  EXPECT_EQ(pred->state, NodeState::HISTORICAL);
  EXPECT_EQ(pred->superseded_by, std::optional<std::string>("succ"));
}

// Storage and memory can disagree about who was superseded by "succ". For a node in memory, the
// version there decides.
TEST_F(GraphErasure, PredecessorsCombineStorageAndUnsavedChanges) {
  auto store = std::make_shared<FakeGraphStore>();
  // Makes the fake store answer the predecessor query, so that its outdated entry really enters
  // the result to be filtered.
  store->offers_predecessors = true;
  MemoryGraph g(nullptr, nullptr, store);
  auto stale = make_node("stale", "was retired once");
  stale->superseded_by = "succ";
  store->put(*stale);
  g.add_node(make_node("stale", "was retired once"), true);  // in memory: no longer retired
  // Exists only in memory, so a query to storage alone would miss it.
  auto fresh = make_node("fresh", "retired, not saved yet");
  fresh->superseded_by = "succ";
  g.add_node(fresh, true);
  EXPECT_EQ(g.get_supersession_predecessors("succ"), Ids{"fresh"});
  // With the storage query failing, the call still answers from memory and does not pass the
  // failure on.
  store->fail_predecessors = true;
  EXPECT_EQ(g.get_supersession_predecessors("succ"), Ids{"fresh"});
  EXPECT_TRUE(g.get_supersession_predecessors("").empty());
}

TEST(GraphErasureStubs, DescendantsAreJudgedOnTheirFullRecords) {
  // Full records in storage, stubs in the graph, edges as boot loads them.
  auto store = std::make_shared<FakeGraphStore>();
  // Writes to storage only; the graph gets its stubs separately. An empty parent leaves the
  // provenance as make_node set it.
  auto record = [&](const std::string& id, const std::string& parent, DerivationMethod m,
                    bool evidence) {
    auto n = make_node(id, "stored " + id);
    if (!parent.empty()) n->set_derived_provenance({parent}, m);
    if (evidence) n->data_type_tags.push_back("crime_evidence");
    store->put(*n);
  };
  record("root", "", DerivationMethod::NONE, false);
  record("kept_abstraction", "root", DerivationMethod::ABSTRACTION, false);
  record("summary", "root", DerivationMethod::SUMMARIZATION, false);
  record("held", "root", DerivationMethod::EXTRACTION, true);
  record("prov_only", "summary", DerivationMethod::SYNTHESIS, false);
  MemoryGraph g(nullptr, nullptr, store);
  for (const char* id : {"root", "kept_abstraction", "summary", "held", "prov_only"})
    g.add_node(make_stub(id), false, false);
  // This edge has the same type as the one to "summary", yet this node must stay. Only the stored
  // derivation method tells them apart.
  g.add_edge(make_edge("e1", "kept_abstraction", "root", RelationshipType::DERIVES_FROM), false);
  g.add_edge(make_edge("e2", "summary", "root", RelationshipType::DERIVES_FROM), false);
  g.add_edge(make_edge("e3", "held", "root", RelationshipType::DERIVES_FROM), false);
  // A SEMANTIC edge does not mark a derivation. It merely leads the walk to this node, whose
  // stored provenance then names "summary".
  g.add_edge(make_edge("e4", "prov_only", "summary", RelationshipType::SEMANTIC), false);
  auto r = g.forget("root", true);
  EXPECT_EQ(r.erased_node_ids, (Ids{"root", "summary", "prov_only"}));
  EXPECT_EQ(r.blocked_node_ids, Ids{"held"});
  EXPECT_TRUE(g.has_node("kept_abstraction"));
  // The preview shows the stored text, so the record was read before the node was erased.
  EXPECT_EQ(*r.content_previews.find("summary"), "stored summary");
}

TEST(GraphErasureStubs, RepairRewritesAFullRecordNotAStub) {
  auto store = std::make_shared<FakeGraphStore>();
  auto pred = make_node("pred", "the stored belief");
  pred->mark_historical("succ");
  store->put(*pred);
  MemoryGraph g(nullptr, nullptr, store);
  // The stub repeats the stored state and successor but has only placeholder text, so saving it as
  // it stands would lose the real content.
  orvel::core::StubRow row;
  row.id = "pred";
  row.content = "[ENCRYPTED]";
  row.state = "historical";
  row.superseded_by = "succ";
  g.add_node(orvel::core::MemoryNode::from_stub(row), false, false);
  g.add_node(make_node("succ", "the newer belief"), true);
  auto r = g.forget("succ");
  EXPECT_EQ(r.restored_node_ids, Ids{"pred"});
  auto restored = g.get_node_thin("pred");
  // The repaired node has been swapped for its full record, so it is looked up again here by id.
  EXPECT_TRUE(restored->_materialized);
  EXPECT_EQ(restored->content, "the stored belief");
  EXPECT_EQ(restored->state, NodeState::ACTIVE);
}

TEST(GraphErasureStubs, ADescendantLinkedOnlyToASiblingIsFound) {
  // "digest" restates the root but is joined only to its sibling "summary":
  // it is seen once "summary" is reached, after the root's turn has passed.
  auto store = std::make_shared<FakeGraphStore>();
  for (const char* id : {"root", "summary", "digest"}) {
    auto n = make_node(id, std::string("stored ") + id);
    if (std::string(id) == "summary") n->set_derived_provenance({"root"}, DerivationMethod::SUMMARIZATION);
    if (std::string(id) == "digest") n->set_derived_provenance({"root"}, DerivationMethod::EXTRACTION);
    store->put(*n);
  }
  MemoryGraph g(nullptr, nullptr, store);
  for (const char* id : {"root", "summary", "digest"}) g.add_node(make_stub(id), false, false);
  g.add_edge(make_edge("e1", "summary", "root", RelationshipType::DERIVES_FROM), false);
  // The only way to "digest" is this edge, but its provenance names the root and not "summary". It
  // has to be matched against nodes reached earlier, not just the one whose neighbours are being
  // read.
  g.add_edge(make_edge("e2", "digest", "summary", RelationshipType::SEMANTIC), false);
  auto r = g.forget("root", true);
  EXPECT_EQ(r.erased_node_ids, (Ids{"root", "summary", "digest"}));
  EXPECT_FALSE(g.has_node("digest"));
}

}  // namespace
