// Boundaries between clusters, nesting and the per-cluster statistics.
#include <gtest/gtest.h>

#include "clustering/cluster_test_support.hpp"
#include "orvel/base/errors.hpp"

namespace {

using namespace orvel::testing;  // NOLINT
using orvel::core::ClusterLevel;
using orvel::core::MemoryGraph;

// Runs the cluster detector on small graphs whose communities are dictated by a stub, so the
// checks concern what the detector derives from communities and not how they are found. The
// boundary tests run detect() once and compare the records with ratios worked out by hand. The
// hierarchy tests and one statistics test keep the detector, swap the stub's communities and call
// detect(false), which leaves the earlier clusters in place for new ones to nest under.
TEST(ClusterBoundaries, PermeabilityAndAffinity) {
  struct Case {
    int size_a, size_b, crossings;
    double permeability, affinity;
  };
  // For 4x3 with two crossings, permeability is 0.5 + 2 * 2 / 12 = 0.83, where 12 is the number of
  // possible cross pairs; six crossings would give 1.5 and are capped at 1.0. The affinities fit
  // crossings over the pairs inside the larger cluster: 2 / 6 for four members, 3 / 190 for
  // twenty. Two single-member clusters have no such pairs, yet 1.0 is expected.
  const Case table[] = {
      {4, 3, 2, 0.5 + 2.0 * 2 / 12, 2.0 / 6},
      {4, 3, 6, 1.0, 1.0},
      {1, 1, 1, 1.0, 1.0},
      {10, 20, 3, 0.53, 3.0 / 190},
  };
  for (const Case& c : table) {
    MemoryGraph g;
    GraphBuilder b(g);
    const auto a = ids("a", c.size_a);
    const auto bb = ids("b", c.size_b);
    b.nodes(a).nodes(bb).nodes(ids("pad", 3));
    // Yields a new pair for each k below size_a * size_b: with sizes 4 and 3, k = 0..3 join a0..a3
    // to b0, and k = 4 joins a0 to b1.
    for (int k = 0; k < c.crossings; ++k) b.edge(a[k % c.size_a], bb[(k / c.size_a) % c.size_b]);
    b.edge("pad0", "pad1");  // no cluster at either end
    ClusterDetectorConfig config;
    // The 1x1 row needs clusters of a single member to be kept.
    config.min_cluster_size = 1;
    ClusterDetector d(g, &config, fixed({a, bb}));
    ASSERT_EQ(d.detect(), 2u);
    ASSERT_EQ(d.boundaries().size(), 1u);
    const auto boundary = d.boundaries()[0];
    EXPECT_EQ(boundary->crossing_edge_count, c.crossings);
    EXPECT_NEAR(boundary->permeability, c.permeability, 1e-12) << c.size_a << "x" << c.size_b;
    EXPECT_NEAR(boundary->affinity_score, c.affinity, 1e-12) << c.size_a << "x" << c.size_b;
    // The lookup takes the two ids in either order, though the record stores the smaller one
    // first.
    EXPECT_EQ(d.get_boundary(boundary->cluster_b_id, boundary->cluster_a_id), boundary);
    EXPECT_LT(boundary->cluster_a_id, boundary->cluster_b_id);
    EXPECT_EQ(g.get_cluster_boundary(boundary->cluster_a_id, boundary->cluster_b_id), boundary);
  }
}

TEST(ClusterBoundaries, EdgesInBothDirectionsMeetInOneBoundary) {
  MemoryGraph g;
  GraphBuilder b(g);
  b.nodes(ids("a", 3)).nodes(ids("b", 3));
  b.edge("b0", "a0").edge("a1", "b1").edge("a0", "a2");  // the last stays inside A
  ScriptedIdDetector d(g, nullptr, fixed({ids("b", 3), ids("a", 3)}));
  // The ids are handed out in descending order, so the ends of the boundary have to come from
  // comparing ids, not from the order of creation or the direction of an edge.
  d.scripted = {"cluster_bbbbbbbb", "cluster_aaaaaaaa"};
  d.detect();
  ASSERT_EQ(d.boundaries().size(), 1u);
  const auto boundary = d.boundaries()[0];
  EXPECT_EQ(boundary->cluster_a_id, "cluster_aaaaaaaa");
  EXPECT_EQ(boundary->cluster_b_id, "cluster_bbbbbbbb");
  EXPECT_EQ(boundary->crossing_edge_count, 2);
  // Gateways are both ends of each crossing edge, so a2 and b2 stay out. Sets are compared because
  // the order of the list is not checked.
  EXPECT_EQ(std::set<std::string>(boundary->gateway_node_ids.begin(), boundary->gateway_node_ids.end()),
            (std::set<std::string>{"a0", "a1", "b0", "b1"}));
}

TEST(ClusterBoundaries, ClustersWithoutCrossingEdgesHaveNone) {
  MemoryGraph g;
  GraphBuilder b(g);
  b.nodes(ids("a", 3)).nodes(ids("b", 3)).node("free").clique(ids("a", 3)).edge("b0", "free");
  ClusterDetector d(g, nullptr, fixed({ids("a", 3), ids("b", 3)}));
  d.detect();
  EXPECT_TRUE(d.boundaries().empty());
  EXPECT_TRUE(g.list_cluster_boundaries().empty());
}

// ---------------------------------------------------------------------------
// Hierarchy: a kept detector run again without clearing nests a new cluster
// under an older, larger one it mostly lies in.

struct Nesting {
  // The graph, the stub and the config stand before the detector because members are destroyed in
  // reverse order, so all three outlive it.
  MemoryGraph g;
  std::shared_ptr<FixedCommunities> facility;
  ClusterDetectorConfig config;
  std::unique_ptr<ClusterDetector> d;
  orvel::core::ClusterPtr large, small;

