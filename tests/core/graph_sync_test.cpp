// Catching up with other processes' writes: nodes, edges, deletions and the
// full reconcile with its two safety valves.
#include <gtest/gtest.h>

#include "core/fake_graph_store.hpp"
#include "core/graph_test_support.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::core::DeltaSet;
using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::core::RelationshipType;
using orvel::core::SyncWritesOptions;
using orvel::testing::FakeGraphStore;
using orvel::testing::LogCapture;
using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::make_stub;
using orvel::testing::RecordingSink;

// The graph and the store are filled separately, so a test can let them drift apart the way
// another process's writes would.
class GraphSync : public ::testing::Test {
 protected:
  // Builds a fresh store, sink and graph. CeilingIsInclusive also calls it directly to start over
  // between its cases.
  void SetUp() override {
    store = std::make_shared<FakeGraphStore>();
    sink = std::make_shared<RecordingSink>();
    graph = std::make_unique<MemoryGraph>(sink, nullptr, store);
  }
  // A node that this graph and the store both hold, already persisted.
  void shared_node(const std::string& id) {
    auto n = make_node(id, "shared content " + id);
    store->put(*n);
    graph->add_node(n->clone(), true, false);
    // Both marks have to go: a node still listed as dirty counts as unsaved, and the delete passes
    // would keep it even when the store no longer has it.
    graph->delta_clear(DeltaSet::dirty_nodes);
    graph->delta_clear(DeltaSet::added_nodes);
  }
  std::shared_ptr<FakeGraphStore> store;
  std::shared_ptr<RecordingSink> sink;
  std::unique_ptr<MemoryGraph> graph;
};

TEST_F(GraphSync, WithoutBackendEveryOperationReturnsZero) {
  MemoryGraph g;
  g.add_node(make_node("a", "some content"));
  EXPECT_EQ(g.sync_external_writes(), 0);
  EXPECT_EQ(g.sync_external_edges({"a"}), 0);
  EXPECT_EQ(g.sync_external_deletes({"a"}), 0);
  EXPECT_EQ(g.reconcile_external_deletes(), 0);
}

TEST_F(GraphSync, ExternalNodeIsAddedAnnouncedAndPendingWithItsOwnProvenance) {
  shared_node("mine");
  graph->set_client_project(std::string("this-client"));
  auto theirs = make_node("theirs", "shared content mine");  // same text: no de-duplication
  // Differs from this graph's own client project, which an ordinary add would stamp on the node. A
  // synced node must keep its origin.
  theirs->provenance.mut().source_project = "other-client";
  store->put(*theirs);
  EXPECT_EQ(graph->sync_external_writes(), 1);
  auto got = graph->get_node_thin("theirs");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->provenance->source_project, std::optional<std::string>("other-client"));
  EXPECT_TRUE(graph->delta_contains(DeltaSet::dirty_nodes, "theirs"));
  EXPECT_TRUE(graph->is_retrievable_id("theirs"));
  ASSERT_FALSE(sink->events.empty());
  EXPECT_EQ(sink->events.back().first, "NODE_CREATED");
  // The node is now held here, so a second pass finds nothing new.
  EXPECT_EQ(graph->sync_external_writes(), 0);
}

TEST_F(GraphSync, ForgottenAndLocallyRemovedNodesStayGone) {
  shared_node("removed-here");
  // The store still has the record, so only the pending deletion keeps the next pass from bringing
  // it back.
  graph->remove_node("removed-here");  // deletion not yet persisted
  store->put(*make_node("tombstoned", "a forgotten memory"));
  store->tombstones.push_back("tombstoned");
  EXPECT_EQ(graph->sync_external_writes(), 0);
  EXPECT_FALSE(graph->has_node("removed-here"));
  EXPECT_FALSE(graph->has_node("tombstoned"));
}

