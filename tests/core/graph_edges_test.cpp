// Edges, the undirected id graph, derivation records, clusters and neighbour reads.
#include <algorithm>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/graph_test_support.hpp"
#include "orvel/base/errors.hpp"
#include "orvel/core/cluster.hpp"
#include "support/log_capture.hpp"

namespace {

using orvel::core::Cluster;
using orvel::core::ClusterBoundary;
using orvel::core::ClusterFields;
using orvel::core::DeltaSet;
using orvel::core::DerivationMethod;
using orvel::core::MemoryGraph;
using orvel::core::NodeState;
using orvel::core::OriginType;
using orvel::core::RelationshipType;
using orvel::testing::LogCapture;
using orvel::testing::make_edge;
using orvel::testing::make_node;
using orvel::testing::make_stub;

using Ids = std::vector<std::string>;

class GraphEdges : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts with its own graph of three
  // unconnected nodes.
  void SetUp() override {
    for (const char* id : {"a", "b", "c"}) graph.add_node(make_node(id, std::string("node ") + id));
  }
  MemoryGraph graph;
};

TEST_F(GraphEdges, AddRefusalsComeBeforeAnyChange) {
  graph.add_edge(make_edge("e", "a", "b"));
  // Catches the common base class, since the refusals need not share one type, and compares the
  // whole message to tell which check refused.
  auto expect_refusal = [&](const std::shared_ptr<orvel::core::MemoryEdge>& e, const std::string& msg) {
    try {
      graph.add_edge(e);
      ADD_FAILURE() << "no refusal for " << msg;
    } catch (const orvel::base::Error& err) {
      EXPECT_EQ(std::string(err.what()), msg);
    }
  };
  expect_refusal(make_edge("e", "b", "c"), "Edge with ID e already exists");
  // Both ends are missing here and the source is the one reported, so it is checked first. In the
  // line above both ends exist, which leaves the taken id as the only fault.
  expect_refusal(make_edge("f", "x", "y"), "Source node x not found");
  expect_refusal(make_edge("f", "a", "y"), "Target node y not found");
  EXPECT_EQ(graph.edge_count(), 1u);
  EXPECT_FALSE(graph.has_edge("f"));
  EXPECT_EQ(graph.graph_link_count(), 1u);
}

// The graph keeps one undirected link for a pair however many edges join it. The link counts its
// edges and goes away only with the last of them.
TEST_F(GraphEdges, TwoEdgesOfOnePairShareOneLinkThatOutlivesEither) {
  graph.add_edge(make_edge("ab", "a", "b"));
  graph.add_edge(make_edge("ba", "b", "a", RelationshipType::CAUSAL));
  EXPECT_EQ(graph.graph_link_count(), 1u);
  EXPECT_EQ(graph.graph_link_multiplicity("a", "b"), 2u);
  // The link names one of its edges, at this point the one added last. When "ba" is removed below,
  // the name must fall back to "ab" and not keep pointing at a removed edge.
  EXPECT_EQ(graph.graph_link_edge_id("b", "a"), std::optional<std::string>("ba"));
  // Connections and neighbours are counted by link, so two edges between a and b make one;
  // get_edges_for_node still lists both.
  EXPECT_EQ(graph.get_connection_count("a"), 1u);
  EXPECT_EQ(graph.get_neighbors("a").size(), 1u);
  EXPECT_EQ(graph.get_edges_for_node("a").size(), 2u);
  auto between = graph.get_edge_between("a", "b");
  ASSERT_TRUE(between);
  // Either edge is a valid answer, so the test does not tie the graph to one of them.
  EXPECT_TRUE(between->id == "ab" || between->id == "ba");

  graph.remove_edge("ba");
  EXPECT_TRUE(graph.graph_has_link("a", "b")) << "the other edge still joins the pair";
  EXPECT_EQ(graph.graph_link_edge_id("a", "b"), std::optional<std::string>("ab"));
  EXPECT_EQ(graph.get_edge_between("b", "a")->id, "ab");
  graph.remove_edge("ab");
  EXPECT_FALSE(graph.graph_has_link("a", "b"));
  EXPECT_EQ(graph.get_edge_between("a", "b"), nullptr);
  EXPECT_EQ(graph.get_connection_count("a"), 0u);
}

