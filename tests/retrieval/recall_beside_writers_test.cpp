// Recall beside writers that change nodes in place under the graph's lock, on
// a host's configuration: the matrix holds no row (the nodes carry their
// vectors, so seeds are scored one by one), a homeostasis engine boosts seeds
// by domain, and the graph seals critical content. A recall reads no node
// field outside the lock: it scores, boosts and checks copies.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel/core/encrypted_node_store.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/retrieval/retriever.hpp"
#include "orvel/security/crypto/in_memory.hpp"
#include "support/num_id.hpp"

namespace orvel::retrieval {
namespace {

// Always issues a domain correction strong enough to boost.
class SteadyCorrection : public HomeostasisProtocol {
 public:
  std::optional<double> fast_correction_magnitude() override { return 0.5; }
  std::optional<double> fast_raw_gini() override { return 0.4; }
};

std::string memory_text(int i) { return orvel::testing::num_id("a memory about the harbour, number ", i); }

TEST(RecallBesideWritersConcurrency, ScoresBoostsAndChecksCopiesOfTheNodes) {
  constexpr int kCount = 40;
  auto manager = std::make_shared<security::crypto::InMemoryEncryptionManager>();
  manager->set_session_key(security::crypto::Bytes(32, 3));
  core::MemoryGraph graph(nullptr, std::make_shared<core::EncryptedNodeStore>(manager));
  auto service = embeddings::create_embedding_service("mock");
  std::vector<std::string> ids;
  for (int i = 0; i < kCount; ++i) {
    auto node = core::MemoryNode::create(memory_text(i));
    node->state = core::NodeState::ACTIVE;
    node->content_embedding = service->embed_text(node->content);
    node->context.mut().domain = {i % 3 == 0 ? "sea" : "land"};
    if (i % 4 == 0) node->sensitivity = "critical";
    ids.push_back(node->id);
    graph.add_node(node);
  }
  ASSERT_EQ(service->embedding_matrix().count(), 0u);
  GossipRetriever retriever(make_embedding_protocol(service));
  retriever.set_msth_engine(std::make_shared<SteadyCorrection>());

  std::atomic<bool> done{false};
  std::atomic<int> recalls{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int i = r; !done.load(); i = (i + 7) % kCount) {
        const auto result = retriever.retrieve(memory_text(i), graph);
        EXPECT_TRUE(result);
        ++recalls;
      }
    });
  }
  // As writers do under the lock: a corroboration's vector and its roll-back,
  // a changed domain, a rewritten text, and a forget that frees the vector of
  // a node that recalls may still hold.
  for (int round = 0; round < 400 || (recalls.load() < 150 && round < 1000000); ++round) {
    std::this_thread::yield();
    const std::string& id = ids[static_cast<std::size_t>(round) % ids.size()];
    auto held = graph.lock();
    auto node = graph.get_raw_node(id);
    if (!node) continue;
    if (round % 2 == 0) {
      node->content_embedding.reset();
    } else {
      node->content_embedding = service->embed_text(memory_text(round % kCount));
    }
    node->context.mut().domain = {round % 5 == 0 ? "sky" : "sea"};
    if (!node->sensitivity) node->content = memory_text(round % kCount) + " (rewritten)";
    if (round == 300) {
      node->content_embedding.reset();
      graph.remove_node(id);
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(graph.node_count(), static_cast<std::size_t>(kCount - 1));
}

}  // namespace
}  // namespace orvel::retrieval
