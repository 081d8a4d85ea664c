// Writing a run into the memory graph, incremental placement of new nodes,
// and the merge and split suggestions.
#include <gtest/gtest.h>

#include "clustering/cluster_test_support.hpp"

namespace {

using namespace orvel::testing;  // NOLINT
using orvel::core::DeltaSet;
using orvel::core::MemoryGraph;

TEST(ClusterGraphWrite, ClustersNodesAndBoundariesReachTheGraph) {
  MemoryGraph g;
  GraphBuilder b(g);
  b.nodes(ids("a", 3)).nodes(ids("b", 3)).edge("a0", "b0");
  // Building the graph leaves pending changes of its own. Clearing them here means that the delta
  // checks below see only what the detection run wrote.
  g.clear_pending_changes();
  ClusterDetector d(g, nullptr, fixed({{"a0", "a1", "a2", "gone"}, ids("b", 3)}));
  ASSERT_EQ(d.detect(), 2u);
  const auto a = cluster_of(d, "a0");
  // This compares pointers and not contents: a later change made through the detector is visible
  // in the graph as well.
  EXPECT_EQ(g.get_cluster(a->id), a) << "the graph shares the detector's record";
  EXPECT_EQ(g.node_cluster_entry("a1"), a->id);
  EXPECT_EQ(g.get_node("a1")->cluster_id, a->id);
  EXPECT_FALSE(g.node_cluster_entry("gone").has_value()) << "a node the graph lacks is passed over";
  // The detector's own node map keeps every id of the community, so it can name a cluster for a
  // node that the graph does not hold.
  EXPECT_EQ(d.get_cluster_for_node("gone"), a);
  EXPECT_EQ(g.list_cluster_boundaries(), d.boundaries());
  // Node fields are set without entering the pending-change sets; clusters are.
  EXPECT_EQ(g.delta_size(DeltaSet::dirty_nodes), 0u);
  EXPECT_EQ(g.delta_size(DeltaSet::blob_changed_nodes), 0u);
  EXPECT_TRUE(g.delta_contains(DeltaSet::dirty_clusters, a->id));
}

// The second run keeps clusters A and B, adds C and recounts the crossings between A and B. The
// detector's boundary goes from 1 to 2 with the new edge, while the record already in the graph
// stays the same object and still says 1. Current counts must therefore be read from the detector.
TEST(ClusterGraphWrite, KeptClustersAreUpdatedAndHeldBoundariesKept) {
  MemoryGraph g;
  GraphBuilder b(g);
  b.nodes(ids("a", 3)).nodes(ids("b", 3)).nodes(ids("c", 3)).edge("a0", "b0");
  auto facility = fixed({ids("a", 3), ids("b", 3)});
  ClusterDetector d(g, nullptr, facility);
  d.detect();
  const auto a = cluster_of(d, "a0");
  const auto b_cluster = cluster_of(d, "b0");
  const auto held = g.get_cluster_boundary(a->id, b_cluster->id);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->crossing_edge_count, 1);

  // Without this the cluster would still be marked dirty from the first run, and the check for an
  // update would prove nothing.
  g.clear_pending_changes();
  b.edge("a1", "b1");
  facility->communities = {ids("c", 3)};
  EXPECT_EQ(d.detect(false), 3u);
  EXPECT_TRUE(g.delta_contains(DeltaSet::dirty_clusters, a->id)) << "updated";
  EXPECT_EQ(d.get_boundary(a->id, b_cluster->id)->crossing_edge_count, 2);
  EXPECT_EQ(g.get_cluster_boundary(a->id, b_cluster->id), held) << "the graph keeps its record";
  EXPECT_EQ(held->crossing_edge_count, 1);
}

// Setting fields on an opened node would be lost if the result were not written back to the stored
// one. The test therefore reads a0 again through both getters after the run and expects the
// cluster id and the gateway mark to be there.
TEST(ClusterGraphWrite, UnderInMemorySealingTheHeldNodeIsWritten) {
  auto sealer = std::make_shared<FakeSealer>();
  MemoryGraph g(nullptr, sealer);
  GraphBuilder b(g);
  b.nodes(ids("a", 3)).nodes(ids("b", 3));
  for (const auto& id : ids("a", 3)) {
    auto n = g.get_node(id);
    n->sensitivity = "high";
    // Handing the node back with its new sensitivity is the step that brings the sealer in.
    g.update_node(n);
  }
  b.edge("a0", "b0").edge("a0", "b1");
  ClusterDetector d(g, nullptr, fixed({ids("a", 3), ids("b", 3)}));
  d.detect();
  ASSERT_EQ(sealer->sealed.count("a0"), 1u) << "still sealed";
  // What the node map holds (opened for the read) carries the fields.
  const auto stored = g.get_node_thin("a0");
  EXPECT_EQ(stored->cluster_id, cluster_of(d, "a0")->id);
  EXPECT_TRUE(stored->is_gateway);
  EXPECT_TRUE(g.get_node("a0")->is_gateway);
  // Only a0 has two neighbours in another cluster; b0 and b1 have one each.
  ASSERT_EQ(g.get_gateway_nodes().size(), 1u);
}

