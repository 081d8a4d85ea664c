// The embedding service over the mock provider (or a scripted one that
// counts its calls): embedding and matrix upkeep, the background index
// build, similarity and search, clusters.
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/errors.hpp"
#include "orvel/core/memory_node.hpp"
#include "orvel/core/residency.hpp"
#include "orvel/embeddings/embeddings.hpp"
#include "orvel/platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/num_id.hpp"

namespace {

using namespace orvel::embeddings;
using namespace std::chrono_literals;
using orvel::core::MemoryNode;
using orvel::testing::LogCapture;

using orvel::testing::num_id;

// A provider that answers from a table (else the mock's vectors) and
// records its calls; it can drop the last rows of every batch.
class ScriptedProvider : public EmbeddingProvider {
 public:
  explicit ScriptedProvider(std::size_t dim = 8) : mock_(dim) {}
  std::size_t dimension() override { return mock_.dimension(); }
  std::string model_name() const override { return "scripted"; }
  Embedding embed(std::string_view text) override {
    ++embed_calls;
    return lookup(text);
  }
  std::vector<Embedding> embed_batch(std::span<const std::string> texts) override {
    batch_sizes.push_back(texts.size());
    std::vector<Embedding> out;
    for (const auto& t : texts) out.push_back(lookup(t));
    if (drop_last > 0) out.resize(out.size() > drop_last ? out.size() - drop_last : 0);
    return out;
  }
  std::map<std::string, Embedding, std::less<>> table;
  std::atomic<int> embed_calls{0};
  std::vector<std::size_t> batch_sizes;
  std::size_t drop_last = 0;

 private:
  Embedding lookup(std::string_view text) {
    auto it = table.find(text);
    return it != table.end() ? it->second : mock_.embed(text);
  }
  MockEmbeddingProvider mock_;
};

NodePtr node(const std::string& id, const std::string& content = "some content",
             std::optional<Embedding> embedding = std::nullopt) {
  auto n = MemoryNode::create(content);
  n->id = id;
  n->content_embedding = std::move(embedding);
  return n;
}

// A 2-D unit vector at `degrees`.
Embedding at(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

std::vector<std::string> hit_ids(const std::vector<ScoredNode>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.first->id);
  return out;
}

struct ServiceFixture : ::testing::Test {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>(2);
  EmbeddingService service{provider};
};

// --- construction, state, factory ----------------------------------------------------

TEST(ServiceFactoryTest, DefaultsToTheMockProvider) {
  auto s = create_embedding_service();
  EXPECT_EQ(s->model_name(), "mock-384d");
  EXPECT_EQ(s->dimension(), 384u);
  auto w = create_embedding_service("sentence-transformers");
  auto* st = dynamic_cast<SentenceTransformersProvider*>(&w->provider());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->worker_pid(), std::nullopt);  // nothing starts before the first request
  EXPECT_THROW(create_embedding_service("bogus"), orvel::base::ValueError);
}

TEST_F(ServiceFixture, SeedPathStateCountsTextSearches) {
  auto s = service.seed_path_state();
  EXPECT_EQ(s.to_dict().dump(), R"({"mode":"none","exact_queries":0,"approximate_queries":0})");
  EXPECT_EQ(service.retrieval_path(), std::nullopt);
  auto a = node("a", "x", at(0));
  service.build_matrix_from_nodes({a});
  for (int i = 0; i < 3; ++i) service.search_by_text("query", {a});
  s = service.seed_path_state();
  EXPECT_EQ(s.mode, "exact");
  EXPECT_EQ(s.exact_queries, 3u);
  EXPECT_EQ(service.retrieval_path(), "exact");
}

// --- embedding ------------------------------------------------------------------------

