// The decay agent's writes on a demand-paged store reach the store through an
// auto-persist flush without paging the store in, and come back after a
// restart in the stubs built from the store and in the records paged in.
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_test_util.hpp"
#include "agents/counting_store.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/core/graph_store.hpp"
#include "orvel/agents/decay_agent.hpp"
#include "orvel/storage/auto_persist.hpp"
#include "storage/encrypted_fixture.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using core::MemoryGraph;
using core::NodeState;
using orvel::testing::num_id;

using orvel::testing::StoreKind;

// Decays a store of 1200 nodes through their stubs, flushes the result and reopens the store to
// see that the values survived. The test runs once per store kind, in three sessions: seed, decay
// and flush, reopen. Each session closes its store before the next one opens it, and a map of
// decayed values carries the expected numbers from the second session to the third.
class DecayPersistTest : public orvel::testing::EncryptedStoreTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  std::shared_ptr<storage::StorageBackend> open() { return open_kind(GetParam()); }

  // Only builds the agent. The test calls process() itself and never start(), so it decides
  // exactly how many cycles run.
  std::shared_ptr<DecayAgent> agent_on(MemoryGraph& g) {
    AgentOptions options;
    options.clock = &clock_;
    return make_agent<DecayAgent>(g, orvel::testing::history_bus(), DecaySettings{}, nullptr, nullptr, options);
  }

  static constexpr int kNodes = 1200;  // three decay blocks
  static std::string id_of(int i) { return num_id("n", i); }
};

TEST_P(DecayPersistTest, DecayedStubsAreSavedWithoutPagingInAndComeBackAfterARestart) {
  {
    auto store = open();
    std::vector<storage::NodePtr> nodes;
    for (int i = 0; i < kNodes; ++i) {
      auto n = node(id_of(i), "stored memory " + id_of(i));
      // Indices 0, 4, 8 and so on are retracted, 300 of the 1200. The state check after the
      // restart repeats this rule, so the two must change together.
      if (i % 4 == 0) n->state = NodeState::RETRACTED;  // decays faster
      n->temporal.access_count = 3;
      nodes.push_back(std::move(n));
    }
    ASSERT_EQ(store->save_nodes_bulk(nodes), kNodes);
    store->close();
  }

  std::map<std::string, double> decayed;
  {
    auto store = open();
    auto graph = store->load_graph_demand_paged(/*extended_warmup=*/false);
    ASSERT_EQ(graph->materialized_count(), 0u);
    // The counter has to be in place before the first cycle to see page-ins made through the
    // graph. The persist manager below gets the plain store, so reads made directly on it are not
    // counted.
    auto loads = std::make_shared<testing::CountingStore>(store);
    graph->set_storage_backend(loads);

    auto agent = agent_on(*graph);
    agent->process();
    agent->process();
    ASSERT_EQ(agent->counter(DecayCounter::nodes_decayed), kNodes);  // of the last cycle
    {
      auto held = graph->lock();
      // get_node_thin leaves a stub as it is, while get_node would page the record in and break
      // the two no-page-in checks below.
      for (int i = 0; i < kNodes; ++i) decayed[id_of(i)] = graph->get_node_thin(id_of(i))->accessibility;
    }
    // Keeps the later equality checks from passing on values that never moved: node 0 is retracted
    // and must lie below active node 1, which must itself have dropped below 1.0.
    ASSERT_LT(decayed[id_of(0)], decayed[id_of(1)]);
    ASSERT_LT(decayed[id_of(1)], 1.0);

    storage::AutoPersistManager manager(*graph, *store, storage::PersistMode::MANUAL, 5.0, nullptr, nullptr,
                                        clock_);
    const storage::FlushResult r = manager.flush();
    EXPECT_TRUE(r.success()) << r.to_string();
    EXPECT_EQ(r.nodes_saved, kNodes);
    EXPECT_EQ(loads->loads, 0) << "no record was read";
    EXPECT_EQ(graph->materialized_count(), 0u) << "no stub was paged in";
    EXPECT_FALSE(graph->has_pending_changes());

    // The store holds the values, in the rows stubs are built from and in the
    // records.
    for (const auto& row : store->load_node_stubs())
      EXPECT_EQ(row["accessibility"].get<double>(), decayed.at(row["id"].get<std::string>()));
    for (const auto& n : store->load_all_nodes()) EXPECT_EQ(n->accessibility, decayed.at(n->id)) << n->id;
    store->close();
  }

  auto store = open();
  auto graph = store->load_graph_demand_paged(/*extended_warmup=*/false);
  ASSERT_EQ(graph->node_count(), static_cast<std::size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i) {
    const auto stub = graph->get_node_thin(id_of(i));
    ASSERT_FALSE(stub->_materialized);
    // An exact comparison of doubles, so a store that rounds the value on the way out or in fails
    // here.
    EXPECT_EQ(stub->accessibility, decayed[id_of(i)]) << id_of(i);
  }
  // Runs after the stub loop because get_node materializes what it returns. The step of 101 leaves
  // remainder 1 when divided by 4, so the 12 samples (0, 101, 202 up to 1111) cover both states:
  // 0, 404 and 808 are retracted, the other nine active.
  for (int i = 0; i < kNodes; i += 101) {
    const auto full = graph->get_node(id_of(i));
    ASSERT_TRUE(full->_materialized);
    EXPECT_EQ(full->content, "stored memory " + id_of(i));
    EXPECT_EQ(full->temporal.access_count, 3);
    EXPECT_EQ(full->state, i % 4 == 0 ? NodeState::RETRACTED : NodeState::ACTIVE);
    EXPECT_EQ(full->accessibility, decayed[id_of(i)]) << id_of(i);
  }
  store->close();
}

INSTANTIATE_TEST_SUITE_P(Stores, DecayPersistTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::encrypted, StoreKind::json),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return orvel::testing::store_kind_name(info.param);
                         });

}  // namespace
}  // namespace orvel::agents
