// Background agents over a demand-paged store of a few thousand stubs: they
// page in only the nodes they must read, decay marks no node changed for
// them, and a stub decays at the streaming rate its record carries.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_test_util.hpp"
#include "agents/counting_store.hpp"
#include "orvel/core/change_tracker.hpp"
#include "orvel/core/edge.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/graph_store.hpp"
#include "orvel/embeddings/embedding_service.hpp"
#include "orvel/embeddings/provider.hpp"
#include "orvel/agents/consolidation_agent.hpp"
#include "orvel/agents/decay_agent.hpp"
#include "orvel/agents/synthesis_agent.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using core::EpistemicClassification;
using core::MemoryGraph;
using orvel::testing::num_id;
using orvel::testing::StoreKind;

class DemandPagedAgentsTest : public orvel::testing::EncryptedStoreTest,
                              public ::testing::WithParamInterface<StoreKind> {
 protected:
  std::shared_ptr<storage::StorageBackend> open() { return open_kind(GetParam()); }

  // The store's graph as the engine boots it: stubs only, read through a
  // counter.
  std::unique_ptr<MemoryGraph> boot(const std::shared_ptr<storage::StorageBackend>& store) {
    auto graph = store->load_graph_demand_paged(/*extended_warmup=*/false);
    EXPECT_EQ(graph->materialized_count(), 0u);
    pages = std::make_shared<testing::CountingStore>(store);
    graph->set_storage_backend(pages);
    return graph;
  }

  AgentOptions agent_options() { return orvel::testing::quick_options(&clock_); }

  std::shared_ptr<testing::CountingStore> pages;
};

TEST_P(DemandPagedAgentsTest, AgentCyclesPageInOnlyWhatTheyMustRead) {
  // Thousands of new assumptions, read once, as the daemon fills a store,
  // and six seasoned ones: a month old, read ten times, each supported by
  // one of the new ones. Two of the six were contradicted.
  constexpr int kFresh = 2000;
  constexpr int kSeasoned = 6;
  const auto fresh_id = [](int i) { return num_id("n", i); };
  const auto seasoned_id = [](int i) { return num_id("s", i); };
  {
    auto store = open();
    std::vector<storage::NodePtr> nodes;
    for (int i = 0; i < kFresh; ++i) {
      auto n = node(fresh_id(i), "a memory the daemon stored " + fresh_id(i));
      n->epistemic.classification = EpistemicClassification::ASSUMPTION;
      n->epistemic.confidence = 0.8;
      nodes.push_back(std::move(n));
    }
    std::vector<storage::EdgePtr> edges;
    for (int i = 0; i < kSeasoned; ++i) {
      auto n = node(seasoned_id(i), "a memory read for a month " + seasoned_id(i));
      n->epistemic.classification = EpistemicClassification::ASSUMPTION;
      n->epistemic.confidence = 0.8;
      n->epistemic.contradiction_count = i < 4 ? 0 : 1;
      n->temporal.created_at = clock_.now().plus_seconds(-30 * 86400.0);
      n->temporal.access_count = 10;
      nodes.push_back(std::move(n));
      auto e = edge(num_id("e", i), fresh_id(i), seasoned_id(i));
      e->relationship.type = core::RelationshipType::SUPPORTS;
      edges.push_back(std::move(e));
    }
    ASSERT_EQ(store->save_nodes_bulk(nodes), kFresh + kSeasoned);
    ASSERT_EQ(store->save_edges_bulk(edges), kSeasoned);
    store->close();
  }
  auto store = open();
  std::shared_ptr<MemoryGraph> graph = boot(store);
  auto tracker = std::make_shared<core::ChangeTracker>();
  graph->set_change_tracker(tracker);

  auto bus = orvel::testing::history_bus();
  ConsolidationOptions co;
  co.embedding_service = std::make_shared<embeddings::EmbeddingService>(
      std::make_shared<embeddings::MockEmbeddingProvider>(4));
  co.agent = agent_options();
  auto consolidation = make_agent<ConsolidationAgent>(graph, bus, co);
  SynthesisAgentOptions so;
  so.agent = agent_options();
  auto synthesis = make_agent<SynthesisAgent>(graph, bus, so);
  auto decay = make_agent<DecayAgent>(*graph, bus, DecaySettings{}, nullptr, nullptr, agent_options());

  // A full cycle: of the whole store only the seasoned six could become
  // facts, and only they are read.
  consolidation->process();
  EXPECT_FALSE(consolidation->cycle_is_incremental());
  EXPECT_EQ(consolidation->_nodes_promoted.load(), 4);
  EXPECT_EQ(pages->loads, kSeasoned);
  EXPECT_EQ(graph->materialized_count(), static_cast<std::size_t>(kSeasoned));

  // Decay lowers every node's accessibility and marks none changed for the
  // consolidation cycle, the optimizer or synthesis.
  tracker->register_subscriber("synthesis");
  EXPECT_EQ(consolidation->run_cmo_increment().reason, "idle_clean");  // registers "cmo"
  const std::int64_t pending_before = tracker->get_dirty_count("consolidation");
  decay->process();
  decay->process();
  EXPECT_EQ(decay->counter(DecayCounter::nodes_decayed), kFresh + kSeasoned);
  EXPECT_EQ(tracker->get_dirty_count("consolidation"), pending_before);
  EXPECT_EQ(tracker->get_dirty_count("synthesis"), 0);
  const CmoTickStats quiet = consolidation->run_cmo_increment();
  EXPECT_EQ(quiet.dirty, 0);
  EXPECT_EQ(quiet.reason, "idle_clean");

  // Nodes changed and held as stubs again since (as a host's release policy
  // leaves them): the incremental scans judge them as stored.
  std::unordered_set<std::string> changed_stubs;
  for (int i = 0; i < 1000; ++i) {
    tracker->notify_updated(fresh_id(i));
    changed_stubs.insert(fresh_id(i));
  }
  consolidation->process();
  EXPECT_TRUE(consolidation->cycle_is_incremental());
  ASSERT_TRUE(consolidation->cycle_dirty_ids());
  EXPECT_EQ(consolidation->cycle_dirty_ids()->size(), 1000u + 4u);  // and the four promoted
  EXPECT_EQ(consolidation->_nodes_promoted.load(), 0);
  const CmoTickStats tick = consolidation->run_cmo_increment();
  EXPECT_EQ(tick.dirty, 1000);
  EXPECT_EQ(tick.reason, "no_mergeable_dirty");
  synthesis->_cycle_is_incremental = true;
  synthesis->_cycle_dirty_ids = changed_stubs;
  EXPECT_TRUE(synthesis->_get_eligible_nodes().empty());

  // Nothing beyond the six was ever read, far below the store's size.
  EXPECT_EQ(pages->loads, kSeasoned);
  EXPECT_EQ(graph->materialized_count(), static_cast<std::size_t>(kSeasoned));
  {
    auto held = graph->lock();
    for (int i = 0; i < kSeasoned; ++i) {
      const auto n = graph->get_raw_node(seasoned_id(i));
      EXPECT_EQ(n->epistemic.classification == EpistemicClassification::FACT, i < 4) << seasoned_id(i);
    }
    EXPECT_FALSE(graph->get_raw_node(fresh_id(0))->_materialized);
  }
  consolidation->stop();
  synthesis->stop();
  decay->stop();
  bus->close();
  store->close();
}