TEST_F(ServiceFixture, EmbedNodeRules) {
  provider->table["hello"] = at(30);
  for (const char* label : {"critical", "Critical", "CRITICAL"}) {
    auto critical = node("c", "hello");
    critical->sensitivity = label;
    EXPECT_FALSE(service.embed_node(*critical)) << label;
    EXPECT_FALSE(service.embed_node(*critical, /*force=*/true)) << label;
    EXPECT_FALSE(critical->content_embedding) << label;
    EXPECT_EQ(service.embed_nodes({critical}, true), 0u) << label;
  }
  auto sensitive = node("C", "hello");
  sensitive->sensitivity = "Sensitive";
  EXPECT_TRUE(service.embed_node(*sensitive));

  for (const std::string unreadable : {"", "[ENCRYPTED]", "[ENCRYPTED:abc]"}) {
    auto n = node("u", unreadable);
    EXPECT_FALSE(service.embed_node(*n, true)) << unreadable;
  }
  EXPECT_EQ(provider->embed_calls.load(), 1);

  // A vector without a row: the row is added from it, no provider call.
  auto kept = node("k", "hello", at(90));
  EXPECT_FALSE(service.embed_node(*kept));
  EXPECT_TRUE(service.embedding_matrix().has("k"));
  EXPECT_NEAR(*service.embedding_matrix().similarity_between("k", "C"), std::cos(60 * M_PI / 180), 1e-6);
  EXPECT_FALSE(service.embed_node(*kept));
  EXPECT_EQ(provider->embed_calls.load(), 1);

  // force: a new vector, on the node and in the same row.
  EXPECT_TRUE(service.embed_node(*kept, true));
  EXPECT_EQ(*kept->content_embedding, at(30));
  EXPECT_NEAR(*service.embedding_matrix().similarity_between("k", "C"), 1.0, 1e-6);
  EXPECT_EQ(service.embedding_matrix().count(), 2u);
}

TEST_F(ServiceFixture, EmbedNodesInSlices) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 70; ++i) nodes.push_back(node(num_id("n", i), num_id("text ", i)));
  auto critical = node("crit", "secret");
  critical->sensitivity = "critical";
  nodes.push_back(critical);
  nodes.push_back(node("empty", ""));
  nodes.push_back(node("done", "has one", at(10)));
  EXPECT_EQ(service.embed_nodes(nodes), 70u);
  EXPECT_EQ(provider->batch_sizes, (std::vector<std::size_t>{32, 32, 6}));
  EXPECT_EQ(service.embedding_matrix().count(), 70u);
  EXPECT_FALSE(service.embedding_matrix().has("done"));  // left alone without force
  EXPECT_EQ(*nodes[5]->content_embedding, MockEmbeddingProvider(2).embed("text 5"));

  provider->batch_sizes.clear();
  EXPECT_EQ(service.embed_nodes(nodes), 0u);  // everything eligible already has a vector
  EXPECT_EQ(service.embed_nodes({}), 0u);
  EXPECT_TRUE(provider->batch_sizes.empty());
  EXPECT_THROW(service.embed_nodes(nodes, true, 0), orvel::base::ValueError);
  EXPECT_EQ(service.embed_nodes(nodes, true, -1), 0u);

  // A provider that answers short: the unanswered nodes stay without a vector.
  std::vector<NodePtr> fresh;
  for (int i = 0; i < 32; ++i) fresh.push_back(node(num_id("f", i), num_id("fresh ", i)));
  provider->drop_last = 2;
  EXPECT_EQ(service.embed_nodes(fresh), 30u);
  EXPECT_TRUE(fresh[29]->content_embedding);
  EXPECT_FALSE(fresh[30]->content_embedding);
  EXPECT_FALSE(fresh[31]->content_embedding);
}

TEST_F(ServiceFixture, MatrixUpkeep) {
  std::vector<NodePtr> nodes{node("a", "x", at(0)), node("b", "x"), node("c", "x", at(45))};
  EXPECT_EQ(service.build_matrix_from_nodes(nodes), 2u);
  EXPECT_EQ(service.build_matrix_from_nodes(nodes), 2u);
  EXPECT_EQ(service.embedding_matrix().count(), 2u);
  service.notify_node_removed("never-there");
  EXPECT_EQ(service.embedding_matrix().count(), 2u);
  service.notify_node_removed("a");
  EXPECT_FALSE(service.embedding_matrix().has("a"));
  EXPECT_EQ(provider->embed_calls.load(), 0);
}

// --- background index build --------------------------------------------------------------

