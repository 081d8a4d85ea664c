#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/base/json.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/retrieval/result_cache.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "recall_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvel::retrieval {
namespace {

using testing::FakeGraph;
using testing::nid;
using testing::TableEmbedder;

struct RecallTest : ::testing::Test {
  std::shared_ptr<TableEmbedder> embedder = std::make_shared<TableEmbedder>();
  GossipRetriever r{embedder};
  FakeGraph g;

  // A seed S joined to N1..N3; S is the only similar node.
  void build_star() {
    g.add("S");
    for (int i = 1; i <= 3; ++i) {
      g.add(nid("N", i));
      g.connect("S", nid("N", i), 0.9);
    }
    embedder->similarity["S"] = 0.95;
  }
  static std::vector<std::string> ids(const ResultPtr& res) {
    std::vector<std::string> out;
    for (const auto& row : res->nodes) out.push_back(row["node_id"].get<std::string>());
    return out;
  }
};

TEST_F(RecallTest, EndToEndOnFakeGraph) {
  build_star();
  const auto res = r.retrieve("tell me about S", g);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->seeds_found, 1);
  EXPECT_GE(res->iterations_run, 1);
  const auto got = ids(res);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "S");
  const auto& row = res->nodes[0];
  EXPECT_EQ(row.size(), 12u);
  EXPECT_EQ(row["sources"], nlohmann::ordered_json({"query"}));
  EXPECT_DOUBLE_EQ(row["raw_similarity"].get<double>(), 0.95);
  EXPECT_TRUE(res->nodes[1]["raw_similarity"].is_null());  // never scored
  // Side effects: co-access over the window, access recorded on every row.
  ASSERT_EQ(g.co_access_calls.size(), 1u);
  EXPECT_EQ(g.co_access_calls[0].size(), 4u);
  EXPECT_EQ(res->edges_strengthened, 3);
  EXPECT_EQ(g.accessed, got);
  EXPECT_EQ(embedder->embed_calls, 1);  // embedded once for the whole recall
}

TEST_F(RecallTest, RetractedNeighbourOfSeedIsNeverReturned) {
  build_star();
  g.get_node("N2")->state = core::NodeState::RETRACTED;
  g.get_node("N3")->state = core::NodeState::QUARANTINED;
  const auto got = ids(r.retrieve("about S", g));
  EXPECT_EQ(got, (std::vector<std::string>{"S", "N1"}));
}

TEST_F(RecallTest, ColdStartAt49And50Candidates) {
  // Degree normalisation on a star lowers the leaves' activation below the
  // threshold; with fewer than 50 candidates it is switched off.
  for (int total : {49, 50}) {
    FakeGraph graph;
    graph.add("S");
    for (int i = 1; i < total; ++i) graph.add(nid("x", i));
    for (int i = 1; i <= 16; ++i) graph.connect("S", nid("x", i), 0.9);
    auto emb = std::make_shared<TableEmbedder>();
    emb->similarity["S"] = 0.95;
    GossipRetriever rr(emb);
    const auto res = rr.retrieve("q", graph);
    if (total == 49)
      EXPECT_EQ(res->nodes.size(), 17u) << total;  // leaves reach the result
    else
      EXPECT_EQ(res->nodes.size(), 1u) << total;  // a quarter of 0.2565 is under 0.1
  }
}

TEST_F(RecallTest, NoCandidatesAndNoSeeds) {
  auto empty = r.retrieve("q", g);
  EXPECT_TRUE(empty->nodes.empty());
  EXPECT_EQ(empty->seeds_found, 0);
  g.add("lonely");
  auto none = r.retrieve("q", g);
  EXPECT_TRUE(none->nodes.empty());
  EXPECT_EQ(none->seeds_found, 0);
}

TEST_F(RecallTest, ResultCacheServesUntilGraphWrite) {
  build_star();
  auto cache = std::make_shared<RetrievalCache>();
  r.set_retrieval_cache(cache);
  const auto first = r.retrieve("about S", g);
  const auto second = r.retrieve("about S", g);
  EXPECT_EQ(first, second);  // the stored record itself
  // A retraction is a graph write: the cached result must not be served.
  g.get_node("N1")->state = core::NodeState::RETRACTED;
  g.bump();
  const auto third = r.retrieve("about S", g);
  EXPECT_NE(third, first);
  for (const auto& id : ids(third)) EXPECT_NE(id, "N1");
  // Workspace seeds bypass the caches.
  RetrievalContext aux = RetrievalContext::from_dict({{"aux_seeds", {{"N2", 2.5}}}});
  const auto with_aux = r.retrieve("about S", g, &aux);
  EXPECT_NE(with_aux, third);
}

