// Connection strengthening, co-access, decay, components and hubs.
#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph_test_support.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/graph.hpp"

namespace orvel::core {
namespace {

using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::RecordingSink;

// The id goes into the text to keep contents distinct, since the graph treats equal content as a
// duplicate. A failed ASSERT here leaves only this helper, and the calling test runs on.
void add_nodes(MemoryGraph& graph, std::initializer_list<const char*> ids) {
  for (const char* id : ids)
    ASSERT_TRUE(graph.add_node(make_node(id, std::string("memory content of ") + id)));
}

TEST(Strengthen, CreatesCoAccessEdgeOnlyWhenAsked) {
  MemoryGraph graph;
  add_nodes(graph, {"a", "b"});
  // Adding nodes leaves pending changes; clearing them ties the later delta checks to the
  // strengthening.
  graph.clear_pending_changes();
  EXPECT_FALSE(graph.strengthen_connection("a", "b"));
  EXPECT_EQ(graph.edge_count(), 0u);
  // A node is never linked to itself, even when creation is asked for.
  EXPECT_FALSE(graph.strengthen_connection("a", "a", 0.1, true));
  // The step of 1.5 is above the cap, so the new edge starts with all four weights at 1.0.
  ASSERT_TRUE(graph.strengthen_connection("a", "b", 1.5, true));
  auto edge = graph.get_edge_between("a", "b");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->source_node, "a");
  EXPECT_EQ(edge->relationship.type, RelationshipType::SEMANTIC);
  EXPECT_EQ(edge->relationship.subtype, "co_access");
  EXPECT_TRUE(edge->relationship.bidirectional);
  for (double w : {edge->weight.current, edge->weight.initial, edge->weight.peak,
                   edge->weight.structural})
    EXPECT_DOUBLE_EQ(w, 1.0);
  EXPECT_TRUE(graph.delta_contains(DeltaSet::added_edges, edge->id));
  // Creating an edge needs both nodes to exist. Without the create flag an unknown id just gives
  // false, as the pairwise test below relies on.
  EXPECT_THROW(graph.strengthen_connection("a", "ghost", 0.1, true), orvel::base::KeyError);
}

TEST(Strengthen, ExistingEdgeIsRaisedToTheCapOnce) {
  MemoryGraph graph;
  add_nodes(graph, {"a", "b"});
  // Stored from b to a but strengthened as (a, b): the lookup ignores direction.
  graph.add_edge(make_edge("e", "b", "a", RelationshipType::CAUSAL, 0.8));
  graph.clear_pending_changes();
  auto sink = std::make_shared<RecordingSink>();
  // Attached after the setup, so the sink sees only what strengthening emits.
  graph.set_event_bus(sink);
  ASSERT_TRUE(graph.strengthen_connection("a", "b", 0.3));
  auto edge = graph.get_edge("e");
  // 0.8 + 0.3 would be 1.1, which is cut to the cap of 1.0.
  EXPECT_DOUBLE_EQ(edge->weight.current, 1.0);
  EXPECT_DOUBLE_EQ(edge->weight.peak, 1.0);
  EXPECT_TRUE(graph.delta_contains(DeltaSet::dirty_edges, "e"));
  EXPECT_TRUE(graph.delta_contains(DeltaSet::blob_changed_edges, "e"));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "EDGE_STRENGTHENED");
  // The text is compared whole, so the order of the keys and the way numbers are printed matter
  // too.
  EXPECT_EQ(sink->events[0].second.dump(),
            R"({"edge_id":"e","old_weight":0.8,"new_weight":1.0})");
  graph.clear_pending_changes();
  // At the cap the call still returns true, as the pair is joined, but nothing changes, so nothing
  // is marked or announced.
  EXPECT_TRUE(graph.strengthen_connection("a", "b", 0.3));
  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(sink->events.size(), 1u);
}

