// Demand paging of stub nodes against a fake store.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fake_graph_store.hpp"
#include "core/graph_test_support.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::core::DeltaSet;
using orvel::core::EpistemicClassification;
using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::testing::FakeGraphStore;
using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::make_stub;

class GraphPaging : public ::testing::Test {
 protected:
  // Runs before each test, and the purge test also calls it by hand to start a case afresh.
  void SetUp() override {
    store = std::make_shared<FakeGraphStore>();
    // The graph shares the store instead of owning a private one, so a test can switch failures on
    // or read call counts while the graph is using it.
    graph = std::make_unique<MemoryGraph>(nullptr, nullptr, store);
  }
  // A stored record and its stub in the graph, as after boot.
  void boot(const std::string& id, NodeState stub_state = NodeState::ACTIVE,
            NodeState stored_state = NodeState::ACTIVE) {
    auto full = make_node(id, "full content of " + id, stored_state);
    // Marks the stored record's counters, so a test can tell whether they came through a page-in.
    full->temporal.access_count = 7;
    store->put(*full);
    graph->add_node(make_stub(id, stub_state), false, false);
    // Starts the node clean, as nothing has changed since it was stored. The whole set is cleared,
    // not just this id, so a test has to boot its nodes before it marks one dirty.
    graph->delta_clear(DeltaSet::dirty_nodes);
  }
  std::shared_ptr<FakeGraphStore> store;
  std::unique_ptr<MemoryGraph> graph;
};

TEST_F(GraphPaging, StubIsPagedInOnceAndThenServedFromTheHotCache) {
  boot("n");
  auto node = graph->get_node("n");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->content, "full content of n");
  EXPECT_TRUE(node->_materialized);
  EXPECT_TRUE(graph->is_materialized_id("n"));
  EXPECT_EQ(graph->materialized_count(), 1u);
  EXPECT_TRUE(graph->hot_cache().contains("n"));
  // The thin read gives the same object, so the page-in replaced the stub inside the graph and did
  // not hand out a detached copy.
  EXPECT_EQ(graph->get_node_thin("n"), node);
  // Paging in is a read: a clean stub must not come out as a change to be saved.
  EXPECT_FALSE(graph->delta_contains(DeltaSet::dirty_nodes, "n"));
  // Taken after the first read, so the comparison below isolates the second one, which must not
  // reach the store.
  const int calls = store->batch_calls;
  EXPECT_EQ(graph->get_node("n"), node);
  EXPECT_EQ(store->batch_calls, calls);
  // The full node is filed by its own values (its content fingerprint).
  EXPECT_TRUE(graph->registered_fingerprint("n").has_value());
}

TEST_F(GraphPaging, StubColumnsWinOverTheStoredRecord) {
  // The stub says RETRACTED and the record says ACTIVE, so the merge has to pick a side. The stub
  // must win, or a page-in would bring a retracted node back to life.
  boot("n", NodeState::RETRACTED, NodeState::ACTIVE);
  auto stub = graph->get_node_thin("n");
  stub->superseded_by = "later";
  stub->supersedes = "earlier";
  stub->epistemic.classification = EpistemicClassification::SPECULATION;
  auto node = graph->get_node("n");
  EXPECT_EQ(node->state, NodeState::RETRACTED);
  EXPECT_EQ(node->superseded_by, std::optional<std::string>("later"));
  EXPECT_EQ(node->supersedes, std::optional<std::string>("earlier"));
  EXPECT_EQ(node->epistemic.classification, EpistemicClassification::SPECULATION);
  // The merge goes field by field: state and links come from the stub, while this 7 was set on the
  // record alone.
  EXPECT_EQ(node->temporal.access_count, 7) << "the record's counters stand";
  EXPECT_EQ(graph->state_snapshot("n"), NodeState::RETRACTED);
}

TEST_F(GraphPaging, MissingRecordLeavesTheStubUnrecorded) {
  // Added without boot, so the store holds no record for it.
  graph->add_node(make_stub("s"), false, false);
  auto node = graph->get_node("s");
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->_materialized);
  EXPECT_FALSE(graph->is_materialized_id("s"));
  EXPECT_FALSE(graph->hot_cache().contains("s"));
  const int calls = store->batch_calls;
  graph->get_node("s");
  // A miss is not remembered. Each read of such a stub costs one batch call, so a record that
  // turns up later can still be found.
  EXPECT_EQ(store->batch_calls, calls + 1) << "storage is asked again";
}