struct AnnBuildFixture : ::testing::Test {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>(4);
  EmbeddingService service{provider};
  void fill(std::size_t n) {
    for (std::size_t i = service.embedding_matrix().count(); i < n; ++i) {
      const float f = static_cast<float>(i);
      const Embedding v{std::sin(f), std::cos(f), std::sin(0.37f * f), std::cos(1.3f * f)};
      service.embedding_matrix().add(num_id("n", i), v);
    }
  }
  bool wait_idle() {
    for (int i = 0; i < 60000 && service.ann_build_in_progress(); ++i) std::this_thread::sleep_for(1ms);
    return !service.ann_build_in_progress();
  }
};

TEST_F(AnnBuildFixture, BuildsFromMinSizeOnceAndNotAgainWhileUsable) {
  LogCapture logs(spdlog::level::info);
  fill(9999);
  service.build_ann_index_background();
  EXPECT_FALSE(service.ann_build_in_progress());
  EXPECT_TRUE(logs.records().empty());

  fill(10000);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string thread_name;
  service.ann_index().set_build_started_hook([released, &thread_name] {
    thread_name = orvel::platform::current_thread_name();
    released.wait();
  });
  service.build_ann_index_background();
  EXPECT_TRUE(service.ann_build_in_progress());
  service.build_ann_index_background();  // one build at a time
  release.set_value();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(thread_name, "ann-build");
  EXPECT_EQ(logs.count(spdlog::level::info, "[S865] Starting background ANN build (10000 embeddings)..."), 1u)
      << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::info, "[S865] Background ANN build complete: "), 1u) << logs.text();
  EXPECT_TRUE(logs.contains(", 0 clusters"));
  EXPECT_TRUE(service.ann_index().is_usable());

  fill(12000);
  service.build_ann_index_background();  // an index is installed: nothing to do
  EXPECT_FALSE(service.ann_build_in_progress());
  EXPECT_EQ(logs.count("Starting background ANN build"), 1u);
}

TEST_F(AnnBuildFixture, TextSearchesBelowThePoolThresholdRankExactly) {
  fill(60000);  // past the index's min_size, well below ANN_MIN_POOL_SEEDS
  const Embedding q = normalize_embedding(Embedding{0.3f, -0.2f, 0.9f, 0.1f});
  // A filter that turns most rows away makes the ranking reach further.
  const auto keep = [](const std::string& id) { return id.back() == '7'; };
  Ranking want;
  for (const auto& hit : service.embedding_matrix().similarity_to_vector(q, nullptr, 0)) {
    if (keep(hit.first)) want.push_back(hit);
    if (want.size() == 20) break;
  }
  EXPECT_EQ(service.rank_text_query(q, nullptr, 20, 0.0, keep), want);
  NodeIdSet ids{num_id("n", 7), num_id("n", 70), num_id("n", 59999)};
  EXPECT_EQ(service.rank_text_query(q, &ids, 2), service.embedding_matrix().similarity_to_vector(q, &ids, 2));
  // Only passing scores are kept, and the cut comes from the threshold.
  for (const auto& [id, raw] : service.rank_text_query(q, nullptr, 50, 0.99)) EXPECT_GE((raw + 1.0) / 2.0, 0.99);
  const auto state = service.seed_path_state();
  EXPECT_EQ(state.exact_queries, 3u);  // once per search, however far it reached
  EXPECT_EQ(state.approximate_queries, 0u);
  EXPECT_FALSE(service.ann_build_in_progress());  // no index is built for text searches
  EXPECT_FALSE(service.ann_index().is_usable());
}

TEST_F(AnnBuildFixture, AThreadThatCannotStartLeavesTheFlagClear) {
  LogCapture logs;
  fill(10000);
  service.ann_index().shutdown();  // the index takes no more background tasks
  service.build_ann_index_background();
  EXPECT_FALSE(service.ann_build_in_progress());
  service.build_ann_index_background();  // tried again, not blocked by a stale flag
  EXPECT_EQ(logs.count("Starting background ANN build"), 2u);
}

// --- similarity -------------------------------------------------------------------------------

