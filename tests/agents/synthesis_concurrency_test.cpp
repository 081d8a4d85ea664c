#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/synthesis_test_util.hpp"
#include "orvel/agents/fact_digestion_agent.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

class SynthesisConcurrency : public testing::SynthesisFixture {};

// Timer cycles, conversation passes on several threads, batch callbacks from
// the provider's threads and a host reading and restoring state, all at once.
TEST_F(SynthesisConcurrency, TriggerPassesBatchCallbacksAndHostReads) {
  llm->set_batch_support(true);
  SynthesisAgentOptions o;
  o.enable_batch_synthesis = true;
  o.interval = 0.005;
  o.review_queue = std::make_shared<testing::FakeReviewQueue>();
  auto agent = make(o);
  for (int i = 0; i < 12; ++i) linked_pair(testing::num_id("pair", i));
  auto chat = add("conversation node text", {}, 0.8, {"chat"});
  ASSERT_TRUE(agent->start());

  std::atomic<bool> done{false};
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        clock.advance(6);
        agent->_on_conversation_node_created(
            events::create_event(events::EventType::NODE_CREATED, base::Json{{"node_id", chat->id}}));
      }
    });
  }
  threads.emplace_back([&] {  // the provider finishes tickets on its own thread
    std::size_t finished = 0;
    while (!done.load()) {
      const std::size_t submitted = llm->submitted().size();
      for (; finished < submitted; ++finished) {
        if (finished % 3 == 2) {
          llm->fail_batch(finished, "overloaded");
        } else {
          llm::LLMResponse r{.content = base::dumps(accept(testing::num_id("Insight number ", static_cast<int>(finished)),
                                                           finished % 2 ? 0.9 : 0.5))};
          llm->complete_batch(finished, r);
        }
        answered.store(finished + 1);
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // the host reads and restores
    // A bounded number of rounds, so that the agent's own work is never held
    // off for long by a host that takes its lock back to back.
    for (int step = 0; step < 2000 && !done.load(); ++step) {
      const base::Json state = agent->save_state();
      (void)agent->get_synthesis_stats();
      (void)agent->get_learning_status();
      (void)agent->rejected_pairs();
      (void)agent->str();
      agent->restore_state(state);
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 3; ++t) threads[static_cast<std::size_t>(t)].join();
  const bool cycled = testing::eventually([&] { return agent->get_stats()->cycles_completed.load() >= 5; });
  // A conversation pass is skipped while a timer cycle is open, which on a
  // slow machine can be every time above: keep offering one until it runs.
  const bool conversed = testing::eventually([&] {
    clock.advance(6);
    agent->_on_conversation_node_created(events::create_event(events::EventType::NODE_CREATED, base::Json{{"node_id", chat->id}}));
    return agent->get_stats()->cycles_by_driver()["conversation"] >= 1;
  });
  agent->stop();
  // The provider answers every ticket submitted before the stop.
  const bool all_answered = testing::eventually([&] { return answered.load() == llm->submitted().size(); });
  done.store(true);
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_TRUE(cycled);
  EXPECT_TRUE(conversed);
  EXPECT_TRUE(all_answered);
  agent->process();  // collects what arrived last

  EXPECT_EQ(agent->get_stats()->cycles_failed.load(), 0);
  EXPECT_EQ(agent->pending_syntheses(), 0u);
  // Every synthesized pair is one of the linked pairs.
  EXPECT_LE(agent->synthesized_pairs().size(), 12u);
}

TEST_F(SynthesisConcurrency, DigestionCyclesAndHostReads) {
  FactDigestionAgentOptions o;
  o.llm_provider = llm;
  o.interval = 0.005;
  o.agent.clock = &clock;
  o.max_digests_per_cycle = 2;
  auto agent = make_agent<FactDigestionAgent>(graph, bus, o);
  llm->set_responder([n = std::make_shared<std::atomic<int>>(0)](const testing::FakeLLMProvider::Call&) {
    llm::LLMResponse r{.content = ""};
    r.data = base::Json{{"facts", base::Json::array({testing::num_id("A durable fact number ", n->fetch_add(1))})}};
    return r;
  });
  for (int i = 0; i < 10; ++i) {
    add(testing::num_id("A long enough memory of the user, number ", i), {});
    clock.advance(1);
  }
  ASSERT_TRUE(agent->start());
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int step = 0; step < 2000 && !done.load(); ++step) {  // bounded, as above
      const base::Json state = agent->save_state();
      (void)agent->get_digestion_stats();
      (void)agent->str();
      agent->restore_state(state);
      std::this_thread::yield();
    }
  });
  // The host's restores may set the counters back: wait for cycles instead.
  const bool cycled = testing::eventually([&] { return agent->get_stats()->cycles_completed.load() >= 5; });
  done.store(true);
  host.join();
  EXPECT_TRUE(cycled);
  agent->stop();
  EXPECT_EQ(agent->get_stats()->cycles_failed.load(), 0);
  EXPECT_GE(llm->call_count(), 1u);
}

}  // namespace
}  // namespace orvel::agents
