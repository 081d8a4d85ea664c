// Building clusters from communities (id, name, level, centroid, domain tags)
// and marking gateways.
#include <gtest/gtest.h>

#include "clustering/cluster_test_support.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace orvel::testing;  // NOLINT
using orvel::core::ClusterLevel;
using orvel::core::MemoryGraph;
using orvel::core::MemoryKind;

// Each pair of rows sits on the two sides of a limit: 50 members still give TOPIC and 51 give
// DOMAIN, 500 still give DOMAIN and 501 give AREA. The graph is empty here, so both the level and
// node_count follow the length of the id list and not the nodes the graph holds.
TEST(ClusterConstruction, LevelFollowsTheMemberCount) {
  const std::pair<int, ClusterLevel> table[] = {{2, ClusterLevel::TOPIC},   {50, ClusterLevel::TOPIC},
                                                {51, ClusterLevel::DOMAIN}, {500, ClusterLevel::DOMAIN},
                                                {501, ClusterLevel::AREA}};
  MemoryGraph g;
  ClusterDetector d(g);
  for (const auto& [members, level] : table) {
    auto c = d._create_cluster_from_community(ids("n", members), 0);
    EXPECT_EQ(c->level, level) << members;
    EXPECT_EQ(c->node_count, members);
    EXPECT_EQ(c->state, orvel::core::ClusterState::ACTIVE);
    EXPECT_TRUE(c->auto_detected);
    EXPECT_EQ(c->detection_algorithm, "louvain");
    // The 16 characters are the 8 of the "cluster_" prefix plus 8 lowercase hex digits. rfind with
    // position 0 works as a starts-with test, and the search from index 8 checks only the part
    // after the prefix.
    EXPECT_EQ(c->id.size(), 16u);
    EXPECT_EQ(c->id.rfind("cluster_", 0), 0u);
    EXPECT_EQ(c->id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << c->id;
  }
}

// A name is chosen in three steps: the most counted domain tag, else the most common kind joined
// to the index, else "cluster_" and the index. The index shows up in the name only when no member
// has a tag.
TEST(ClusterConstruction, Names) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> domains;  // per member; absent members when empty list of lists
    std::vector<MemoryKind> kinds;
    std::size_t index;
    const char* name;
    std::vector<std::string> tags;
  };
  // In the first row "work" is counted twice and "travel" once, so the name is "work", index 4 is
  // ignored and the tags come out by falling count. In ties, for tags and kinds alike, the value
  // met first wins, which makes member order part of the result.
  const Case table[] = {
      {"top domain", {{"work"}, {"travel", "work"}, {}}, {}, 4, "work", {"work", "travel"}},
      {"first counted wins a tie", {{"travel", "work"}, {}}, {}, 0, "travel", {"travel", "work"}},
      {"twice on one node counts twice", {{"home", "home"}, {"work"}}, {}, 0, "home", {"home", "work"}},
      {"most common kind", {{}, {}, {}},
       {MemoryKind::SEMANTIC, MemoryKind::SEMANTIC, MemoryKind::EPISODIC}, 3, "semantic_3", {}},
      {"kind tie", {{}, {}}, {MemoryKind::PROCEDURAL, MemoryKind::EPISODIC}, 1, "procedural_1", {}},
  };
  for (const Case& c : table) {
    MemoryGraph g;
    GraphBuilder b(g);
    Community members;
    // Each inner list of domains stands for one member, so {{}, {}, {}} builds three untagged
    // nodes. Members beyond the end of the kinds list become SEMANTIC.
    for (std::size_t i = 0; i < c.domains.size(); ++i) {
      const std::string id = num_id("m", static_cast<long long>(i));
      b.node(id, c.domains[i], i < c.kinds.size() ? c.kinds[i] : MemoryKind::SEMANTIC);
      members.push_back(id);
    }
    ClusterDetector d(g);
    EXPECT_EQ(d._generate_cluster_name(members, c.index), c.name) << c.what;
    auto cluster = d._create_cluster_from_community(members, c.index);
    EXPECT_EQ(cluster->name, c.name) << c.what;
    EXPECT_EQ(cluster->domain_tags, c.tags) << c.what;
  }
  // Ids the graph does not hold supply neither tags nor a kind, so naming reaches its last step
  // and uses the index alone.
  MemoryGraph empty;
  ClusterDetector d(empty);
  auto ghost = d._create_cluster_from_community({"ghost1", "ghost2"}, 0);
  EXPECT_EQ(ghost->name, "cluster_0");
  EXPECT_TRUE(ghost->domain_tags.empty());
}

