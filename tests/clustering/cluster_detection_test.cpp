// Community detection, the facility and the detection run's early stops.
#include <thread>

#include <gtest/gtest.h>

#include "clustering/cluster_test_support.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace orvel::testing;  // NOLINT
using orvel::clustering::IgraphAlgorithms;
using orvel::core::MemoryGraph;

// Two cliques of five joined by one edge.
void two_bridged_cliques(MemoryGraph& g) {
  // Each clique has ten edges inside it and only the a0-b0 edge leads out, so the intended split
  // is clear to all three algorithms.
  GraphBuilder b(g);
  b.nodes(ids("a", 5)).nodes(ids("b", 5)).clique(ids("a", 5)).clique(ids("b", 5)).edge("a0", "b0");
}

// Sets of sets are used because neither the order of the clusters nor the order of members within
// one matters to these checks.
const std::set<std::set<std::string>> kCliques = {{"a0", "a1", "a2", "a3", "a4"},
                                                  {"b0", "b1", "b2", "b3", "b4"}};

// Cluster ids and names are dropped and only the grouping of members is kept, so runs that hand
// out different ids can still be compared.
std::set<std::set<std::string>> cluster_sets(const ClusterDetector& d) {
  std::set<std::set<std::string>> out;
  for (const auto& c : d.clusters()) out.emplace(c->child_ids.begin(), c->child_ids.end());
  return out;
}

TEST(ClusterDetection, EachAlgorithmFindsTheTwoBridgedCliques) {
  for (DetectionAlgorithm algorithm : {DetectionAlgorithm::LOUVAIN, DetectionAlgorithm::LABEL_PROPAGATION,
                                       DetectionAlgorithm::GREEDY_MODULARITY}) {
    MemoryGraph g;
    two_bridged_cliques(g);
    ClusterDetectorConfig config;
    config.algorithm = algorithm;
    ClusterDetector d(g, &config);
    // This has to be an assertion that stops the test, since the lookups below need the clusters
    // to exist.
    ASSERT_EQ(d.detect(), 2u) << orvel::clustering::detection_algorithm_value(algorithm);
    EXPECT_EQ(cluster_sets(d), kCliques);
    for (const auto& c : d.clusters())
      EXPECT_EQ(c->detection_algorithm, std::string(orvel::clustering::detection_algorithm_value(algorithm)));
    EXPECT_EQ(g.cluster_count(), 2u);
    EXPECT_EQ(*g.get_node("a3")->cluster_id, cluster_of(d, "a3")->id);
  }
}

// The facility is compared with itself first, then two detector runs with each other, and finally
// the detector with the direct facility call. That last check ties the detector to the arguments
// 1.0 and 42 used here, so a change to what it passes can show up in this test.
TEST(ClusterDetection, TwoLouvainRunsAgree) {
  MemoryGraph g;
  GraphBuilder b(g);
  // A ring of ten triangles, where tie-breaking could move nodes between runs.
  b.nodes(ids("n", 30));
  for (int t = 0; t < 10; ++t) {
    const auto tri = ids("n", 3, 3 * t);
    b.clique(tri);
    // The last node of each triangle is joined to the first node of the next. For t = 9 the index
    // is (27 + 3) % 30 = 0, which closes the ring at n0.
    b.edge(tri[2], num_id("n", (3 * t + 3) % 30));
  }
  IgraphAlgorithms facility;
  const IdGraph graph = IdGraph::of(g);
  const auto first = facility.louvain_communities(graph, 1.0, 42);
  EXPECT_EQ(facility.louvain_communities(graph, 1.0, 42), first);
  ClusterDetector d(g);
  d.detect();
  const auto clusters = cluster_sets(d);
  d.detect();
  EXPECT_EQ(cluster_sets(d), clusters);
  EXPECT_EQ(clusters, as_sets(first));
}