TEST_F(GraphPaging, WithoutBackendNothingIsPaged) {
  // A graph of its own, built with no store, takes the place of the fixture's one.
  MemoryGraph g;
  g.add_node(make_stub("s"), false, false);
  EXPECT_FALSE(g.get_node("s")->_materialized);
  EXPECT_EQ(g._batch_materialize({"s"}), 0);
  EXPECT_FALSE(g.is_materialized_id("s"));
}

// The hub's links run full, pre, n0 to n6. The first two need no storage and use up none of the
// five places, so n0 to n4 are fetched and n5 and n6 stay stubs.
TEST_F(GraphPaging, PrefetchTakesTheFirstFiveStubNeighboursInLinkOrder) {
  boot("hub");
  for (int i = 0; i < 7; ++i) boot(orvel::testing::num_id("n", i));
  graph->add_node(make_node("full", "an in-memory node"));
  boot("pre");
  // Read while it has no edges yet. Once linked to the hub, this read could prefetch the hub and
  // spoil the test.
  graph->get_node("pre");  // materialised before
  graph->add_edge(make_edge("e-full", "hub", "full"), false);
  graph->add_edge(make_edge("e-pre", "pre", "hub"), false);
  for (int i = 0; i < 7; ++i)
    graph->add_edge(make_edge(orvel::testing::num_id("e", i), "hub", orvel::testing::num_id("n", i)), false);
  // Drops the batch recorded for "pre", leaving just the hub's read to be counted.
  store->batches.clear();
  graph->get_node("hub");
  ASSERT_EQ(store->batches.size(), 1u);
  // The node asked for leads the list and its neighbours ride along, so one round trip serves them
  // all.
  EXPECT_EQ(store->batches[0], (std::vector<std::string>{"hub", "n0", "n1", "n2", "n3", "n4"}));
  EXPECT_TRUE(graph->is_materialized_id("n4"));
  EXPECT_FALSE(graph->is_materialized_id("n5"));
}

TEST_F(GraphPaging, BatchMaterializeSkipsWhatNeedsNoStorage) {
  boot("a");
  boot("b");
  graph->add_node(make_stub("c"), false, false);  // no record
  graph->add_node(make_node("full", "an in-memory node"));
  EXPECT_EQ(graph->_batch_materialize({}), 0);
  // A node already in memory and an unknown id are both filtered out before the store is called.
  EXPECT_EQ(graph->_batch_materialize({"full", "ghost"}), 0);
  EXPECT_EQ(store->batch_calls, 0);
  // The result counts nodes installed, not ids passed: the second "a" adds nothing and "c" has no
  // record, which leaves "a" and "b".
  EXPECT_EQ(graph->_batch_materialize({"a", "b", "c", "a"}), 2);
  EXPECT_FALSE(graph->get_node_thin("c")->_materialized);
  EXPECT_EQ(graph->_ensure_materialized("full")->id, "full");
  // A node that was complete from the start counts as materialised too, though it never came from
  // the store.
  EXPECT_TRUE(graph->is_materialized_id("full"));
}

TEST_F(GraphPaging, BatchInstallsOnlyAskedIdsUnderTheirOwnId) {
  boot("a");
  boot("b");
  auto intruder = make_node("b", "not what b holds");
  // The batch now carries two entries under "a", the real record and one whose own id is "b".
  // Installing by key alone would put b's content on a; installing by the record's id would page
  // in a node nobody asked for.
  store->extra_batch_entries.emplace_back("a", intruder);  // a record for another id under "a"
  EXPECT_EQ(graph->_batch_materialize({"a"}), 1);
  EXPECT_EQ(graph->get_node_thin("a")->content, "full content of a");
  EXPECT_FALSE(graph->get_node_thin("b")->_materialized) << "b was not asked for";
}

TEST_F(GraphPaging, StorageErrorLeavesTheGraphAsItWas) {
  boot("n");
  store->fail_loads = true;
  // Read before the failing call: an equal version afterwards shows that no half-done install was
  // left behind.
  const auto version = graph->retrievable_version();
  EXPECT_THROW(graph->get_node("n"), std::runtime_error);
  EXPECT_FALSE(graph->get_node_thin("n")->_materialized);
  EXPECT_FALSE(graph->is_materialized_id("n"));
  EXPECT_EQ(graph->retrievable_version(), version);
  EXPECT_TRUE(graph->is_retrievable_id("n"));
}