TEST(ClusterConstruction, FiveOfSevenDomainTags) {
  MemoryGraph g;
  GraphBuilder b(g);
  // The two nodes carry seven distinct tags, with d7 counted twice. That puts d7 first, the ties
  // follow in the order they were met, and d5 and d6 fall off the end.
  b.node("x", {"d1", "d2", "d3", "d4"}).node("y", {"d5", "d6", "d7", "d7"});
  ClusterDetector d(g);
  // Extraction itself returns all seven tags; the cut to five happens when the cluster is built.
  EXPECT_EQ(d._extract_domain_tags({"x", "y"}).size(), 7u);
  auto c = d._create_cluster_from_community({"x", "y"}, 0);
  EXPECT_EQ(c->domain_tags, (std::vector<std::string>{"d7", "d1", "d2", "d3", "d4"}));
  // This node is added after the detector was constructed and its tags are still found, so the
  // detector reads the graph as it stands at the call.
  b.node("z", {"p", "q", "r"});
  EXPECT_EQ(d._create_cluster_from_community({"z"}, 0)->domain_tags.size(), 3u);
}

TEST(ClusterConstruction, KeyTerms) {
  MemoryGraph g;
  GraphBuilder b(g);
  // With its quotes 'cat' has five characters, so it is left out only because punctuation is
  // removed before the length is measured. In the same way "tree-house" becomes the single term
  // "treehouse", and "Über" needs lowercasing beyond ASCII.
  b.node("k1", {}, MemoryKind::SEMANTIC, "The 'cat' Tree tree, and THEIR rope: 2024 abc 1234 Über")
      .node("k2", {}, MemoryKind::SEMANTIC, "tree-house would about");
  g.add_node(make_node("k3", ""));
  ClusterDetector d(g);
  const auto terms = d._extract_key_terms({"k1", "k2", "k3", "absent"});
  // "Tree" and "tree" fold together to a count of 2. Terms with equal counts keep the order of
  // first appearance, and the comparison depends on that order. The node with empty text and the
  // absent id add nothing.
  std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"tree", 2}, {"their", 1}, {"rope", 1}, {"2024", 1}, {"1234", 1}, {"über", 1}, {"treehouse", 1},
      {"about", 1}};
  EXPECT_EQ(terms.items(), expected) << "3-letter words, stop words and 'cat' (3 letters) are left out";
}

TEST(ClusterConstruction, Centroid) {
  MemoryGraph g;
  GraphBuilder b(g);
  // The hub has three edges and each leaf has one. It is listed third, so choosing it cannot come
  // from its position in the member list.
  b.nodes({"leaf1", "leaf2", "hub", "leaf3"}).edge("hub", "leaf1").edge("hub", "leaf2").edge("hub", "leaf3");
  ClusterDetector d(g);
  EXPECT_EQ(d._find_centroid({"leaf1", "leaf2", "hub", "leaf3"}), "hub");
  EXPECT_EQ(d._find_centroid({}), std::nullopt);
  EXPECT_EQ(d._find_centroid({"not_in_graph"}), "not_in_graph");
  EXPECT_EQ(d._find_centroid({"ghost", "leaf1"}), "leaf1") << "only member the graph holds";
  EXPECT_EQ(d._find_centroid({"ghost", "other"}), "ghost") << "no member in the graph: the first";
}

// Only the centrality call is replaced, so the detector's handling of an exception from that one
// step can be tested alone.
class FailingCentrality : public GraphAlgorithms {
 public:
  std::vector<std::pair<std::uint32_t, double>> degree_centrality(const IdGraph&,
                                                                  std::span<const std::uint32_t>) const override {
    throw std::runtime_error("centrality broke");
  }
};

TEST(ClusterConstruction, AFailedCentralityFallsBackToTheFirstMember) {
  MemoryGraph g;
  // By degree "hub" would win with 2 against 1, so getting "a" shows that the result came from the
  // fallback and not from a ranking.
  GraphBuilder(g).nodes({"a", "b", "hub"}).edge("hub", "a").edge("hub", "b");
  ClusterDetector d(g, nullptr, std::make_shared<FailingCentrality>());
  LogCapture logs;
  EXPECT_EQ(d._find_centroid({"a", "b", "hub"}), "a");
  // The failure must not reach the caller, but it leaves exactly one debug record that carries the
  // exception's own text.
  EXPECT_EQ(logs.count(spdlog::level::debug, "Cluster hub node centrality guard failed: centrality broke"), 1u)
      << logs.text();
}

