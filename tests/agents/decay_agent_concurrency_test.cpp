// The decay agent under several threads: cycles run on the agent's thread
// while a host reads the statistics, swaps the homeostasis engine, the domain
// registry and the settings, reactivates clusters and writes to the graph.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/decay_test_util.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

using decay_test::corrections;
using decay_test::DecayFixture;
using decay_test::FakeDomainRegistry;
using decay_test::medium_correction;
using decay_test::slow_correction;
using orvel::testing::eventually;
using orvel::testing::num_id;

using DecayAgentConcurrency = DecayFixture;

TEST_F(DecayAgentConcurrency, StatsReadAndEngineSwappedWhileCyclesRun) {
  for (int i = 0; i < 1100; ++i) {
    auto node = add_node(num_id("n", i), 1.0 - (i % 10) / 20.0);
    if (i % 3 == 0) node->epistemic.classification = core::EpistemicClassification::SPECULATION;
  }
  for (int i = 0; i < 1100; ++i) add_edge(num_id("e", i), num_id("n", i), num_id("n", (i * 7 + 1) % 1100), 0.6);
  for (int i = 0; i < 20; ++i) add_cluster(num_id("c", i), 0.2 + i / 40.0);

  AgentOptions options;
  options.clock = &clock;
  options.continuous = true;
  options.min_wake_interval = 0.0;
  auto agent = make_agent<DecayAgent>(graph, bus, DecaySettings{}, nullptr, nullptr, options);
  ASSERT_TRUE(agent->start());

  std::atomic<bool> done{false};
  // The host threads stop when the cycles are counted or after a bounded
  // number of calls: calls without end could keep the cycles out of the
  // agent's and the graph's locks for long on a small machine.
  constexpr int kMaxCalls = 2000;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int step = 0; step < kMaxCalls && !done; ++step) {
      const base::Json stats = agent->get_decay_stats();
      EXPECT_EQ(stats.size(), 38u);
      (void)agent->str();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kMaxCalls && !done; ++i) {
      if (i % 3 == 0)
        agent->set_msth_engine(nullptr);
      else
        agent->set_msth_engine(corrections(medium_correction(0.5 + (i % 4) / 2.0),
                                           slow_correction(base::Json{{"speculation_drift", 0.01 * (i % 5)},
                                                                      {"density_drift", 0.1 * (i % 7) - 0.3}})));
      KnowledgeDomain domain{"d", {num_id("n", i % 1100)}};
      agent->set_domain_registry(std::make_shared<FakeDomainRegistry>(std::vector<KnowledgeDomain>{domain}));
      DecaySettings s;
      s.node_decay_rate = 0.001 * (1 + i % 5);
      agent->set_settings(s);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kMaxCalls && !done; ++i) {
      agent->reactivate_cluster(num_id("c", i % 20));
      graph.strengthen_connection(num_id("n", i % 1100), num_id("n", (i + 3) % 1100), 0.05, true);
    }
  });

  EXPECT_TRUE(eventually([&] { return agent->cycle_count() >= 5; }, 60.0));
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(agent->stop(10.0));
  EXPECT_EQ(agent->get_stats()->cycles_failed.load(), 0);
  EXPECT_GE(events(events::EventType::AGENT_CYCLE_COMPLETE).size(), 5u);
}

TEST_F(DecayAgentConcurrency, RecordsStoredWhileCyclesRunAreNeverReplaced) {
  constexpr int kNodes = 1100;
  for (int i = 0; i < kNodes; ++i) add_node(num_id("n", i));
  for (int i = 0; i < kNodes; ++i) add_edge(num_id("e", i), num_id("n", i), num_id("n", (i * 7 + 1) % kNodes), 0.6);
  AgentOptions options;
  options.clock = &clock;
  options.continuous = true;
  options.min_wake_interval = 0.0;
  auto agent = make_agent<DecayAgent>(graph, bus, DecaySettings{}, nullptr, nullptr, options);
  ASSERT_TRUE(agent->start());

  // A writer stores fresh records (copies) of nodes and edges, as a verb that
  // rebuilds a record does, while cycles run; the last one of each id must
  // be the one the graph keeps.
  constexpr int kTouched = 40;
  std::vector<NodePtr> last_node(kTouched);
  std::vector<EdgePtr> last_edge(kTouched);
  std::thread writer([&] {
    const std::int64_t until = agent->cycle_count() + 3;
    for (int step = 0; step < 4000 && agent->cycle_count() < until; ++step) {
      const int k = step % kTouched;
      const std::string node_id = num_id("n", k * (kNodes / kTouched));
      const std::string edge_id = num_id("e", k * (kNodes / kTouched));
      auto held = graph.lock();
      auto node = graph.get_node(node_id)->clone();
      node->retract();
      graph.update_node(node);
      last_node[k] = node;
      auto edge = std::make_shared<core::MemoryEdge>(*graph.get_edge(edge_id));
      edge->weight.current = 0.9;
      graph.update_edge(edge, core::UpdateEdgeOptions{.emit_events = false});
      last_edge[k] = edge;
    }
  });
  writer.join();
  // Any cycle that saw the graph before the last write has ended.
  const std::int64_t seen = agent->cycle_count();
  EXPECT_TRUE(eventually([&] { return agent->cycle_count() >= seen + 2; }, 60.0));
  EXPECT_TRUE(agent->stop(10.0));

  for (int k = 0; k < kTouched; ++k) {
    if (!last_node[k]) continue;
    auto held = graph.lock();
    EXPECT_EQ(graph.get_raw_node(last_node[k]->id), last_node[k]) << last_node[k]->id;
    EXPECT_EQ(graph.get_raw_node(last_node[k]->id)->state, core::NodeState::RETRACTED);
    EXPECT_EQ(graph.get_edge(last_edge[k]->id), last_edge[k]) << last_edge[k]->id;
  }
  EXPECT_EQ(agent->get_stats()->cycles_failed.load(), 0);
}

}  // namespace
}  // namespace orvel::agents