TEST_F(GraphSync, CheapGateSkipsUnchangedStoresAndRetriesAFailedPass) {
  store->put(*make_node("x1", "external one"));
  SyncWritesOptions gated{.cheap_gate = true};
  EXPECT_EQ(graph->sync_external_writes(gated), 1);
  // Counts the reads of recent ids, the work the gate is meant to avoid while the store's node
  // count stays the same.
  const int recent = store->recent_calls;
  EXPECT_EQ(graph->sync_external_writes(gated), 0);
  EXPECT_EQ(store->recent_calls, recent) << "unchanged count: no id read";

  store->put(*make_node("x2", "external two"));
  store->fail_loads = true;
  // The load fails after the count has grown from 1 to 2. If that count were remembered now, the
  // retry would see no change and x2 would never arrive.
  EXPECT_EQ(graph->sync_external_writes(gated), 0);
  store->fail_loads = false;
  EXPECT_EQ(graph->sync_external_writes(gated), 1) << "a failed pass does not close the gate";

  // A count that cannot be read switches the gate off for that call.
  store->fail_count = true;
  EXPECT_EQ(graph->sync_external_writes(gated), 0);
  // The bound leaves two reads for the failed pass and its retry. One more shows that this call
  // read the ids too, although the count had not changed.
  EXPECT_GT(store->recent_calls, recent + 2);
}

TEST_F(GraphSync, RecentWindowLimitsWhatIsFound) {
  store->put(*make_node("old", "old external"));
  for (int i = 0; i < 3; ++i) store->put(*make_node("new" + std::to_string(i), "new external " + std::to_string(i)));
  // The window covers the three newest records, new0 to new2, so the older one falls outside it
  // even though the graph lacks it.
  EXPECT_EQ(graph->sync_external_writes(SyncWritesOptions{.recent_window = 3}), 3);
  EXPECT_FALSE(graph->has_node("old"));
}

TEST_F(GraphSync, EdgeHealAddsEdgesQuietlyAndSkipsMissingEnds) {
  shared_node("mine");
  store->put(*make_node("theirs", "their content"));
  store->put_edge(*make_edge("e1", "theirs", "mine"));
  store->put_edge(*make_edge("e2", "theirs", "nowhere"));
  LogCapture logs;
  // The result counts the added node, not the edge healed with it. Edge e2 is skipped because its
  // target is in neither the graph nor the store.
  EXPECT_EQ(graph->sync_external_writes(SyncWritesOptions{.heal_edges = true}), 1);
  EXPECT_TRUE(graph->has_edge("e1"));
  EXPECT_FALSE(graph->has_edge("e2"));
  EXPECT_TRUE(logs.contains("sync_external_edges: skipped edge e2"));
  for (const auto& k : sink->kinds()) EXPECT_NE(k, "EDGE_CREATED");
}

TEST_F(GraphSync, EdgeExpansionFollowsOneTypeLevelByLevel) {
  for (const char* id : {"a", "b", "c", "d"}) shared_node(id);
  store->put_edge(*make_edge("ba", "b", "a", RelationshipType::PART_OF));
  store->put_edge(*make_edge("cb", "c", "b", RelationshipType::PART_OF));
  store->put_edge(*make_edge("db", "d", "b", RelationshipType::CAUSAL));
  // Starting at a, the first level adds ba and reaches b; the second adds cb and db, which makes
  // 3. The causal edge db is added as well: the type only decides which edges lead on to further
  // nodes. The empty id is ignored.
  EXPECT_EQ(graph->sync_external_edges({"a", ""}, RelationshipType::PART_OF), 3);
  EXPECT_TRUE(graph->has_edge("cb"));
  // With a cap of one visited node, no second level starts.
  MemoryGraph g2(nullptr, nullptr, store);
  for (const char* id : {"a", "b", "c"}) g2.add_node(make_node(id, std::string("again ") + id), true);
  // Visiting a uses up the cap, so ba is added but b is never expanded, and cb stays unknown here.
  EXPECT_EQ(g2.sync_external_edges({"a"}, RelationshipType::PART_OF, 1), 1);
  EXPECT_FALSE(g2.has_edge("cb"));
  // An edge removed here and not yet deleted from storage is not re-added.
  graph->remove_edge("cb");
  // The only stored edge at c is cb, so its pending removal leaves nothing to add.
  EXPECT_EQ(graph->sync_external_edges({"c"}), 0);
}