TEST_F(GraphEdges, LoopsAndNeighbourOrder) {
  graph.add_edge(make_edge("ac", "a", "c"));
  graph.add_edge(make_edge("aa", "a", "a"));
  graph.add_edge(make_edge("ab", "a", "b"));
  // Neighbours come in the order in which their links were made, and a loop lists the node as its
  // own neighbour.
  EXPECT_EQ(graph.graph_neighbors("a"), (Ids{"c", "a", "b"}));
  // c and b give one each and the loop gives two: 1 + 1 + 2 = 4.
  EXPECT_EQ(graph.get_connection_count("a"), 4u) << "a loop counts twice";
  EXPECT_EQ(graph.get_edge_between("a", "a"), nullptr);
  graph.remove_edge("ac");
  graph.add_edge(make_edge("ca", "c", "a"));
  EXPECT_EQ(graph.graph_neighbors("a"), (Ids{"a", "b", "c"})) << "a link made again goes last";
  EXPECT_TRUE(graph.get_neighbors("ghost").empty());
  EXPECT_EQ(graph.get_connection_count("ghost"), 0u);
}

TEST_F(GraphEdges, RemoveRecordsTheDeletionAndIteratesACopy) {
  graph.add_edge(make_edge("ab", "a", "b"));
  graph.add_edge(make_edge("bc", "b", "c"));
  // The list is a copy taken before the removal, so it still has two entries afterwards. A caller
  // may therefore remove edges while walking it.
  auto edges = graph.all_edges();
  EXPECT_NE(graph.remove_edge("ab"), nullptr);
  EXPECT_EQ(graph.remove_edge("ab"), nullptr);
  EXPECT_EQ(edges.size(), 2u);
  EXPECT_TRUE(graph.delta_contains(DeltaSet::deleted_edges, "ab"));
  EXPECT_FALSE(graph.delta_contains(DeltaSet::added_edges, "ab"));
  EXPECT_FALSE(graph.delta_contains(DeltaSet::dirty_edges, "ab"));
  // Adding the id again cancels the recorded deletion, as it does for nodes.
  graph.add_edge(make_edge("ab", "a", "b"));
  EXPECT_FALSE(graph.delta_contains(DeltaSet::deleted_edges, "ab"));
  EXPECT_THROW(graph.update_edge(make_edge("zz", "a", "b")), orvel::base::KeyError);
  EXPECT_THROW(graph.set_edge_weight("zz", 0.3), orvel::base::KeyError);
}