TEST(CoAccess, CountsJoinedPairsAndNeverCreatesByDefault) {
  MemoryGraph graph;
  add_nodes(graph, {"a", "b", "c"});
  graph.add_edge(make_edge("ab", "a", "b", RelationshipType::SEMANTIC, 0.5));
  graph.add_edge(make_edge("bc", "c", "b", RelationshipType::SEMANTIC, 0.5));
  EXPECT_EQ(graph.record_co_access({}), 0);
  EXPECT_EQ(graph.record_co_access({"a"}), 0);
  // Of the three pairs, (a, b) and (b, c) have an edge and (a, c) does not, so the count is 2.
  EXPECT_EQ(graph.record_co_access({"a", "b", "c"}), 2);
  EXPECT_FALSE(graph.get_edge_between("a", "c"));
  EXPECT_DOUBLE_EQ(graph.get_edge("ab")->weight.current, 0.55);
  // A repeated id pairs with itself (false) and strengthens its edges twice;
  // an unknown id joins nothing.
  EXPECT_EQ(graph.record_co_access({"a", "b", "a", "ghost"}), 2);
  // The pairs (a, b) and (b, a) each add the default step: 0.55 + 0.05 + 0.05 = 0.65.
  EXPECT_DOUBLE_EQ(graph.get_edge("ab")->weight.current, 0.65);
}

TEST(CoAccess, CreatingFollowsListOrderAndReusesNewEdges) {
  MemoryGraph graph;
  add_nodes(graph, {"a", "b", "c"});
  // Pairs are formed by position: (c,a), (c,b), (c,a), (a,b), (a,a), (b,a). All but (a,a) count,
  // which gives 5, and they share three edges.
  EXPECT_EQ(graph.record_co_access({"c", "a", "b", "a"}, 0.2, true), 5);
  EXPECT_EQ(graph.edge_count(), 3u);
  // The id that comes first in the list becomes the source of the new edge.
  EXPECT_EQ(graph.get_edge_between("c", "a")->source_node, "c");
  EXPECT_EQ(graph.get_edge_between("a", "b")->source_node, "a");
  // (c,a) twice and (a,b) then (b,a): the created edges were strengthened.
  EXPECT_DOUBLE_EQ(graph.get_edge_between("c", "a")->weight.current, 0.4);
  EXPECT_DOUBLE_EQ(graph.get_edge_between("a", "b")->weight.current, 0.4);
  EXPECT_DOUBLE_EQ(graph.get_edge_between("c", "b")->weight.current, 0.2);
}

TEST(CoAccess, MatchesPairwiseStrengthening) {
  // The batched walk must give what one strengthen_connection per pair gives.
  MemoryGraph batched, pairwise;
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(fmt::format("n{}", i));
  for (MemoryGraph* g : {&batched, &pairwise}) {
    for (const auto& id : ids) g->add_node(make_node(id, "memory number " + id));
    // The varying step gives an uneven graph in which some pairs are linked and others are not.
    // For i = 1, j runs 2, 5, 6, 8 and so on. Weights lie between 0.1 and 0.59.
    for (int i = 0; i < 30; ++i)
      for (int j = i + 1; j < 30; j += 1 + (i * j) % 5)
        g->add_edge(make_edge(fmt::format("e{}_{}", i, j), ids[i], ids[j],
                              RelationshipType::SEMANTIC, 0.1 + 0.01 * ((i + j) % 50)));
  }
  // The repeated "n3" and the unknown "ghost" bring in the self pair, the double step and the id
  // that joins nothing.
  std::vector<std::string> recall = {"n3", "n7", "n1", "n3", "n20", "n29", "n0", "ghost"};
  std::int64_t expected = 0;
  // Visits pairs in list order, the same order the batched walk has to reproduce.
  for (std::size_t i = 0; i < recall.size(); ++i)
    for (std::size_t j = i + 1; j < recall.size(); ++j)
      expected += pairwise.strengthen_connection(recall[i], recall[j], 0.07) ? 1 : 0;
  EXPECT_EQ(batched.record_co_access(recall, 0.07), expected);
  auto be = batched.all_edges();
  auto pe = pairwise.all_edges();
  ASSERT_EQ(be.size(), pe.size());
  // Both graphs were filled in the same order and no edge is created here, so the same position
  // holds the same edge.
  for (std::size_t k = 0; k < be.size(); ++k)
    EXPECT_DOUBLE_EQ(be[k]->weight.current, pe[k]->weight.current) << be[k]->id;
}