TEST_F(RecallTest, ResultCacheHitLogsStatsAsADict) {
  build_star();
  r.set_retrieval_cache(std::make_shared<RetrievalCache>());
  r.retrieve("about S", g);
  orvel::testing::LogCapture logs;
  r.retrieve("about S", g);
  EXPECT_TRUE(logs.contains(
      "stats={'hits': 1, 'misses': 1, 'hit_rate': 0.5, 'size': 1, 'max_size': 64, 'threshold': 0.88}"))
      << logs.text();
}

TEST_F(RecallTest, CoverageFusionBringsUnconnectedNodes) {
  build_star();
  g.add("far");
  embedder->similarity["far"] = 0.9;
  auto ctx = RetrievalContext::from_dict({{"coverage_harvest", true}, {"seed_count", 1}});
  const auto res = r.retrieve("about S", g, &ctx);
  EXPECT_TRUE(res->coverage_harvest_applied);
  const auto got = ids(res);
  EXPECT_NE(std::find(got.begin(), got.end(), "far"), got.end());
  EXPECT_EQ(res->coverage_only_added, 1);
}

// Coverage recalls run the lexical arm even when the host attached none: a
// node that only its words match joins the fused result.
TEST_F(RecallTest, LexicalChannelRunsWithoutAnAttachedArm) {
  build_star();
  g.add("zebra");
  auto ctx = RetrievalContext::from_dict({{"coverage_harvest", true}});
  const auto res = r.retrieve("anything on zebra", g, &ctx);
  EXPECT_TRUE(res->lexical_channel_applied);
  EXPECT_EQ(res->lexical_only_added, 1);
  const auto got = ids(res);
  const auto it = std::find(got.begin(), got.end(), "zebra");
  ASSERT_NE(it, got.end());
  const auto& row = res->nodes[static_cast<std::size_t>(it - got.begin())];
  EXPECT_EQ(row["sources"], nlohmann::ordered_json({"lexical"}));
  EXPECT_DOUBLE_EQ(row["raw_similarity"].get<double>(), 0.0);  // no vector score: 0.0, not null
  // Switched off by the context, the arm is not consulted.
  auto off = RetrievalContext::from_dict({{"coverage_harvest", true}, {"coverage_lexical", false}});
  const auto plain = r.retrieve("anything on zebra", g, &off);
  EXPECT_FALSE(plain->lexical_channel_applied);
  const auto plain_ids = ids(plain);
  EXPECT_EQ(std::find(plain_ids.begin(), plain_ids.end(), "zebra"), plain_ids.end());
}

TEST_F(RecallTest, RetrieveFromNodeLeavesStartOut) {
  build_star();
  auto ctx = RetrievalContext::from_dict({{"include_seeds_in_results", true}});
  const auto res = r.retrieve_from_node("S", g, &ctx);
  EXPECT_EQ(res->query, "node:S");
  EXPECT_FALSE(res->query_embedding_generated);
  EXPECT_EQ(res->seeds_found, 1);
  const auto got = ids(res);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(std::find(got.begin(), got.end(), "S"), got.end());
  EXPECT_EQ(res->nodes[0].size(), 9u);
  EXPECT_TRUE(ctx.include_seeds_in_results);
  EXPECT_TRUE(g.accessed.empty());  // a node recall writes nothing back
  const auto missing = r.retrieve_from_node("nope", g);
  EXPECT_EQ(missing->seeds_found, 0);
  EXPECT_TRUE(missing->nodes.empty());
}

TEST_F(RecallTest, CausalIntentCopiedNotWrittenBack) {
  build_star();
  RetrievalContext ctx;
  r.retrieve("what caused the outage", g, &ctx);
  EXPECT_EQ(ctx.causal_intent, CausalIntent::NEUTRAL);
}

