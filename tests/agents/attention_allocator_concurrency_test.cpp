// The attention allocator under load: a started allocator cycles on bus
// events while host threads register and unregister agents, readers take
// snapshots and ask about nodes, and the graph takes writes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/attention_test_util.hpp"
#include "orvel/core/graph.hpp"
#include "orvel/agents/attention_allocator.hpp"
#include "support/num_id.hpp"

namespace {

using orvel::agents::AgentAttentionProfile;
using orvel::agents::AgentOptions;
using orvel::agents::AttentionAllocator;
using orvel::agents::AttentionAwareMixin;
using orvel::events::EventBus;
using orvel::events::EventType;
using orvel::testing::eventually;

// Publisher and graph writer both index this with i % 4, so events and nodes draw their domains
// from the same four names.
const char* const kConcurrencyDomains[] = {"work", "travel", "home", "health"};

// Four writers of different kinds run beside the allocator's own cycles, and the checks made
// during the run hold for whichever snapshot a reader meets. Exact values are compared only after
// the threads are joined and the allocator is stopped.
TEST(AttentionAllocatorConcurrency, CyclesWhileHostsRegisterReadAndTheGraphChanges) {
  auto graph = std::make_shared<orvel::core::MemoryGraph>();
  auto bus = std::make_shared<EventBus>(orvel::events::EventBusOptions{.max_workers = 4});
  auto affect = std::make_shared<orvel::testing::FakeAffect>();
  affect->vector = {{"curiosity", 0.6}, {"urgency", 0.4}, {"caution", 0.2}};
  affect->urgency = 0.75;
  AgentOptions options;
  options.min_wake_interval = 0.0;
  auto allocator = orvel::agents::make_agent<AttentionAllocator>(graph, bus, std::nullopt, 0.005, affect, options);
  ASSERT_TRUE(allocator->start());
  // start() returning true does not yet mean that the allocator is subscribed. Without this wait
  // the publisher could emit events before a handler exists.
  ASSERT_TRUE(eventually([&] { return bus->get_handler_count(EventType::SENSORIAL_TEMPORAL_PATTERN) == 1; }));

  std::vector<std::shared_ptr<orvel::testing::StubAgent>> agents;
  for (int i = 0; i < 4; ++i) agents.push_back(orvel::testing::stub_agent(orvel::testing::num_id("agent", i), bus, 60.0));

  constexpr int kRounds = 300;
  std::atomic<bool> done{false};

  std::thread publisher([&] {
    for (int i = 0; i < kRounds; ++i) {
      const char* domain = kConcurrencyDomains[i % 4];
      // The kind repeats after 3 rounds and the domain after 4, so each pairing of kind and domain
      // comes up once in 12 rounds.
      const EventType kind = i % 3 == 0 ? EventType::GOAL_CREATED
                                        : (i % 3 == 1 ? EventType::NODE_CREATED : EventType::SENSORIAL_DELTA_SIGNIFICANT);
      bus->emit(orvel::events::create_event(kind, orvel::base::Json{{"domain", domain}, {"tags", {"t"}}}, "test"));
    }
  });
  std::thread graph_writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto node = orvel::testing::domain_node(orvel::testing::num_id("node", i), {kConcurrencyDomains[i % 4]});
      node->content = orvel::testing::num_id("a memory about something numbered ", i);
      node->state = orvel::core::NodeState::ACTIVE;
      graph->add_node(node, true, false);
      graph->get_node(node->id);
    }
  });
  std::thread host([&] {  // registers and unregisters
    for (int i = 0; i < kRounds; ++i) {
      const auto& agent = agents[static_cast<std::size_t>(i % 4)];
      // Traced over four rounds: 0 registers agent 0, 1 unregisters agent 2, 2 registers agent 2,
      // 3 unregisters agent 0. The relevance (i % 5) / 4.0 stays within 0 to 1. Round 298
      // registers agent 2 and nothing removes it, so it is still registered when the host ends.
      if (i % 2 == 0) {
        allocator->register_agent(agent, AgentAttentionProfile(agent->name(), 60.0, (i % 5) / 4.0));
      } else {
        allocator->unregister_agent(agents[static_cast<std::size_t>((i + 1) % 4)]->name());
      }
    }
  });
  const auto read = [&] {
    orvel::testing::AttentionUser user;
    user._attention_allocator = allocator;
    const AttentionAwareMixin::NodeList nodes = {orvel::testing::domain_node("x", {"work"}),
                                                 orvel::testing::domain_node("y", {"home"})};
    // A bounded number of reads: readers without end could keep the host and
    // the cycles out of the allocator's lock for minutes on a small machine.
    for (int step = 0; step < 2000 && !done.load(); ++step) {
      // This is a copy of one snapshot. The calls below may already see a later one, so their
      // answers are not compared with it.
      const auto context = allocator->get_context();
      (void)allocator->get_domain_weight("work");
      (void)allocator->is_in_focus(*nodes[0]);
      (void)allocator->get_attention_stats();
      EXPECT_EQ(user._prioritize_by_attention(nodes).size(), 2u);
      EXPECT_LE(context.focus_domains.size(), 3u);
    }
  };
  std::thread reader_a(read);
  std::thread reader_b(read);

  publisher.join();
  graph_writer.join();
  host.join();
  // The result is kept and asserted only after the readers are joined. A failing ASSERT returns at
  // once, and destroying a std::thread that is still joinable terminates the program.
  const bool cycled = eventually([&] { return allocator->get_attention_stats().cycles_processed >= 3; });
  done.store(true);
  reader_a.join();
  reader_b.join();
  ASSERT_TRUE(cycled);
  allocator->stop();

  // With the cycles over, unregistering gives every agent its base interval.
  for (const auto& agent : agents) allocator->unregister_agent(agent->name());
  // Agents the host never registered still have the 60.0 they were created with, so one
  // expectation fits all four.
  for (const auto& agent : agents) EXPECT_EQ(agent->interval(), 60.0) << agent->name();
  EXPECT_GT(allocator->get_attention_stats().total_domain_scores_computed, 0);
  EXPECT_EQ(allocator->get_stats()->cycles_failed.load(), 0);
  bus->close(true);
}

}  // namespace