// ---------------------------------------------------------------------------
// Incremental placement

// A kept detector with clusters A (a0..a4), B (b0..b3), C (c0..c1).
struct Placed {
  MemoryGraph g;
  GraphBuilder b{g};
  // The detector is declared after the graph it works on, and it can be built before any node
  // exists because detect() runs only at the end of the constructor body.
  ClusterDetector d;
  Placed() : d(g, nullptr, fixed({ids("a", 5), ids("b", 4), ids("c", 2)})) {
    b.nodes(ids("a", 5)).nodes(ids("b", 4)).nodes(ids("c", 2));
    d.detect();
  }
  // A new node joined to the given neighbours, in order.
  void add(const std::string& id, const std::vector<std::string>& neighbors) {
    b.node(id);
    // The edges go in after the detection, so they affect only the placement of the new node.
    // Their order matters too, since it decides ties.
    for (const auto& n : neighbors) b.edge(id, n);
  }
};

// A tie goes to the cluster of the neighbour met first, which is why the two 2-2 rows differ only
// in order. The gateway mark counts distinct other clusters here, not neighbours: four neighbours
// in B count as one cluster and give no mark, while one each in B and C count as two and do.
TEST(ClusterIncremental, TheMostCommonNeighbourClusterWins) {
  struct Case {
    const char* what;
    std::vector<std::string> neighbors;
    const char* cluster_of_node;  // a member of the expected cluster
    bool gateway;
  };
  const Case table[] = {
      {"3A+1B", {"a0", "a1", "b0", "a2"}, "a0", false},
      {"3A+1B+1C", {"a0", "c0", "a1", "b0", "a2"}, "a0", true},
      {"5A+4B", {"b0", "a0", "b1", "a1", "b2", "a2", "b3", "a3", "a4"}, "a0", false},
      {"2A+2B, A first", {"a0", "b0", "b1", "a1"}, "a0", false},
      {"2B+2A, B first", {"b0", "a0", "a1", "b1"}, "b0", false},
  };
  for (const Case& c : table) {
    Placed p;
    p.add("new", c.neighbors);
    const auto target = cluster_of(p.d, c.cluster_of_node);
    // The count is copied before the update because the target is a shared record that the update
    // changes in place.
    const auto before = target->node_count;
    EXPECT_EQ(p.d.incremental_update({"new"}), std::vector<std::string>{"new"}) << c.what;
    EXPECT_EQ(cluster_of(p.d, "new"), target) << c.what;
    EXPECT_EQ(target->node_count, before + 1) << c.what;
    EXPECT_EQ(target->child_ids.back(), "new") << c.what;
    EXPECT_EQ(p.g.get_node("new")->cluster_id, target->id) << c.what;
    EXPECT_EQ(p.g.node_cluster_entry("new"), target->id) << c.what;
    EXPECT_EQ(p.g.get_node("new")->is_gateway, c.gateway) << c.what;
    EXPECT_EQ(target->is_gateway("new"), c.gateway) << c.what;
  }
}

// Three cases are left out: a node with no neighbours, one whose only neighbour has no cluster,
// and an id the graph does not hold. None of them raises an error; they are simply missing from
// the returned list.
TEST(ClusterIncremental, NodesWithoutClusteredNeighboursAreLeftOut) {
  Placed p;
  p.add("lonely", {});
  p.b.node("free");
  p.add("beside_free", {"free"});
  EXPECT_TRUE(p.d.incremental_update({"lonely", "beside_free", "not_a_node"}).empty());
  EXPECT_EQ(p.d.get_cluster_for_node("lonely"), nullptr);
  EXPECT_FALSE(p.g.get_node("lonely")->cluster_id.has_value());
}