TEST_F(GraphSync, TargetedDeletesKeepUnsavedAndUncheckableNodes) {
  for (const char* id : {"a", "b", "c"}) shared_node(id);
  for (const char* id : {"a", "b", "c"}) store->erase(id);
  graph->delta_add(DeltaSet::dirty_nodes, "b");
  // A failed existence check does not prove a deletion, so c has to stay. Of the five ids only a
  // counts: b is unsaved, and the empty and unknown ids match no node.
  store->fail_exists.insert("c");
  EXPECT_EQ(graph->sync_external_deletes({"a", "b", "c", "", "ghost"}), 1);
  EXPECT_FALSE(graph->has_node("a"));
  EXPECT_TRUE(graph->has_node("b"));
  EXPECT_TRUE(graph->has_node("c"));
}

class GraphReconcile : public GraphSync {
 protected:
  // `warm` persisted nodes, of which the store lacks the first `ghosts`.
  void fill(int warm, int ghosts) {
    // Ids run from n0 upwards, so fill(10, 3) leaves n0, n1 and n2 without a stored record. Stubs
    // are enough, as the reconcile compares ids.
    for (int i = 0; i < warm; ++i) {
      std::string id = "n";
      id += std::to_string(i);
      graph->add_node(make_stub(id), false, false);
      if (i >= ghosts) store->put(*make_node(id, std::string("stored ").append(id)));
    }
    graph->delta_clear(DeltaSet::dirty_nodes);
  }
};

TEST_F(GraphReconcile, EmptyStoreReadEvictsNothing) {
  fill(5000, 0);
  // Both the records and their order are emptied, so the store answers with no ids at all. Taking
  // that at face value would evict the whole graph.
  store->records.clear();
  store->created_order.clear();
  LogCapture logs;
  EXPECT_EQ(graph->reconcile_external_deletes(), 0);
  EXPECT_EQ(graph->node_count(), 5000u);
  EXPECT_TRUE(logs.contains("storage returned 0 ids while warm graph holds 5000"));
}

TEST_F(GraphReconcile, CeilingIsInclusive) {
  // With 5000 nodes the ceiling is 200. Exactly 200 ghosts are all evicted, while 201 evict none:
  // the pass does not stop partway at the limit.
  struct Case {
    int ghosts;
    std::int64_t evicted;
  };
  for (const Case c : {Case{200, 200}, Case{201, 0}}) {
    // Both cases run in one test body, so the second needs a new graph and store.
    SetUp();
    fill(5000, c.ghosts);
    LogCapture logs;
    EXPECT_EQ(graph->reconcile_external_deletes(), c.evicted) << c.ghosts << " ghosts";
    EXPECT_EQ(graph->node_count(), 5000u - static_cast<std::size_t>(c.evicted));
    if (c.evicted == 0) {
      EXPECT_TRUE(logs.contains("ghost set 201 exceeds ceiling 200"));
    }
  }
}

TEST_F(GraphReconcile, StoreWithoutRecentIdsIsAnAnomaly) {
  fill(10, 0);
  store->keeps_recent_ids = false;
  LogCapture logs;
  // No node is missing from the store, yet it cannot list its ids. Neither pass may read that as a
  // deletion or as news.
  EXPECT_EQ(graph->reconcile_external_deletes(), 0);
  EXPECT_EQ(graph->sync_external_writes(), 0);
  EXPECT_TRUE(logs.contains("treating as a storage read anomaly"));
}

TEST_F(GraphReconcile, UnsavedNodesAreNeverGhosts) {
  fill(10, 3);
  graph->delta_add(DeltaSet::dirty_nodes, "n0");
  // Nodes n0 to n2 are missing from the store, but n0 is unsaved and may simply not have been
  // written yet, so 2 are evicted.
  EXPECT_EQ(graph->reconcile_external_deletes(), 2);
  EXPECT_TRUE(graph->has_node("n0"));
}

}  // namespace