// The facility records the name of each algorithm called. Comparing with a list of one name shows
// that the right algorithm ran, that it ran once and that no other was tried. The value 9 matches
// none of the three algorithms and is treated as louvain, also in the name stored on the cluster.
TEST(ClusterDetection, EachAlgorithmRunsOnlyItsOwn) {
  const std::pair<DetectionAlgorithm, const char*> table[] = {
      {DetectionAlgorithm::LOUVAIN, "louvain"},
      {DetectionAlgorithm::LABEL_PROPAGATION, "label_propagation"},
      {DetectionAlgorithm::GREEDY_MODULARITY, "greedy_modularity"},
      {static_cast<DetectionAlgorithm>(9), "louvain"},
  };
  for (const auto& [algorithm, name] : table) {
    MemoryGraph g;
    // The nodes have no edges, so the two clusters can come only from the fixed communities.
    GraphBuilder(g).nodes(ids("n", 6));
    auto facility = fixed({ids("n", 3), ids("n", 3, 3)});
    ClusterDetectorConfig config;
    config.algorithm = algorithm;
    ClusterDetector d(g, &config, facility);
    EXPECT_EQ(d.detect(), 2u);
    EXPECT_EQ(facility->calls, std::vector<std::string>{name});
    EXPECT_EQ(d.clusters()[0]->detection_algorithm, std::string(name));
  }
}

// Throws from every community algorithm.
class FailingCommunities : public GraphAlgorithms {
 public:
  // Only the louvain call is overridden. A greedy modularity run on this class reaches the base
  // class implementation instead.
  std::vector<Community> louvain_communities(const IdGraph&, double, std::uint64_t) override {
    throw std::runtime_error("louvain broke");
  }
};

// Both facilities fail to deliver communities, one by its own exception and one by having no such
// algorithm. In either case the detector groups the nodes by connected component, and the caller
// sees no exception.
TEST(ClusterDetection, AFailingOrMissingAlgorithmGivesTheConnectedComponentsQuietly) {
  for (auto facility : std::vector<std::shared_ptr<GraphAlgorithms>>{
           std::make_shared<FailingCommunities>(), std::make_shared<GraphAlgorithms>()}) {
    for (DetectionAlgorithm algorithm : {DetectionAlgorithm::LOUVAIN, DetectionAlgorithm::GREEDY_MODULARITY}) {
      MemoryGraph g;
      GraphBuilder b(g);
      b.nodes(ids("a", 3)).nodes(ids("b", 3)).nodes({"lone"});
      b.edge("a0", "a1").edge("a1", "a2").edge("b2", "b0").edge("b1", "b0");
      ClusterDetectorConfig config;
      config.algorithm = algorithm;
      ClusterDetector d(g, &config, facility);
      LogCapture logs;
      const auto communities = d._detect_communities();
      EXPECT_EQ(as_sets(communities),
                (std::set<std::set<std::string>>{{"a0", "a1", "a2"}, {"b0", "b1", "b2"}, {"lone"}}));
      // Quiet means that each record written on the way stays below info level.
      for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::info) << r.message;
      // There are three components, but "lone" has one member and is too small to be kept, so two
      // clusters remain. They still carry the name of the configured algorithm, not of the
      // fallback that grouped them.
      EXPECT_EQ(d.detect(), 2u);
      EXPECT_EQ(d.clusters()[0]->detection_algorithm,
                std::string(orvel::clustering::detection_algorithm_value(algorithm)));
    }
  }
}

// Four nodes are below the default minimum of five, and the size check comes before old clusters
// are cleared. A return value of 0 therefore does not mean that clusters() is empty: after n4 is
// removed the run returns 0 and the previous list stays.
TEST(ClusterDetection, TooFewNodesStopsBeforeClearing) {
  MemoryGraph g;
  GraphBuilder b(g);
  b.nodes(ids("n", 4)).clique(ids("n", 4));
  ClusterDetector d(g);
  EXPECT_EQ(d.detect(), 0u);
  EXPECT_EQ(g.cluster_count(), 0u);
  b.node("n4").edge("n3", "n4");
  EXPECT_GE(d.detect(), 1u) << "exactly five nodes are clustered";
  const auto earlier = d.clusters();
  g.remove_node("n4");
  EXPECT_EQ(d.detect(), 0u);
  EXPECT_EQ(d.clusters(), earlier) << "the earlier clusters stay listed";
}

