// The abstraction agent's counters and embedding provider are read and
// replaced from host threads while cycles run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "agents/abstraction_test_util.hpp"
#include "orvel/agents/abstraction_agent.hpp"
#include "support/num_id.hpp"

namespace orvel::agents {
namespace {

class AbstractionConcurrency : public testing::AbstractionFixture {};

TEST_F(AbstractionConcurrency, StatsAndProviderFromHostThreads) {
  for (int i = 0; i < 4; ++i) hub(testing::num_id("hub ", i), testing::num_id("d", i), {1.0f, 0.1f * i});
  llm->set_responder([](const testing::FakeLLMProvider::Call&) {
    llm::LLMResponse r{.content = "{}"};
    r.data = base::Json{{"can_abstract", false}, {"has_prediction", false}};
    return r;
  });
  AbstractionAgentOptions o;
  o.llm_provider = llm;
  o.rate_limit_config = llm::RateLimitConfig{.max_calls_per_minute = 0, .max_tokens_per_minute = 0,
                                             .max_tokens_per_hour = 0, .max_cost_per_hour = 0};
  auto agent = make(std::move(o));

  constexpr int kCycles = 20;
  std::atomic<bool> done{false};
  std::thread cycles([&] {
    for (int i = 0; i < kCycles; ++i) agent->process();
    done.store(true);
  });
  std::int64_t last = 0;
  int swaps = 0;
  // A bounded number of rounds, so that the cycles are never held off for
  // long by a host that takes the agent's locks back to back.
  for (int step = 0; step < 5000 && !done.load(); ++step) {
    const AbstractionStats s = agent->get_abstraction_stats();
    EXPECT_GE(s.cycles_completed, last);
    last = s.cycles_completed;
    agent->set_embedding_provider(swaps++ % 2 ? nullptr : std::make_shared<testing::TableEmbeddingProvider>());
    std::this_thread::yield();
  }
  cycles.join();
  const AbstractionStats s = agent->get_abstraction_stats();
  EXPECT_EQ(s.cycles_completed, kCycles);
  EXPECT_GT(s.llm_calls_made, 0);
}

}  // namespace
}  // namespace orvel::agents