// The first draw hits the id held by the graph and the second is accepted for the first cluster.
// The third repeats that id and is refused, and the fourth serves the second cluster, which makes
// four draws for two clusters. New ids must therefore differ from those in the graph and from
// those already given out in the same run.
TEST(ClusterConstruction, AnIdClashIsDrawnAgain) {
  MemoryGraph g;
  GraphBuilder(g).nodes(ids("n", 6));
  auto held = std::make_shared<orvel::core::Cluster>();
  held->id = "cluster_aaaaaaaa";
  g.add_cluster(held);
  ScriptedIdDetector d(g, nullptr, fixed({ids("n", 3), ids("n", 3, 3)}));
  // The graph's id, then the first cluster's own id again, then fresh ones.
  d.scripted = {"cluster_aaaaaaaa", "cluster_bbbbbbbb", "cluster_bbbbbbbb", "cluster_cccccccc"};
  EXPECT_EQ(d.detect(), 2u);
  EXPECT_EQ(d.draws, 4);
  const auto clusters = d.clusters();
  EXPECT_EQ(clusters[0]->id, "cluster_bbbbbbbb");
  EXPECT_EQ(clusters[1]->id, "cluster_cccccccc");
  EXPECT_EQ(g.get_cluster("cluster_aaaaaaaa"), held) << "the held cluster is not replaced";
  // The count is the held cluster plus the two new ones.
  EXPECT_EQ(g.cluster_count(), 3u);
}

// ---------------------------------------------------------------------------
// Gateways

// Cluster A = a0..a2, B = b0..b2, C = c0..c2 (fixed communities).
struct ThreeClusters {
  MemoryGraph g;
  // Members are initialized in declaration order, so the builder must stay below the graph it
  // refers to.
  GraphBuilder b{g};
  std::shared_ptr<FixedCommunities> facility = fixed({ids("a", 3), ids("b", 3), ids("c", 3)});
  ThreeClusters() { b.nodes(ids("a", 3)).nodes(ids("b", 3)).nodes(ids("c", 3)).node("free"); }
};

// A member becomes a gateway here once two of its neighbours lie in other clusters, whether they
// share a cluster (a0) or not (a1). a2 has only one such neighbour, because "free" belongs to no
// cluster and does not count.
TEST(ClusterGateways, AtTheDefaultThreshold) {
  ThreeClusters t;
  t.b.edge("a0", "b0").edge("a0", "b1");   // two neighbours in one cluster
  t.b.edge("a1", "b2").edge("a1", "c0");   // one in each of two
  t.b.edge("a2", "c1").edge("a2", "free");  // a single one, and a node of no cluster
  ClusterDetector d(t.g, nullptr, t.facility);
  ASSERT_EQ(d.detect(), 3u);
  const auto a = cluster_of(d, "a0");
  const auto b = cluster_of(d, "b0");
  const auto c = cluster_of(d, "c0");
  EXPECT_EQ(a->gateway_ids, (std::vector<std::string>{"a0", "a1"}));
  EXPECT_EQ(a->connected_cluster_ids, (std::vector<std::string>{b->id, c->id}));
  EXPECT_TRUE(t.g.get_node("a0")->is_gateway);
  EXPECT_TRUE(t.g.get_node("a1")->is_gateway);
  EXPECT_FALSE(t.g.get_node("a2")->is_gateway);
  // Links are recorded on the gateway's side only.
  EXPECT_TRUE(b->gateway_ids.empty());
  EXPECT_TRUE(b->connected_cluster_ids.empty());
  // The ids are compared as a set, so the test does not depend on the order in which the graph
  // lists its gateways.
  const auto filed = t.g.gateway_ids();
  EXPECT_EQ(std::set<std::string>(filed.begin(), filed.end()), (std::set<std::string>{"a0", "a1"}));
}

// No edges exist, so each member has zero outside neighbours, and zero already meets a threshold
// of zero. "ghost" is in the community but not in the graph, so it is passed over.
TEST(ClusterGateways, ThresholdZeroMakesEveryHeldMemberAGateway) {
  ThreeClusters t;
  t.facility->communities[0].push_back("ghost");
  ClusterDetectorConfig config;
  config.gateway_threshold = 0;
  ClusterDetector d(t.g, &config, t.facility);
  d.detect();
  EXPECT_EQ(cluster_of(d, "a0")->gateway_ids, (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_TRUE(t.g.get_node("b2")->is_gateway);
}

// With one of its two edges removed, a0 has a single outside neighbour and drops below the
// threshold. The second run builds a cluster with an empty gateway list but does not reset the
// flag on the node, so code that needs the current state should read the cluster's list.
TEST(ClusterGateways, AMarkStaysAfterTheNodeStopsBeingAGateway) {
  ThreeClusters t;
  t.b.edge("a0", "b0").edge("a0", "b1");
  ClusterDetector d(t.g, nullptr, t.facility);
  d.detect();
  ASSERT_TRUE(t.g.get_node("a0")->is_gateway);
  t.g.remove_edge("e1");
  d.detect();
  EXPECT_TRUE(cluster_of(d, "a0")->gateway_ids.empty());
  EXPECT_TRUE(t.g.get_node("a0")->is_gateway);
}

}  // namespace