TEST(Decay, StepFloorAndRemovalTable) {
  struct Case {
    double start;
    bool remove;
    double want_weight;  // negative: removed
    std::int64_t decayed, removed;
  };
  // With step 0.01 and floor 0.1: 0.105 would fall to 0.095 and stops at 0.1; 0.1 already rests
  // there and is not counted; 0.05 is lifted to 0.1 and counted as decayed, or removed if removal
  // is on. Removal does not touch 0.5, which just loses its step.
  const Case cases[] = {
      {0.5, false, 0.5 - 0.01, 1, 0}, {0.105, false, 0.1, 1, 0}, {0.1, false, 0.1, 0, 0},
      {0.05, false, 0.1, 1, 0},       {0.05, true, -1.0, 0, 1},  {0.5, true, 0.5 - 0.01, 1, 0},
  };
  for (const Case& c : cases) {
    MemoryGraph graph;
    add_nodes(graph, {"a", "b"});
    graph.add_edge(make_edge("e", "a", "b", RelationshipType::SEMANTIC, c.start));
    graph.clear_pending_changes();
    auto counts = graph.decay_unused_connections(0.01, 0.1, c.remove);
    EXPECT_EQ(counts.decayed_count, c.decayed) << c.start << " " << c.remove;
    EXPECT_EQ(counts.removed_count, c.removed) << c.start << " " << c.remove;
    if (c.want_weight < 0) {
      EXPECT_FALSE(graph.has_edge("e"));
      EXPECT_TRUE(graph.delta_contains(DeltaSet::deleted_edges, "e"));
    } else {
      EXPECT_DOUBLE_EQ(graph.get_edge("e")->weight.current, c.want_weight) << c.start;
      EXPECT_EQ(graph.delta_contains(DeltaSet::dirty_edges, "e"), c.decayed == 1);
      // Decay changes only the weight and leaves the blob mark unset, whereas strengthening sets
      // both marks.
      EXPECT_FALSE(graph.delta_contains(DeltaSet::blob_changed_edges, "e"));
    }
  }
  MemoryGraph empty;
  auto counts = empty.decay_unused_connections();
  EXPECT_EQ(counts.decayed_count + counts.removed_count, 0);
}

TEST(Decay, NanWeightComesToRestOnTheFloorOnce) {
  for (const bool remove : {false, true}) {
    auto sink = std::make_shared<RecordingSink>();
    MemoryGraph graph(sink);
    add_nodes(graph, {"a", "b"});
    graph.add_edge(make_edge("e", "a", "b", RelationshipType::SEMANTIC, 0.5));
    // Written straight into the live edge, after the edge has been added with a normal weight.
    graph.get_edge("e")->weight.current = std::nan("");
    graph.clear_pending_changes();
    sink->events.clear();
    // A NaN is not below the floor, so it is never removed: it is healed.
    auto first = graph.decay_unused_connections(0.01, 0.1, remove);
    EXPECT_EQ(first.decayed_count, 1);
    EXPECT_EQ(first.removed_count, 0);
    // Healing must give exactly the floor. Subtracting the step from a NaN would leave a NaN, and
    // the edge would be decayed again on every run.
    EXPECT_EQ(graph.get_edge("e")->weight.current, 0.1);
    EXPECT_TRUE(graph.delta_contains(DeltaSet::dirty_edges, "e"));
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "EDGE_DECAYED");
    // A NaN does not equal itself, so the old weight has to be tested with isnan.
    EXPECT_TRUE(std::isnan(sink->events[0].second["old_weight"].get<double>()));
    EXPECT_EQ(sink->events[0].second["new_weight"], 0.1);
    // Resting on the floor: nothing more to decay or announce.
    graph.clear_pending_changes();
    auto second = graph.decay_unused_connections(0.01, 0.1, remove);
    EXPECT_EQ(second.decayed_count, 0);
    EXPECT_FALSE(graph.delta_contains(DeltaSet::dirty_edges, "e"));
    EXPECT_EQ(sink->events.size(), 1u);
  }
}

TEST(Components, ClustersAndMostConnected) {
  MemoryGraph graph;
  EXPECT_TRUE(graph.get_clusters().empty());
  add_nodes(graph, {"a", "b", "c", "d"});
  EXPECT_EQ(graph.get_clusters().size(), 4u);
  graph.add_edge(make_edge("cd", "c", "d"));
  graph.add_edge(make_edge("db", "d", "b"));
  auto clusters = graph.get_clusters();
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0], (std::unordered_set<std::string>{"a"}));
  // "b" and "c" share no edge and are joined through "d", while the unlinked "a" forms a cluster
  // by itself.
  EXPECT_EQ(clusters[1], (std::unordered_set<std::string>{"b", "c", "d"}));
  auto hubs = graph.get_most_connected_nodes(3);
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_EQ(hubs[0], (std::pair<std::string, std::size_t>("d", 2)));
  EXPECT_EQ(hubs[1].first, "b");  // ties in insertion order
  EXPECT_EQ(hubs[2].first, "c");
  // A limit of zero gives an empty list, and one above the node count gives every node, including
  // "a" with no edges.
  EXPECT_TRUE(graph.get_most_connected_nodes(0).empty());
  EXPECT_EQ(graph.get_most_connected_nodes(99).size(), 4u);
}

