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
#include "orvel/security/crypto/in_memory.hpp"
#include "recall_fixture.hpp"

namespace orvel::retrieval {
namespace {

struct SealedRecall : ::testing::Test {
  std::shared_ptr<security::crypto::InMemoryEncryptionManager> manager =
      std::make_shared<security::crypto::InMemoryEncryptionManager>();
  std::shared_ptr<core::MemoryGraph> graph;
  std::shared_ptr<core::ProjectionLayer> projections = std::make_shared<core::ProjectionLayer>();
  std::shared_ptr<testing::TableEmbedder> embedder = std::make_shared<testing::TableEmbedder>();
  std::shared_ptr<RetrievalCache> cache = std::make_shared<RetrievalCache>();
  GossipRetriever retriever{embedder};

  SealedRecall() {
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
  static const nlohmann::ordered_json* row_of(const ResultPtr& res, const std::string& id) {
    for (const auto& row : res->nodes)
      if (row["node_id"] == id) return &row;
    return nullptr;
  }
};

TEST_F(SealedRecall, ResultsShowingASealedNodeAreNeverCached) {
  embedder->similarity = {{"s", 0.95}, {"p", 0.9}};
  const auto first = retriever.retrieve("vault", *graph);
  ASSERT_TRUE(first);
  const auto* row = row_of(first, "s");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*row)["content"], "the vault code is 4711");
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(activation_entries(), 0);
  const auto second = retriever.retrieve("vault", *graph);
  EXPECT_NE(second, first);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(activation_entries(), 0);

  // A recall that shows no sealed node is cached as usual.
  embedder->similarity = {{"p", 0.95}, {"q", 0.9}};
  const auto plain = retriever.retrieve("garden", *graph);
  ASSERT_EQ(row_of(plain, "s"), nullptr);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(activation_entries(), 1);
  EXPECT_EQ(retriever.retrieve("garden", *graph), plain);
}

}  // namespace
}  // namespace orvel::retrieval
