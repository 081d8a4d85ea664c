// The agent framework under several threads at once: lifecycle calls racing
// each other while bus workers wake the agent and other threads open cycles,
// read statistics and re-pace the agent.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "events/agent_test_util.hpp"
#include "orvel/events/agents.hpp"

namespace {

using orvel::events::AgentManager;
using orvel::events::create_event;
using orvel::events::Event;
using orvel::events::EventBus;
using orvel::events::EventType;
using orvel::events::make_agent;
using orvel::testing::eventually;
using orvel::testing::HookAgent;
using orvel::testing::quick_options;

TEST(AgentConcurrency, LifecycleRacesWakesCyclesAndReaders) {
  auto bus = std::make_shared<EventBus>();
  auto options = quick_options();
  options.interval = 0.01;
  auto agent = make_agent<HookAgent>("race", bus, options);
  std::atomic<int> handled{0};
  agent->subscribe(EventType::NODE_CREATED, [&](const Event&) { handled.fetch_add(1); });

  constexpr int kRounds = 40;
  // The threads beside the lifecycle ones stop when it is done or after a
  // bounded number of calls: calls without end could keep the lifecycle
  // threads out of the agent's locks for minutes on a small machine.
  constexpr int kMaxCalls = 5000;
  std::atomic<bool> done{false};
  std::latch ready(6);
  std::vector<std::thread> threads;
  // Two threads start, stop and restart.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        switch ((i + t) % 3) {
          case 0:
            agent->start();
            break;
          case 1:
            agent->stop(1.0);
            break;
          default:
            agent->restart();
            break;
        }
      }
    });
  }
  // Bus workers wake the agent.
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int step = 0; step < kMaxCalls && !done; ++step) bus->emit(create_event(EventType::NODE_CREATED));
  });
  // Cycles opened from outside the loop.
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int step = 0; step < kMaxCalls && !done; ++step) {
      if (agent->begin_cycle("manual")) agent->end_cycle();
    }
  });
  // Readers and re-pacing.
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int step = 0; step < kMaxCalls && !done; ++step) {
      (void)agent->get_stats()->to_dict();
      (void)agent->str();
      (void)agent->save_state();
    }
  });
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int i = 0; i < kMaxCalls && !done; ++i) {
      agent->set_interval(i % 2 ? 0.005 : 0.02);
      if (i % 7 == 0) agent->pause();
      if (i % 7 == 3) agent->resume();
      agent->wake();
    }
  });

  threads[0].join();
  threads[1].join();
  done = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();

  agent->resume();
  agent->start();
  ASSERT_TRUE(eventually([&] { return agent->processed.load() > 0; }));
  EXPECT_TRUE(agent->stop());
  EXPECT_FALSE(agent->is_running());
  const auto stats = agent->get_stats();
  EXPECT_FALSE(stats->is_processing.load());
  std::int64_t by_driver = 0;
  for (const auto& [driver, count] : stats->cycles_by_driver()) by_driver += count;
  EXPECT_EQ(by_driver, stats->cycles_completed.load());
  EXPECT_GT(handled.load(), 0);
  bus->close();
}

TEST(AgentConcurrency, ManagerAndAgentsFromSeveralThreads) {
  auto bus = std::make_shared<EventBus>();
  AgentManager manager(bus);
  for (int i = 0; i < 4; ++i) {
    manager.add(make_agent<HookAgent>(std::string(1, static_cast<char>('a' + i)), bus, quick_options()));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if ((i + t) % 2 == 0) {
          manager.start_all();
        } else {
          manager.stop_all(1.0);
        }
        (void)manager.get_all_stats();
        (void)manager.str();
        if (auto a = manager.get("a")) a->wake();
      }
    });
  }
  for (auto& t : threads) t.join();
  manager.stop_all();
  EXPECT_EQ(manager.str(), "AgentManager(agents=4, running=0)");
}

}  // namespace