TEST_F(GraphEdges, EdgeRefsReachTheEdgesHeldNowUnderTheirIds) {
  // Edges e0..e3 are listed; `change` runs between the list and the walk.
  struct Case {
    const char* name;
    std::function<void(MemoryGraph&)> change;
    Ids visited;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](MemoryGraph&) {}, {"e0", "e1", "e2", "e3"}},
      {"a record replaced",
       [](MemoryGraph& g) { g.update_edge(make_edge("e1", "b", "c", RelationshipType::SUPPORTS, 0.8)); },
       {"e0", "e1", "e2", "e3"}},
      {"removed", [](MemoryGraph& g) { g.remove_edge("e2"); }, {"e0", "e1", "e3"}},
      {"removed, its place taken by another edge",
       [](MemoryGraph& g) {
         // Two edges go and two new ones come, so a new edge may occupy the place of an old one. A
         // reference must be matched by id as well as by place, or "late" or "later" would be
         // visited by mistake.
         g.remove_edge("e2");
         g.remove_edge("e0");
         g.add_edge(make_edge("late", "c", "a"));
         g.add_edge(make_edge("later", "c", "b"));
       },
       {"e1", "e3"}},
      {"cleared and filled again with other edges",
       [](MemoryGraph& g) {
         // After clear() none of the old ids exist, so all four references lead nowhere even
         // though new edges are present.
         g.clear();
         for (const char* id : {"a", "b", "c"}) g.add_node(make_node(id, std::string("node ") + id));
         g.add_edge(make_edge("x0", "a", "b"));
         g.add_edge(make_edge("x1", "b", "c"));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph g;
    for (const char* id : {"a", "b", "c"}) g.add_node(make_node(id, std::string("node ") + id));
    for (int i = 0; i < 4; ++i)
      g.add_edge(make_edge("e" + std::to_string(i), i % 2 ? "b" : "a", i % 2 ? "c" : "b"));
    const auto refs = g.edge_refs();
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_EQ(refs[2].id_text(), "e2");
    c.change(g);
    // Earlier additions and changes are wiped from the delta sets, so that the dirty marks checked
    // below come from the walk.
    g.clear_pending_changes();
    Ids visited;
    // The callback receives the index of the reference and the edge held now, and its return value
    // says whether to store the change. References whose edge is gone are passed over without
    // being reported as failed.
    const auto failed = g.update_held_edges(refs, [&](std::size_t i, orvel::core::MemoryEdge& edge) {
      EXPECT_EQ(edge.id, refs[i].id_text());
      EXPECT_EQ(&edge, g.get_edge(edge.id).get());
      visited.push_back(edge.id);
      edge.weight.current = 0.25;
      return edge.id != "e3";  // e3 is visited but not stored
    }, {.blob_changed = false, .emit_events = false});
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(visited, c.visited);
    for (const std::string& id : visited) {
      EXPECT_EQ(g.delta_contains(DeltaSet::dirty_edges, id), id != "e3") << id;
      // The snapshot follows stored changes only. For e3 the weight on the object is 0.25 too, but
      // as the callback returned false, neither the snapshot nor the dirty mark was updated.
      EXPECT_EQ(g.edge_weight_snapshot(id) == 0.25, id != "e3") << id;
      EXPECT_FALSE(g.delta_contains(DeltaSet::blob_changed_edges, id)) << id;
    }
    // Edges outside the walk must not have been touched, which catches a reference that reached
    // the wrong edge.
    for (const auto& edge : g.all_edges()) {
      if (std::find(visited.begin(), visited.end(), edge->id) == visited.end()) {
        EXPECT_NE(edge->weight.current, 0.25) << edge->id;
      }
    }
  }
}

TEST_F(GraphEdges, StoringHeldEdgesWithEventsAnnouncesEachAsUpdateEdgeDoes) {
  auto sink = std::make_shared<orvel::testing::RecordingSink>();
  graph.add_edge(make_edge("ab", "a", "b"));
  graph.add_edge(make_edge("bc", "b", "c"));
  // The sink is attached only after the edges were added, so it records nothing but the updates.
  graph.set_event_bus(sink);
  const auto refs = graph.edge_refs();
  graph.update_held_edges(refs, [](std::size_t, orvel::core::MemoryEdge& edge) {
    edge.weight.current = edge.id == "ab" ? 0.25 : 0.5;
    return true;
  });
  // "ab" falls from 0.5 to 0.25 and is announced as updated and then as decayed. "bc" is set to
  // the 0.5 it already had, so it is announced as updated only.
  EXPECT_EQ(sink->kinds(), (Ids{"EDGE_UPDATED", "EDGE_DECAYED", "EDGE_UPDATED"}));
  EXPECT_EQ(sink->events[1].second["old_weight"], 0.5);
  EXPECT_EQ(sink->events[1].second["new_weight"], 0.25);
  EXPECT_TRUE(graph.delta_contains(DeltaSet::blob_changed_edges, "bc"));
}

