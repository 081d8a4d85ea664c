// The agent framework under several threads at once: lifecycle calls racing
// each other while bus workers wake the agent and other threads open cycles,
// read statistics and re-pace the agent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_test_util.hpp"
#include "orvel/base/flag.hpp"
#include "orvel/agents/agents.hpp"

namespace {

using orvel::agents::AgentManager;
using orvel::events::create_event;
using orvel::events::Event;
using orvel::events::EventBus;
using orvel::events::EventType;
using orvel::agents::make_agent;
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
  // Bus workers wake the agent (at least once, however soon the lifecycle
  // threads are done).
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int step = 0; step < kMaxCalls && (step == 0 || !done); ++step)
      bus->emit(create_event(EventType::NODE_CREATED));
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
  // The handlers run on the bus's workers.
  EXPECT_TRUE(eventually([&] { return handled.load() > 0; }));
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

// What an agent saw of its own end, written by its destructor.
struct EndRecord {
  std::mutex mu;
  std::thread::id worked_on;
  std::thread::id deleted_on;
  int torn_down_before_deletion = -1;
  orvel::base::Flag deleted;
};

class RecordedAgent : public HookAgent {
 public:
  RecordedAgent(std::string name, std::shared_ptr<EventBus> bus, orvel::agents::AgentOptions options,
                std::shared_ptr<EndRecord> end)
      : HookAgent(std::move(name), std::move(bus), std::move(options)), end_(std::move(end)) {}
  ~RecordedAgent() override {
    {
      std::lock_guard lk(end_->mu);
      end_->deleted_on = std::this_thread::get_id();
      end_->torn_down_before_deletion = torn_down.load();
    }
    end_->deleted.set();
  }

 private:
  const std::shared_ptr<EndRecord> end_;
};

// The last owner of an agent goes on the agent's own thread: from its work,
// from the host's after-cycle callback, or through the manager from that
// callback. The thread cannot wait for itself: it finishes its loop and
// teardown, and only then is the agent deleted.
TEST(AgentConcurrency, AgentReleasedOnItsOwnThreadOutlivesItsWork) {
  struct Case {
    const char* name;
    bool from_process;
    bool through_manager;
  };
  const std::vector<Case> cases = {
      {"process", true, false},
      {"on_cycle", false, false},
      {"manager.remove from on_cycle", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = std::make_shared<EventBus>();
    AgentManager manager(bus);
    auto end = std::make_shared<EndRecord>();
    std::shared_ptr<RecordedAgent> owner;
    auto options = quick_options();
    // The first cycle comes from the timer: once started, the agent is not
    // touched from here again (a wake could still be setting its flag when
    // the agent goes).
    options.interval = 0.05;
    const auto note_thread = [end] {
      std::lock_guard lk(end->mu);
      end->worked_on = std::this_thread::get_id();
    };
    if (!c.from_process) {
      options.on_cycle = [&, note_thread, c](orvel::agents::CognitiveAgent& agent) {
        note_thread();
        if (c.through_manager) {
          EXPECT_TRUE(manager.remove(agent.name()) != nullptr);  // stops it, then drops it here
        } else {
          owner.reset();
        }
      };
    }
    owner = make_agent<RecordedAgent>("released", bus, options, end);
    if (c.from_process) {
      owner->on_process = [&, note_thread] {
        note_thread();
        owner.reset();
      };
    }
    RecordedAgent* agent = owner.get();
    if (c.through_manager) {
      manager.add(owner);
      owner.reset();
    }
    ASSERT_TRUE(agent->start());
    ASSERT_TRUE(end->deleted.wait(60.0));
    std::lock_guard lk(end->mu);
    EXPECT_EQ(end->deleted_on, end->worked_on);
    EXPECT_EQ(end->torn_down_before_deletion, 1);
    EXPECT_EQ(manager.size(), 0u);
  }
}

}  // namespace