TEST_F(GraphPaging, ChangesMadeOnAStubSurviveThePageIn) {
  boot("n");
  auto stub = graph->get_node_thin("n");
  // The thin read returns the live stub, so these writes are in the graph before update_node is
  // called.
  stub->cluster_id = "c1";
  stub->is_gateway = true;
  // The stub has no full content, so the write first pages the record in and then lays the stub's
  // changes over it. Here the content comes from the record, and the cluster and gateway flag from
  // the stub.
  graph->update_node(stub);  // a writer that hands a stub back
  auto node = graph->get_node_thin("n");
  EXPECT_TRUE(node->_materialized) << "the write paged the record in";
  EXPECT_EQ(node->content, "full content of n");
  EXPECT_EQ(node->cluster_id, std::optional<std::string>("c1"));
  EXPECT_TRUE(node->is_gateway);
  // Unlike a plain read, this is a real change and must be marked for saving.
  EXPECT_TRUE(graph->delta_contains(DeltaSet::dirty_nodes, "n"));
}

TEST_F(GraphPaging, DirtyStubKeepsItsMarkAndValuesWhenPagedIn) {
  boot("n");
  // Set by hand to stand for a change that is not saved yet. If the page-in dropped the mark or
  // took the record's accessibility, that change would be lost.
  graph->delta_add(DeltaSet::dirty_nodes, "n");
  graph->get_node_thin("n")->accessibility = 0.25;
  auto node = graph->get_node("n");
  EXPECT_EQ(node->accessibility, 0.25);
  EXPECT_TRUE(graph->delta_contains(DeltaSet::dirty_nodes, "n"));
}

TEST_F(GraphPaging, AccessesCountedOnAStubCarryOver) {
  boot("n");
  auto stub = graph->get_node_thin("n");
  // Read instead of assumed, so the test does not depend on the count a stub starts with.
  const auto before = stub->temporal.access_count;
  graph->record_node_access("n");
  graph->record_node_access("n");
  EXPECT_EQ(stub->temporal.access_count, before + 2);
  // Counting an access works on the stub alone and does not page the node in.
  EXPECT_FALSE(graph->is_materialized_id("n"));
  auto node = graph->get_node("n");
  // The larger count wins and the two are not added up. With 7 in the record, a stub that went
  // from 0 to 2 gives 7, and one that went from 6 to 8 gives 8.
  EXPECT_EQ(node->temporal.access_count, std::max<std::int64_t>(7, before + 2));
  EXPECT_GE(node->temporal.last_accessed, stub->temporal.last_accessed);
}

TEST_F(GraphPaging, RemovalAndClearForgetResidency) {
  boot("n");
  graph->get_node("n");
  graph->remove_node("n");
  EXPECT_FALSE(graph->hot_cache().contains("n"));
  EXPECT_EQ(graph->materialized_count(), 0u);
  graph->add_node(make_stub("n"), false, false);
  // Removing the node from the graph left its record in the store, and no residency mark may
  // linger, or the new stub would pass for a full node.
  EXPECT_TRUE(graph->get_node("n")->_materialized) << "the re-added stub is paged in again";

  graph->clear();
  EXPECT_EQ(graph->materialized_count(), 0u);
  EXPECT_EQ(graph->hot_cache().size(), 0);
  // After clear the id is unknown, so the read gives null and does not fall back to the record in
  // the store.
  EXPECT_EQ(graph->get_node("n"), nullptr);
  graph->add_node(make_stub("n"), false, false);
  EXPECT_TRUE(graph->get_node("n")->_materialized);
}

TEST_F(GraphPaging, InstallingAStubReleasesTheFullNode) {
  boot("n");
  auto full = graph->get_node("n");
  auto stub = make_stub("n");
  stub->context.mut().domain = {"kept"};
  // Swaps the node in place: the id stays listed once, and the domain index follows the stub's
  // "kept".
  graph->_install_stub("n", stub);
  EXPECT_FALSE(graph->is_materialized_id("n"));
  EXPECT_EQ(graph->materialized_count(), 0u);
  EXPECT_EQ(graph->get_node_thin("n"), stub);
  EXPECT_EQ(graph->filed_primary_domain("n"), std::optional<std::string>("kept"));
  EXPECT_EQ(graph->node_ids(), std::vector<std::string>{"n"});
  // Drops any copy the hot cache may still hold, so the next read has to go through the stub.
  graph->hot_cache().invalidate("n");
  EXPECT_TRUE(graph->get_node("n")->_materialized) << "paged in again on the next read";
  // An id the graph does not know is skipped; installing a stub never creates a node.
  graph->_install_stub("ghost", stub);  // ignored
}