TEST_F(ServiceFixture, PairScoresPreferMatrixRows) {
  auto a = node("a", "x", at(0));
  auto b = node("b", "x", at(90));
  EXPECT_NEAR(service.similarity(*a, *b), 0.5, 1e-6);  // no rows: the node vectors
  service.build_matrix_from_nodes({a, b});
  b->content_embedding = at(0);  // the stored row still decides
  EXPECT_NEAR(service.similarity(*a, *b), 0.5, 1e-6);

  auto none1 = node("first", "x");
  auto none2 = node("second", "x");
  try {
    service.similarity(*none1, *none2);
    FAIL();
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Node first has no embedding");
  }
  provider->table["south"] = at(180);
  EXPECT_NEAR(service.similarity_to_text(*a, "south"), 0.0, 1e-6);
  EXPECT_THROW(service.similarity_to_text(*none1, "south"), orvel::base::ValueError);
}

TEST_F(ServiceFixture, FindSimilarPaths) {
  auto q = node("q", "x", at(0));
  auto near = node("near", "x", at(10));
  auto mid = node("mid", "x", at(80));
  auto far = node("far", "x", at(170));
  const std::vector<NodePtr> all{q, near, mid, far};

  // No row for the query: candidates scored one by one, stable and cut.
  auto hits = service.find_similar(*q, all, 2);
  EXPECT_EQ(hit_ids(hits), (std::vector<std::string>{"near", "mid"}));
  NodeIdSet only_far{"far"};
  NodeMap far_map{{"far", far}};
  hits = service.find_similar(*q, all, 10, 0.0, true, &only_far, resolver_of(far_map));
  EXPECT_EQ(hits.size(), 3u);  // candidate_ids and node_lookup are not used here
  hits = service.find_similar(*q, all, 10, 0.0, false);
  EXPECT_EQ(hit_ids(hits).front(), "q");

  // Exact path over the matrix.
  service.build_matrix_from_nodes(all);
  hits = service.find_similar(*q, all, 10, 0.5);
  EXPECT_EQ(hit_ids(hits), (std::vector<std::string>{"near", "mid"}));
  EXPECT_NEAR(hits[0].second, (std::cos(10 * M_PI / 180) + 1) / 2, 1e-6);
  // The query's own id in a caller's id set is still skipped.
  NodeIdSet with_self{"q", "near"};
  NodeMap map{{"q", q}, {"near", near}};
  EXPECT_EQ(hit_ids(service.find_similar(*q, all, 10, 0.0, true, &with_self, resolver_of(map))),
            (std::vector<std::string>{"near"}));
  // The exact path drops a mapped node that carries no vector.
  auto stored = node("near", "sealed");
  NodeMap sealed{{"near", stored}};
  NodeIdSet near_only{"near"};
  EXPECT_TRUE(service.find_similar(*q, all, 10, 0.0, true, &near_only, resolver_of(sealed)).empty());
  // Nothing eligible on the matrix path: nothing at all.
  EXPECT_TRUE(service.find_similar(*q, {q, node("novec", "x")}, 10).empty());
  // A lookup without an id set: every row is a candidate; rows the lookup
  // cannot resolve are dropped.
  NodeMap without_mid{{"q", q}, {"near", near}, {"far", far}};
  EXPECT_EQ(hit_ids(service.find_similar(*q, {}, 10, 0.0, true, nullptr, resolver_of(without_mid))),
            (std::vector<std::string>{"near", "far"}));

  auto bare = node("bare", "x");
  try {
    service.find_similar(*bare, all);
    FAIL();
  } catch (const orvel::base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Query node bare has no embedding");
  }
}