// A connector for connect_node / add_and_connect_node.
struct FakeResult {
  std::string source_node_id;
  int edges_created = 0;
};
// Proposes one edge from the new node to each candidate and only returns them; putting them into
// the graph is left to the caller.
struct FakeConnector {
  int calls = 0;
  std::size_t last_candidates = 0;
  std::pair<FakeResult, std::vector<std::shared_ptr<MemoryEdge>>> connect(
      const std::shared_ptr<MemoryNode>& node, const std::vector<std::shared_ptr<MemoryNode>>& candidates,
      const std::vector<std::shared_ptr<MemoryEdge>>&, const int*) {
    ++calls;
    last_candidates = candidates.size();
    std::vector<std::shared_ptr<MemoryEdge>> edges;
    for (const auto& c : candidates)
      edges.push_back(make_edge(node->id + "->" + c->id, node->id, c->id));
    return {FakeResult{node->id, static_cast<int>(edges.size())}, edges};
  }
};

TEST(Connect, AddAndConnectNode) {
  MemoryGraph graph;
  FakeConnector connector;
  const int* no_context = nullptr;
  auto first = make_node("first", "the first memory of the graph");
  auto [n1, r1] = graph.add_and_connect_node(first, connector, no_context);
  EXPECT_EQ(n1->id, "first");
  EXPECT_EQ(r1.source_node_id, "first");
  // The first node has nothing to link to, so the connector is not called, yet the result still
  // names the node.
  EXPECT_EQ(connector.calls, 0);
  auto [n2, r2] = graph.add_and_connect_node(make_node("second", "another memory entirely"),
                                             connector, no_context);
  EXPECT_EQ(connector.calls, 1);
  EXPECT_EQ(r2.edges_created, 1);
  EXPECT_TRUE(graph.has_edge("second->first"));
  // New id, same content as "first": the graph hands back the node it already has, and neither
  // adds edges nor calls the connector.
  auto dup = make_node("dup", "the first memory of the graph");
  auto [n3, r3] = graph.add_and_connect_node(dup, connector, no_context);
  EXPECT_EQ(n3->id, "first");
  EXPECT_EQ(r3.source_node_id, "first");
  EXPECT_EQ(r3.edges_created, 0);
  EXPECT_EQ(connector.calls, 1);
  EXPECT_THROW(graph.connect_node("ghost", connector, no_context), orvel::base::KeyError);
}

TEST(ConcurrencyQueries, CoAccessWhileWriting) {
  MemoryGraph graph;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(fmt::format("n{}", i));
    graph.add_node(make_node(ids.back(), fmt::format("concurrent memory {}", ids.back())));
  }
  for (int i = 0; i + 1 < 40; ++i)
    graph.add_edge(make_edge(fmt::format("e{}", i), ids[i], ids[i + 1]));
  std::thread recall([&] {
    // Each call walks 40 * 39 / 2 = 780 pairs, of which just the 39 chain edges and whatever the
    // writer changes among them matter, as creation is off.
    for (int k = 0; k < 200; ++k) graph.record_co_access(ids, 0.001);
  });
  std::thread writer([&] {
    for (int k = 0; k < 200; ++k) {
      graph.decay_unused_connections(0.001);
      auto n = make_node(fmt::format("w{}", k), fmt::format("writer memory {}", k));
      graph.add_node(n);
      // Links each new node to an existing one, so the edge set grows while the other thread is
      // walking it.
      graph.strengthen_connection(n->id, ids[k % 40], 0.1, true);
      graph.get_pending_changes();
    }
  });
  // Both threads hold references to the locals, so they must be joined before anything is checked
  // or goes out of scope.
  recall.join();
  writer.join();
  // 40 nodes from the setup plus 200 from the writer; a lost insert would show here.
  EXPECT_EQ(graph.node_count(), 240u);
}

}  // namespace
}  // namespace orvel::core