TEST_P(DemandPagedAgentsTest, AStubDecaysAtTheStreamingRateItsRecordCarries) {
  {
    auto store = open();
    auto streaming = node("streaming", "a memory from a stream");
    streaming->temporal.streaming_decay_rate = 0.1;  // a fifth of the base rate
    auto still = node("still", "a memory that does not stream");
    auto stopped = node("stopped", "a memory whose stream stopped");
    stopped->temporal.streaming_decay_rate = 0.0;
    ASSERT_EQ(store->save_nodes_bulk({streaming, still, stopped}), 3);
    store->close();
  }
  auto store = open();
  std::shared_ptr<MemoryGraph> graph = boot(store);
  {
    auto held = graph->lock();
    EXPECT_EQ(graph->get_raw_node("streaming")->temporal.streaming_decay_rate, 0.1);
    EXPECT_EQ(graph->get_raw_node("still")->temporal.streaming_decay_rate, std::nullopt);
    EXPECT_EQ(graph->get_raw_node("stopped")->temporal.streaming_decay_rate, 0.0);
  }
  auto bus = orvel::testing::history_bus();
  auto decay = make_agent<DecayAgent>(*graph, bus, DecaySettings{}, nullptr, nullptr, agent_options());
  decay->process();
  EXPECT_EQ(decay->counter(DecayCounter::nodes_with_streaming_decay), 2);
  {
    auto held = graph->lock();
    EXPECT_DOUBLE_EQ(graph->get_raw_node("streaming")->accessibility, 1.0 - 0.005 * 0.2);
    EXPECT_DOUBLE_EQ(graph->get_raw_node("still")->accessibility, 1.0 - 0.005);
    EXPECT_DOUBLE_EQ(graph->get_raw_node("stopped")->accessibility, 1.0);
  }
  EXPECT_EQ(pages->loads, 0);
  EXPECT_EQ(graph->materialized_count(), 0u);
  decay->stop();
  bus->close();
  store->close();
}

// The stores whose boot reads the records' index fields.
INSTANTIATE_TEST_SUITE_P(Stores, DemandPagedAgentsTest, ::testing::Values(StoreKind::sqlite, StoreKind::encrypted),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return orvel::testing::store_kind_name(info.param);
                         });

}  // namespace
}  // namespace orvel::agents
