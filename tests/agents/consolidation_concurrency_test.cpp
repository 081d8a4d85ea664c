// Merges from every road at once: flash merges on the bus's workers, a cycle
// on the agent's thread and an optimizer tick on another, over overlapping
// pairs.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "agents/attention_test_util.hpp"
#include "agents/consolidation_test_util.hpp"
#include "orvel/core/workspace.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::core::NodeState;
using orvel::events::EventType;

class ConsolidationConcurrencyTest : public orvel::testing::ConsolidationFixture {
 protected:
  std::size_t dim() const override { return 64; }

  // Pairs of near-duplicates in directions of their own; the longer node of
  // each pair first.
  std::vector<std::shared_ptr<orvel::core::MemoryNode>> twin_pairs(int pairs) {
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss;
    std::vector<std::shared_ptr<orvel::core::MemoryNode>> nodes;
    for (int p = 0; p < pairs; ++p) {
      std::vector<float> base(dim());
      for (auto& x : base) x = gauss(rng);
      std::vector<float> twin = base;
      for (auto& x : twin) x += 0.02f * gauss(rng);
      nodes.push_back(add(orvel::testing::num_id("memory number long ", p), base, 48.0));
      nodes.push_back(add(orvel::testing::num_id("memory number ", p), twin, 30.0));
    }
    return nodes;
  }
};

TEST_F(ConsolidationConcurrencyTest, EveryMergeIsCountedOnceAndNoNodeIsInTwoMerges) {
  auto tracker = std::make_shared<orvel::core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  tracker->register_subscriber("cmo");
  auto a = make();
  a->boot_gate().clear();  // the thread runs (flash merges are accepted), no timer cycle
  ASSERT_TRUE(a->start());
  // The flash handler is subscribed on the agent's own thread: a creation
  // emitted before that reaches nobody.
  ASSERT_TRUE(orvel::testing::eventually([&] { return bus->get_handler_count(EventType::NODE_CREATED) == 1; }));

  constexpr int kPairs = 40;
  const auto nodes = twin_pairs(kPairs);

  auto cmo = orvel::agents::make_agent<orvel::agents::ContinuousMemoryOptimizer>(a, bus);
  std::atomic<bool> reading{true};
  // Host threads reading the statistics while everything runs.
  std::thread reader([&] {
    // Bounded, so that the cycles are never held off the agents' locks for
    // long by reads that follow each other without end.
    for (int step = 0; step < 2000 && reading.load(); ++step) {
      EXPECT_EQ(a->get_learning_status().size(), 10u);
      EXPECT_EQ(a->get_consolidation_stats().size(), 13u);
      const auto stats = cmo->get_cmo_stats();
      EXPECT_TRUE(stats.empty() || stats.size() == 6u);
    }
  });
  std::thread cycle([&] { a->process(); });
  std::thread tick([&] { cmo->process(); });
  for (const auto& node : nodes) {
    bus->emit(orvel::events::create_event(EventType::NODE_CREATED, orvel::base::Json{{"node_id", node->id}},
                                          "memory_graph"));
  }
  cycle.join();
  tick.join();
  reading.store(false);
  reader.join();
  // Every flash delivery has run once the bus is idle.
  ASSERT_TRUE(orvel::testing::eventually([&] {
    return bus->get_stats().to_dict()["events_delivered"].get<std::int64_t>() +
               bus->get_stats().to_dict()["events_failed"].get<std::int64_t>() >=
           static_cast<std::int64_t>(nodes.size());
  }));

  std::size_t historical = 0;
  {
    auto held = graph->lock();
    for (const auto& node : nodes) {
      if (node->state != NodeState::HISTORICAL) continue;
      ++historical;
      ASSERT_TRUE(node->superseded_by);
      EXPECT_EQ(graph->get_node_thin(*node->superseded_by)->state, NodeState::ACTIVE);
    }
  }
  EXPECT_EQ(historical, static_cast<std::size_t>(kPairs));
  ASSERT_TRUE(orvel::testing::eventually(
      [&] { return events(EventType::NODES_MERGED).size() == static_cast<std::size_t>(kPairs); }));
  std::set<std::string> seen;
  for (const auto& e : events(EventType::NODES_MERGED)) {
    for (const auto& id : e->data()["merged_node_ids"]) EXPECT_TRUE(seen.insert(id.get<std::string>()).second);
  }
  EXPECT_EQ(a->learning_monitor().size(), static_cast<std::size_t>(kPairs));
}

TEST_F(ConsolidationConcurrencyTest, UserChangesDuringFocusedFlashMergesAreNeverUndone) {
  auto view = std::make_shared<orvel::testing::FakeAttentionGraph>();
  auto allocator = orvel::agents::make_agent<orvel::testing::ProbeAllocator>(
      std::shared_ptr<const orvel::agents::AttentionGraphView>(view), bus);
  allocator->_publish(orvel::testing::attention_context({{"work", 0.9}}));
  auto o = options();
  o.attention_allocator = allocator;
  auto a = make(o);
  a->boot_gate().clear();  // flash merges only, besides the cycle this test runs
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(orvel::testing::eventually([&] { return bus->get_handler_count(EventType::NODE_CREATED) == 1; }));

  constexpr int kPairs = 30;
  const auto nodes = twin_pairs(kPairs);
  auto workspace = std::make_shared<orvel::core::WorkspaceManager>(orvel::core::WorkspaceConfig(), clock);
  for (int p = 0; p < kPairs; p += 3) workspace->nominate(nodes[2 * p]->id, {{"recall", 1.0}}, "test");
  a->set_workspace_manager(workspace);

  // A user retracts every other survivor through a changed copy while the
  // merges and their re-embedding run.
  std::vector<std::shared_ptr<orvel::core::MemoryNode>> retracted;
  std::thread user([&] {
    for (int p = 0; p < kPairs; p += 2) {
      auto held = graph->lock();
      auto copy = graph->get_raw_node(nodes[2 * p]->id)->clone();
      copy->state = NodeState::RETRACTED;
      copy->context.mut().domain = {"work"};
      graph->update_node(copy);
      retracted.push_back(copy);
    }
  });
  std::thread cycle([&] { a->process(); });
  for (const auto& node : nodes) {
    bus->emit(orvel::events::create_event(EventType::NODE_CREATED, orvel::base::Json{{"node_id", node->id}},
                                          "memory_graph"));
  }
  user.join();
  cycle.join();
  ASSERT_TRUE(orvel::testing::eventually([&] {
    const auto stats = bus->get_stats().to_dict();
    return stats["events_delivered"].get<std::int64_t>() + stats["events_failed"].get<std::int64_t>() >=
           static_cast<std::int64_t>(nodes.size());
  }));
  a->stop();

  auto held = graph->lock();
  for (const auto& copy : retracted) {
    EXPECT_EQ(graph->get_raw_node(copy->id), copy) << copy->id;
    EXPECT_EQ(copy->state, NodeState::RETRACTED) << copy->id;
  }
  std::set<std::string> seen;
  for (const auto& e : events(EventType::NODES_MERGED)) {
    for (const auto& id : e->data()["merged_node_ids"]) EXPECT_TRUE(seen.insert(id.get<std::string>()).second);
  }
}

}  // namespace
