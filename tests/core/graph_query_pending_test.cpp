// The pending-change record that persistence drains.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph_test_support.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/graph.hpp"

namespace orvel::core {
namespace {

using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::make_stub;

using IdSet = std::unordered_set<std::string>;

// A fresh record still lists all twelve sets, empty and in a fixed order, so callers can walk it
// without checking for missing keys.
TEST(PendingChanges, EmptyRecordAndCounts) {
  MemoryGraph graph;
  auto record = graph.get_pending_changes();
  ASSERT_EQ(record.entries().size(), 12u);
  std::vector<std::string> keys;
  for (const auto& [k, ids] : record.entries()) {
    keys.push_back(k);
    EXPECT_TRUE(ids.empty()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"dirty_nodes", "added_nodes", "dirty_edges",
                                            "added_edges", "blob_changed_edges", "dirty_clusters",
                                            "deleted_nodes", "deleted_edges", "deleted_clusters",
                                            "classification_changed", "state_changed",
                                            "blob_changed"}));
  EXPECT_FALSE(graph.has_pending_changes());
  // The counts cover the dirty and deleted sets only. The six others refine these, so including
  // them in the total would count one change more than once.
  EXPECT_EQ(graph.get_pending_change_counts().to_dict().dump(),
            R"({"dirty_nodes":0,"dirty_edges":0,"dirty_clusters":0,"deleted_nodes":0,"deleted_edges":0,"deleted_clusters":0,"total":0})");
  // An unknown key throws instead of returning an empty set, so a misspelt name cannot pass for
  // "nothing pending".
  EXPECT_THROW(record.at("nope"), orvel::base::KeyError);
}

// The sets move with the node: removing takes the id out of the dirty and added sets and puts it
// among the deleted, and adding it again reverses that. An id in both would ask persistence to
// write and delete the same node.
TEST(PendingChanges, AddRemoveReAdd) {
  MemoryGraph graph;
  auto n = make_node("n", "a memory that comes and goes");
  graph.add_node(n);
  graph.update_node(n);
  graph.remove_node("n");
  auto record = graph.get_pending_changes();
  EXPECT_EQ(record.at("deleted_nodes"), IdSet{"n"});
  EXPECT_TRUE(record.at("dirty_nodes").empty());
  EXPECT_TRUE(record.at("added_nodes").empty());
  EXPECT_EQ(record.at("blob_changed"), IdSet{"n"});  // refining sets stay
  graph.add_node(make_node("n", "a memory that comes and goes"));
  // The record is a copy, so it has to be fetched again to show the second addition.
  record = graph.get_pending_changes();
  EXPECT_TRUE(record.at("deleted_nodes").empty());
  EXPECT_EQ(record.at("dirty_nodes"), IdSet{"n"});
  EXPECT_EQ(record.at("added_nodes"), IdSet{"n"});
}

TEST(PendingChanges, ClearPersistedRemovesOnlyNamedIds) {
  MemoryGraph graph;
  graph.add_node(make_node("n", "a memory to be persisted"));
  graph.update_node(graph.get_node("n"));
  // An empty record clears nothing; it does not stand for "everything was saved".
  graph.clear_persisted_changes(PendingChanges{});
  PendingChanges persisted;
  // Calls to add can be chained. The second id was never pending, and clearing it is simply
  // without effect.
  persisted.add("dirty_nodes", "n").add("deleted_clusters", "unknown");
  graph.clear_persisted_changes(persisted);
  // This is false although added_nodes and blob_changed still hold the id. Those refining sets do
  // not count as pending work by themselves, and they stay because the record did not name them.
  EXPECT_FALSE(graph.has_pending_changes());
  auto record = graph.get_pending_changes();
  EXPECT_EQ(record.at("added_nodes"), IdSet{"n"});
  EXPECT_EQ(record.at("blob_changed"), IdSet{"n"});
}

// Persistence copies the record, writes, and then clears just what the copy names. Clearing the
// whole record instead would lose c, bc and the removal of ab, which all came after the copy.
TEST(PendingChanges, WriteDuringAFlushStaysPending) {
  MemoryGraph graph;
  graph.add_node(make_node("a", "the first memory being flushed"));
  graph.add_node(make_node("b", "the second memory being flushed"));
  graph.add_edge(make_edge("ab", "a", "b"));
  const PendingChanges flushing = graph.get_pending_changes();
  // Meanwhile (the flush writes without the graph's lock) another caller writes.
  graph.add_node(make_node("c", "written while the flush ran"));
  graph.add_edge(make_edge("bc", "b", "c"));
  graph.remove_edge("ab");
  // The record the caller holds is a copy.
  EXPECT_EQ(flushing.at("dirty_nodes"), (IdSet{"a", "b"}));
  // The copy names "ab" as a dirty edge, but by now it has moved to the deleted ones. Clearing
  // must not touch that entry, or storage would keep an edge that the graph no longer has.
  graph.clear_persisted_changes(flushing);
  auto left = graph.get_pending_changes();
  EXPECT_EQ(left.at("dirty_nodes"), IdSet{"c"});
  EXPECT_EQ(left.at("added_nodes"), IdSet{"c"});
  EXPECT_EQ(left.at("dirty_edges"), IdSet{"bc"});
  EXPECT_EQ(left.at("deleted_edges"), IdSet{"ab"});
  EXPECT_TRUE(graph.has_pending_changes());
}

// Ids alone are not enough here: "b" is in the copy and was also written after it. Clearing has to
// compare when the id was last marked with when the record was taken, so "a" goes and "b" stays.
TEST(PendingChanges, IdWrittenAgainDuringAFlushStaysPending) {
  MemoryGraph graph;
  graph.add_node(make_node("a", "a memory saved by the first flush"));
  graph.add_node(make_node("b", "a memory changed while the flush ran"));
  const PendingChanges first = graph.get_pending_changes();
  graph.mark_node_for_persist("b");  // the flush saved the old "b"
  graph.clear_persisted_changes(first);
  EXPECT_EQ(graph.get_pending_changes().at("dirty_nodes"), IdSet{"b"});
  // A record the caller built itself clears what it names.
  PendingChanges manual;
  // This record was not taken from the graph and so has no point in time to compare with. It
  // clears "b" outright, whenever that was last marked.
  manual.add("dirty_nodes", "b").add("blob_changed", "b");
  graph.clear_persisted_changes(manual);
  EXPECT_TRUE(graph.get_pending_changes().at("dirty_nodes").empty());
  // The next flush of an unchanged id clears it.
  graph.mark_node_for_persist("a");
  // The copy is taken after the last mark of "a" and nothing is written in between, so this time
  // clearing leaves nothing pending.
  const PendingChanges second = graph.get_pending_changes();
  graph.clear_persisted_changes(second);
  EXPECT_FALSE(graph.has_pending_changes());
}

TEST(PendingChanges, StampedRecordKeepsLaterWrites) {
  MemoryGraph graph;
  graph.add_node(make_node("a", "a memory saved on its own"));
  graph.add_node(make_node("b", "a memory changed after its copy"));
  // A stamped record starts empty and remembers the moment it was made, for callers that save
  // nodes one by one. Take the stamp before copying the node: a write after it then stays pending,
  // as happens to "b" below.
  PendingChanges saved_a = graph.new_persisted_record();
  PendingChanges saved_b = graph.new_persisted_record();
  EXPECT_TRUE(saved_a.empty());
  EXPECT_GT(saved_b.generation(), saved_a.generation());
  graph.mark_node_for_persist("b");  // written again after its record was stamped
  saved_a.add("dirty_nodes", "a");
  saved_b.add("dirty_nodes", "b");
  graph.clear_persisted_changes(saved_a);
  graph.clear_persisted_changes(saved_b);
  EXPECT_EQ(graph.get_pending_changes().at("dirty_nodes"), IdSet{"b"});
  // Both ids remain here because the two records named them under dirty_nodes only.
  EXPECT_EQ(graph.get_pending_changes().at("added_nodes"), (IdSet{"a", "b"}));
}

TEST(PendingChanges, MarkingAndDirtyLists) {
  MemoryGraph graph;
  graph.add_node(make_stub("stub1"));
  graph.add_node(make_node("gone", "a memory that will be removed"));
  // Adding the nodes already marked them, so the record is wiped first and the counts below come
  // from the explicit marks alone.
  graph.clear_pending_changes();
  graph.mark_node_for_persist("stub1");
  // Marking does not require that the id exists. It is counted as dirty, but get_dirty_nodes
  // leaves it out because there is no node to return.
  graph.mark_node_for_persist("nowhere");
  graph.mark_node_for_persist("gone");
  graph.mark_edge_for_persist("e-nowhere");
  graph.remove_node("gone");
  auto dirty = graph.get_dirty_nodes();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0]->id, "stub1");
  EXPECT_FALSE(dirty[0]->_materialized);  // returned as the stub, not paged in
  EXPECT_TRUE(graph.get_dirty_edges().empty());
  auto counts = graph.get_pending_change_counts();
  EXPECT_EQ(counts.dirty_nodes, 2u);  // stub1, nowhere
  EXPECT_EQ(counts.dirty_edges, 1u);
  EXPECT_EQ(counts.deleted_nodes, 1u);
  // Two dirty nodes, one dirty edge and one deleted node make four. "gone" counts once, as
  // deleted, since its removal took back the dirty mark.
  EXPECT_EQ(counts.total, 4u);
  EXPECT_EQ(graph.get_pending_changes().at("blob_changed").count("nowhere"), 1u);
  graph.clear_pending_changes();
  // The named record lives for the whole loop, which a temporary in the range expression is not
  // certain to do.
  const PendingChanges cleared = graph.get_pending_changes();
  for (const auto& [k, ids] : cleared.entries()) EXPECT_TRUE(ids.empty()) << k;
}

}  // namespace
}  // namespace orvel::core