// Ids are handled in the order given, in a single pass. "second" can be placed only through
// "first", so it succeeds when "first" comes earlier. In the reverse order it is skipped and not
// tried again.
TEST(ClusterIncremental, EarlierPlacementsCountForLaterOnes) {
  for (bool first_then_second : {true, false}) {
    Placed p;
    p.add("first", {"a0"});
    p.add("second", {"first"});
    const std::vector<std::string> order =
        first_then_second ? std::vector<std::string>{"first", "second"} : std::vector<std::string>{"second", "first"};
    const auto placed = p.d.incremental_update(order);
    if (first_then_second) {
      EXPECT_EQ(placed, order);
      EXPECT_EQ(cluster_of(p.d, "second"), cluster_of(p.d, "a0"));
    } else {
      EXPECT_EQ(placed, std::vector<std::string>{"first"});
      EXPECT_EQ(p.d.get_cluster_for_node("second"), nullptr);
    }
  }
}

// With no clusters to join, the call turns into a full detection. The four-node graph is too small
// for one, so the result is empty.
TEST(ClusterIncremental, ADetectorWithoutClustersRunsADetection) {
  MemoryGraph small;
  GraphBuilder(small).nodes(ids("n", 4)).clique(ids("n", 4));
  ClusterDetector none(small);
  EXPECT_TRUE(none.incremental_update({"n0"}).empty());

  MemoryGraph g;
  GraphBuilder(g).nodes(ids("n", 6));
  ClusterDetector d(g, nullptr, fixed({ids("n", 2), ids("n", 3, 2)}));
  // After such a detection the result lists all nodes that were clustered, n0 to n4, and not the
  // id asked for. n5 is in neither community and is missing.
  EXPECT_EQ(d.incremental_update({"n5"}), ids("n", 5));
}

// ---------------------------------------------------------------------------
// Suggestions

TEST(ClusterSuggestions, MergeAboveSeventyPercentAffinityBestFirst) {
  MemoryGraph g;
  GraphBuilder b(g);
  b.nodes(ids("a", 2)).nodes(ids("b", 2)).nodes(ids("c", 2)).nodes(ids("d", 2));
  // The four edges form a ring over the clusters, so exactly four pairs share a boundary.
  b.edge("a0", "b0").edge("b0", "c0").edge("c0", "d0").edge("d0", "a0");
  ClusterDetector d(g, nullptr, fixed({ids("a", 2), ids("b", 2), ids("c", 2), ids("d", 2)}));
  d.detect();
  const auto boundaries = d.boundaries();
  ASSERT_EQ(boundaries.size(), 4u);
  // The scores are written straight into the shared boundary records, and suggest_merge reads them
  // from there. 0.7 itself is not enough, so three pairs remain, sorted as 0.9, 0.8, 0.71.
  const double scores[] = {0.7, 0.71, 0.9, 0.8};
  for (std::size_t i = 0; i < 4; ++i) boundaries[i]->affinity_score = scores[i];
  const auto merges = d.suggest_merge();
  ASSERT_EQ(merges.size(), 3u);
  EXPECT_EQ(merges[0].affinity_score, 0.9);
  EXPECT_EQ(merges[0].cluster_a_id, boundaries[2]->cluster_a_id);
  EXPECT_EQ(merges[1].affinity_score, 0.8);
  EXPECT_EQ(merges[2].affinity_score, 0.71);
}

TEST(ClusterSuggestions, SplitLargeIncoherentClustersLowestFirst) {
  MemoryGraph g;
  GraphBuilder(g).nodes(ids("n", 8));
  ClusterDetector d(g, nullptr, fixed({ids("n", 2), ids("n", 2, 2), ids("n", 2, 4), ids("n", 2, 6)}));
  d.detect();
  const auto clusters = d.clusters();
  // A split needs at least 10 nodes and a coherence below 0.3. The second row fails with exactly
  // 0.3 and the third with 9 nodes. The other two qualify, and 0.05 comes before 0.29.
  const std::pair<std::int64_t, double> set[] = {{10, 0.29}, {10, 0.3}, {9, 0.1}, {12, 0.05}};
  for (std::size_t i = 0; i < 4; ++i) {
    // Each cluster really has two members. The suggestion relies on the stored node_count and
    // score and does not recount, so overwriting these fields is enough.
    clusters[i]->node_count = set[i].first;
    clusters[i]->coherence_score = set[i].second;
  }
  const auto splits = d.suggest_split();
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits[0].cluster_id, clusters[3]->id);
  EXPECT_EQ(splits[1].cluster_id, clusters[0]->id);
  EXPECT_EQ(splits[1].coherence_score, 0.29);
}

}  // namespace