// Five nodes pass the size check and give five communities of one node each, all too small to
// keep. The run ends with nothing stored, and the cluster that was already in the graph stays as
// the only one.
TEST(ClusterDetection, IsolatedNodesLeaveNoClusterAndTouchNothing) {
  MemoryGraph g;
  GraphBuilder(g).nodes(ids("n", 5));
  auto existing = std::make_shared<orvel::core::Cluster>();
  existing->id = "cluster_kept";
  g.add_cluster(existing);
  ClusterDetector d(g);
  EXPECT_EQ(d._detect_communities().size(), 5u);
  EXPECT_EQ(d.detect(), 0u);
  EXPECT_TRUE(d.clusters().empty());
  EXPECT_TRUE(d.node_to_cluster().empty());
  EXPECT_EQ(g.list_clusters(), std::vector<orvel::core::ClusterPtr>{existing});
}

// The index counts kept communities only. {"n0"} is dropped first, so {"n1", "n2", "n3"} gets
// index 0 and the name "semantic_0", not "semantic_1".
TEST(ClusterDetection, KeptCommunitiesAreIndexedInTheirOrder) {
  MemoryGraph g;
  GraphBuilder(g).nodes(ids("n", 6));
  ClusterDetector d(g, nullptr, fixed({{"n0"}, {"n1", "n2", "n3"}, {"n4", "n5"}}));
  EXPECT_EQ(d.detect(), 2u);
  const auto clusters = d.clusters();
  EXPECT_EQ(clusters[0]->name, "semantic_0");
  EXPECT_EQ(clusters[0]->child_ids, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(clusters[1]->name, "semantic_1");
  EXPECT_EQ(d.get_cluster_for_node("n0"), nullptr);
  EXPECT_FALSE(g.node_cluster_entry("n0").has_value());

  ClusterDetectorConfig keep_all;
  // With a minimum of one the single-node community is kept as well, which turns two clusters into
  // three.
  keep_all.min_cluster_size = 1;
  ClusterDetector all(g, &keep_all, fixed({{"n0"}, {"n1", "n2", "n3"}, {"n4", "n5"}}));
  EXPECT_EQ(all.detect(), 3u);
}

// The first run gives 2 clusters, and detect(false) adds one to the kept two, making 3.
// detect(true) empties the detector's own list and returns 1, but the graph goes from 3 to 4,
// because the same three nodes get a new cluster beside their old one.
TEST(ClusterDetection, AKeptDetectorCountsOldAndNewClusters) {
  MemoryGraph g;
  GraphBuilder(g).nodes(ids("n", 8));
  auto facility = fixed({ids("n", 3), ids("n", 2, 3)});
  ClusterDetector d(g, nullptr, facility);
  EXPECT_EQ(d.detect(), 2u);
  facility->communities = {ids("n", 3, 5)};
  EXPECT_EQ(d.detect(false), 3u);
  EXPECT_EQ(g.cluster_count(), 3u);
  EXPECT_EQ(d.detect(true), 1u);
  EXPECT_EQ(g.cluster_count(), 4u) << "the graph keeps clusters of earlier runs";
}

TEST(ClusterDetection, TextForm) {
  MemoryGraph g;
  ClusterDetector d(g);
  EXPECT_EQ(d.to_string(), "ClusterDetector(clusters=0, boundaries=0, algorithm=louvain)");
  // config() gives access to the live settings, so the change appears in the text without building
  // a new detector.
  d.config().algorithm = DetectionAlgorithm::GREEDY_MODULARITY;
  EXPECT_EQ(d.to_string(), "ClusterDetector(clusters=0, boundaries=0, algorithm=greedy_modularity)");
}

TEST(ClusterDetection, AutoClusterRunsANewDetectorUnderTheGraph) {
  MemoryGraph g;
  two_bridged_cliques(g);
  ClusterDetectorConfig config;
  config.min_nodes_for_detection = 11;
  // The graph has ten nodes, so a minimum of eleven stops the run with 0. The extra parentheses
  // keep the comma between the template arguments from splitting the macro's arguments.
  EXPECT_EQ((g.auto_cluster<ClusterDetector, ClusterDetectorConfig>(&config)), 0);
  EXPECT_EQ((g.auto_cluster<ClusterDetector, ClusterDetectorConfig>()), 2);
  EXPECT_EQ(g.cluster_count(), 2u);
}

// ---------------------------------------------------------------------------
// The facility's own operations

TEST(GraphAlgorithmsOwn, ComponentsCentralityAndInducedEdges) {
  // 0-1, 1-2, 2-2 (self-loop), 3 alone
  IdGraph g({"a", "b", "c", "d"}, {{1}, {0, 2}, {1, 2}, {}});
  GraphAlgorithms f;
  // The lists hold five entries for three edges: an ordinary edge is listed at both ends, a
  // self-loop once.
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(f.connected_components(g), (std::vector<Community>{{"a", "b", "c"}, {"d"}}));
  const std::vector<std::uint32_t> abc = {0, 1, 2};
  // Degree is divided by the number of given vertices minus one, here 2, and not by the size of
  // the whole graph. The three degrees 1, 2 and 3 become 0.5, 1.0 and 1.5.
  const auto centrality = f.degree_centrality(g, abc);
  ASSERT_EQ(centrality.size(), 3u);
  EXPECT_DOUBLE_EQ(centrality[0].second, 0.5);
  EXPECT_DOUBLE_EQ(centrality[1].second, 1.0);
  EXPECT_DOUBLE_EQ(centrality[2].second, 1.5) << "a self-loop adds two";
  EXPECT_EQ(f.induced_edge_count(g, abc), 3u);
  const std::vector<std::uint32_t> ad = {0, 3};
  EXPECT_EQ(f.induced_edge_count(g, ad), 0u);
  const std::vector<std::uint32_t> d = {3};
  // A single vertex would mean dividing by zero, so its centrality is fixed at 1.0.
  EXPECT_DOUBLE_EQ(f.degree_centrality(g, d)[0].second, 1.0);
  // Unknown ids are skipped, duplicates collapse and the result is in ascending vertex order,
  // whatever the order of the input.
  const std::vector<std::string> with_unknown = {"c", "zz", "a", "c"};
  EXPECT_EQ(g.vertices_of(with_unknown), (std::vector<std::uint32_t>{0, 2}));
  // The base class has no louvain of its own and reports that by throwing, which is what lets the
  // detector fall back to components.
  EXPECT_THROW(f.louvain_communities(g, 1.0, 42), orvel::clustering::GraphAlgorithmError);
}

TEST(GraphAlgorithmsIgraph, SelfLoopsAndEdgelessGraphs) {
  IgraphAlgorithms f;
  IdGraph loops({"a", "b", "c", "d"}, {{1, 0}, {0, 2}, {1}, {}});
  // The self-loops on a and c must not upset any algorithm, and the isolated d must still be
  // counted, so the community sizes add up to 4.
  for (const auto& communities : {f.louvain_communities(loops, 1.0, 42), f.label_propagation_communities(loops),
                                  f.greedy_modularity_communities(loops)}) {
    std::size_t members = 0;
    for (const auto& c : communities) members += c.size();
    EXPECT_EQ(members, 4u);
  }
  // With no edges to follow, each node ends up in a community of its own.
  IdGraph bare({"a", "b", "c"}, {{}, {}, {}});
  EXPECT_EQ(f.louvain_communities(bare, 1.0, 42).size(), 3u);
  EXPECT_EQ(f.greedy_modularity_communities(bare).size(), 3u);
  EXPECT_EQ(f.label_propagation_communities(bare).size(), 3u);
}

TEST(GraphAlgorithmsIgraph, AnIgraphErrorBecomesAnException) {
  IgraphAlgorithms f;
  IdGraph g({"a", "b"}, {{1}, {0}});
  // A negative resolution is refused by igraph.
  EXPECT_THROW(f.louvain_communities(g, -1.0, 42), orvel::clustering::GraphAlgorithmError);
  EXPECT_EQ(f.louvain_communities(g, 1.0, 42).size(), 1u) << "igraph still serves after an error";
}

TEST(ConcurrencyClusters, DetectorsOnTwoGraphsRunAtOnce) {
  std::vector<std::thread> threads;
  // The vector gets its full size before the threads start, so it never reallocates and each
  // thread writes only its own slot. The slots are read after all joins.
  std::vector<std::size_t> counts(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&counts, t] {
      for (int round = 0; round < 5; ++round) {
        MemoryGraph g;
        two_bridged_cliques(g);
        ClusterDetectorConfig config;
        // The five rounds use the values 0, 1, 2, 0, 1, so every thread runs all three algorithms.
        // Each round finds two clusters, which gives 10 per thread.
        config.algorithm = static_cast<DetectionAlgorithm>(round % 3);
        ClusterDetector d(g, &config);
        counts[t] += d.detect();
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t c : counts) EXPECT_EQ(c, 10u);
}

}  // namespace