TEST_F(GraphEdges, ComponentsAndSnapshot) {
  graph.add_node(make_node("d", "node d"));
  graph.add_edge(make_edge("ab", "a", "b"));
  graph.add_edge(make_edge("dc", "d", "c"));
  auto comps = graph.graph_connected_components();
  ASSERT_EQ(comps.size(), 2u);
  // Only the order inside a component is left open here, hence the sort. The component of a is
  // still expected first.
  std::sort(comps[0].begin(), comps[0].end());
  EXPECT_EQ(comps[0], (Ids{"a", "b"}));
  auto snap = graph.id_graph_snapshot();
  EXPECT_EQ(snap.ids, (Ids{"a", "b", "c", "d"}));
  // The snapshot speaks in positions: entry 3 is d, and its neighbour 2 is c. link_edge_ids runs
  // parallel to neighbors and names the edge behind each link.
  EXPECT_EQ(snap.neighbors[3], std::vector<std::uint32_t>{2});
  EXPECT_EQ(snap.link_edge_ids[3], Ids{"dc"});
}

TEST_F(GraphEdges, DerivationWritesProvenanceEdgesAndMarksTheNode) {
  auto d = make_node("d", "derived node");
  graph.add_node(d);
  graph.delta_clear(DeltaSet::dirty_nodes);
  LogCapture logs;
  // The four sources show the rules apart. "d" cites itself and is dropped, the second "a" yields
  // no second edge, and "ghost" has no node to link to. Yet derived_from keeps "a", "a", "ghost"
  // as given, so provenance may name more than the edges show.
  auto edges = graph.record_derivation(d, {"d", "a", "a", "ghost"}, DerivationMethod::EXTRACTION,
                                       OriginType::LLM_GENERATED);
  EXPECT_TRUE(logs.contains("record_derivation: dropping self-citation for d"));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0]->source_node, "d");
  EXPECT_EQ(edges[0]->target_node, "a");
  EXPECT_EQ(edges[0]->relationship.type, RelationshipType::DERIVES_FROM);
  EXPECT_EQ(*edges[0]->relationship.subtype, "extraction");
  EXPECT_FALSE(edges[0]->relationship.bidirectional);
  EXPECT_EQ(d->provenance->derived_from, (Ids{"a", "a", "ghost"}));
  EXPECT_EQ(d->provenance->origin_type, OriginType::LLM_GENERATED);
  EXPECT_TRUE(graph.delta_contains(DeltaSet::dirty_nodes, "d")) << "the provenance must be saved";
  // Any edge between the pair already counts.
  graph.add_edge(make_edge("bd", "b", "d"));
  // "bd" runs from b to d, against the direction of a derivation, and still prevents a new edge.
  // The provenance is replaced all the same, so an empty result does not mean that nothing was
  // recorded.
  EXPECT_TRUE(graph.record_derivation(d, {"b", "a"}, DerivationMethod::SYNTHESIS).empty());
  EXPECT_EQ(d->provenance->derived_from, (Ids{"b", "a"}));
}

// Cascading is the default, also for an unknown child or one that does not name the parent. Only a
// child made from the parent by inference or abstraction is exempt.
TEST_F(GraphEdges, CascadesFromTable) {
  auto child = make_node("child", "a derived child");
  graph.add_node(child);
  EXPECT_TRUE(graph._cascades_from("ghost", "a"));
  EXPECT_TRUE(graph._cascades_from("child", "a")) << "provenance does not name the parent";
  for (auto [m, expected] : std::vector<std::pair<DerivationMethod, bool>>{
           {DerivationMethod::SUMMARIZATION, true}, {DerivationMethod::EXTRACTION, true},
           {DerivationMethod::SYNTHESIS, true}, {DerivationMethod::INFERENCE, false},
           {DerivationMethod::ABSTRACTION, false}, {DerivationMethod::NONE, true}}) {
    child->set_derived_provenance({"a"}, m);
    EXPECT_EQ(graph._cascades_from("child", "a"), expected) << m;
  }
}