  // Detects n0 up to large_size, then a second cluster of small_size nodes starting at small_from.
  // The stub is changed in place, as the detector shares that object, and the second run keeps the
  // first cluster at index 0.
  Nesting(int large_size, int small_from, int small_size, ClusterDetectorConfig cfg = {}) : config(cfg) {
    GraphBuilder(g).nodes(ids("n", 80));
    facility = fixed({ids("n", large_size)});
    d = std::make_unique<ClusterDetector>(g, &config, facility);
    d->detect();
    large = d->clusters()[0];
    facility->communities = {ids("n", small_size, small_from)};
    d->detect(false);
    small = d->clusters()[1];
  }
};

TEST(ClusterHierarchy, SeventyPercentNests) {
  Nesting yes(20, 13, 10);  // n13..n22: 7 of 10 inside
  EXPECT_EQ(yes.small->parent_cluster_id, yes.large->id);
  EXPECT_EQ(yes.large->child_ids.back(), yes.small->id);
  EXPECT_EQ(yes.large->node_count, 20) << "node count unchanged";
  EXPECT_EQ(yes.large->level, ClusterLevel::DOMAIN) << "a TOPIC child raises a TOPIC parent";
  EXPECT_EQ(yes.g.get_cluster(yes.small->id)->parent_cluster_id, yes.large->id);

  // n14..n23 shares only n14..n19 with the large cluster, a share of 0.6.
  Nesting no(20, 14, 10);  // 6 of 10
  EXPECT_FALSE(no.small->parent_cluster_id.has_value());
  EXPECT_EQ(no.large->level, ClusterLevel::TOPIC);

  Nesting equal(10, 0, 10);  // the same size is never a parent
  EXPECT_FALSE(equal.small->parent_cluster_id.has_value());

  Nesting higher(60, 0, 10);  // a DOMAIN parent keeps its level
  EXPECT_EQ(higher.small->parent_cluster_id, higher.large->id);
  EXPECT_EQ(higher.large->level, ClusterLevel::DOMAIN);

  ClusterDetectorConfig capped;
  // The cap holds back the parent's rise in level, not the nesting.
  capped.max_level = 1;
  Nesting at_cap(20, 13, 10, capped);
  EXPECT_EQ(at_cap.small->parent_cluster_id, at_cap.large->id);
  EXPECT_EQ(at_cap.large->level, ClusterLevel::TOPIC);

  ClusterDetectorConfig flat;
  flat.enable_hierarchy = false;
  Nesting off(20, 13, 10, flat);
  EXPECT_FALSE(off.small->parent_cluster_id.has_value());
}

TEST(ClusterHierarchy, AnInvalidLevelStopsTheRunBeforeTheGraphIsWritten) {
  MemoryGraph g;
  GraphBuilder(g).nodes(ids("n", 30));
  ClusterDetectorConfig config;
  config.max_level = -1;
  auto facility = fixed({ids("n", 20)});
  ClusterDetector d(g, &config, facility);
  // Passes in spite of the cap of -1: a single cluster nests nowhere, so no level is raised.
  d.detect();
  // All ten nodes lie in the first cluster, so the next run nests them and reaches the invalid
  // level.
  facility->communities = {ids("n", 10)};
  try {
    d.detect(false);
    FAIL() << "expected a ValueError";
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "-1 is not a valid ClusterLevel");
  }
  EXPECT_EQ(g.cluster_count(), 1u);
}