TEST_F(ServiceFixture, SearchByTextPaths) {
  LogCapture logs(spdlog::level::info);
  provider->table["north"] = at(0);
  auto a = node("a", "x", at(5));
  auto b = node("b", "x", at(60));
  auto c = node("c", "x", at(175));
  auto unrowed = node("u", "x", at(1));

  // Empty matrix: per-candidate scan, counters untouched.
  auto hits = service.search_by_text("north", {c, b, a}, 2);
  EXPECT_EQ(hit_ids(hits), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(service.seed_path_state().mode, "none");

  service.build_matrix_from_nodes({a, b, c});
  hits = service.search_by_text("north", {c, b, a, unrowed}, 10, 0.5);
  EXPECT_EQ(hit_ids(hits), (std::vector<std::string>{"a", "b"}));  // "u" has no row
  EXPECT_EQ(service.seed_path_state().exact_queries, 1u);
  EXPECT_TRUE(logs.contains("[S865] candidate_set: 3/4 in ")) << logs.text();
  EXPECT_TRUE(logs.contains("[S865] Brute-force similarity took "));
  EXPECT_TRUE(logs.contains("[search_by_text] embed() took "));

  // No candidate with a row: per-candidate scan scores the unrowed node.
  hits = service.search_by_text("north", {unrowed});
  EXPECT_EQ(hit_ids(hits), (std::vector<std::string>{"u"}));
  EXPECT_EQ(service.seed_path_state().exact_queries, 1u);

  // A caller's id set and resolver: no pass over candidates, hits resolved
  // to whatever the resolver holds (a sealed map's stored nodes).
  auto stored_a = node("a", "[ENCRYPTED]");
  NodeMap stored{{"a", stored_a}};
  NodeIdSet ids{"a", "c"};
  hits = service.search_by_text("north", {}, 10, 0.0, &ids, resolver_of(stored));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, stored_a);
  EXPECT_TRUE(logs.contains("[S869] candidate_set (fast): 2 in "));
  EXPECT_EQ(service.seed_path_state().exact_queries, 2u);
}

// --- clusters -------------------------------------------------------------------------------------

TEST_F(ServiceFixture, ClustersBySingleLinkage) {
  EXPECT_TRUE(service.find_clusters({node("x", "x")}).empty());
  auto a = node("a", "x", at(0));
  auto b = node("b", "x", at(60));    // a~b: cosine 0.5
  auto c = node("c", "x", at(120));   // b~c, not a~c
  auto d = node("d", "x", at(200));   // alone
  auto none = node("none", "x");
  const std::vector<NodePtr> nodes{d, a, none, b, c};
  const auto names = [](const std::vector<std::vector<NodePtr>>& clusters) {
    std::vector<std::vector<std::string>> out;
    for (const auto& cl : clusters) {
      out.emplace_back();
      for (const auto& n : cl) out.back().push_back(n->id);
    }
    return out;
  };
  const std::vector<std::vector<std::string>> expected{{"d"}, {"a", "b", "c"}};
  EXPECT_EQ(names(service.find_clusters(nodes)), expected);  // no rows: cosine path
  service.build_matrix_from_nodes({a, b, c, d});
  EXPECT_EQ(names(service.find_clusters(nodes)), expected);  // matrix path
  service.notify_node_removed("c");                          // one missing row: cosine path again
  EXPECT_EQ(names(service.find_clusters(nodes)), expected);
}

TEST(ServiceClusterTest, LongChainFormsOneCluster) {
  // Vector i = e_i + e_(i+1): neighbours have cosine 0.5, all others 0.
  constexpr std::size_t n = 1000;
  EmbeddingService service(std::make_shared<MockEmbeddingProvider>(n + 1));
  std::vector<NodePtr> nodes;
  for (std::size_t i = 0; i < n; ++i) {
    Embedding v(n + 1, 0.0f);
    v[i] = v[i + 1] = 1.0f;
    nodes.push_back(node(num_id("n", i), "x", v));
  }
  service.build_matrix_from_nodes(nodes);
  const auto clusters = service.find_clusters(nodes);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].size(), n);
  EXPECT_EQ(clusters[0].front()->id, "n0");
}

TEST(ServiceConcurrencyTest, SearchesAndWritesFromManyThreads) {
  LogCapture quiet(spdlog::level::warn);  // every search logs its timings at info
  auto provider = std::make_shared<MockEmbeddingProvider>(16);
  EmbeddingService service(provider);
  std::vector<NodePtr> base;
  for (int i = 0; i < 200; ++i) base.push_back(node(num_id("b", i), num_id("base ", i)));
  service.embed_nodes(base);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      auto n = node(num_id("w", i), num_id("written ", i));
      service.embed_node(*n);
      if (i % 3 == 0) service.notify_node_removed(n->id);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // A bounded number of searches: the matrix's lock lets readers go
      // first, and readers spinning without end could hold the writer off.
      for (int step = 0; step < 500 && !stop; ++step) {
        auto hits = service.search_by_text("base 7", base, 5);
        if (hits.empty() || hits[0].first->id != "b7") ++bad;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(service.embedding_matrix().count(), 200u + 200u);
}

}  // namespace