TEST_F(GraphEdges, ClustersMembershipAndBoundaries) {
  auto ca = std::make_shared<Cluster>(ClusterFields{.id = std::string("A")});
  auto cb = std::make_shared<Cluster>(ClusterFields{.id = std::string("B")});
  graph.add_cluster(ca);
  graph.add_cluster(cb);
  EXPECT_THROW(graph.add_cluster(std::make_shared<Cluster>(ClusterFields{.id = std::string("A")})),
               orvel::base::ValueError);
  EXPECT_THROW(graph.update_cluster(std::make_shared<Cluster>(ClusterFields{.id = std::string("Z")})),
               orvel::base::KeyError);
  // Adding the clusters made them dirty, so the set is emptied to let the count of two below come
  // from the assignments alone.
  graph.delta_clear(DeltaSet::dirty_clusters);
  graph.assign_node_to_cluster("a", "A");
  // A node belongs to one cluster at a time, so the second assignment is a move. A returns to 0
  // nodes, B has 1, and both must be saved.
  graph.assign_node_to_cluster("a", "B");
  EXPECT_EQ(ca->node_count, 0);
  EXPECT_EQ(cb->node_count, 1);
  EXPECT_EQ(cb->child_ids, Ids{"a"});
  EXPECT_TRUE(ca->child_ids.empty());
  EXPECT_EQ(graph.get_cluster_for_node("a"), cb);
  EXPECT_EQ(graph.delta_ids(DeltaSet::dirty_clusters).size(), 2u);
  EXPECT_TRUE(graph.delta_contains(DeltaSet::blob_changed_nodes, "a"));
  try {
    // Both the node and the cluster are unknown; the message shows that the node is looked up
    // first.
    graph.assign_node_to_cluster("ghost", "nope");
    FAIL();
  } catch (const orvel::base::KeyError& e) {
    EXPECT_STREQ(e.what(), "Node ghost not found");
  }
  // A boundary belongs to an unordered pair. With B-A present, A-B is a duplicate, and both orders
  // find the same object.
  graph.add_cluster_boundary(std::make_shared<ClusterBoundary>("B", "A"));
  try {
    graph.add_cluster_boundary(std::make_shared<ClusterBoundary>("A", "B"));
    FAIL();
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Boundary between A and B already exists");
  }
  EXPECT_EQ(graph.get_cluster_boundary("A", "B"), graph.get_cluster_boundary("B", "A"));
  EXPECT_EQ(graph.list_cluster_boundaries().size(), 1u);
  EXPECT_TRUE(graph.get_gateway_nodes(std::string("nope")).empty());
}

// Lists of active nodes and of neighbours include stubs as they are. Paging in every node of such
// a list would load records the caller may not need.
TEST(GraphNeighbourReads, StubsComeBackAsStubs) {
  MemoryGraph g;
  g.add_node(make_stub("s"), false, false);
  g.add_node(make_node("n", "a full node"), true);
  g.add_edge(make_edge("sn", "s", "n"));
  auto active = g.get_active_nodes();
  EXPECT_EQ(active.size(), 2u);
  auto neighbours = g.get_neighbors("n");
  ASSERT_EQ(neighbours.size(), 1u);
  EXPECT_FALSE(neighbours[0]->_materialized);
  EXPECT_FALSE(g.is_materialized_id("s"));
  EXPECT_TRUE(g.get_nodes_by_state(NodeState::DECAYED).empty());
}

TEST(GraphEdgeEvents, AnUnorderedWeightIsNeitherARiseNorAFall) {
  auto sink = std::make_shared<orvel::testing::RecordingSink>();
  MemoryGraph g(sink);
  g.add_node(make_node("a", "node a"));
  g.add_node(make_node("b", "node b"));
  auto edge = make_edge("ab", "a", "b");
  g.add_edge(edge);
  sink->events.clear();
  // NaN compares false with every number, so the new weight is neither above nor below the old
  // one. Only the plain update is announced, with no event for a rise or a fall.
  edge->weight.current = std::numeric_limits<double>::quiet_NaN();
  g.update_edge(edge);
  EXPECT_EQ(sink->kinds(), std::vector<std::string>{"EDGE_UPDATED"});
}

}  // namespace