TEST(RecallMockServiceTest, EndToEndWithMockEmbeddings) {
  auto service = embeddings::create_embedding_service("mock");
  GossipRetriever r(make_embedding_protocol(service));
  FakeGraph g;
  for (int i = 0; i < 10; ++i) {
    auto n = g.add(nid("m", i));
    service->embed_node(*n);
  }
  for (int i = 0; i < 9; ++i) g.connect(nid("m", i), nid("m", i + 1), 0.9);
  const auto res = r.retrieve("content of m3", g);
  ASSERT_FALSE(res->nodes.empty());
  EXPECT_EQ(res->nodes[0]["node_id"], "m3");
  EXPECT_NEAR(res->nodes[0]["raw_similarity"].get<double>(), 1.0, 1e-4);
}

// With no matrix row, the search scores the candidates one by one, on the
// nodes the graph holds when it scores: a node that left the graph since the
// list was taken is passed over, one stored anew counts with its new vector,
// and one whose vector was freed counts no more.
TEST(RecallMockServiceTest, ScoringOneByOneTakesTheNodesAsTheGraphHoldsThemNow) {
  auto service = embeddings::create_embedding_service("mock");
  core::MemoryGraph graph;
  for (int i = 0; i < 5; ++i) {
    auto n = core::MemoryNode::create("content of " + nid("m", i));
    n->id = nid("m", i);
    n->state = core::NodeState::ACTIVE;
    n->content_embedding = service->embed_text(n->content);
    graph.add_node(n);
  }
  ASSERT_EQ(service->embedding_matrix().count(), 0u);
  const auto protocol = make_graph_protocol(graph);
  const auto search = make_embedding_protocol(service);
  const auto query = service->embed_text("content of m1");
  const auto ids_of = [](const ScoredList& list) {
    std::vector<std::string> ids;
    for (const auto& [node, score] : list) ids.push_back(node->id);
    return ids;
  };
  const auto candidates = protocol->retrievable_nodes();
  const auto now = search->search_by_vector(query, *candidates, 10, 0.0, nullptr, protocol.get());
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(now[0].first->id, "m1");
  EXPECT_NEAR(now[0].second, 1.0, 1e-6);

  graph.remove_node("m1");
  auto renewed = graph.get_raw_node("m2")->clone();
  renewed->content_embedding = service->embed_text("content of m1");
  graph.update_node(renewed);
  {
    auto held = graph.lock();
    graph.get_raw_node("m3")->content_embedding.reset();
  }
  const auto later = search->search_by_vector(query, *candidates, 10, 0.0, nullptr, protocol.get());
  auto later_ids = ids_of(later);
  ASSERT_EQ(later_ids.size(), 3u);
  EXPECT_EQ(later[0].first, renewed);
  EXPECT_NEAR(later[0].second, 1.0, 1e-6);
  std::sort(later_ids.begin(), later_ids.end());
  EXPECT_EQ(later_ids, (std::vector<std::string>{"m0", "m2", "m4"}));

  // A vector of another length fails the search, as scoring it always did.
  {
    auto held = graph.lock();
    graph.get_raw_node("m4")->content_embedding = std::vector<float>{1.0f, 0.0f, 0.0f};
  }
  try {
    search->search_by_vector(query, *candidates, 10, 0.0, nullptr, protocol.get());
    ADD_FAILURE() << "no error";
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Embedding dimensions don't match: 384 vs 3");
  }
}

}  // namespace
}  // namespace orvel::retrieval

namespace orvel::retrieval {
namespace {

TEST(RetrieverConcurrencyTest, ParallelRecallsShareMonitorAndCache) {
  testing::FakeGraph g;
  g.add("S");
  for (int i = 1; i <= 6; ++i) {
    g.add(testing::nid("N", i));
    g.connect("S", testing::nid("N", i), 0.9);
  }
  auto emb = std::make_shared<testing::TableEmbedder>();
  emb->similarity["S"] = 0.95;
  GossipRetriever r(emb);
  r.set_retrieval_cache(std::make_shared<RetrievalCache>(4));
  std::vector<std::thread> threads;
  std::atomic<int> rows{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto res = r.retrieve("about S", g);
        rows += static_cast<int>(res->nodes.size());
        r.get_learning_status();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(rows.load(), 4 * 50 * 7);
}

}  // namespace
}  // namespace orvel::retrieval