// ---------------------------------------------------------------------------
// Statistics

TEST(ClusterStatistics, EdgeCountCoherenceAndDepth) {
  MemoryGraph g;
  GraphBuilder b(g);
  b.nodes(ids("r", 4)).nodes(ids("c", 3)).node("solo");
  b.edge("r0", "r1").edge("r1", "r2").edge("r2", "r3").edge("r3", "r0");
  b.edge("c0", "c1").edge("c1", "c2");
  ClusterDetectorConfig config;
  config.min_cluster_size = 1;
  auto facility = fixed({ids("r", 4), ids("c", 3), {"solo"}});
  ClusterDetector d(g, &config, facility);
  d.detect();
  const auto ring = cluster_of(d, "r0");
  const auto chain = cluster_of(d, "c0");
  const auto solo = cluster_of(d, "solo");
  EXPECT_EQ(chain->edge_count, 2);
  // Two edges out of the three pairs that three members can form.
  EXPECT_NEAR(chain->coherence_score, 2.0 / 3, 1e-12);
  EXPECT_EQ(solo->edge_count, 0);
  // A lone member has no pairs, and coherence is then 1.0 instead of 0 / 0.
  EXPECT_EQ(solo->coherence_score, 1.0);
  EXPECT_EQ(ring->coherence_score, 4.0 / 6);

  // A child cluster of two ring members nests in the ring: its id counts
  // among the ring's members.
  facility->communities = {{"r0", "r1"}};
  d.detect(false);
  // r0 now maps to the newer cluster, so `ring` has to be fetched before this run.
  const auto child = cluster_of(d, "r0");
  ASSERT_EQ(child->parent_cluster_id, ring->id);
  EXPECT_EQ(ring->edge_count, 4);
  // Four nodes and the child's id make five members and 10 pairs, hence 4 / 10.
  EXPECT_DOUBLE_EQ(ring->coherence_score, 0.4);
  EXPECT_EQ(ring->depth, 1);
  EXPECT_EQ(child->coherence_score, 1.0);
  EXPECT_EQ(child->depth, 0);
}

TEST(ClusterStatistics, DepthFollowsChildClustersAndCutsCycles) {
  MemoryGraph g;
  GraphBuilder(g).nodes(ids("n", 6));
  ClusterDetector d(g, nullptr, fixed({ids("n", 3), ids("n", 3, 3)}));
  d.detect();
  const auto x = d.clusters()[0];
  const auto y = d.clusters()[1];
  x->child_ids.push_back("no_such_cluster");
  d._calculate_statistics();
  // A child id that matches no cluster adds no depth.
  EXPECT_EQ(x->depth, 0);
  x->child_ids.push_back(y->id);
  y->child_ids.push_back(x->id);
  d._calculate_statistics();
  // Each walk stops on meeting its own start again: x counts 1 for y and 1 for the link back to x,
  // and a walk from y gives 2 likewise.
  EXPECT_EQ(x->depth, 2);
  EXPECT_EQ(y->depth, 2);
}

}  // namespace