// A stub whose record the store deletes as damaged when a page-in reads it
// leaves the graph with its edges; a stub whose read fails otherwise, or
// whose record the store holds again, stays.
TEST_F(GraphPaging, AStubWhoseRecordIsPurgedWhilePagingInLeavesTheGraph) {
  // Each read takes its own path to b's record and returns what the graph then holds for "b",
  // which must be null.
  struct Case {
    const char* label;
    std::function<MemoryGraph::NodePtr(MemoryGraph&)> read;  // what pages "b" in
  };
  const std::vector<Case> cases = {
      {"get_node of the stub", [](MemoryGraph& g) { return g.get_node("b"); }},
      {"prefetched beside a neighbour",
       [](MemoryGraph& g) {
         // Reading "a" succeeds by itself; "b" is purged merely because it was prefetched as a
         // neighbour.
         EXPECT_TRUE(g.get_node("a")->_materialized);
         return g.get_node_thin("b");
       }},
      {"single page-in", [](MemoryGraph& g) { return g._ensure_materialized("b"); }},
      {"batch page-in",
       [](MemoryGraph& g) {
         // All three are asked for, but only "a" and "c" are installed.
         EXPECT_EQ(g._batch_materialize({"a", "b", "c"}), 2);
         return g.get_node_thin("b");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Builds a new store and graph for each case, as the last one deleted b's record and edges.
    SetUp();
    for (const char* id : {"a", "b", "c"}) boot(id);
    graph->add_edge(make_edge("ab", "a", "b"), false);
    graph->add_edge(make_edge("bc", "b", "c"), false);
    graph->add_edge(make_edge("ac", "a", "c"), false);
    graph->write_node_accessibility("b", 0.5);  // a pending decay does not keep it
    store->damaged.insert("b");

    EXPECT_EQ(c.read(*graph), nullptr);
    EXPECT_FALSE(graph->has_node("b"));
    EXPECT_EQ(graph->node_count(), 2u);
    EXPECT_FALSE(graph->is_retrievable_id("b"));
    EXPECT_EQ(graph->retrievable_count(), 2u);
    EXPECT_EQ(graph->node_ids(), (std::vector<std::string>{"a", "c"}));
    // Of the three edges only "ac" does not touch "b", so it alone survives.
    EXPECT_EQ(graph->edge_count(), 1u);
    EXPECT_FALSE(graph->has_edge("ab"));
    EXPECT_FALSE(graph->graph_has_link("a", "b"));
    EXPECT_TRUE(graph->has_edge("ac"));
    EXPECT_EQ(graph->stub_accessibility_change("b"), std::nullopt);
    // The store deleted them already: nothing is left to delete.
    EXPECT_FALSE(graph->delta_contains(DeltaSet::deleted_nodes, "b"));
    EXPECT_FALSE(graph->delta_contains(DeltaSet::deleted_edges, "ab"));
    EXPECT_FALSE(graph->delta_contains(DeltaSet::deleted_edges, "bc"));
    // The other stubs page in as before.
    ASSERT_NE(graph->get_node("c"), nullptr);
    EXPECT_EQ(graph->get_node("c")->content, "full content of c");
  }
}

TEST_F(GraphPaging, AStubWhoseReadFailsOrWhoseRecordIsBackStays) {
  for (const char* id : {"a", "b", "c"}) boot(id);
  graph->add_edge(make_edge("ab", "a", "b"), false);
  // A read that fails is no proof the record is gone.
  store->fail_loads = true;
  EXPECT_THROW(graph->get_node("b"), std::runtime_error);
  EXPECT_THROW(graph->_batch_materialize({"b"}), std::runtime_error);
  // Loads work again from here, so the rest of the test turns on the purge reports alone.
  store->fail_loads = false;
  EXPECT_TRUE(graph->has_node("b"));
  EXPECT_TRUE(graph->has_edge("ab"));
  // A purge reported for a record the store holds again (written anew since)
  // leaves the stub, and so does a check that fails.
  store->purged = {"b"};
  EXPECT_TRUE(graph->_ensure_materialized("a")->_materialized);
  EXPECT_TRUE(graph->has_node("b"));
  store->erase("b");
  // Now the record really is gone, but the check for it fails. An unanswered check counts as no
  // proof, so the stub stays.
  store->fail_exists.insert("b");
  store->purged = {"b"};
  // Reads "c" because "a" is already in memory and would not reach the store, leaving the new
  // report unseen.
  EXPECT_TRUE(graph->_ensure_materialized("c")->_materialized);
  EXPECT_TRUE(graph->has_node("b"));
  EXPECT_TRUE(graph->has_edge("ab"));
}

}  // namespace
