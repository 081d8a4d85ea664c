// Recall over a graph that seals critical content in memory: a result that
// shows a sealed node carries its opened text, so neither the retrieval
// result cache nor the projection layer's activation cache keeps it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvel/core/encrypted_node_store.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/projections.hpp"
#include "orvel/retrieval/result_cache.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/retrieval/sparse_kernel.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "recall_fixture.hpp"
#include "support/num_id.hpp"

namespace orvel::retrieval {
namespace {

struct SealedRecall : ::testing::Test {
  std::shared_ptr<security::crypto::InMemoryEncryptionManager> manager =
      std::make_shared<security::crypto::InMemoryEncryptionManager>();
  std::shared_ptr<core::MemoryGraph> graph;
  std::shared_ptr<core::ProjectionLayer> projections = std::make_shared<core::ProjectionLayer>();
  std::shared_ptr<testing::TableEmbedder> embedder = std::make_shared<testing::TableEmbedder>();
  std::shared_ptr<RetrievalCache> cache = std::make_shared<RetrievalCache>();
  // Initialised from the embedder, so it must be declared after it.
  GossipRetriever retriever{embedder};

  SealedRecall() {
    // The key is set before any node is added, so that the store can seal the critical node "s" as
    // it enters the graph.
    manager->set_session_key(security::crypto::Bytes(32, 9));
    graph = std::make_shared<core::MemoryGraph>(nullptr, std::make_shared<core::EncryptedNodeStore>(manager));
    graph->set_projection_layer(projections);
    add("s", "the vault code is 4711", "critical");
    add("p", "the garden gate is green", std::nullopt);
    add("q", "the garden shed is blue", std::nullopt);
    retriever.set_retrieval_cache(cache);
  }

  void add(const std::string& id, const std::string& text, std::optional<std::string> sensitivity) {
    auto node = core::MemoryNode::create(text);
    node->id = id;
    node->state = core::NodeState::ACTIVE;
    node->sensitivity = std::move(sensitivity);
    graph->add_node(node);
  }
  std::int64_t activation_entries() const { return projections->stats()["activation_cache_size"].get<std::int64_t>(); }
  // The pointer leads into the result's own rows, so the caller must keep the result alive while
  // using it. Null means the node is not shown.
  static const nlohmann::ordered_json* row_of(const ResultPtr& res, const std::string& id) {
    for (const auto& row : res->nodes)
      if (row["node_id"] == id) return &row;
    return nullptr;
  }
};

TEST_F(SealedRecall, ResultsShowingASealedNodeAreNeverCached) {
  // "s" is in the table with the top score, so the recall has to show it, with its text opened.
  embedder->similarity = {{"s", 0.95}, {"p", 0.9}};
  const auto first = retriever.retrieve("vault", *graph);
  ASSERT_TRUE(first);
  const auto* row = row_of(first, "s");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*row)["content"], "the vault code is 4711");
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(activation_entries(), 0);
  const auto second = retriever.retrieve("vault", *graph);
  // Compares pointers: a different object means the second recall was worked out again and not
  // served from the cache.
  EXPECT_NE(second, first);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(activation_entries(), 0);

  // A recall that shows no sealed node is cached as usual.
  embedder->similarity = {{"p", 0.95}, {"q", 0.9}};
  const auto plain = retriever.retrieve("garden", *graph);
  ASSERT_EQ(row_of(plain, "s"), nullptr);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(activation_entries(), 1);
  // Here the same pointer must come back, which proves a cache hit and shows that the earlier
  // misses came from the sealed row, not from a cache that was never connected.
  EXPECT_EQ(retriever.retrieve("garden", *graph), plain);
}

TEST_F(SealedRecall, TheKernelBuildAndAPlainRecallOpenNothing) {
  // Fifty sealed nodes linked in a chain by 49 edges, so the kernel has to walk sealed nodes to
  // cover the graph.
  for (int i = 0; i < 50; ++i)
    add(orvel::testing::num_id("t", i), orvel::testing::num_id("a private memory, number ", i), "critical");
  for (int i = 0; i + 1 < 50; ++i) {
    core::EdgeFields f;
    f.source_node = orvel::testing::num_id("t", i);
    f.target_node = orvel::testing::num_id("t", i + 1);
    graph->add_edge(std::make_shared<core::MemoryEdge>(std::move(f)));
  }
  const auto openings = [&] { return manager->get_stats().total_decryptions; };
  // Taken after the set-up, so that only openings made by the build and the recall can change the
  // count.
  const auto before = openings();
  const auto protocol = make_graph_protocol(*graph);
  const auto kernel = SpreadKernel::build(*protocol, 0.85, 0.5, false);
  ASSERT_TRUE(kernel);
  // Equal counts show that the sealed nodes are in the kernel and were not skipped to avoid
  // opening them.
  EXPECT_EQ(kernel->node_count(), graph->node_count());
  EXPECT_EQ(openings(), before);

  // Neither "s" nor any of the chain is in the table, so the search cannot return a sealed node as
  // a seed.
  embedder->similarity = {{"p", 0.95}, {"q", 0.9}};
  const auto plain = retriever.retrieve("garden", *graph);
  ASSERT_TRUE(plain);
  // The chain ids all start with "t", while "p" and "q" do not, so the first letter is enough to
  // spot a sealed chain node.
  for (const auto& row : plain->nodes) EXPECT_NE(row["node_id"].get<std::string>()[0], 't') << row.dump();
  EXPECT_EQ(openings(), before);
}

}  // namespace
}  // namespace orvel::retrieval
